/*
 * Turns the text fields of policy lines into host, port, method, command, user and time patterns,
 * prints them back as text, and matches them against a connection. The field parsers advance a
 * shared cursor, so fields must be read in the order they are written; ParseContext supplies the
 * resolver and tables and takes the reports. Number and user lists are stored in reverse of the
 * written order, and their printers reverse them again. An empty list matches anything. Realm
 * names become numbers in one mutex-guarded table that parsing, printing and user matching share.
 */
#include "server/policy/patterns.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <set>

#include "resources/messages.h"
#include "server/policy/resolver.h"
#include "server/policy/scan.h"

namespace policy {

namespace {

using scan::IsDigit;
using scan::IsSpace;
using scan::LeadingNumber;
using scan::SkipSpace;
using scan::Split;
using scan::TakeField;
using scan::Trim;

std::string Truncate(std::string s, size_t max) {
    if (s.size() > max) s.resize(max);
    return s;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Port of one port text: leading digits, or a service name of any protocol. -1 when it does
// not convert (no such service, or a number beyond 65535).
int ConvertPort(std::string_view text, ParseContext& ctx) {
    if (text.empty()) return -1;
    // The first character decides: a text that starts with a digit is not looked up as a service
    // name. "80" gives 80 and "70000" gives -1.
    if (IsDigit(text[0])) {
        long v = LeadingNumber(text);
        return v > 65535 ? -1 : static_cast<int>(v);
    }
    uint16_t port;
    if (ctx.resolver != nullptr && ctx.resolver->ServiceByName(std::string(text), nullptr, &port))
        return port;
    return -1;
}

// A name in a method or command field: exact name ignoring case; a one-letter element
// also names the first entry in number order that starts with that letter.
int FindHandler(const std::vector<std::pair<int, std::string>>& entries, std::string_view name) {
    // The pass over full names runs first, so an exact name wins over an initial. With the
    // built-in commands "p" gives 128 and "t" gives 129, but "pi" gives -1, since only a single
    // letter may abbreviate.
    std::string lowered = Lower(name);
    for (const auto& [number, entry] : entries) {
        if (Lower(entry) == lowered) return number;
    }
    if (name.size() == 1) {
        for (const auto& [number, entry] : entries) {
            if (!entry.empty() && entry[0] == name[0]) return number;
        }
    }
    return -1;
}

enum class ListKind { Methods, Commands };

// Returns 0 with the numbers stored, or -1 with the list set to {255}. That marker matches nothing
// in Allows and MatchList, whereas an empty list means any number, so a failed field must not be
// left empty.
int ParseNumberList(std::string_view& cursor, ParseContext& ctx, NumberList* out, ListKind kind) {
    out->numbers.clear();
    std::string_view field = TakeField(cursor);
    if (field.empty()) {
        out->numbers = {255};
        return -1;
    }
    std::vector<std::pair<int, std::string>> entries;
    if (ctx.handlers != nullptr) {
        entries = kind == ListKind::Methods ? ctx.handlers->Methods() : ctx.handlers->Commands();
    }
    for (std::string_view element : Split(field, ',')) {
        if (element.empty()) continue;
        if (IsDigit(element[0])) {
            out->numbers.push_back(static_cast<int>(LeadingNumber(element)));
            continue;
        }
        // A "-" discards the numbers read before it and makes the whole field mean any.
        if (element == "-") {
            out->numbers.clear();
            return 0;
        }
        std::string_view name = element.substr(0, 255);
        int number = FindHandler(entries, name);
        if (number >= 0) {
            out->numbers.push_back(number);
            continue;
        }
        out->numbers = {255};
        // An unknown command name only fails this field. An unknown method name is also reported
        // and sets ctx.fatal.
        if (kind == ListKind::Commands) return -1;
        ctx.Report(msg::kConfBadLine, ctx.line);
        ctx.Report(msg::kConfUnknownAuthType, std::string(name));
        ctx.fatal = true;
        return -1;
    }
    // "0,2" is stored as {2, 0}. PrintNumbers walks from the back to restore the written order,
    // while ChooseMethod walks from the front and so tries 2 before 0. Changing the order here
    // changes both.
    std::reverse(out->numbers.begin(), out->numbers.end());
    return 0;
}

std::string PrintNumbers(const NumberList& list,
                         const std::vector<std::pair<int, std::string>>& entries) {
    if (list.Any()) return "-";
    std::string out;
    // Walking backwards undoes the reversal made by ParseNumberList. The failure marker {255}
    // prints as "255" when no entry has that number, and reads back as the same list.
    for (auto it = list.numbers.rbegin(); it != list.numbers.rend(); ++it) {
        int n = *it;
        if (!out.empty()) out += ',';
        std::string name;
        for (const auto& [number, entry] : entries) {
            if (number == n) {
                name = entry;
                break;
            }
        }
        // A name is printed only when it reads back as the same number.
        out += !name.empty() && FindHandler(entries, name) == n ? name : std::to_string(n);
    }
    return out;
}

// Escapes what would end or split a user element.
std::string EncodeUserText(std::string_view text, bool first) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Commas and white space would cut the field before it is decoded, and a bare "%" could be
        // taken for an escape. The marks "@" and "+" count only at the start of an element, so
        // they are escaped only there.
        bool escape = c == '%' || c == ',' || c == ':' || c <= ' ' || c >= 0x7F ||
                      (first && i == 0 && (c == '@' || c == '+'));
        if (escape) {
            // Room for "%", two hexadecimal digits and the terminator. Since c is unsigned, two
            // digits are enough: a comma becomes "%2c".
            char buffer[4];
            std::snprintf(buffer, sizeof buffer, "%%%02x", c);
            out += buffer;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// "h:m:s" with three decimal parts in range.
bool ParseClock(std::string_view text, int* h, int* m, int* s) {
    std::vector<std::string_view> parts = Split(text, ':');
    if (parts.size() != 3) return false;
    int v[3];
    for (int i = 0; i < 3; ++i) {
        // One or two digits are accepted per part, so "9:5:0" is valid, and the length limit keeps
        // the converted number below 100.
        if (parts[i].empty() || parts[i].size() > 2) return false;
        for (char c : parts[i])
            if (!IsDigit(c)) return false;
        v[i] = static_cast<int>(LeadingNumber(parts[i]));
    }
    // Second 60 is let through, as std::tm allows it for a leap second.
    if (v[0] > 23 || v[1] > 59 || v[2] > 60) return false;
    *h = v[0];
    *m = v[1];
    *s = v[2];
    return true;
}

// "month/day/year/hour:minute:second", four-digit year, as local time without daylight
// saving time.
bool ParseDateTime(std::string_view text, time_t* out) {
    std::vector<std::string_view> parts = Split(text, '/');
    if (parts.size() != 4) return false;
    int v[3];
    for (int i = 0; i < 3; ++i) {
        if (parts[i].empty() || parts[i].size() > (i == 2 ? 4u : 2u)) return false;
        for (char c : parts[i])
            if (!IsDigit(c)) return false;
        v[i] = static_cast<int>(LeadingNumber(parts[i]));
    }
    // The loop limits the year to at most four digits; here it must have exactly four.
    if (parts[2].size() != 4 || v[0] < 1 || v[0] > 12 || v[1] < 1 || v[1] > 31) return false;
    int h, m, s;
    if (!ParseClock(parts[3], &h, &m, &s)) return false;
    std::tm tm{};
    // std::tm counts months from 0 and years from 1900, so month 7 becomes 6 and year 2000 becomes
    // 100.
    tm.tm_mon = v[0] - 1;
    tm.tm_mday = v[1];
    tm.tm_year = v[2] - 1900;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    // Zero makes mktime read the text as standard time in summer too. MatchTimes relies on this
    // when it shifts the bounds by an hour during daylight saving time.
    tm.tm_isdst = 0;
    time_t t = std::mktime(&tm);
    if (t == static_cast<time_t>(-1)) return false;
    *out = t;
    return true;
}

// Pieces of text separated by white space and "-".
std::vector<std::string_view> SplitTimes(std::string_view text) {
    // The "-" needs no white space around it: "8:00:00-17:00:00" and "8:00:00 - 17:00:00" both
    // give two pieces. No piece is empty.
    std::vector<std::string_view> pieces;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (IsSpace(text[i]) || text[i] == '-')) ++i;
        size_t start = i;
        while (i < text.size() && !IsSpace(text[i]) && text[i] != '-') ++i;
        if (i > start) pieces.push_back(text.substr(start, i - start));
    }
    return pieces;
}

// Texts are only appended, so a number once given keeps its meaning until the process ends.
// Numbers follow the order in which realms are first seen, so they mean nothing to another
// process; the text is what can be written out. Take the lock for each access to texts.
struct RealmTable {
    std::mutex lock;
    std::vector<std::string> texts;  // number i + 1 is texts[i]
};
RealmTable& Realms() {
    static RealmTable table;
    return table;
}

// Decides one user entry and follows groups recursively. The path holds the names of the groups
// being expanded at the moment, not all those visited.
bool MatchUser(const UserEntry& e, const Credentials& creds, MatchContext& ctx,
               std::vector<std::string>& path) {
    switch (e.kind) {
        case UserEntry::Plain:
            // With a handler its answer is final and the name is not compared here. Without one, a
            // plain entry can match only if its realm is "any", and then by exact name.
            if (creds.handler) return creds.handler(2, e) != 0;
            return e.realm == RealmNumber("any") && e.name == creds.name;
        case UserEntry::Group: {
            if (ctx.groups == nullptr) return false;
            const std::shared_ptr<const UserList>* group = ctx.groups->Find(e.name);
            if (group == nullptr || *group == nullptr) return false;
            // A group met again on the way down is a cycle: that branch matches nothing.
            for (const std::string& seen : path)
                if (seen == e.name) return false;
            // The push and the pop must stay paired. If the name remained on the path, a group
            // reachable through two different branches would be taken for a cycle the second time.
            path.push_back(e.name);
            bool matched = false;
            for (const UserEntry& member : **group) {
                if (MatchUser(member, creds, ctx, path)) {
                    matched = true;
                    break;
                }
            }
            path.pop_back();
            return matched;
        }
        case UserEntry::ModuleGroup:
            // Without a handler nobody can tell who belongs to such a group, so the entry does not
            // match.
            return creds.handler && creds.handler(1, e) != 0;
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------

bool NumberList::Allows(int n) const {
    // The order of these two tests matters: an empty list allows even 255, while a list with
    // entries refuses 255 although a failed field holds exactly that number.
    if (numbers.empty()) return true;
    if (n == 255) return false;
    for (int v : numbers)
        if (v == n) return true;
    return false;
}

std::vector<std::pair<int, std::string>> BuiltinHandlerNames::Methods() const {
    return {{0, "null"}};
}
std::vector<std::pair<int, std::string>> BuiltinHandlerNames::Commands() const {
    // The initials differ, so each of these commands can be written as its first letter; see
    // FindHandler.
    return {{1, "connect"}, {2, "bind"}, {3, "udp"}, {128, "ping"}, {129, "traceroute"}};
}

// Returns the number of a realm, adding the text when it is new, so a mere comparison with "any"
// may create that entry. The search is exact: a caller that wants to ignore case lowers the text
// first, as SplitUserElement does.
int RealmNumber(std::string_view realm) {
    RealmTable& t = Realms();
    std::lock_guard<std::mutex> guard(t.lock);
    for (size_t i = 0; i < t.texts.size(); ++i)
        if (t.texts[i] == realm) return static_cast<int>(i + 1);
    t.texts.emplace_back(realm);
    return static_cast<int>(t.texts.size());
}

std::string RealmText(int number) {
    RealmTable& t = Realms();
    std::lock_guard<std::mutex> guard(t.lock);
    // Numbers start at 1, so 0 and numbers not yet given out yield an empty text. The text is
    // returned as a copy made under the lock, because an append may move the strings.
    if (number < 1 || number > static_cast<int>(t.texts.size())) return "";
    return t.texts[number - 1];
}

std::string PercentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // An escape needs two hexadecimal digits after the "%"; otherwise the "%" is copied as it
        // stands. "a%20b" becomes "a b" and "100%" is unchanged. Decoded characters are not read
        // again, so "%2541" gives "%41".
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = HexValue(text[i + 1]);
            int lo = HexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// Expects text that is already percent-decoded. "@staff" is a group in realm "any", and "Unix:Joe"
// is a plain user "Joe" in realm "unix": the realm is lowered while the name keeps its case.
UserEntry SplitUserElement(std::string_view decoded) {
    UserEntry e;
    if (!decoded.empty() && decoded[0] == '@') {
        e.kind = UserEntry::Group;
        decoded.remove_prefix(1);
    } else if (!decoded.empty() && decoded[0] == '+') {
        e.kind = UserEntry::ModuleGroup;
        decoded.remove_prefix(1);
    }
    // Only the first colon separates, so a name may hold further colons when a realm stands before
    // it: "any:a:b" names "a:b".
    size_t colon = decoded.find(':');
    if (colon == std::string_view::npos) {
        e.realm = RealmNumber("any");
        e.name = std::string(decoded);
    } else {
        e.realm = RealmNumber(Lower(decoded.substr(0, colon)));
        e.name = std::string(decoded.substr(colon + 1));
    }
    return e;
}

// ---------------------------------------------------------------------------------------
// Host fields.

uint32_t NaturalMask(uint32_t a) {
    if ((a & 0x80000000u) == 0) return 0xFF000000u;
    if ((a & 0xC0000000u) == 0x80000000u) return 0xFFFF0000u;
    if ((a & 0xE0000000u) == 0xC0000000u) return 0xFFFFFF00u;
    return 0xFFFFFFFFu;
}

uint32_t SubnetMask(uint32_t a) {
    if ((a & 0x80000000u) == 0) return 0xFFFF0000u;
    if ((a & 0xC0000000u) == 0x80000000u) return 0xFFFFFF00u;
    if ((a & 0xE0000000u) == 0xC0000000u) return 0xFFFFFFF0u;
    return 0xFFFFFFFFu;
}

Inet6Bytes PrefixMask6(int bits) {
    // The bytes start as zero and only those the prefix reaches are set. For 20 bits the first two
    // become 0xFF and the third 0xFF << 4, cut to 0xF0. Zero or fewer bits leave an all-zero mask.
    Inet6Bytes mask{};
    for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8)
        mask[i] = bits >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits));
    return mask;
}

int PrefixLength6(const Inet6Bytes& mask) {
    // Counts the leading one bits, then rebuilds the mask from that count. A mask with a gap, such
    // as FF 00 FF, counts 8 but differs from the rebuilt one and gives -1.
    int bits = 0;
    while (bits < 128 && (mask[bits / 8] & (0x80 >> (bits % 8))) != 0) ++bits;
    return mask == PrefixMask6(bits) ? bits : -1;
}

namespace {

Inet6Bytes And6(const Inet6Bytes& a, const Inet6Bytes& b) {
    Inet6Bytes out;
    for (int i = 0; i < 16; ++i) out[i] = a[i] & b[i];
    return out;
}

// The mask of an IPv6 address/mask pair: a prefix length 0..128, a mask in IPv6 text (even
// one that starts with "a"), "a..." all addresses, "h..." or nothing the host alone. The
// class masks ("n", "s") have no IPv6 meaning, and a mask that does not convert is refused
// rather than narrowed to one host as an IPv4 one is: an IPv6 pair has no earlier reading to
// keep.
bool ParseMask6(std::string_view text, Inet6Bytes* mask) {
    // At most three digits are read as a prefix length, so the conversion stays small: "64" sets
    // the first eight bytes, and "129" is refused.
    if (!text.empty() && text.size() <= 3 && std::all_of(text.begin(), text.end(), IsDigit)) {
        long bits = LeadingNumber(text);
        if (bits > 128) return false;
        *mask = PrefixMask6(static_cast<int>(bits));
        return true;
    }
    // Must come before the test for a leading "a", or a mask such as "abcd::" would select all
    // addresses.
    if (ParseInet6(text, mask)) return true;
    if (text.empty() || text[0] == 'h') {
        *mask = PrefixMask6(128);
        return true;
    }
    if (text[0] == 'a') {
        *mask = PrefixMask6(0);
        return true;
    }
    return false;
}

// An IPv6 address/mask pair that lies wholly in ::ffff:0:0/96 is the IPv4 pair it stands for.
bool MappedPair(const Inet6Bytes& address, const Inet6Bytes& mask, uint32_t* v4, uint32_t* mask4) {
    Inet6Bytes prefix = PrefixMask6(96);
    if (And6(mask, prefix) != prefix || !IsV4Mapped(address, v4)) return false;
    *mask4 =
        uint32_t(mask[12]) << 24 | uint32_t(mask[13]) << 16 | uint32_t(mask[14]) << 8 | mask[15];
    return true;
}

}  // namespace

int ParseHost(std::string_view& cursor, ParseContext& ctx, HostPattern* out) {
    *out = HostPattern::Failed();
    // The pattern is set to its failed state before the cursor is examined, so an early return
    // leaves no values from an earlier parse.
    SkipSpace(cursor);
    if (cursor.empty()) return -1;

    // The token stops at white space, "/", or a "-" after digits and dots only, or after an
    // IPv6 text so far (hexadecimal digits, dots and at least one ":"; a host name has no ":").
    size_t i = 0;
    bool digitsAndDots = true;
    bool inet6Chars = true;
    bool colon = false;
    int dots = 0;
    while (i < cursor.size()) {
        char c = cursor[i];
        if (IsSpace(c) || c == '/' || (c == '-' && (digitsAndDots || (colon && inet6Chars)))) break;
        if (!IsDigit(c) && c != '.') digitsAndDots = false;
        if (c == ':')
            colon = true;
        else if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '.')
            inet6Chars = false;
        if (c == '.') ++dots;
        ++i;
    }
    std::string_view token = cursor.substr(0, i);
    char stop = i < cursor.size() ? cursor[i] : '\0';
    // The rest of the field after the stop character (mask or range end).
    std::string_view rest;
    // The cursor moves past the whole field here, before anything is converted. A caller that goes
    // on after an error thus starts at the next field.
    if (stop == '/' || stop == '-') {
        std::string_view after = cursor.substr(i + 1);
        size_t j = 0;
        while (j < after.size() && !IsSpace(after[j])) ++j;
        rest = after.substr(0, j);
        cursor = after.substr(j);
    } else {
        cursor.remove_prefix(i);
    }

