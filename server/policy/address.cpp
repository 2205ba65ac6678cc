#include "server/policy/address.h"

#include <cctype>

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
        if (count == 4 || !ParsePart(part, &parts[count])) return kNoAddress;
        ++count;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    uint64_t result = 0;
    for (int i = 0; i < count - 1; ++i) {
        if (parts[i] > 0xFF) return kNoAddress;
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

bool IsValidHostName(std::string_view name) {
    if (name.empty() || name.size() > 255) return false;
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
    return label != 0;
}

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace policy
