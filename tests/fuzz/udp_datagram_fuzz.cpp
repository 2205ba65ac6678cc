// UDP datagram headers as a client or an upstream association sends them:
//   00 00 | fragment | atyp | address | port(2) | data...
// The relay takes the header through UdpHeaderLength, with the IPv6 setting off and on, and
// refuses datagrams of 10 bytes or less and headers without data. The decoder must never read
// past the datagram; the header it accepts must fit the reserve the relay puts in front of its
// buffer; with the setting off no type-4 header passes, and what passes then passes the same
// with it on; what it decodes must encode back to the same bytes, except that a v4-mapped
// type-4 address is the IPv4 address and encodes as type 1.
#include <cstdlib>
#include <cstring>

#include "server/core/socks_codec.h"
#include "server/core/udp.h"

namespace {

const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};  // ::ffff:0:0/96

// The bytes the relay writes for `address` in front of a datagram it sends on: the header's
// address as it came, or for a v4-mapped type-4 one {01, its last 4 address bytes, port}.
bool EncodesBack(const uint8_t* data, int header, const core::NetAddress& address) {
    socks::WireBuffer out;
    if (!socks::EncodeSocks5Address(&out, address)) return false;
    if (data[3] == socks::kAtypInet6 && address.IsInet()) {
        const uint8_t* v6 = data + 4;
        return std::memcmp(v6, kMappedPrefix, 12) == 0 && out.length == 7 && out.data[0] == 1 &&
               std::memcmp(out.data + 1, v6 + 12, 4) == 0 &&
               std::memcmp(out.data + 5, v6 + 16, 2) == 0;
    }
    return out.length == size_t(header) - 3 && std::memcmp(out.data, data + 3, out.length) == 0;
}

}  // namespace

int FuzzUdpDatagram(const uint8_t* data, size_t size) {
    if (size <= 10) return 0;  // dropped before any decoding
    core::NetAddress off{}, on{};
    int offHeader = core::UdpHeaderLength(data, size, false, &off);
    int onHeader = core::UdpHeaderLength(data, size, true, &on);
    if (offHeader >= 0 && (data[3] == socks::kAtypInet6 || onHeader != offHeader)) abort();
    if (onHeader < 0) return 0;
    if (size_t(onHeader) > size || size_t(onHeader) > core::kUdpHeaderReserve) abort();
    // A v4-mapped address is never stored as IPv6.
    if (on.IsInet6() && std::memcmp(on.Inet6(), kMappedPrefix, sizeof kMappedPrefix) == 0) abort();
    if (on.IsName() && std::memchr(data + 5, 0, data[4]) != nullptr) return 0;
    if (!EncodesBack(data, onHeader, on)) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return FuzzUdpDatagram(data, size);
}