    // Called only for patterns that select a single address, once its family and value are set,
    // since these choose the lookup. The name it stores lets MatchHost compare with a peer or
    // destination known only by name. A failed lookup leaves the pattern valid.
    auto reverse = [&](size_t maxLength) {
        std::string name;
        Resolver::Result r = Resolver::Result::NotFound;
        if (ctx.resolver != nullptr) {
            r = out->inet6 ? ctx.resolver->HostByAddress6(out->address6, &name)
                           : ctx.resolver->HostByAddress(out->address, &name);
        }
        if (r == Resolver::Result::Found) {
            out->name = Truncate(name, maxLength);
            out->nameFlag = true;
        }
    };
    // An IPv6 address with its mask, or the IPv4 pair a v4-mapped one stands for.
    auto setInet6 = [&](const Inet6Bytes& address, const Inet6Bytes& mask) {
        // Mapped pairs are stored as IPv4 because MatchHost sends IPv6 patterns to MatchHost6,
        // which does not match IPv4 addresses.
        uint32_t v4, mask4;
        if (MappedPair(address, mask, &v4, &mask4)) {
            out->inet4 = true;
            out->address = v4;
            out->mask = mask4;
        } else {
            out->inet6 = true;
            out->address = 0;
            out->mask = 0;
            out->address6 = address;
            out->mask6 = mask;
        }
    };
    Inet6Bytes address6{}, mask6{};

