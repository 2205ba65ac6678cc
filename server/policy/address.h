// Addresses as the policy sees them, and the address text conversions its fields use.
//
// The policy works in host byte order throughout; the wrappers that take the server's
// NetAddress (evaluate.cpp, names.cpp) convert at the boundary.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace policy {

// The "does not convert" value of address conversion, also the failed-pattern marker.
inline constexpr uint32_t kNoAddress = 0xFFFFFFFFu;

// The 16 bytes of an IPv6 address, in network order (the order of its text).
using Inet6Bytes = std::array<uint8_t, 16>;

// One end of a connection: an IPv4 address and port, an IPv6 address and port, a host name
// and port (the client asked for a destination by name), or nothing. An IPv4-mapped IPv6
// address is never Inet6: the server hands it over as the IPv4 address it stands for.
struct Address {
    enum class Family : uint8_t { None, Inet, Name, Inet6 };
    Family family = Family::None;
    uint32_t inet = 0;   // host order
    uint16_t port = 0;   // host order
    std::string name;    // Family::Name only
    Inet6Bytes inet6{};  // Family::Inet6 only

    static Address Inet(uint32_t address, uint16_t port) {
        Address a;
        a.family = Family::Inet;
        a.inet = address;
        a.port = port;
        return a;
    }
    static Address Named(std::string name, uint16_t port) {
        Address a;
        a.family = Family::Name;
        a.name = std::move(name);
        a.port = port;
        return a;
    }
    // An IPv6 address; a v4-mapped one gives the IPv4 address instead.
    static Address Inet6(const Inet6Bytes& address, uint16_t port);
    bool IsInet() const { return family == Family::Inet; }
    bool IsInet6() const { return family == Family::Inet6; }
    bool IsName() const { return family == Family::Name; }
    bool operator==(const Address&) const = default;
};

// Converts text by the classic inet_addr rules: a.b.c.d, a.b.c (c 16 bits), a.b (b 24 bits)
// and a (32 bits), each part decimal, octal (leading 0) or hexadecimal (0x). Returns the
// address in host order, or kNoAddress when the text does not convert (the all-ones address
// itself is indistinguishable from a failure, as with inet_addr).
uint32_t InetAddr(std::string_view text);

// Dotted text of a host-order address.
std::string DottedText(uint32_t address);

// An IPv6 address text (RFC 4291: hexadecimal groups, one "::", an IPv4 tail), without
// brackets, prefix or zone. False when the text is not one.
bool ParseInet6(std::string_view text, Inet6Bytes* out);
// The RFC 5952 text of an IPv6 address (lower case, the longest run of zero groups as "::").
std::string Inet6Text(const Inet6Bytes& address);
// True for ::ffff:a.b.c.d; *v4 (host order), when given, receives a.b.c.d.
bool IsV4Mapped(const Inet6Bytes& address, uint32_t* v4 = nullptr);
// The text of an address as records write it: dotted IPv4, IPv6 text, or the name.
std::string AddressText(const Address& address);

// True when `name` has the shape of a DNS host name: labels of letters, digits, '-' and '_'
// separated by single dots, at most 255 characters. Names from reverse lookups that fail
// this are not used.
bool IsValidHostName(std::string_view name);

// ASCII lower-case copy.
std::string Lower(std::string_view text);

}  // namespace policy
