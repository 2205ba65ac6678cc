/*
 * Translates between raw SOCKS bytes and message structs, keeping no state between calls. A
 * decoder that answers kNeedMore can be called again with longer input from the same start; a
 * version-5 message is measured by Socks5Length, then handed from its type byte on to
 * DecodeSocks5Address. Encoders append to a WireBuffer and put its length back on failure, so a
 * refused message leaves no partial bytes counted. Addresses and ports are copied in network order
 * in both directions.
 */
#include "server/core/socks_codec.h"

#include <cstring>

using core::kHostNameSize;
using core::NetAddress;

namespace socks {

// Comparing n with the room left avoids the sum length + n, which could wrap for a huge n. The
// buffer holds 8 + 519 + 1 = 528 bytes: at length 520, 8 more fit and 9 are refused.
bool WireBuffer::Append(const void* bytes, size_t n) {
    if (n > sizeof data - length) return false;
    if (n == 0) return true;
    std::memcpy(data + length, bytes, n);
    length += n;
    return true;
}

Decode DecodeSocks5Address(const uint8_t* p, size_t n, NetAddress* out, size_t* used) {
    if (n < 1) return Decode::kNeedMore;
    uint16_t port;
    if (p[0] == kAtypInet) {
        if (n < 7) return Decode::kNeedMore;
        uint32_t a;
        std::memcpy(&a, p + 1, 4);
        std::memcpy(&port, p + 5, 2);
        out->SetInet(a, port);
        *used = 7;
        return Decode::kOk;
    }
    if (p[0] == kAtypInet6) {
        if (n < 19) return Decode::kNeedMore;
        std::memcpy(&port, p + 17, 2);
        out->SetInet6(p + 1, port);
        *used = 19;
        return Decode::kOk;
    }
    if (p[0] == kAtypName) {
        if (n < 2) return Decode::kNeedMore;
        size_t len = p[1];
        // Type, length, name and port: an 11-byte name needs 1 + 1 + 11 + 2 = 15 bytes. A zero
        // length passes and gives an empty name.
        if (n < 2 + len + 2) return Decode::kNeedMore;
        std::memcpy(&port, p + 2 + len, 2);
        out->SetName(reinterpret_cast<const char*>(p + 2), len, port);
        *used = 2 + len + 2;
        return Decode::kOk;
    }
    return Decode::kMalformed;
}

// Five bytes reach as far as a name's length byte at p[4], and the shortest message, one with an
// empty name, has 7, so waiting for them never asks for bytes beyond the message.
Decode Socks5Length(const uint8_t* p, size_t n, size_t* total) {
    if (n < 5) return Decode::kNeedMore;
    if (p[3] == kAtypInet) {
        *total = 10;
    } else if (p[3] == kAtypName) {
        *total = size_t(p[4]) + 7;
    } else if (p[3] == kAtypInet6) {
        *total = 22;
    } else {
        return Decode::kMalformed;
    }
    return Decode::kOk;
}

Decode DecodeSocks5(const uint8_t* p, size_t n, Socks5Message* out, size_t* used) {
    size_t total;
    Decode d = Socks5Length(p, n, &total);
    if (d != Decode::kOk) return d;
    if (n < total) return Decode::kNeedMore;
    size_t addressBytes;
    d = DecodeSocks5Address(p + 3, total - 3, &out->address, &addressBytes);
    if (d != Decode::kOk) return d;
    out->version = p[0];
    out->code = p[1];
    out->flags = p[2];
    out->addressType = p[3];
    *used = total;
    return Decode::kOk;
}

Decode DecodeSocks4Header(const uint8_t* p, size_t n, Socks4Message* out) {
    if (n < kV4HeaderSize) return Decode::kNeedMore;
    uint32_t a;
    uint16_t port;
    std::memcpy(&port, p + 2, 2);
    std::memcpy(&a, p + 4, 4);
    out->version = p[0];
    out->code = p[1];
    out->address.SetInet(a, port);
    // A reply carries no user id; these defaults keep the struct defined for callers that stop
    // after the header.
    out->userId[0] = '\0';
    out->userIdBytes = 0;
    out->userIdTerminated = true;
    return Decode::kOk;
}

Decode DecodeSocks4Request(const uint8_t* p, size_t n, Socks4Message* out, size_t* used) {
    Decode d = DecodeSocks4Header(p, n, out);
    if (d != Decode::kOk) return d;
    size_t avail = n - kV4HeaderSize;
    // The search stops at kV4UserIdLimit, so a NUL further on does not count. The id "bob" gives
    // idBytes 3 and *used 8 + 3 + 1 = 12; 519 bytes without a NUL give *used 527 and
    // userIdTerminated false; fewer without one ask for more.
    size_t scan = avail < kV4UserIdLimit ? avail : kV4UserIdLimit;
    const uint8_t* id = p + kV4HeaderSize;
    const void* nul = std::memchr(id, 0, scan);
    size_t idBytes;
    if (nul) {
        idBytes = size_t(static_cast<const uint8_t*>(nul) - id);
        *used = kV4HeaderSize + idBytes + 1;
        out->userIdTerminated = true;
    } else if (avail >= kV4UserIdLimit) {
        idBytes = kV4UserIdLimit;
        *used = kV4HeaderSize + kV4UserIdLimit;
        out->userIdTerminated = false;
    } else {
        return Decode::kNeedMore;
    }
    // A longer id is cut to fit userId with its NUL, while userIdBytes keeps the full count.
    size_t keep = idBytes < kHostNameSize - 1 ? idBytes : kHostNameSize - 1;
    std::memcpy(out->userId, id, keep);
    out->userId[keep] = '\0';
    out->userIdBytes = idBytes;
    return Decode::kOk;
}

Decode DecodeMethodOffer(const uint8_t* p, size_t n, MethodOffer* out, size_t* used) {
    if (n < 2) return Decode::kNeedMore;
    size_t count = p[1];
    if (n < 2 + count) return Decode::kNeedMore;
    out->version = p[0];
    out->count = p[1];
    std::memcpy(out->methods, p + 2, count);
    *used = 2 + count;
    return Decode::kOk;
}

bool EncodeSocks5Address(WireBuffer* out, const NetAddress& address) {
    size_t start = out->length;
    bool ok;
    if (address.IsInet()) {
        uint32_t a = address.Inet();
        ok = out->Byte(kAtypInet) && out->Append(&a, 4);
    } else if (address.IsInet6()) {
        ok = out->Byte(kAtypInet6) && out->Append(address.Inet6(), 16);
    } else if (address.IsName()) {
        size_t len = strnlen(address.Name(), kHostNameSize - 1);
        ok = out->Byte(kAtypName) && out->Byte(uint8_t(len)) && out->Append(address.Name(), len);
    } else {
        ok = false;
    }
    ok = ok && out->Append(&address.port, 2);
    if (!ok) out->length = start;
    return ok;
}

bool EncodeSocks5(WireBuffer* out, uint8_t code, uint8_t flags, const NetAddress& address) {
    size_t start = out->length;
    if (out->Byte(5) && out->Byte(code) && out->Byte(flags) && EncodeSocks5Address(out, address))
        return true;
    // EncodeSocks5Address undoes its own bytes alone; this also takes back the three before them.
    out->length = start;
    return false;
}

bool IsSocks4aMarker(const NetAddress& address) {
    uint32_t a = ntohl(address.Inet());
    return address.IsInet() && a != 0 && a <= 0xFF;
}

bool EncodeSocks4(WireBuffer* out, uint8_t version, uint8_t code, const NetAddress& address,
                  const char* userId) {
    // A name needs a user id, even an empty one, because its text follows the id's NUL; without
    // one the message is refused.
    bool name = address.IsName() && userId != nullptr;
    if (!address.IsInet() && !name) return false;
    size_t start = out->length;
    uint32_t a = name ? htonl(1) : address.Inet();
    bool ok = out->Byte(version) && out->Byte(code) && out->Append(&address.port, 2) &&
              out->Append(&a, 4);
    if (ok && userId) ok = out->Append(userId, std::strlen(userId) + 1);
    if (ok && name) ok = out->Append(address.Name(), std::strlen(address.Name()) + 1);
    if (!ok) out->length = start;
    return ok;
}

bool EncodeMethodOffer(WireBuffer* out, const uint8_t* methods, size_t count) {
    if (count > 255) return false;
    size_t start = out->length;
    if (out->Byte(5) && out->Byte(uint8_t(count)) && out->Append(methods, count)) return true;
    out->length = start;
    return false;
}

}  // namespace socks