    // A "-" with nothing before it is the wildcard; the text after it has already been skipped
    // with the field.
    if (token.empty() && stop == '-') {
        *out = HostPattern::Any();
        return 0;
    }
    if (stop == '/' && colon) {
        if (!ParseInet6(token, &address6) || !ParseMask6(rest, &mask6)) {
            ctx.Report(msg::kConfBadMaskAddress);
            return -1;
        }
        setInet6(address6, mask6);
        if ((out->inet6 ? out->mask6 == PrefixMask6(128) : out->mask == 0xFFFFFFFFu)) reverse(255);
        return 0;
    }
    // A colon on either side makes this an IPv6 range, and then both ends must convert as IPv6.
    // This has to come before the IPv4 range below, which would read the same "-".
    if (stop == '-' && (colon || rest.find(':') != std::string_view::npos)) {
        Inet6Bytes low, high;
        out->kind = HostPattern::Kind::Range;
        out->address = 0;
        out->mask = 0;
        if (!ParseInet6(token, &low) || !ParseInet6(rest, &high)) {
            // With both bounds at kNoAddress and inet6 unset, MatchHost refuses this pattern for
            // every address.
            out->low = out->high = kNoAddress;
            ctx.Report(msg::kConfBadRangeAddress);
            return -1;
        }
        // The ends may be written in either order; MatchHost6 needs low6 <= high6.
        if (high < low) std::swap(low, high);
        uint32_t low4, high4;
        // Both ends must be mapped for the range to become IPv4. If only one is, the range reaches
        // beyond the mapped block and stays IPv6.
        if (IsV4Mapped(low, &low4) && IsV4Mapped(high, &high4)) {
            out->inet4 = true;
            out->low = low4;
            out->high = high4;
        } else {
            out->inet6 = true;
            out->low6 = low;
            out->high6 = high;
        }
        return 0;
    }
    if (stop == '/') {
        uint32_t address = InetAddr(token);
        if (address == kNoAddress) {
            ctx.Report(msg::kConfBadMaskAddress);
            return -1;
        }
        out->inet4 = true;
        out->address = address;
        if (rest.empty()) {
            out->mask = kNoAddress;
        } else if (rest[0] == 'a') {
            out->mask = 0;
        } else if (rest[0] == 'h') {
            out->mask = 0xFFFFFFFFu;
        } else if (rest[0] == 'n') {
            // The class masks depend on the address, which is why it is converted before the mask
            // is read.
            out->mask = NaturalMask(address);
        } else if (rest[0] == 's') {
            out->mask = SubnetMask(address);
        } else if (rest.size() <= 2 && std::all_of(rest.begin(), rest.end(), IsDigit) &&
                   LeadingNumber(rest) <= 32) {
            // A prefix length, as administrators write networks today (10.0.0.0/8). Read as an
            // address, "8" would be the mask 0.0.0.8, which selects addresses by one bit.
            long bits = LeadingNumber(rest);
            // Zero is handled apart because shifting a 32-bit value by 32 is undefined. For 8 the
            // shift is 24, which gives 0xFF000000.
            out->mask = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
        } else {
            out->mask = InetAddr(rest);
        }
        if (out->mask == 0xFFFFFFFFu) reverse(255);
        return 0;
    }
    if (stop == '-') {
        uint32_t low = InetAddr(token), high = InetAddr(rest);
        out->kind = HostPattern::Kind::Range;
        out->address = 0;
        out->mask = 0;
        if (low == kNoAddress || high == kNoAddress) {
            out->low = out->high = kNoAddress;
            ctx.Report(msg::kConfBadRangeAddress);
            return -1;
        }
        // Ordered so that MatchHost can test low <= a and a <= high.
        if (high < low) std::swap(low, high);
        out->inet4 = true;
        out->low = low;
        out->high = high;
        return 0;
    }
    if (!token.empty() && token.back() == '.') {
        uint32_t address = InetAddr(std::string(token) + "0");
        if (address == kNoAddress || dots > 3) {
            ctx.Report(msg::kConfBadTruncatedAddress);
            return -1;
        }
        // Indexed by the number of dots. It is at least 1, as the token ends with a dot, and at
        // most 3 after the check above.
        static const uint32_t kMasks[] = {0, 0xFF000000u, 0xFFFF0000u, 0xFFFFFF00u};
        out->inet4 = true;
        out->address = address;
        out->mask = kMasks[dots];
        return 0;
    }
    // A host alone, looked up in reverse as an IPv4 host is.
    if (colon && ParseInet6(token, &address6)) {
        // The full mask marks a single host. For a mapped address setInet6 turns it into the full
        // 32-bit mask.
        setInet6(address6, PrefixMask6(128));
        reverse(245);
        return 0;
    }
    uint32_t address = InetAddr(token);
    if (address != kNoAddress) {
        out->inet4 = true;
        out->address = address;
        out->mask = 0xFFFFFFFFu;
        reverse(245);
        return 0;
    }
    // A name: host name, or domain suffix when written with a leading ".". A text with a ":"
    // that is no IPv6 address stays a name, as a malformed IPv4 address does.
    out->kind = HostPattern::Kind::Name;
    out->address = 0;
    out->mask = 0;
    // The token has at least one character here: white space was skipped, and an empty one before
    // "/" or "-" has returned. The flag tells MatchHost whether to compare the whole name or only
    // its end, and a domain suffix is not looked up.
    out->nameFlag = token[0] != '.';
    out->name = Truncate(Lower(token), 255);
    if (out->nameFlag && ctx.resolver != nullptr) {
        std::string canonical;
        bool found = false;
        // With IPv6 in use the name may have addresses of both families, and the first of each is
        // kept. MatchHost then compares the one that fits the connection. If the lookup fails, the
        // field is still accepted and the name is compared as text.
        if (ctx.ipv6) {
            std::vector<Address> addresses;
            found = ctx.resolver->HostAddresses(out->name, true, &addresses, &canonical) ==
                    Resolver::Result::Found;
            for (const Address& a : addresses) {
                if (a.IsInet() && out->resolved == kNoAddress) out->resolved = a.inet;
                if (a.IsInet6() && !out->resolved6Found) {
                    out->resolved6 = a.inet6;
                    out->resolved6Found = true;
                }
            }
        } else {
            uint32_t resolved;
            found = ctx.resolver->HostByName(out->name, &resolved, &canonical) ==
                    Resolver::Result::Found;
            if (found) out->resolved = resolved;
        }
        // Stored lower-case: the matcher lower-cases the connection's text.
        if (found && !canonical.empty()) out->name = Truncate(Lower(canonical), 255);
    }
    return 0;
}

