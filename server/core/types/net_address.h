// NetAddress: the server's one address value.
//
// Layout (260 bytes, every multi-byte number in network byte order):
//   family 2 (IPv4):   [0..1] family  [2..3] port  [4..7] IPv4 address  [8..15] zero
//                      (the first 16 bytes are a Linux sockaddr_in)
//   family 255 (name): [0..1] family  [2..3] port  [4..259] host name, NUL-terminated
// The length handed to socket calls is 16 for family 2 and 260 for family 255.
//
// A plain, trivially copyable value: zero-initialise it (NetAddress a{}) and copy it freely.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

inline constexpr uint16_t kFamilyInet = 2;
inline constexpr uint16_t kFamilyName = 255;
inline constexpr size_t kNetAddressSize = 260;
inline constexpr size_t kHostNameSize = 256;  // name field of a family-255 address

struct NetAddress {
    uint16_t family;  // kFamilyInet, kFamilyName, or 0 when unset
    uint16_t port;    // network byte order
    // IPv4 address (bytes 0..3, network order) or the NUL-terminated host name.
    char data[kHostNameSize];

    bool IsInet() const { return family == kFamilyInet; }
    bool IsName() const { return family == kFamilyName; }

    // IPv4 address in network byte order (meaningful for family 2 only).
    uint32_t Inet() const {
        uint32_t a;
        std::memcpy(&a, data, sizeof a);
        return a;
    }
    // The host name of a family-255 address.
    const char* Name() const { return data; }

    // Length for socket calls.
    int SocketLength() const { return family == kFamilyName ? int(kNetAddressSize) : 16; }

    // Resets to family 2 with the given address and port (both network order).
    void SetInet(uint32_t addressNetworkOrder, uint16_t portNetworkOrder) {
        std::memset(this, 0, sizeof *this);
        family = kFamilyInet;
        port = portNetworkOrder;
        std::memcpy(data, &addressNetworkOrder, sizeof addressNetworkOrder);
    }
    // Resets to family 255 with the first `length` bytes of `name` (cut at 255) and the port.
    void SetName(const char* name, size_t length, uint16_t portNetworkOrder) {
        std::memset(this, 0, sizeof *this);
        family = kFamilyName;
        port = portNetworkOrder;
        if (length > kHostNameSize - 1) length = kHostNameSize - 1;
        std::memcpy(data, name, length);
    }

    // Conversions to and from the socket layer's form (family 2 only).
    sockaddr_in ToSockaddr() const {
        sockaddr_in s{};
        s.sin_family = AF_INET;
        s.sin_port = port;
        s.sin_addr.s_addr = Inet();
        return s;
    }
    static NetAddress FromSockaddr(const sockaddr_in& s) {
        NetAddress a{};
        a.SetInet(s.sin_addr.s_addr, s.sin_port);
        return a;
    }
};
static_assert(sizeof(NetAddress) == kNetAddressSize);
static_assert(offsetof(NetAddress, data) == 4);

// Address text: dotted IPv4, or the host name of a name address, or "" for other families.
// `text` receives at most size - 1 characters and a NUL. Returns text.
char* NetAddressText(const NetAddress& address, char* text, size_t size);

// Host-order port of an address.
inline int NetAddressPort(const NetAddress& address) {
    return ntohs(address.port);
}
