// Field patterns of policy lines: host, port, method, command, user and time fields, and the
// group and time aliases that user and time fields name.
//
// Each pattern type parses from a field cursor, matches a connection's facts and prints one
// canonical form (Print), which parses back to an equal pattern. Parsers report problems as
// messages to the ParseContext's sink; matchers append their trace (ids 3033-3042) to the
// MatchContext's trace when one is given. Addresses and ports are in host order.
//
// A field cursor is the rest of a line: each parser skips white space, reads its field and
// leaves the cursor after it (at the next white space or the end of the line).
//
// Thread-safety: parsers and matchers are pure functions of their arguments (the realm table
// is the one process-wide state; its functions are thread-safe).
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/policy/address.h"
#include "server/policy/hash_table.h"
#include "server/policy/messages.h"

namespace policy {

class Resolver;

// ---------------------------------------------------------------------------------------
// Host fields.

// An IPv6 pattern (an address, prefix, mask or range written in IPv6 text) is kind AddressMask
// or Range with `inet6` set: its IPv4 parts are then 0 and its own parts below hold it. An
// IPv6 pattern matches IPv6 addresses only and an IPv4 pattern IPv4 addresses only; the
// wildcard matches both. Patterns written as v4-mapped addresses (::ffff:a.b.c.d, a prefix of
// /96 or longer inside ::ffff:0:0/96, a range of two such addresses) are read as the IPv4
// patterns they stand for, since a v4-mapped peer always arrives as its IPv4 address.
struct HostPattern {
    enum class Kind : uint8_t { AddressMask = 0, Name = 1, Range = 2 };
    Kind kind = Kind::AddressMask;
    // Kind Name: true for a host name, false for a domain suffix (written with a leading ".").
    // Kind AddressMask: true when a reverse-lookup name is stored in `name`.
    bool nameFlag = false;
    bool inet6 = false;  // AddressMask and Range: an IPv6 pattern
    // AddressMask and Range: written as an IPv4 pattern. Only the flags tell 0.0.0.0/0 (every
    // IPv4 address) from the wildcard "-" (every address of both families).
    bool inet4 = false;
    uint32_t address = kNoAddress;  // AddressMask
    uint32_t mask = kNoAddress;     // AddressMask
    // AddressMask: reverse name; Name: the lower-case host name (canonical when it resolved)
    // or suffix.
    std::string name;
    uint32_t resolved = kNoAddress;  // Name: first IPv4 address the host name resolved to
    uint32_t low = 0;                // Range
    uint32_t high = 0;               // Range
    Inet6Bytes address6{};           // AddressMask, IPv6: as written
    Inet6Bytes mask6{};              // AddressMask, IPv6
    Inet6Bytes low6{};               // Range, IPv6
    Inet6Bytes high6{};              // Range, IPv6
    // Name: the first IPv6 address the host name resolved to; read with IPv6 on only.
    bool resolved6Found = false;
    Inet6Bytes resolved6{};

    // The pattern a failed or missing field leaves: matches nothing.
    static HostPattern Failed() { return HostPattern{}; }
    static HostPattern Any() {
        HostPattern p;
        p.address = 0;
        p.mask = 0;
        return p;
    }
    bool IsAny() const {
        return kind == Kind::AddressMask && !inet6 && !inet4 && address == 0 && mask == 0;
    }
    bool operator==(const HostPattern&) const = default;
};

// ---------------------------------------------------------------------------------------
// Port fields.

// Inclusive bounds; exclusive brackets can leave low above high (or bounds just outside
// 0..65535), which matches nothing.
struct PortRange {
    int low = 0;
    int high = 65535;
    bool operator==(const PortRange&) const = default;
};

// ---------------------------------------------------------------------------------------
// Method and command fields.

// Authentication method or command numbers of one field, in reverse of the written order:
// a field's entries are added at the front as it is read. The order shows where a list is
// walked for a choice: the method a version-5 client gets (ChooseMethod). Print writes the
// written order back. Empty means any; the number 255 is kept but never matches.
struct NumberList {
    std::vector<int> numbers;