std::string Print(const HostPattern& p) {
    if (p.inet6 && p.kind == HostPattern::Kind::AddressMask) {
        // A mask without gaps prints as a prefix length, and a full one is left out because
        // ParseHost gives a lone address 128 bits. A mask with gaps has no length and is written
        // as IPv6 text, which ParseMask6 accepts.
        int bits = PrefixLength6(p.mask6);
        if (bits == 128) return Inet6Text(p.address6);
        return Inet6Text(p.address6) + "/" +
               (bits >= 0 ? std::to_string(bits) : Inet6Text(p.mask6));
    }
    if (p.inet6 && p.kind == HostPattern::Kind::Range)
        return Inet6Text(p.low6) + "-" + Inet6Text(p.high6);
    switch (p.kind) {
        case HostPattern::Kind::AddressMask:
            // Only the wildcard prints as "-". An IPv4 pair with an all-zero mask that is not the
            // wildcard is written out, as MatchHost keeps it from matching IPv6 addresses.
            if (p.IsAny()) return "-";
            if (p.mask == 0xFFFFFFFFu) return DottedText(p.address);
            return DottedText(p.address) + "/" + DottedText(p.mask);
        case HostPattern::Kind::Range:
            return DottedText(p.low) + "-" + DottedText(p.high);
        case HostPattern::Kind::Name:
            return p.name;
    }
    return "-";
}

