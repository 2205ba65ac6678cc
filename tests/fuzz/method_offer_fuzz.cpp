// Method offers: decoded within bounds and encoded back to the same bytes.
#include <cstdlib>
#include <cstring>

#include "server/core/socks_codec.h"
#include "tests/fuzz/fuzz_entries.h"

int FuzzMethodOffer(const uint8_t* data, size_t size) {
    socks::MethodOffer m;
    size_t used = 0;
    socks::Decode d = socks::DecodeMethodOffer(data, size, &m, &used);
    if (d == socks::Decode::kMalformed) abort();  // every byte string is an offer or a prefix
    if (d == socks::Decode::kNeedMore) {
        if (size >= 2 && size >= size_t(2 + data[1])) abort();
        return 0;
    }
    if (used != size_t(2 + m.count) || used > size) abort();
    socks::WireBuffer out;
    if (!socks::EncodeMethodOffer(&out, m.methods, m.count)) abort();
    if (out.length != used || std::memcmp(out.data + 1, data + 1, used - 1) != 0) abort();
    return 0;
}

#ifdef SENTRYD_FUZZER_MAIN
SENTRYD_FUZZ_ENTRY(FuzzMethodOffer)
#endif
