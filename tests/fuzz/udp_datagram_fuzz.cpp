// UDP datagram headers as a client or an upstream association sends them:
//   00 00 | fragment | atyp | address | port(2) | data...
// The relay takes the address through the shared version-5 address decoder at offset 3 and
// refuses datagrams of 10 bytes or less and headers without data. The decoder must never read
// past the datagram, the header it accepts must fit the reserve the relay puts in front of
// its buffer, and what it decodes must encode back to the same bytes.
#include <cstdlib>
#include <cstring>

#include "server/core/socks_codec.h"
#include "server/core/udp.h"

int FuzzUdpDatagram(const uint8_t* data, size_t size) {
    if (size <= 10) return 0;  // dropped before any decoding
    NetAddress address{};
    size_t used = 0;
    socks::Decode d = socks::DecodeSocks5Address(data + 3, size - 3, &address, &used);
    if (d != socks::Decode::kOk) return 0;
    if (used > size - 3 || 3 + used > kUdpHeaderReserve) abort();
    if (address.IsName() && std::memchr(data + 5, 0, data[4]) != nullptr) return 0;
    socks::WireBuffer out;
    if (!socks::EncodeSocks5Address(&out, address)) abort();
    if (out.length != used || std::memcmp(out.data, data + 3, used) != 0) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return FuzzUdpDatagram(data, size);
}
