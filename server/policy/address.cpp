/*
 * Converts between address text, host-order IPv4 numbers and 16-byte IPv6 values, and checks the
 * shape of host names. InetAddr splits its text at the dots and hands each piece to ParsePart,
 * while the IPv6 pair leans on inet_pton and inet_ntop. Address::Inet6 sends its bytes through
 * IsV4Mapped first, so a mapped address ends up as IPv4, and AddressText picks the writer that
 * fits the family. No state is kept between calls.
 */
#include "server/policy/address.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>

namespace policy {

namespace {

// One part of an address text: decimal, octal or hexadecimal, at most 32 bits.
bool ParsePart(std::string_view part, uint64_t* value) {
    if (part.empty()) return false;
    int base = 10;
    size_t i = 0;
    if (part.size() > 1 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        base = 16;
        i = 2;
        if (i == part.size()) {
            *value = 0;  // "0x" alone reads as 0, as inet_aton does
            return true;
        }
    } else if (part[0] == '0') {
        // A lone "0" also lands here and still gives 0, while "08" fails at the digit check below
        // because 8 is no octal digit.
        base = 8;
    }
    uint64_t v = 0;
    for (; i < part.size(); ++i) {
        int c = static_cast<unsigned char>(part[i]);
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (base == 16 && std::isxdigit(c)) {
            d = std::tolower(c) - 'a' + 10;
        } else {
            return false;
        }
        if (d >= base) return false;
        v = v * base + d;
        // Checked after each digit, so v fits 32 bits before the next multiplication and the
        // 64-bit product cannot wrap, however long the part is.
        if (v > 0xFFFFFFFFull) return false;
    }
    *value = v;
    return true;
}

}  // namespace

uint32_t InetAddr(std::string_view text) {
    uint64_t parts[4];
    int count = 0;
    size_t start = 0;
    while (true) {
        size_t dot = text.find('.', start);
        std::string_view part =
            text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // count is tested before parts[count] is touched, so a fifth part ends the parse within
        // the array. An empty part, as in "1..2" or after a trailing dot, fails in ParsePart.
        if (count == 4 || !ParsePart(part, &parts[count])) return kNoAddress;
        ++count;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    uint64_t result = 0;
    for (int i = 0; i < count - 1; ++i) {
        if (parts[i] > 0xFF) return kNoAddress;
        // Leading parts fill the bytes from the top: "10.1.513" puts 10 at bit 24 and 1 at bit 16,
        // and the last part may then use 16 bits, so 513 (0x201) gives 10.1.2.1.
        result |= parts[i] << (24 - 8 * i);
    }
    // The last part fills the bytes that remain.
    uint64_t lastMax = count == 1 ? 0xFFFFFFFFull : (1ull << (8 * (5 - count))) - 1;
    if (parts[count - 1] > lastMax) return kNoAddress;
    result |= parts[count - 1];
    return static_cast<uint32_t>(result);
}

std::string DottedText(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
           std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
}

Address Address::Inet6(const Inet6Bytes& address, uint16_t port) {
    uint32_t v4;
    if (IsV4Mapped(address, &v4)) return Inet(v4, port);
    Address a;
    a.family = Family::Inet6;
    a.inet6 = address;
    a.port = port;
    return a;
}

bool ParseInet6(std::string_view text, Inet6Bytes* out) {
    // inet_pton takes exactly the RFC 4291 forms; it needs a terminated copy, and a text that
    // long is no address.
    if (text.empty() || text.size() > 45 || text.find(':') == std::string_view::npos) return false;
    char copy[46];
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    in6_addr a;
    if (inet_pton(AF_INET6, copy, &a) != 1) return false;
    std::memcpy(out->data(), a.s6_addr, 16);
    return true;
}

std::string Inet6Text(const Inet6Bytes& address) {
    in6_addr a;
    std::memcpy(a.s6_addr, address.data(), 16);
    char text[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, &a, text, sizeof text) == nullptr) return "";
    return text;
}

bool IsV4Mapped(const Inet6Bytes& a, uint32_t* v4) {
    static const uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(a.data(), kPrefix, sizeof kPrefix) != 0) return false;
    if (v4 != nullptr)
        *v4 = uint32_t(a[12]) << 24 | uint32_t(a[13]) << 16 | uint32_t(a[14]) << 8 | a[15];
    return true;
}

std::string AddressText(const Address& address) {
    switch (address.family) {
        case Address::Family::Inet:
            return DottedText(address.inet);
        case Address::Family::Inet6:
            return Inet6Text(address.inet6);
        case Address::Family::Name:
            return address.name;
        case Address::Family::None:
            break;
    }
    return "";
}

bool IsValidHostName(std::string_view name) {
    if (name.empty() || name.size() > 255) return false;
    // Taken off after the length check, so this dot counts towards the 255. A lone "." becomes
    // empty here and is refused at the end, since no label was seen.
    if (name.back() == '.') name.remove_suffix(1);  // a fully qualified trailing dot
    size_t label = 0;
    for (char ch : name) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
        } else if (std::isalnum(c) || c == '-' || c == '_') {
            if (++label > 63) return false;
        } else {
            return false;
        }
    }
    // A label must still be open at the end, which refuses "a..", where one dot is left after the
    // suffix was removed.
    return label != 0;
}

std::string Lower(std::string_view text) {
    std::string out(text);
    // tolower takes an int in the unsigned char range, so a char that may be negative has to go
    // through unsigned char first.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace policy