namespace {

// An IPv6 pattern against an IPv6 address, or against a destination name that is an IPv6
// text (a client may write an address as a name). IPv4 addresses never match.
bool MatchHost6(const HostPattern& p, const Address* address, const std::string* hostText,
                MatchContext& ctx) {
    // Relies on MatchHost for the case without an address: hostText is then not null. Names are
    // compared only for address patterns, since a range holds no name to compare with.
    bool isMask = p.kind == HostPattern::Kind::AddressMask;
    Inet6Bytes a;
    if (address != nullptr && address->IsInet6()) {
        a = address->inet6;
    } else if (address != nullptr && address->IsName()) {
        // A destination name that is no IPv6 text, or is a mapped IPv4 address, is compared as
        // text with the name from the reverse lookup. Other IPv6 texts go on to the numeric test.
        if (!ParseInet6(address->name, &a) || IsV4Mapped(a))
            return isMask && p.nameFlag && p.name == address->name;
    } else if (address == nullptr) {
        return isMask && p.nameFlag && p.name == *hostText;
    } else {
        return false;
    }
    if (isMask) {
        // Both sides are masked, so host bits written in the pattern do not matter:
        // "2001:db8::5/32" matches the whole network.
        Inet6Bytes masked = And6(a, p.mask6);
        Inet6Bytes pattern = And6(p.address6, p.mask6);
        ctx.Note(msg::kCheckHostAddress6, Inet6Text(masked), Inet6Text(pattern));
        return masked == pattern;
    }
    ctx.Note(msg::kCheckHostRange6, Inet6Text(a), Inet6Text(p.low6), Inet6Text(p.high6));
    return p.low6 <= a && a <= p.high6;
}

}  // namespace

