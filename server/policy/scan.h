// The policy file's one scanner: white space, fields, trimming and leading decimal numbers,
// shared by the reader and the field patterns so that both cut a line the same way.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace policy::scan {

// The file's white space: the C library's (blank, tab, newline, vertical tab, form feed,
// carriage return).
bool IsSpace(char c);
// An ASCII decimal digit.
bool IsDigit(char c);

// Drops the white space the cursor starts with.
void SkipSpace(std::string_view& cursor);
// Takes the next field (white space first, then up to white space) off the cursor; empty at
// the end.
std::string_view TakeField(std::string_view& cursor);
std::string_view TrimLeft(std::string_view s);
std::string_view Trim(std::string_view s);
// Splits at every `sep`, keeping empty pieces.
std::vector<std::string_view> Split(std::string_view text, char sep);

// Well above any port, byte or mask value, so that a long digit string stays out of range.
constexpr long kNumberCap = 1000000;
// The decimal number the text starts with (0 without digits), saturated at `cap`. *digits,
// when given, is the count of digits read.
long LeadingNumber(std::string_view text, long cap = kNumberCap, size_t* digits = nullptr);

}  // namespace policy::scan
