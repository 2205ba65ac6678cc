// ParkedRecord: the compact form of a connection's record while its tunnel is parked in a
// relay loop. An idle tunnel would otherwise keep the whole ConnectionInfo (about 8 KiB:
// eight 256-byte texts and the upstream candidates, needed only until the upstream is
// connected). The compact form keeps each text only up to its last non-zero byte and drops
// the candidates; every other byte is kept as it is, so the record it expands to is the
// original byte for byte, except the candidates, which come back zeroed.
//
// Thread-compatible: while parked, only the loop's thread touches it (the counts included).
#pragma once

#include <cstdint>
#include <memory>

#include "server/core/types/connection_info.h"

namespace core {

struct ParkedRecord {
    // The counts the loop raises while the tunnel is parked; they replace the record's.
    uint64_t bytesIn = 0;
    uint64_t bytesOut = 0;

    // Keeps the compact form of `conn` (its counts in bytesIn and bytesOut).
    void Park(const ConnectionInfo& conn);
    // Writes the full record into `out`, with the counts raised since Park.
    void ExpandInto(ConnectionInfo* out) const;
    // Frees the compact form.
    void Release();
    // Bytes the compact form takes (tests, diagnostics).
    size_t Size() const { return size_; }

  private:
    std::unique_ptr<uint8_t[]> bytes_;
    size_t size_ = 0;
};

}  // namespace core