bool MatchHost(const HostPattern& p, const Address* address, std::string* hostText,
               MatchContext& ctx) {
    // An address without a family counts as absent, so the tests below need only look for null. At
    // least one of address and hostText is present after the next check.
    if (address != nullptr && address->family == Address::Family::None) address = nullptr;
    if (address == nullptr && hostText == nullptr) return false;
    if (address != nullptr && address->IsInet() && address->inet == kNoAddress) return false;
    if (p.inet6 && p.kind != HostPattern::Kind::Name) return MatchHost6(p, address, hostText, ctx);
    // An IPv4 address or range never matches an IPv6 address.
    bool inet6 = address != nullptr && address->IsInet6();

    switch (p.kind) {
        case HostPattern::Kind::AddressMask: {
            if (p.address == kNoAddress) return false;
            // The wildcard, and 0.0.0.0/0 but for IPv6 addresses.
            if (p.address == 0 && p.mask == 0) return p.IsAny() || !inet6;
            if (inet6) return false;
            if (address != nullptr && address->IsName()) {
                return p.nameFlag && p.name == address->name;
            }
            if (address != nullptr) {
                uint32_t a = address->inet;
                // A zero address stands for one not known yet, so the host text is tried as a
                // numeric address. If that does not convert either, the result is no match.
                if (a == 0) a = hostText != nullptr ? InetAddr(*hostText) : kNoAddress;
                ctx.Note(msg::kCheckHostAddress, a & p.mask, p.address & p.mask);
                return a != kNoAddress && (a & p.mask) == (p.address & p.mask);
            }
            return p.nameFlag && p.name == *hostText;
        }
        case HostPattern::Kind::Range: {
            if (address == nullptr || address->IsName() || inet6) return false;
            if (p.low == kNoAddress || p.high == kNoAddress) return false;
            uint32_t a = address->inet;
            ctx.Note(msg::kCheckHostRange, a, p.low, p.high);
            return p.low <= a && a <= p.high;
        }
        case HostPattern::Kind::Name: {
            // A name that was resolved while parsing is decided by address alone; when the
            // addresses differ there is no second try by text. The text comparison below serves
            // unresolved names, domain suffixes and destinations given as names.
            if (address != nullptr && address->IsInet() && p.nameFlag && p.resolved != kNoAddress) {
                ctx.Note(msg::kCheckHostAddress, p.resolved, address->inet);
                return p.resolved == address->inet;
            }
            if (inet6 && p.nameFlag && p.resolved6Found) {
                ctx.Note(msg::kCheckHostAddress6, Inet6Text(p.resolved6),
                         Inet6Text(address->inet6));
                return p.resolved6 == address->inet6;
            }
            std::string text;
            if (address != nullptr && address->IsName()) {
                text = address->name;
            } else if (hostText != nullptr) {
                // The name is fetched only when a pattern needs it, and stored in the caller's
                // string. A later call with the same string then finds it filled and asks no more.
                if (hostText->empty() && address != nullptr && ctx.fillName) {
                    *hostText = ctx.fillName(*address);
                }
                text = *hostText;
            } else {
                return false;
            }
            std::string lowered = Lower(text);
            ctx.Note(p.nameFlag ? msg::kCheckHostName : msg::kCheckHostDomain, lowered, p.name);
            if (p.nameFlag) return lowered == p.name;
            // The suffix keeps its leading dot, so ".example.com" matches "a.example.com" but
            // neither "example.com", which is shorter, nor "myexample.com".
            return lowered.size() >= p.name.size() &&
                   lowered.compare(lowered.size() - p.name.size(), p.name.size(), p.name) == 0;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------
// Port fields.

int ParsePort(std::string_view& cursor, ParseContext& ctx, PortRange* out) {
    *out = PortRange{};
    // An empty field or one that starts with "-" leaves the default range and counts as success.
    std::string_view field = TakeField(cursor);
    if (field.empty() || field[0] == '-') return 0;

    if (field[0] == '[' || field[0] == '(') {
        size_t comma = field.find(',');
        if (comma == std::string_view::npos) {
            ctx.Report(msg::kConfPortRangeComma);
            out->low = out->high = 65535;
            return -1;
        }
        std::string_view lowText = field.substr(1, comma - 1);
        std::string_view highText = field.substr(comma + 1);
        // The closing mark is cut off before conversion because a service name would not be found
        // with it attached. Without a closing mark the upper bound is inclusive.
        size_t end = highText.find_first_of("])");
        char closing = end == std::string_view::npos ? '\0' : highText[end];
        highText = highText.substr(0, end);
        int result = 0;
        int low = ConvertPort(lowText, ctx);
        int high = ConvertPort(highText, ctx);
        if (low < 0) {
            low = 65535;
            result = -1;
        } else if (field[0] == '(') {
            ++low;
        }
        if (high < 0) {
            high = 65535;
            result = -1;
        } else if (closing == ')') {
            --high;
        }
        out->low = low;
        out->high = high;
        return result;
    }
    int port = ConvertPort(field, ctx);
    if (port < 0) {
        out->low = out->high = 65535;
        return -1;
    }
    out->low = out->high = port;
    return 0;
}

std::string Print(const PortRange& p) {
    if (p.low == 0 && p.high == 65535) return "-";
    if (p.low == p.high) return std::to_string(p.low);
    // Bounds outside 0..65535 (an empty range such as (80,81)) print in the exclusive form.
    auto inRange = [](int v) { return v >= 0 && v <= 65535; };
    // "(80,81)" is stored as 81..80 and prints as "[81,80]", which gives the same bounds again.
    // "[0,0)" is stored as 0..-1 and its upper end prints as "0)", because "-1" would not read
    // back as a number.
    std::string low =
        inRange(p.low) ? "[" + std::to_string(p.low) : "(" + std::to_string(p.low - 1);
    std::string high =
        inRange(p.high) ? std::to_string(p.high) + "]" : std::to_string(p.high + 1) + ")";
    return low + "," + high;
}

bool MatchPort(const PortRange& p, const Address* address, const std::string* service,
               MatchContext& ctx) {
    int port = address != nullptr ? address->port : 0;
    // The service text is used only when the address brings no port. A text that does not convert
    // leaves port 0, which matches only ranges that include 0.
    if (port == 0 && service != nullptr && !service->empty()) {
        if (IsDigit((*service)[0])) {
            long v = LeadingNumber(*service);
            port = v > 65535 ? 0 : static_cast<int>(v);
        } else {
            uint16_t found;
            if (ctx.resolver != nullptr && ctx.resolver->ServiceByName(*service, nullptr, &found))
                port = found;
        }
    }
    ctx.Note(msg::kCheckPortRange, p.low, port, p.high);
    return p.low <= port && port <= p.high;
}

// ---------------------------------------------------------------------------------------
// Method and command fields.

int ParseMethods(std::string_view& cursor, ParseContext& ctx, MethodList* out) {
    return ParseNumberList(cursor, ctx, out, ListKind::Methods);
}

int ParseCommands(std::string_view& cursor, ParseContext& ctx, CommandList* out) {
    return ParseNumberList(cursor, ctx, out, ListKind::Commands);
}

std::string PrintMethods(const NumberList& list, const HandlerNames& names) {
    return PrintNumbers(list, names.Methods());
}

std::string PrintCommands(const NumberList& list, const HandlerNames& names) {
    return PrintNumbers(list, names.Commands());
}

bool MatchList(const NumberList& list, int n, const char* label, MatchContext& ctx) {
    if (list.Any()) {
        ctx.Note(msg::kCheckAnything, label);
        return true;
    }
    // A failed field holds 255, and callers may pass 255 for no number. Without this test the two
    // would match each other.
    if (n != 255) {
        for (int v : list.numbers) {
            if (v == n) {
                ctx.Note(msg::kCheckMatched, label, n);
                return true;
            }
        }
    }
    ctx.Note(msg::kCheckNoMatch, label, n);
    return false;
}

int ChooseMethod(const MethodList& acceptable, const std::vector<int>& offered,
                 const std::function<bool(int)>& usable) {
    // Returns the first acceptable method that the client offered and usable agrees to, or 255 if
    // there is none.
    auto isOffered = [&](int m) {
        return std::find(offered.begin(), offered.end(), m) != offered.end();
    };
    // The policy's order decides, not the client's.
    const std::vector<int>& candidates = acceptable.Any() ? offered : acceptable.numbers;
    for (int m : candidates) {
        // The range test keeps the 255 marker of a failed list from being chosen. The usable
        // callback comes last, so it is asked only about offered methods.
        if (m >= 0 && m < 255 && isOffered(m) && usable(m)) return m;
    }
    return 255;
}

// ---------------------------------------------------------------------------------------
// User fields.

int ParseUsers(std::string_view& cursor, ParseContext&, UserList* out) {
    // Returns 0 for each input. An empty field leaves the list empty, which MatchUsers takes as
    // any user, unlike an empty method or command field.
    out->clear();
    std::string_view field = TakeField(cursor);
    if (field.empty()) return 0;
    for (std::string_view element : Split(field, ',')) {
        if (element.empty()) break;
        // Compared before decoding, so "%2d" can still name a user called "-". Print depends on
        // this order.
        if (element == "-") {
            out->clear();
            break;
        }
        // The field is split at commas first and decoded afterwards, so "a%2cb" is one user named
        // "a,b".
        out->push_back(SplitUserElement(PercentDecode(element)));
    }
    std::reverse(out->begin(), out->end());
    return 0;
}

void DefineGroupAlias(std::string_view text, GroupTable* groups) {
    std::string_view cursor = text;
    std::string_view name = TakeField(cursor);
    if (name.empty()) return;
    TakeField(cursor);  // a description word the administration tool writes; not used
    auto members = std::make_shared<UserList>();
    SkipSpace(cursor);
    // The members take up the rest of the line and are trimmed, so white space after a comma is
    // allowed here, unlike in a user field. A group without members matches nobody, because
    // MatchUser finds no entry to try.
    if (!cursor.empty()) {
        for (std::string_view member : Split(cursor, ',')) {
            member = Trim(member);
            if (member.empty()) continue;
            members->push_back(SplitUserElement(PercentDecode(member)));
        }
        std::reverse(members->begin(), members->end());
    }
    // The key is decoded because MatchUser searches with the decoded name of a group entry.
    groups->Insert(PercentDecode(name), std::move(members));
}

std::string Print(const UserList& list) {
    if (list.empty()) return "-";
    std::string out;
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        const UserEntry& e = *it;
        if (!out.empty()) out += ',';
        if (e.kind == UserEntry::Group) out += '@';
        if (e.kind == UserEntry::ModuleGroup) out += '+';
        // Realm "any" is the default when no realm is written, so it can normally be left out:
        // "joe" stands for "any:joe", while a user of realm "unix" prints as "unix:joe".
        bool anyRealm = e.realm == RealmNumber("any");
        // A name keeps its realm even when that is "any" if it is empty ("" alone reads as no
        // user field), holds a colon or starts with a group mark: the field is decoded before
        // it is split at the first colon and its mark is read, so encoding cannot protect them.
        bool misread = e.name.empty() || e.name.find(':') != std::string::npos ||
                       (e.kind == UserEntry::Plain && (e.name[0] == '@' || e.name[0] == '+'));
        if (!anyRealm || misread)
            out += EncodeUserText(RealmText(e.realm), e.kind == UserEntry::Plain) + ":";
        std::string name = EncodeUserText(e.name, anyRealm && e.kind == UserEntry::Plain);
        // A lone "-" would read back as the wildcard and clear the whole list.
        if (name == "-") name = "%2d";
        out += name;
    }
    return out;
}

// Returns the credentials that MatchUsers may rely on. With a handler they pass as they are, since
// the handler answers for them. Otherwise a name is needed, and a merely claimed one counts only
// if trustClaimedIds is set. Null means that only an empty user list can match.
const Credentials* EstablishedUser(const Credentials& c, bool trustClaimedIds) {
    if (c.handler) return &c;
    if (c.name.empty() || (c.claimed && !trustClaimedIds)) return nullptr;
    return &c;
}

bool MatchUsers(const UserList& list, const Credentials* credentials, MatchContext& ctx) {
    if (list.empty()) {
        ctx.Note(msg::kCheckAnyUser);
        return true;
    }
    if (credentials == nullptr) {
        ctx.Note(msg::kCheckNullUser);
        return false;
    }
    // The path starts empty for the whole list; MatchUser restores it after each entry, so entries
    // do not affect each other.
    std::vector<std::string> path;
    for (const UserEntry& e : list) {
        if (MatchUser(e, *credentials, ctx, path)) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------
// Time fields.

std::shared_ptr<const TimeAlias> DefineTimeAlias(std::string_view text, ParseContext& ctx) {
    // Expects a name, a kind and the times: "work days mon,fri 8:00:00-17:00:00" or "name exact"
    // with two date texts. An empty name, another kind or a malformed part is reported and gives
    // null.
    std::string_view cursor = text;
    std::string_view name = TakeField(cursor);
    std::string kind = Lower(TakeField(cursor));
    auto alias = std::make_shared<TimeAlias>();
    alias->name = std::string(name);
    bool ok = false;
    if (!name.empty() && kind == "exact") {
        alias->kind = TimeAlias::Exact;
        std::vector<std::string_view> pieces = SplitTimes(cursor);
        ok = pieces.size() >= 2 && ParseDateTime(pieces[0], &alias->start) &&
             ParseDateTime(pieces[1], &alias->end);
        // The dates may be written in either order; MatchTimes needs start before end.
        if (ok && alias->end < alias->start) std::swap(alias->start, alias->end);
    } else if (!name.empty() && kind == "days") {
        alias->kind = TimeAlias::Days;
        std::string_view days = TakeField(cursor);
        // The order follows tm_wday, where Sunday is 0, because MatchTimes tests the bit of that
        // number. "mon,fri" sets bits 1 and 5, which is 34.
        static const char* const kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
        ok = !days.empty();
        for (std::string_view day : Split(days, ',')) {
            std::string lowered = Lower(day);
            int bit = -1;
            for (int d = 0; d < 7; ++d)
                if (lowered == kDays[d]) bit = d;
            if (bit < 0) {
                ok = false;
                break;
            }
            alias->weekdays |= 1u << bit;
        }
        std::vector<std::string_view> pieces = SplitTimes(cursor);
        ok = ok && pieces.size() >= 2 &&
             ParseClock(pieces[0], &alias->startHour, &alias->startMinute, &alias->startSecond) &&
             ParseClock(pieces[1], &alias->endHour, &alias->endMinute, &alias->endSecond);
    }
    if (!ok) {
        ctx.Report(msg::kTimeAliasMalformed);
        return nullptr;
    }
    return alias;
}

// Callers must heed -1: the list may then be empty or hold only the aliases found so far, and
// MatchTimes takes an empty list as any time. Unlike the number and user lists, this one keeps the
// written order.
int lsGetTimeList(std::string_view& cursor, ParseContext& ctx, TimeList* out) {
    out->clear();
    std::string_view field = TakeField(cursor);
    if (field.empty() || field[0] == '-') return 0;
    if (!ctx.timeAliasesEverDefined || ctx.timeAliases == nullptr) {
        ctx.Report(msg::kTimeAliasNone);
        return -1;
    }
    for (std::string_view name : Split(field, ',')) {
        const std::shared_ptr<const TimeAlias>* alias = ctx.timeAliases->Find(name);
        if (alias == nullptr) {
            ctx.Report(msg::kTimeAliasUnknown, std::string(name));
            return -1;
        }
        // The list shares ownership, so the alias stays alive as long as a pattern refers to it.
        out->push_back(*alias);
    }
    return 0;
}

std::string Print(const TimeList& list) {
    if (list.empty()) return "-";
    std::string out;
    for (const auto& alias : list) {
        if (!out.empty()) out += ',';
        out += alias->name;
    }
    return out;
}

// One matching alias is enough. The tm must be the local form of t, since exact spans are tested
// against t and weekday spans against the clock fields.
bool MatchTimes(const TimeList& list, time_t t, const std::tm& local, MatchContext&) {
    if (list.empty()) return true;
    for (const auto& alias : list) {
        if (alias->kind == TimeAlias::Exact) {
            // The bounds were converted as standard time. During daylight saving time the clock
            // shows noon 3600 seconds earlier than standard noon, so both bounds move back by that
            // much to keep their wall-clock meaning.
            time_t shift = local.tm_isdst > 0 ? 3600 : 0;
            if (alias->start - shift < t && t < alias->end - shift) return true;
        } else {
            int hour = local.tm_hour, minute = local.tm_min;
            if ((alias->weekdays & (1u << local.tm_wday)) == 0) continue;
            if (hour < alias->startHour || hour > alias->endHour) continue;
            // Minutes matter only in the first and last hour: from 8:30 to 17:15, the times 8:10
            // and 17:20 fail while 9:50 passes.
            if (hour == alias->startHour && minute < alias->startMinute) continue;
            if (hour == alias->endHour && minute > alias->endMinute) continue;
            return true;
        }
    }
    return false;
}

}  // namespace policy
