// NetAddress: the server's one address value.
//
// Layout (260 bytes, every multi-byte number in network byte order):
//   family 2 (IPv4):   [0..1] family  [2..3] port  [4..7] IPv4 address  [8..15] zero
//                      (the first 16 bytes are a Linux sockaddr_in)
//   family 10 (IPv6):  [0..1] family  [2..3] port  [4..7] flow info  [8..23] IPv6 address
//                      [24..27] scope id (the first 28 bytes are a Linux sockaddr_in6)
//   family 255 (name): [0..1] family  [2..3] port  [4..259] host name, NUL-terminated
// The length handed to socket calls is 16 for family 2, 28 for family 10 and 260 for 255.
//
// An IPv4-mapped IPv6 address (::ffff:a.b.c.d, what a dual-stack socket reports for an IPv4
// peer) is never stored as family 10: FromSockaddr turns it into the IPv4 address, so that
// the policy, the logs and the monitor see one form of every IPv4 peer.
//
// A plain, trivially copyable value: zero-initialise it (NetAddress a{}) and copy it freely.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace core {

inline constexpr uint16_t kFamilyInet = 2;
inline constexpr uint16_t kFamilyInet6 = 10;
inline constexpr uint16_t kFamilyName = 255;
inline constexpr size_t kNetAddressSize = 260;
inline constexpr size_t kHostNameSize = 256;  // name field of a family-255 address

struct NetAddress {
    uint16_t family;  // kFamilyInet, kFamilyInet6, kFamilyName, or 0 when unset
    uint16_t port;    // network byte order
    // IPv4 address (bytes 0..3, network order), the sockaddr_in6 tail of an IPv6 address, or
    // the NUL-terminated host name.
    char data[kHostNameSize];

    bool IsInet() const { return family == kFamilyInet; }
    bool IsInet6() const { return family == kFamilyInet6; }
    bool IsIp() const { return IsInet() || IsInet6(); }  // an address rather than a name
    bool IsName() const { return family == kFamilyName; }

    // IPv4 address in network byte order (meaningful for family 2 only).
    uint32_t Inet() const {
        uint32_t a;
        std::memcpy(&a, data, sizeof a);
        return a;
    }
    // The 16 bytes of an IPv6 address (meaningful for family 10 only).
    const uint8_t* Inet6() const { return reinterpret_cast<const uint8_t*>(data + 4); }
    // The host name of a family-255 address.
    const char* Name() const { return data; }

    // Length for socket calls.
    int SocketLength() const {
        if (family == kFamilyName) return int(kNetAddressSize);
        return family == kFamilyInet6 ? int(sizeof(sockaddr_in6)) : 16;
    }

    // Resets to family 2 with the given address and port (both network order).
    void SetInet(uint32_t addressNetworkOrder, uint16_t portNetworkOrder) {
        std::memset(this, 0, sizeof *this);
        family = kFamilyInet;
        port = portNetworkOrder;
        std::memcpy(data, &addressNetworkOrder, sizeof addressNetworkOrder);
    }
    // Resets to family 10 with the 16 address bytes and the port (network order); flow info
    // and scope id are zero. A v4-mapped address is stored as that IPv4 address instead.
    void SetInet6(const uint8_t* address16, uint16_t portNetworkOrder) {
        // Compared byte by byte: the bytes may lie anywhere in a message, unaligned for in6_addr.
        static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        if (std::memcmp(address16, kMappedPrefix, sizeof kMappedPrefix) == 0) {
            uint32_t v4;
            std::memcpy(&v4, address16 + 12, sizeof v4);
            SetInet(v4, portNetworkOrder);
            return;
        }
        std::memset(this, 0, sizeof *this);
        family = kFamilyInet6;
        port = portNetworkOrder;
        std::memcpy(data + 4, address16, 16);
    }
    // Resets to family 255 with the first `length` bytes of `name` (cut at 255) and the port.
    void SetName(const char* name, size_t length, uint16_t portNetworkOrder) {
        std::memset(this, 0, sizeof *this);
        family = kFamilyName;
        port = portNetworkOrder;
        if (length > kHostNameSize - 1) length = kHostNameSize - 1;
        std::memcpy(data, name, length);
    }