    bool Any() const { return numbers.empty(); }
    // True when the list is empty or holds n (n != 255).
    bool Allows(int n) const;
    bool operator==(const NumberList&) const = default;
};

using MethodList = NumberList;
using CommandList = NumberList;

// The names a method or command field may use: the entries of the server-side method table
// and of the command table, in number order.
class HandlerNames {
  public:
    virtual ~HandlerNames() = default;
    virtual std::vector<std::pair<int, std::string>> Methods() const = 0;
    virtual std::vector<std::pair<int, std::string>> Commands() const = 0;
};

// The names registered before any module: method "null" = 0; commands "connect" = 1,
// "bind" = 2, "udp" = 3, "ping" = 128, "traceroute" = 129.
class BuiltinHandlerNames : public HandlerNames {
  public:
    std::vector<std::pair<int, std::string>> Methods() const override;
    std::vector<std::pair<int, std::string>> Commands() const override;
};

// ---------------------------------------------------------------------------------------
// User fields and group aliases.

struct UserEntry {
    enum Kind : int { Plain = 0, Group = 1, ModuleGroup = 2 };
    int realm = 0;  // realm number; RealmNumber("any") when written without a realm
    int kind = Plain;
    std::string name;
    bool operator==(const UserEntry&) const = default;
};

// Entries in reverse of the written order, as method lists (group members too); matching
// walks them in this order, which a module's credentials handler can see. Empty means any
// user.
using UserList = std::vector<UserEntry>;

// A connection's credentials as the user matcher needs them. `handler`, when set, is the
// credentials handler an authentication method installed: called with operation 2 for a plain
// element and 1 for a module group, it returns non-zero when the element matches.
struct Credentials {
    std::string name;
    std::function<int(int operation, const UserEntry& element)> handler;
    // The name is a version-4 user id: what the client says, checked by nobody.
    bool claimed = false;
};

// The credentials user fields are matched against, or null when no authentication method
// established a user: neither a credentials handler nor a name a method wrote. A claimed
// name counts only when the site trusts version-4 user ids (`set SOCKS5_TRUST_SOCKS4_USERID`);
// otherwise any client could be anyone by writing the name.
const Credentials* EstablishedUser(const Credentials& credentials, bool trustClaimedIds);

// Realm texts to small numbers, 1, 2, 3, ... in order of first use; never freed. Shared with
// loadable modules. Thread-safe.
int RealmNumber(std::string_view realm);
// The text of a realm number ("" when unknown).
std::string RealmText(int number);

// Decodes "%" followed by two hexadecimal digits to the byte they give; any other character,
// including a "%" without two hexadecimal digits after it, is copied as it is.
std::string PercentDecode(std::string_view text);

// Splits one decoded user element into kind, realm and name ("@group", "+modgroup",
// "realm:name").
UserEntry SplitUserElement(std::string_view decoded);

using GroupTable = StringTable<std::shared_ptr<const UserList>>;

// ---------------------------------------------------------------------------------------
// Time fields and time aliases.

struct TimeAlias {
    enum Kind : int { Exact = 1, Days = 2 };
    int kind = Exact;
    std::string name;
    // Exact: seconds since 1970 UTC, start <= end.
    time_t start = 0;
    time_t end = 0;
    // Days: bit 0 Sunday ... bit 6 Saturday, and the daily window.
    unsigned weekdays = 0;
    int startHour = 0, startMinute = 0, startSecond = 0;
    int endHour = 0, endMinute = 0, endSecond = 0;
};

using TimeAliasTable = StringTable<std::shared_ptr<const TimeAlias>>;
// References to time aliases; empty means any time.
using TimeList = std::vector<std::shared_ptr<const TimeAlias>>;

// ---------------------------------------------------------------------------------------
// Parsing.

struct ParseContext {
    int line = 0;
    Resolver* resolver = nullptr;
    const HandlerNames* handlers = nullptr;
    MessageSink* sink = nullptr;
    const TimeAliasTable* timeAliases = nullptr;
    bool timeAliasesEverDefined = false;
    // IPv6 is on for this read: host names in host fields resolve to both families.
    bool ipv6 = false;
    // Set by ParseMethods when a method name is unknown: the server must stop.
    bool fatal = false;

