// What the editors may put into a field of the file, checked where the file's grammar lives,
// so that every line the tool writes means to the server what the dialog showed. The GUI asks
// these; it keeps no grammar of its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace document {

// Port fields and command lists: every "," becomes a blank, blanks at both ends go, and each
// run of blanks becomes one ",". "80, 443 ," gives "80,443".
std::string NormaliseList(std::string_view text);

// A port field the server reads as written: empty or "-" (any port), one port number up to
// 65535, one service name, or one range "[low,high]" where either bracket may be a
// parenthesis (exclusive bound). Lists such as "80,443" are refused: the server would read
// only their first port. `text` is the normalised field.
bool IsValidPortField(std::string_view text);

// The first character of `name` that an alias name must not hold (":", "%", "," or "#":
// member lists, time lists and the name encoding would misread it), or '\0'.
char ForbiddenAliasChar(std::string_view name);

// IPv6 forms of host fields and network aliases, as the server reads them: an address in the
// standard text form ("2001:db8::1", "::ffff:10.0.0.1"), without brackets or a zone ("%eth0");
// a network "address/mask" whose mask is a prefix length of up to three digits, 0 .. 128, an
// IPv6 mask ("ffff:ffff::"), or a word the server reads as one ("", "h..." the host alone,
// "a..." every address); a range "low-high" of two addresses.
bool IsIpv6Address(std::string_view text);
bool IsIpv6Network(std::string_view pattern);
// The position of the "-" of an IPv6 range, or npos when `pattern` is none.
size_t Ipv6RangeDash(std::string_view pattern);
// Any of the three IPv6 forms.
bool IsIpv6Pattern(std::string_view pattern);

}  // namespace document
