/*
 * Cuts and reshapes the words and comma lists of policy text, holding no state between calls. Case
 * changes and digit tests cover ASCII alone, so they don't depend on the locale. WordSpans finds
 * the words for both Words and RestAfterWords, while ListField runs a list through Split, Trim,
 * Join and Field to make one word of it.
 */
#include "admin/document/text.h"

#include <arpa/inet.h>

#include <climits>

namespace document::text {

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string Upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && Lower(a) == Lower(b);
}

bool StartsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// Also strips newlines, which IsSpace leaves out; WordSpans therefore treats a newline as part of
// a word.
std::string Trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (IsSpace(s[b]) || s[b] == '\n')) ++b;
    while (e > b && (IsSpace(s[e - 1]) || s[e - 1] == '\n')) --e;
    return std::string(s.substr(b, e - b));
}

std::vector<std::pair<size_t, size_t>> WordSpans(std::string_view s) {
    std::vector<std::pair<size_t, size_t>> spans;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && IsSpace(s[i])) ++i;
        if (i >= s.size()) break;
        size_t b = i;
        while (i < s.size() && !IsSpace(s[i])) ++i;
        spans.emplace_back(b, i);
    }
    return spans;
}

std::vector<std::string> Words(std::string_view s) {
    std::vector<std::string> words;
    for (auto [b, e] : WordSpans(s)) words.emplace_back(s.substr(b, e - b));
    return words;
}

// An empty text gives one empty piece, and "a," gives "a" and an empty one.
std::vector<std::string> Split(std::string_view s, char sep) {
    std::vector<std::string> pieces;
    size_t b = 0;
    for (;;) {
        size_t e = s.find(sep, b);
        if (e == std::string_view::npos) {
            pieces.emplace_back(s.substr(b));
            return pieces;
        }
        pieces.emplace_back(s.substr(b, e - b));
        b = e + 1;
    }
}

std::string Join(const std::vector<std::string>& pieces, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i) out += sep;
        out += pieces[i];
    }
    return out;
}

// The view points into the caller's text and keeps white space at its end; with n words or fewer
// it is empty.
std::string_view RestAfterWords(std::string_view s, size_t n) {
    auto spans = WordSpans(s);
    if (spans.size() <= n) return {};
    return s.substr(spans[n].first);
}

std::string Field(std::string_view s) {
    return s.empty() ? std::string("-") : std::string(s);
}

// With encoding, "a b , c" becomes "a%20b,c"; without it, "ab,c". Empty pieces keep their commas,
// so only a wholly empty result turns into "-".
std::string ListField(std::string_view s, bool encodeInnerBlanks) {
    std::vector<std::string> pieces = Split(s, ',');
    for (std::string& piece : pieces) {
        std::string trimmed = Trim(piece);
        std::string word;
        for (char c : trimmed) {
            if (IsSpace(c) || c == '\n') {
                if (encodeInnerBlanks) word += "%20";
            } else {
                word += c;
            }
        }
        piece = word;
    }
    return Field(Join(pieces, ","));
}

bool IsDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

long LeadingNumber(std::string_view s) {
    long n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') break;
        // The bound leaves room for one more digit, so n * 10 + 9 can't overflow; once at
        // LONG_MAX, n stays there.
        n = n > (LONG_MAX - 9) / 10 ? LONG_MAX : n * 10 + (c - '0');
    }
    return n;
}

bool ConvertsAsAddress(std::string_view s) {
    // inet_aton needs a terminated string, which a view does not promise.
    std::string copy(s);
    in_addr a{};
    if (copy.empty() || inet_aton(copy.c_str(), &a) == 0) return false;
    return a.s_addr != 0xFFFFFFFFu;
}

}  // namespace document::text
