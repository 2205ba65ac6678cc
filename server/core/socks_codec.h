// Pure codecs of the SOCKS version 4 and 5 messages: bytes in, a message or "need more" or
// "malformed" out; encoders append to a fixed buffer. No sockets, clocks or logs here: the
// routines in socks_wire.h drive these.
//
// Version-4 request:  04 | cmd | port(2) | IPv4(4) | user id ... 00
// Version-4 reply:    ver | status | port(2) | IPv4(4)                 (8 bytes)
// Method offer:       05 | N | N method bytes
// Method selection:   ver | method                                       (2 bytes)
// Version-5 request / reply (same layout):
//   05 | cmd or code | flags | atyp | 1: IPv4(4)  | port(2)             (10 bytes)
//                                   | 3: L | L name bytes | port(2)   (L + 7 bytes)
//                                   | 4: IPv6(16) | port(2)            (22 bytes)
#pragma once

#include <cstddef>
#include <cstdint>

#include "server/core/types/net_address.h"

namespace socks {

enum class Decode { kOk, kNeedMore, kMalformed };

inline constexpr uint8_t kAtypInet = 1;
inline constexpr uint8_t kAtypName = 3;
inline constexpr uint8_t kAtypInet6 = 4;

// Status byte of a version-4 reply. A reader also takes 0 for granted.
enum Socks4Status : uint8_t {
    kSocks4Granted = 90,
    kSocks4Rejected = 91,
    kSocks4NoIdentd = 92,    // the server could not reach the client's ident service
    kSocks4UserDenied = 93,  // the user id was refused
};

// Reply code of a version-5 reply.
enum Socks5Reply : uint8_t {
    kReplySucceeded = 0,
    kReplyGeneralFailure = 1,
    kReplyNotAllowed = 2,  // refused by the policy
    kReplyNetUnreachable = 3,
    kReplyHostUnreachable = 4,
    kReplyConnectionFailed = 5,
    kReplyTimedOut = 6,
    kReplyCommandNotSupported = 7,
    kReplyAddressTypeNotSupported = 8,
};

// The user id of a version-4 request ends at a NUL or after this many bytes.
inline constexpr size_t kV4UserIdLimit = 519;
inline constexpr size_t kV4HeaderSize = 8;
inline constexpr size_t kMaxMessageSize = kV4HeaderSize + kV4UserIdLimit + 1;

// A version-5 request or reply.
struct Socks5Message {
    uint8_t version;
    uint8_t code;  // command in a request, reply code in a reply
    uint8_t flags;
    uint8_t addressType;
    core::NetAddress address;
};

// A version-4 request or reply. The user id keeps at most 255 characters of what was sent;
// userIdBytes counts the bytes the request used for it (without the NUL).
struct Socks4Message {
    uint8_t version;
    uint8_t code;  // command in a request, status in a reply
    core::NetAddress address;
    char userId[core::kHostNameSize];
    size_t userIdBytes;
    bool userIdTerminated;  // false when the id ran to the limit without a NUL
};

struct MethodOffer {
    uint8_t version;
    uint8_t count;
    uint8_t methods[255];
};

// Total length of the version-5 message starting at `p` (n bytes available): kNeedMore until
// the first 5 bytes are there; kMalformed for an address type other than 1, 3 and 4 (the type
// byte is at p[3]). Whether type 4 is acceptable is the caller's decision (the IPv6 setting).
Decode Socks5Length(const uint8_t* p, size_t n, size_t* total);

// Decodes a version-5 request or reply. *used is the message length on kOk.
Decode DecodeSocks5(const uint8_t* p, size_t n, Socks5Message* out, size_t* used);

// Decodes the 8-byte header of a version-4 message (request without its user id, or reply):
// family inet, port from bytes 2..3, address from 4..7. Never malformed.
Decode DecodeSocks4Header(const uint8_t* p, size_t n, Socks4Message* out);

// True for the address 0.0.0.x (x not 0) of a version-4 request: a host name follows the user
// id's NUL, up to its own NUL (the 4a form).
bool IsSocks4aMarker(const core::NetAddress& address);

// Decodes a version-4 request with its user id (up to a NUL or kV4UserIdLimit bytes).
// *used is the number of bytes the request took. Never malformed.
Decode DecodeSocks4Request(const uint8_t* p, size_t n, Socks4Message* out, size_t* used);

// Decodes a method offer. *used is 2 + N.
Decode DecodeMethodOffer(const uint8_t* p, size_t n, MethodOffer* out, size_t* used);

// A message being built; encoders append and return false (leaving length unchanged) when
// the address cannot be encoded or does not fit.
struct WireBuffer {
    uint8_t data[kMaxMessageSize];
    size_t length = 0;

    bool Append(const void* bytes, size_t n);
    bool Byte(uint8_t b) { return Append(&b, 1); }
};

// version 5: {5, code, flags, address}; family 2 -> type 1, 255 -> type 3, 10 -> type 4.
bool EncodeSocks5(WireBuffer* out, uint8_t code, uint8_t flags, const core::NetAddress& address);
// version 4: {4, code, port, IPv4} and, if userId is given, its text and a NUL. Family 2 only,
// except in a request (userId given) for a name: {4, code, port, 0.0.0.1, user id, NUL, name,
// NUL}, the 4a form.
bool EncodeSocks4(WireBuffer* out, uint8_t version, uint8_t code, const core::NetAddress& address,
                  const char* userId);
bool EncodeMethodOffer(WireBuffer* out, const uint8_t* methods, size_t count);

// The address part (type byte on) of a version-5 message: shared with UDP datagram headers.
Decode DecodeSocks5Address(const uint8_t* p, size_t n, core::NetAddress* out, size_t* used);
bool EncodeSocks5Address(WireBuffer* out, const core::NetAddress& address);

}  // namespace socks
