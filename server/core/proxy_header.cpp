/*
 * Decodes a PROXY protocol header, version 1 text or version 2 binary, from the bytes received so
 * far. The first bytes choose the decoder, and a buffer that is still a prefix of either opening
 * asks for more. Nothing is kept between calls, so the caller passes the header from its first
 * byte each time, with the new bytes appended. The result is built in a local Header and copied
 * out only on kOk.
 */
#include "server/core/proxy_header.h"

#include <arpa/inet.h>

#include <cstring>
#include <string_view>

namespace proxyheader {
namespace {

constexpr uint8_t kV2Signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                      0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::string_view kV1Prefix = "PROXY ";

constexpr uint8_t kCommandLocal = 0x0;
constexpr uint8_t kCommandProxy = 0x1;
constexpr uint8_t kFamilyUnspecified = 0x00;
constexpr uint8_t kFamilyTcp4 = 0x11;
constexpr uint8_t kFamilyTcp6 = 0x21;
// Two addresses and two ports: 4 + 4 + 2 + 2 bytes for TCP4, 16 + 16 + 2 + 2 for TCP6.
constexpr size_t kTcp4Block = 12;
constexpr size_t kTcp6Block = 36;

// True when the first `size` bytes of `data` match the first bytes of `expected`.
bool StartsLike(const uint8_t* data, size_t size, const uint8_t* expected, size_t length) {
    // With fewer bytes than expected a match is only provisional, so callers compare the size as
    // well.
    return std::memcmp(data, expected, size < length ? size : length) == 0;
}

// A decimal port without leading zeros.
bool ParsePort(std::string_view text, uint16_t* port) {
    // At most five digits keep n at 99999 or below, so it cannot overflow. "0" passes, "080" does
    // not, and "65536" fails the range check below.
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return false;
    uint32_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + uint32_t(c - '0');
    }
    if (n > 65535) return false;
    *port = uint16_t(n);
    return true;
}

// An address in its text form; inet_pton refuses leading zeros and stray characters.
bool ParseAddress(std::string_view text, int family, uint8_t* out) {
    char copy[INET6_ADDRSTRLEN];
    // Leaves room for the terminator that inet_pton needs and a string_view lacks.
    if (text.size() >= sizeof copy) return false;
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return inet_pton(family, copy, out) == 1;
}

// Splits off the text before the next single space; false when there is none.
bool Field(std::string_view* rest, std::string_view* field) {
    // Two spaces in a row give an empty field, which the protocol, address and port checks then
    // refuse.
    size_t space = rest->find(' ');
    if (space == std::string_view::npos) return false;
    *field = rest->substr(0, space);
    rest->remove_prefix(space + 1);
    return true;
}

Decode DecodeV1(const uint8_t* data, size_t size, Header* out) {
    size_t scan = size < kMaxV1Line ? size : kMaxV1Line;
    size_t end = 0;
    for (; end < scan; ++end) {
        uint8_t c = data[end];
        if (c == '\r') break;
        // Control and non-ASCII bytes end the decoding at once, so a line feed without a carriage
        // return is malformed rather than waited on.
        if (c < 0x20 || c > 0x7E) return Decode::kMalformed;
    }
    // No carriage return yet: a full-length line can't become valid any more, a shorter one still
    // can.
    if (end == scan) return size < kMaxV1Line ? Decode::kNeedMore : Decode::kMalformed;
    if (end + 2 > kMaxV1Line) return Decode::kMalformed;  // no room left for the LF
    if (end + 1 == size) return Decode::kNeedMore;        // the LF is still to come
    if (data[end + 1] != '\n') return Decode::kMalformed;

    // The prefix has matched and holds no carriage return, so end is at least its size and the
    // subtraction can't wrap.
    std::string_view line(reinterpret_cast<const char*>(data) + kV1Prefix.size(),
                          end - kV1Prefix.size());
    Header h;
    h.length = end + 2;
    h.version = 1;
    // Whatever follows UNKNOWN is ignored, but h.length still covers it, so the caller consumes
    // the whole line.
    if (line == "UNKNOWN" || line.substr(0, 8) == "UNKNOWN ") {
        *out = h;
        return Decode::kOk;
    }
    std::string_view protocol, source, destination, sourcePort;
    if (!Field(&line, &protocol) || !Field(&line, &source) || !Field(&line, &destination) ||
        !Field(&line, &sourcePort))
        return Decode::kMalformed;
    std::string_view destinationPort = line;  // no space may follow the last field
    int family = protocol == "TCP4" ? AF_INET : protocol == "TCP6" ? AF_INET6 : 0;
    uint8_t ignored[16];
    uint16_t ignoredPort = 0;
    if (family == 0 || !ParseAddress(source, family, h.address) ||
        !ParseAddress(destination, family, ignored) || !ParsePort(sourcePort, &h.port) ||
        !ParsePort(destinationPort, &ignoredPort))
        return Decode::kMalformed;
    h.source = family == AF_INET ? Source::kInet4 : Source::kInet6;
    *out = h;
    return Decode::kOk;
}

Decode DecodeV2(const uint8_t* data, size_t size, Header* out) {
    if (size < kV2FixedSize) return Decode::kNeedMore;
    // The high half is the version, the low half the command: 0x21 is version 2, PROXY.
    uint8_t version = data[12] >> 4;
    uint8_t command = data[12] & 0x0F;
    uint8_t family = data[13];
    // The length field is big-endian and counts what follows the fixed part: 0x00 0x0C adds 12. A
    // total above the limit is refused before any more bytes are awaited.
    size_t length = kV2FixedSize + (size_t(data[14]) << 8 | data[15]);
    if (version != 2 || (command != kCommandLocal && command != kCommandProxy) ||
        length > kMaxProxyHeader)
        return Decode::kMalformed;
    Header h;
    h.length = length;
    h.version = 2;
    // LOCAL carries no client: whatever address block follows is skipped.
    if (command == kCommandProxy && family != kFamilyUnspecified) {
        size_t block = family == kFamilyTcp4 ? kTcp4Block : family == kFamilyTcp6 ? kTcp6Block : 0;
        // The declared length may exceed the address block, since extra data can follow it, but
        // may not fall short of it.
        if (block == 0 || length - kV2FixedSize < block) return Decode::kMalformed;
        if (size < kV2FixedSize + block) return Decode::kNeedMore;
        const uint8_t* a = data + kV2FixedSize;
        if (family == kFamilyTcp4) {
            h.source = Source::kInet4;
            std::memcpy(h.address, a, 4);
            // The source port follows both addresses, high byte first: 0x1F 0x90 gives 8080. It is
            // kept in host order, as in version 1.
            h.port = uint16_t(a[8] << 8 | a[9]);
        } else {
            h.source = Source::kInet6;
            std::memcpy(h.address, a, 16);
            h.port = uint16_t(a[32] << 8 | a[33]);
        }
    }
    // Waits for the extra data too, so that h.length bytes are there to consume when kOk is
    // returned.
    if (size < length) return Decode::kNeedMore;
    *out = h;
    return Decode::kOk;
}

}  // namespace

Decode DecodeProxyHeader(const uint8_t* data, size_t size, Header* out) {
    if (size == 0) return Decode::kNeedMore;
    if (data[0] == kV2Signature[0] && StartsLike(data, size, kV2Signature, sizeof kV2Signature)) {
        return size < sizeof kV2Signature ? Decode::kNeedMore : DecodeV2(data, size, out);
    }
    auto prefix = reinterpret_cast<const uint8_t*>(kV1Prefix.data());
    if (!StartsLike(data, size, prefix, kV1Prefix.size())) return Decode::kMalformed;
    // A lone "P" matches so far and asks for more; DecodeV1 needs the whole prefix present.
    return size < kV1Prefix.size() ? Decode::kNeedMore : DecodeV1(data, size, out);
}

}  // namespace proxyheader
