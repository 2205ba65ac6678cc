// Pure codec of the header a TCP load balancer puts in front of a relayed connection to name
// the real client (the PROXY protocol, versions 1 and 2). Bytes in; "need more", "malformed"
// or the header out. No sockets, clocks or logs here: the pipeline reads the socket.
//
// Version 1, one text line of at most 107 bytes including its CR LF:
//   "PROXY TCP4 " src " " dst " " srcport " " dstport "\r\n"   (TCP6 alike)
//   "PROXY UNKNOWN" anything "\r\n"
// Addresses are in their canonical text form, ports decimal 0..65535 without leading zeros,
// fields separated by exactly one space.
//
// Version 2, binary:
//   signature 0D 0A 0D 0A 00 0D 0A 51 55 49 54 0A (12) | ver_cmd | fam | len(2, big-endian)
//   | len bytes: addresses, then type-length-value extensions (skipped)
//   ver_cmd: 0x20 LOCAL (the balancer's own connection, a health check), 0x21 PROXY
//   fam: 0x00 unspecified; 0x11 TCP over IPv4: src(4) dst(4) srcport(2) dstport(2);
//        0x21 TCP over IPv6: src(16) dst(16) srcport(2) dstport(2)
// Refused: other versions and commands, datagram and UNIX families, an address block
// shorter than its family needs, a header longer than kMaxProxyHeader.
#pragma once

#include <cstddef>
#include <cstdint>

namespace proxyheader {

enum class Decode { kOk, kNeedMore, kMalformed };

// What the header says about the client.
enum class Source {
    kPeer,   // LOCAL, UNKNOWN or an unspecified family: the connection's own peer is the client
    kInet4,  // an IPv4 client
    kInet6,  // an IPv6 client
};

// The longest header taken: a version-1 line is at most 107 bytes, and a balancer's
// version-2 extensions (ALPN, authority, unique id, TLS facts) stay well within this.
inline constexpr size_t kMaxProxyHeader = 1024;
inline constexpr size_t kMaxV1Line = 107;
inline constexpr size_t kV2FixedSize = 16;

struct Header {
    size_t length = 0;  // bytes the header occupies, its CR LF or extensions included
    int version = 0;    // 1 or 2
    Source source = Source::kPeer;
    uint8_t address[16] = {};  // the client's address, network order (4 bytes for kInet4)
    uint16_t port = 0;         // the client's port, host order
};

// Decodes the header at the start of `data`. kNeedMore only while the bytes so far are a
// proper beginning of a header no longer than kMaxProxyHeader, so that every byte of `data`
// then belongs to the header; with kOk, out->length bytes do.
Decode DecodeProxyHeader(const uint8_t* data, size_t size, Header* out);

}  // namespace proxyheader
