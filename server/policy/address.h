// Addresses as the policy sees them, and the address text conversions its fields use.
//
// The policy works in host byte order throughout; the wrappers that take the server's
// NetAddress (evaluate.cpp, names.cpp) convert at the boundary.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace policy {

// The "does not convert" value of address conversion, also the failed-pattern marker.
inline constexpr uint32_t kNoAddress = 0xFFFFFFFFu;

// One end of a connection: an IPv4 address and port, a host name and port (the client asked
// for a destination by name), or nothing.
struct Address {
    enum class Family : uint8_t { None, Inet, Name };
    Family family = Family::None;
    uint32_t inet = 0;  // host order
    uint16_t port = 0;  // host order
    std::string name;   // Family::Name only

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
    bool IsInet() const { return family == Family::Inet; }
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

// True when `name` has the shape of a DNS host name: labels of letters, digits, '-' and '_'
// separated by single dots, at most 255 characters. Names from reverse lookups that fail
// this are not used.
bool IsValidHostName(std::string_view name);

// ASCII lower-case copy.
std::string Lower(std::string_view text);

}  // namespace policy
