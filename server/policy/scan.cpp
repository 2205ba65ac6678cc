/*
 * Cuts policy text into fields, pieces and numbers as views into the caller's buffer, so that
 * buffer must outlive each result. Functions given a cursor consume it from the front: TakeField
 * skips leading space through SkipSpace first, so repeated calls walk a line field by field until
 * an empty one marks its end.
 */
#include "server/policy/scan.h"

#include <cctype>

namespace policy::scan {

bool IsSpace(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

void SkipSpace(std::string_view& cursor) {
    size_t i = 0;
    while (i < cursor.size() && IsSpace(cursor[i])) ++i;
    cursor.remove_prefix(i);
}

std::string_view TakeField(std::string_view& cursor) {
    SkipSpace(cursor);
    size_t i = 0;
    while (i < cursor.size() && !IsSpace(cursor[i])) ++i;
    std::string_view field = cursor.substr(0, i);
    cursor.remove_prefix(i);
    return field;
}

std::string_view TrimLeft(std::string_view s) {
    SkipSpace(s);
    return s;
}

std::string_view Trim(std::string_view s) {
    s = TrimLeft(s);
    while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
    return s;
}

std::vector<std::string_view> Split(std::string_view text, char sep) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (true) {
        size_t at = text.find(sep, start);
        if (at == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

long LeadingNumber(std::string_view text, long cap, size_t* digits) {
    long v = 0;
    size_t n = 0;
    for (; n < text.size() && IsDigit(text[n]); ++n) {
        v = v * 10 + (text[n] - '0');
        // Clamping after each digit keeps the next multiplication small: with a cap of 1000000,
        // 99999999 stays at 1000000 while n still counts all eight digits.
        if (v > cap) v = cap;
    }
    if (digits != nullptr) *digits = n;
    return v;
}

}  // namespace policy::scan
