// Small text helpers shared by the document's reader, writer and queries (internal).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace document::text {

// The white space of the policy file: blank, tab, vertical tab, form feed, carriage return.
bool IsSpace(char c);
std::string Lower(std::string_view s);
std::string Upper(std::string_view s);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
bool StartsWith(std::string_view s, std::string_view prefix);
std::string Trim(std::string_view s);
// Splits at runs of white space; no empty words.
std::vector<std::string> Words(std::string_view s);
// Splits at every `sep`; keeps empty pieces.
std::vector<std::string> Split(std::string_view s, char sep);
std::string Join(const std::vector<std::string>& pieces, std::string_view sep);
// Positions [begin, end) of the blank-separated words of `s`.
std::vector<std::pair<size_t, size_t>> WordSpans(std::string_view s);
// The rest of `s` after `n` words and the white space that follows them.
std::string_view RestAfterWords(std::string_view s, size_t n);
// An empty field is written as "-".
std::string Field(std::string_view s);
// A comma-separated list field as one word of the file: white space around the commas and at
// the ends is dropped; other white space is dropped too, or written as %20 when
// `encodeInnerBlanks` (user names, which the server percent-decodes).
std::string ListField(std::string_view s, bool encodeInnerBlanks);
// Only decimal digits, at least one.
bool IsDigits(std::string_view s);
// The number formed by the leading decimal digits (0 without any), saturating.
long LeadingNumber(std::string_view s);
// The standard dotted IPv4 conversion (a.b.c.d, a.b.c, a.b, a; decimal, octal or hex parts).
// False for text that does not convert and for 255.255.255.255.
bool ConvertsAsAddress(std::string_view s);

}  // namespace document::text
