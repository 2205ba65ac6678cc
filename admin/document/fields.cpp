/*
 * Checks and normalises text typed into port, alias and address fields. The functions keep no
 * state and report through their return value, so they can be called in any order, except that the
 * port check expects text that has been through the list normaliser. The IPv6 network, range and
 * pattern checks all rest on the single-address check, which leaves the parsing to inet_pton.
 */
#include "admin/document/fields.h"

#include <arpa/inet.h>

namespace document {

namespace {

// Compares plain ASCII ranges, so the answer does not depend on the locale and a negative char
// needs no cast.
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool IsLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsPortNumber(std::string_view text) {
    // Five digits at most keep value below 100000, so it cannot overflow; "70000" passes here and
    // fails the final comparison.
    if (text.empty() || text.size() > 5) return false;
    long value = 0;
    for (const char c : text) {
        if (!IsDigit(c)) return false;
        value = value * 10 + (c - '0');
    }
    return value <= 65535;
}

// A letter, then letters, digits, ".", "_" and "-".
bool IsServiceName(std::string_view text) {
    if (text.empty() || !IsLetter(text[0])) return false;
    for (const char c : text)
        if (!IsLetter(c) && !IsDigit(c) && c != '.' && c != '_' && c != '-') return false;
    return true;
}

}  // namespace

std::string NormaliseList(std::string_view text) {
    std::string out;
    bool pending = false;  // a separator is due before the next word
    for (const char c : text) {
        if (c == ',' || c == ' ') {
            // A separator is remembered only once a word has been written, which drops leading
            // ones; a trailing one stays pending and is never output.
            pending = !out.empty();
            continue;
        }
        if (pending) out += ',';
        pending = false;
        out += c;
    }
    return out;
}

bool IsValidPortField(std::string_view text) {
    if (text.empty() || text == "-") return true;
    if (IsPortNumber(text) || IsServiceName(text)) return true;
    // The shortest range, "[1,2]", has five characters.
    if (text.size() < 5) return false;
    const char open = text.front(), close = text.back();
    if ((open != '[' && open != '(') || (close != ']' && close != ')')) return false;
    const std::string_view inner = text.substr(1, text.size() - 2);
    const size_t comma = inner.find(',');
    // The split is at the first comma. In "[1,2,3]" the second part is "2,3", which is no port
    // number, so the field is refused.
    return comma != std::string_view::npos && IsPortNumber(inner.substr(0, comma)) &&
           IsPortNumber(inner.substr(comma + 1));
}

char ForbiddenAliasChar(std::string_view name) {
    for (const char c : name)
        if (c == ':' || c == '%' || c == ',' || c == '#') return c;
    return '\0';
}

bool IsIpv6Address(std::string_view text) {
    // inet_pton takes no zone and no brackets; the longest text form is 45 characters.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string copy(text);
    in6_addr address{};
    return inet_pton(AF_INET6, copy.c_str(), &address) == 1;
}

bool IsIpv6Network(std::string_view pattern) {
    const size_t slash = pattern.find('/');
    if (slash == std::string_view::npos || !IsIpv6Address(pattern.substr(0, slash))) return false;
    const std::string_view mask = pattern.substr(slash + 1);
    if (mask.empty() || mask[0] == 'h' || mask[0] == 'a') return true;
    // Three digits give at most 999, so bits cannot overflow. A number such as 129 is refused here
    // and is not tried as an address.
    if (mask.size() <= 3 && mask.find_first_not_of("0123456789") == std::string_view::npos) {
        int bits = 0;
        for (const char c : mask) bits = bits * 10 + (c - '0');
        return bits <= 128;
    }
    return IsIpv6Address(mask);
}

size_t Ipv6RangeDash(std::string_view pattern) {
    // An IPv6 address holds no "-", so the first one is the only possible separator.
    const size_t dash = pattern.find('-');
    if (dash == std::string_view::npos || !IsIpv6Address(pattern.substr(0, dash)) ||
        !IsIpv6Address(pattern.substr(dash + 1)))
        return std::string_view::npos;
    return dash;
}

bool IsIpv6Pattern(std::string_view pattern) {
    return IsIpv6Address(pattern) || IsIpv6Network(pattern) ||
           Ipv6RangeDash(pattern) != std::string_view::npos;
}

}  // namespace document