    template <typename... A>
    void Report(zqlog::MessageId message, A&&... args) {
        if (sink != nullptr) sink->Report(MakeMessage(line, message, std::forward<A>(args)...));
    }
};

// Each returns 0, or -1 after a failed field (the result then holds the failed state).
int ParseHost(std::string_view& cursor, ParseContext& ctx, HostPattern* out);
int ParsePort(std::string_view& cursor, ParseContext& ctx, PortRange* out);
int ParseMethods(std::string_view& cursor, ParseContext& ctx, MethodList* out);
int ParseCommands(std::string_view& cursor, ParseContext& ctx, CommandList* out);
int ParseUsers(std::string_view& cursor, ParseContext& ctx, UserList* out);  // always 0
int lsGetTimeList(std::string_view& cursor, ParseContext& ctx, TimeList* out);

// `alias group` and `alias time` lines: the text after the kind word. DefineTimeAlias reports
// 1181 for a malformed alias and then defines nothing (returns null).
void DefineGroupAlias(std::string_view text, GroupTable* groups);
std::shared_ptr<const TimeAlias> DefineTimeAlias(std::string_view text, ParseContext& ctx);

// Canonical forms; each parses back to an equal pattern.
std::string Print(const HostPattern& p);
std::string Print(const PortRange& p);
std::string PrintMethods(const NumberList& list, const HandlerNames& names);
std::string PrintCommands(const NumberList& list, const HandlerNames& names);
std::string Print(const UserList& list);
std::string Print(const TimeList& list);

// ---------------------------------------------------------------------------------------
// Matching.

struct MatchContext {
    Trace* trace = nullptr;        // matcher messages are appended here when set
    Resolver* resolver = nullptr;  // service names of ports
    const GroupTable* groups = nullptr;
    // Fills an empty host-name text from its address (reverse lookup or dotted text).
    std::function<std::string(const Address&)> fillName;

    template <typename... A>
    void Note(zqlog::MessageId message, A&&... args) {
        if (trace != nullptr) trace->push_back(MakeMessage(0, message, std::forward<A>(args)...));
    }
};

// address may be null (none); hostText is the connection's host-name text, may be empty,
// and is filled from the address when a name comparison needs it.
bool MatchHost(const HostPattern& p, const Address* address, std::string* hostText,
               MatchContext& ctx);
// The port is the address's (0 without one); when it is 0 and a service text is given, the
// service's port.
bool MatchPort(const PortRange& p, const Address* address, const std::string* service,
               MatchContext& ctx);
bool MatchList(const NumberList& list, int n, const char* label, MatchContext& ctx);
// The method a version-5 client gets: with a list of acceptable methods, the first of its
// entries, in the list's order, that the client offered and `usable` (the server has it);
// with an empty list, the first offered method that is usable. 255 when none is.
int ChooseMethod(const MethodList& acceptable, const std::vector<int>& offered,
                 const std::function<bool(int)>& usable);
// credentials null: no credentials (matches only an empty list).
bool MatchUsers(const UserList& list, const Credentials* credentials, MatchContext& ctx);
bool MatchTimes(const TimeList& list, time_t t, const std::tm& local, MatchContext& ctx);

// Built-in conversions the matchers use: the natural and subnet masks of an address's class.
uint32_t NaturalMask(uint32_t address);
uint32_t SubnetMask(uint32_t address);

// The IPv6 mask of a prefix length (0..128).
Inet6Bytes PrefixMask6(int bits);
// The prefix length of a contiguous IPv6 mask, or -1.
int PrefixLength6(const Inet6Bytes& mask);

}  // namespace policy
