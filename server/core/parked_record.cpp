/*
 * Packs a connection record into one heap block and unpacks it again. A single walk over the
 * record's layout drives the sizing, the writing and the reading, so the three agree on order
 * without storing offsets. Each text is stored as a 16-bit length and its bytes, the rest is
 * copied verbatim. ExpandInto needs a Park before it, and another one after Release.
 */
#include "server/core/parked_record.h"

#include <cstddef>
#include <cstring>

namespace core {

namespace {

// The texts, in the order they lie in the record.
constexpr size_t kTexts[] = {
    offsetof(ConnectionInfo, clientHost),    offsetof(ConnectionInfo, destHost),
    offsetof(ConnectionInfo, requestedName), offsetof(ConnectionInfo, nextProxyName),
    offsetof(ConnectionInfo, userName),      offsetof(ConnectionInfo, credentials.name),
    offsetof(ConnectionInfo, destService),   offsetof(ConnectionInfo, clientService),
};
constexpr size_t kCandidates = offsetof(ConnectionInfo, proxyCandidates);
constexpr size_t kCandidatesEnd = kCandidates + sizeof(ConnectionInfo::proxyCandidates);

// A text's stored length: up to its last non-zero byte.
size_t TextLength(const uint8_t* text) {
    // Scans from the end, so bytes behind an inner zero survive: "ab", zero, "c" and then zeros
    // gives 4, where strlen would give 2.
    size_t n = kTextSize;
    while (n > 0 && text[n - 1] == 0) --n;
    return n;
}

// Walks the record: `raw(offset, size)` for every byte kept as it is, `text(offset)` for each
// text. The candidates are neither.
template <typename Raw, typename Text>
void Walk(Raw raw, Text text) {
    // Relies on kTexts being in ascending order with the candidates after the last text; otherwise
    // the unsigned differences would wrap.
    size_t pos = 0;
    for (size_t t : kTexts) {
        raw(pos, t - pos);
        text(t);
        pos = t + kTextSize;
    }
    raw(pos, kCandidates - pos);
    raw(kCandidatesEnd, sizeof(ConnectionInfo) - kCandidatesEnd);
}

}  // namespace

void ParkedRecord::Park(const ConnectionInfo& conn) {
    const uint8_t* from = reinterpret_cast<const uint8_t*>(&conn);
    size_t size = 0;
    // This pass only adds up sizes, so the block can be allocated once at its exact length.
    Walk([&](size_t, size_t n) { size += n; },
         [&](size_t t) { size += sizeof(uint16_t) + TextLength(from + t); });
    bytes_.reset(new uint8_t[size]);
    size_ = size;
    uint8_t* to = bytes_.get();
    Walk(
        [&](size_t offset, size_t n) {
            std::memcpy(to, from + offset, n);
            to += n;
        },
        [&](size_t t) {
            uint16_t n = uint16_t(TextLength(from + t));
            std::memcpy(to, &n, sizeof n);
            to += sizeof n;
            std::memcpy(to, from + t, n);
            to += n;
        });
    bytesIn = conn.bytesIn;
    bytesOut = conn.bytesOut;
}

void ParkedRecord::ExpandInto(ConnectionInfo* out) const {
    uint8_t* to = reinterpret_cast<uint8_t*>(out);
    std::memset(to + kCandidates, 0, kCandidatesEnd - kCandidates);
    const uint8_t* from = bytes_.get();
    Walk(
        [&](size_t offset, size_t n) {
            std::memcpy(to + offset, from, n);
            from += n;
        },
        [&](size_t t) {
            uint16_t n;
            std::memcpy(&n, from, sizeof n);
            from += sizeof n;
            std::memcpy(to + t, from, n);
            // Restores the trimmed zeros and overwrites whatever out held there before.
            std::memset(to + t + n, 0, kTextSize - n);
            from += n;
        });
    // Must follow the walk, which has just copied back the older counts from the time of Park.
    out->bytesIn = bytesIn;
    out->bytesOut = bytesOut;
}

void ParkedRecord::Release() {
    bytes_.reset();
    size_ = 0;
}

}  // namespace core