    // Conversions to and from the socket layer's form. ToSockaddr is for family 2 only.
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
    // Family 2 or 10 into `out`; returns the length for socket calls, or 0 for other families.
    socklen_t ToSockaddrStorage(sockaddr_storage* out) const {
        std::memset(out, 0, sizeof *out);
        if (IsInet()) {
            sockaddr_in s = ToSockaddr();
            std::memcpy(out, &s, sizeof s);
            return sizeof s;
        }
        if (IsInet6()) {
            std::memcpy(out, this, sizeof(sockaddr_in6));
            return sizeof(sockaddr_in6);
        }
        return 0;
    }
    // An AF_INET or AF_INET6 socket address (v4-mapped becomes IPv4, the scope id is kept for
    // link-local peers); an unset address for any other family or a short length.
    static NetAddress FromSockaddr(const sockaddr* s, socklen_t length) {
        NetAddress a{};
        if (s == nullptr) return a;
        if (s->sa_family == AF_INET && length >= socklen_t(sizeof(sockaddr_in))) {
            sockaddr_in v4;
            std::memcpy(&v4, s, sizeof v4);
            a.SetInet(v4.sin_addr.s_addr, v4.sin_port);
        } else if (s->sa_family == AF_INET6 && length >= socklen_t(sizeof(sockaddr_in6))) {
            sockaddr_in6 v6;
            std::memcpy(&v6, s, sizeof v6);
            a.SetInet6(v6.sin6_addr.s6_addr, v6.sin6_port);
            if (a.IsInet6()) std::memcpy(a.data + 20, &v6.sin6_scope_id, sizeof v6.sin6_scope_id);
        }
        return a;
    }
};
static_assert(sizeof(NetAddress) == kNetAddressSize);
static_assert(offsetof(NetAddress, data) == 4);
static_assert(offsetof(sockaddr_in6, sin6_addr) == 8 && offsetof(sockaddr_in6, sin6_scope_id) == 24,
              "family 10 stores a Linux sockaddr_in6 in its first 28 bytes");

// Address text: dotted IPv4, the RFC 5952 text of an IPv6 address (no brackets), or the host
// name of a name address, or "" for other families. `text` receives at most size - 1
// characters and a NUL. Returns text.
char* NetAddressText(const NetAddress& address, char* text, size_t size);

// Endpoint text for records: "a.b.c.d:port", "[v6]:port" or "name:port" (port in decimal).
// Returns text.
char* NetEndpointText(const NetAddress& address, char* text, size_t size);

// The host part of NetEndpointText: dotted IPv4, "[v6]" or the name. Returns text.
char* NetHostText(const NetAddress& address, char* text, size_t size);

// The host part of an endpoint in a record: `host` itself, or "[host]" (in `text`) when it is
// the text of an IPv6 address (a requested name is written as it came), so that "%s:%d" writes
// "[2001:db8::1]:443" and IPv4 and names stay as they are. Returns host or text.
const char* EndpointHost(const char* host, char* text, size_t size);

// Longest NetAddressText of an IP address, NUL included (INET6_ADDRSTRLEN); endpoints of IP
// addresses fit in kEndpointTextSize.
inline constexpr size_t kAddressTextSize = 46;
inline constexpr size_t kEndpointTextSize = kAddressTextSize + 8;

// Host-order port of an address.
inline int NetAddressPort(const NetAddress& address) {
    return ntohs(address.port);
}

// True when both are the same IP host: one family and one address (ports, flow information and
// scope ids aside).
inline bool SameIpHost(const NetAddress& a, const NetAddress& b) {
    if (a.family != b.family || !a.IsIp()) return false;
    return a.IsInet6() ? std::memcmp(a.Inet6(), b.Inet6(), 16) == 0 : a.Inet() == b.Inet();
}

}  // namespace core
