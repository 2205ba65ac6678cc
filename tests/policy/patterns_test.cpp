/*
 * Exercises the parsers and matchers for the fields of a rule: a field is read through a cursor
 * and a ParseContext into a pattern or list, and a match function then judges that result against
 * an address, port, user, method or time. Parse problems show up both in the return code and as
 * messages in the sink, while what is needed at match time, such as groups or a name lookup,
 * travels in a MatchContext. Several tables also print the parsed value and read it back, so
 * parser and printer have to change together. Number and user lists are held in the reverse of the
 * written order, and many expected values depend on that.
 */
#include <gtest/gtest.h>

#include "policy_test_util.h"
#include "resources/messages.h"
#include "server/policy/hash_table.h"
#include "server/policy/patterns.h"
#include "server/policy/scan.h"

namespace policytest {
namespace {

// The scanner the reader and the patterns share: fields at any white space, numbers that
// saturate instead of wrapping.
TEST(Scanner, FieldsAndLeadingNumbers) {
    // TakeField advances the view it is given, so the calls must stay in this order. The vertical
    // tab and the CR LF separate fields just as blanks do, and an exhausted cursor yields an empty
    // field.
    std::string_view cursor = " \tpermit\v- 80\r\n";
    EXPECT_EQ(policy::scan::TakeField(cursor), "permit");
    EXPECT_EQ(policy::scan::TakeField(cursor), "-");
    EXPECT_EQ(policy::scan::TakeField(cursor), "80");
    EXPECT_EQ(policy::scan::TakeField(cursor), "");
    EXPECT_EQ(policy::scan::Trim("\f a b \t"), "a b");

    // Starts at a value neither call produces, so the checks on it prove that LeadingNumber wrote
    // the count, including the 0 for text with no leading digit.
    size_t digits = 9;
    EXPECT_EQ(policy::scan::LeadingNumber("443/tcp", 65536, &digits), 443);
    EXPECT_EQ(digits, 3u);
    EXPECT_EQ(policy::scan::LeadingNumber("x1", 65536, &digits), 0);
    EXPECT_EQ(digits, 0u);
    // Without an explicit limit the result stops at kNumberCap. The next check passes a limit:
    // 4294967296 is one more than 0xFFFFFFFF and comes back as 0xFFFFFFFF, not as a wrapped 0.
    EXPECT_EQ(policy::scan::LeadingNumber("99999999999999999999999"), policy::scan::kNumberCap);
    EXPECT_EQ(policy::scan::LeadingNumber("4294967296", 0xFFFFFFFFL), 0xFFFFFFFFL);
}

struct HostCase {
    const char* pattern;
    const char* address;  // "a.b.c.d", "name" for a name address, "" none
    const char* hostText;
    bool expected;
};

// Supplies one name that resolves forward and one address that resolves backward; any other name
// in the host tables stands for a failed lookup. Messages pile up in the sink for as long as the
// fixture lives.
class HostFixture {
  public:
    FakeResolver resolver;
    RecordingSink sink;

    HostFixture() {
        // The canonical name has capitals on purpose: a client name in another case must still
        // match it.
        resolver.hosts["gateway.example.com"] = {Ip("10.9.9.9"), "GATEWAY.Example.Com"};
        resolver.reverse[Ip("10.7.7.7")] = "seven.example";
    }

    // Returns the pattern even when ParseHost fails, so that a test can check what a failed
    // pattern matches. Pass rc to see the result code; without it a failure goes unnoticed here.
    HostPattern Parse(const std::string& text, int* rc = nullptr) {
        std::string_view cursor = text;
        ParseContext ctx;
        ctx.resolver = &resolver;
        ctx.sink = &sink;
        HostPattern p;
        int r = ParseHost(cursor, ctx, &p);
        if (rc != nullptr) *rc = r;
        return p;
    }
};

TEST(HostPatternTest, MatchesTheWrittenForms) {
    const HostCase cases[] = {
        // Truncated addresses and masks cover the same block.
        {"10.1.", "10.1.0.0", "", true},
        {"10.1.", "10.1.255.255", "", true},
        {"10.1.", "10.2.0.0", "", false},
        {"10.1.0.0/255.255.0.0", "10.1.255.255", "", true},
        {"10.1.0.0/255.255.0.0", "10.0.255.255", "", false},
        {"10.", "10.200.1.1", "", true},
        {"192.168.7.", "192.168.7.99", "", true},
        {"192.168.7.", "192.168.8.1", "", false},
        // Mask letters: natural, subnet, all, host.
        {"10.1.2.3/n", "10.0.0.0", "", true},
        {"10.1.2.3/n", "10.255.255.255", "", true},
        {"10.1.2.3/n", "11.0.0.0", "", false},
        {"172.16.5.5/n", "172.16.200.1", "", true},
        {"172.16.5.5/s", "172.16.5.200", "", true},
        {"172.16.5.5/s", "172.16.6.1", "", false},
        {"192.168.1.5/s", "192.168.1.15", "", true},
        {"192.168.1.5/s", "192.168.1.16", "", false},
        {"10.0.0.1/a", "99.1.2.3", "", true},
        {"10.0.0.1/h", "10.0.0.1", "", true},
        {"10.0.0.1/h", "10.0.0.2", "", false},
        // Prefix lengths.
        {"10.0.0.0/8", "10.255.0.1", "", true},
        {"10.0.0.0/8", "11.0.0.0", "", false},
        {"127.0.0.0/8", "192.168.0.1", "", false},  // not the mask 0.0.0.8
        {"192.168.4.0/22", "192.168.7.255", "", true},
        {"192.168.4.0/22", "192.168.8.0", "", false},
        {"10.1.2.3/32", "10.1.2.3", "", true},
        {"10.1.2.3/0", "99.9.9.9", "", true},
        {"10.0.0.0/0.255.0.0", "99.0.0.0", "", true},  // dotted masks are taken as written
        // inet_addr forms.
        {"0x7f000001", "127.0.0.1", "", true},
        {"127.1", "127.0.0.1", "", true},
        {"017.0.0.1", "15.0.0.1", "", true},
        // Ranges, either way round; an all-ones bound never matches.
        {"10.0.0.5-10.0.0.9", "10.0.0.5", "", true},
        {"10.0.0.5-10.0.0.9", "10.0.0.9", "", true},
        {"10.0.0.5-10.0.0.9", "10.0.0.10", "", false},
        {"10.0.0.9-10.0.0.5", "10.0.0.7", "", true},
        {"10.0.0.5-255.255.255.255", "10.0.0.7", "", false},
        {"10.0.0.5-10.0.0.9", "www.example.com", "", false},
        // The wildcard; an all-ones client or no facts at all never match.
        {"-", "1.2.3.4", "", true},
        {"-", "www.example.com", "", true},
        {"-", "255.255.255.255", "", false},
        // Domain suffixes: any case, but not the bare domain.
        {".example.com", "www.Example.COM", "", true},
        {".example.com", "1.2.3.4", "a.b.EXAMPLE.com", true},
        {".example.com", "example.com", "", false},
        {".example.com", "badexample.com", "", false},
        // A host name compares its resolved address, or the name in any case (canonical
        // names with capitals are stored lower-case).
        {"gateway.example.com", "10.9.9.9", "", true},
        {"gateway.example.com", "10.9.9.8", "", false},
        {"gateway.example.com", "Gateway.Example.COM", "", true},
        {"Nohost.Example", "NOHOST.example", "", true},
        {"nohost.example", "1.2.3.4", "nohost.example", true},
        // A single address with a reverse name matches a destination given by that name.
        {"10.7.7.7", "seven.example", "", true},
        {"10.7.7.8", "seven.example", "", false},
        // Address 0 takes the address from the host text.
        {"10.1.2.3", "0.0.0.0", "10.1.2.3", true},
    };
    // Shared by the whole table so that the sink gathers the messages of every row. The count
    // after the loop then also proves that the other rows report nothing.
    HostFixture f;
    for (const HostCase& c : cases) {
        HostPattern p = f.Parse(c.pattern);
        Address a = Addr(c.address);
        // A fresh copy for each row, because MatchHost may fill in the text through the pointer
        // and a leftover name would leak into the next row.
        std::string host = c.hostText;
        MatchContext ctx;
        EXPECT_EQ(MatchHost(p, a.family == Address::Family::None ? nullptr : &a, &host, ctx),
                  c.expected)
            << c.pattern << " against " << c.address << " / " << c.hostText;
    }
    // The all-ones bound does not convert: the one range that reports 3045.
    ASSERT_EQ(f.sink.messages.size(), 1u);
    EXPECT_EQ(f.sink.messages[0].id, msg::kConfBadRangeAddress.id);
}

TEST(HostPatternTest, BadFieldsFailWithTheirMessageAndMatchNothing) {
    struct Bad {
        const char* text;
        int message;  // 0: none
    } cases[] = {
        {"1.2.3.x/8", 3044},      {"/8", 3044},
        {"10.0.0.1-bogus", 3045}, {"10.0.0.1-10.0.0", 0},  // converts: a.b.c form
        {"1.2.3.4.", 3046},       {"", 0},
    };
    for (const Bad& c : cases) {
        // New for each row, so that the message count below belongs to this field alone.
        HostFixture f;
        int rc = 0;
        HostPattern p = f.Parse(c.text, &rc);
        Address any = Addr("10.0.0.1");
        std::string host;
        MatchContext ctx;
        // Non-empty text without a message is the row that parses; it has to leave before the
        // failure checks below.
        if (c.message == 0 && std::string(c.text) != "") {
            EXPECT_EQ(rc, 0) << c.text;
            continue;
        }
        EXPECT_EQ(rc, -1) << c.text;
        EXPECT_FALSE(MatchHost(p, &any, &host, ctx)) << c.text;
        if (c.message != 0) {
            ASSERT_EQ(f.sink.messages.size(), 1u) << c.text;
            EXPECT_EQ(f.sink.messages[0].id, c.message) << c.text;
        } else {
            EXPECT_TRUE(f.sink.messages.empty()) << c.text;
        }
    }
}

// With no host text at hand, a domain pattern asks fillName for the client's name and stores the
// answer in the caller's string. Callers can therefore keep that string across several patterns
// and pay for one lookup.
TEST(HostPatternTest, NameComparisonFillsAnEmptyHostText) {
    HostFixture f;
    HostPattern p = f.Parse(".corp.example");
    Address client = Addr("10.2.2.2:999");
    std::string host;
    int calls = 0;
    MatchContext ctx;
    ctx.fillName = [&calls](const Address&) {
        ++calls;
        return std::string("pc1.CORP.example");
    };
    Trace trace;
    ctx.trace = &trace;
    EXPECT_TRUE(MatchHost(p, &client, &host, ctx));
    // The stored text keeps the case that fillName returned, while the trace shows it in lower
    // case, the form used for comparing.
    EXPECT_EQ(host, "pc1.CORP.example");
    EXPECT_EQ(calls, 1);
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0].id, msg::kCheckHostDomain.id);
    EXPECT_EQ(trace[0].args[0].text, "pc1.corp.example");
    // Once filled, the text is reused.
    EXPECT_TRUE(MatchHost(p, &client, &host, ctx));
    EXPECT_EQ(calls, 1);
}

// Compares patterns, not texts, so the printed form may differ from what was written. One fixture
// serves both parses, since gateway.example.com has to resolve to the same address each time.
TEST(HostPatternTest, CanonicalFormParsesBackToTheSamePattern) {
    HostFixture f;
    for (const char* text : {"-", "10.1.", "10.1.2.3/n", "10.0.0.0/8", "10.0.0.9-10.0.0.5",
                             "10.1.2.3", ".example.com", "gateway.example.com", "nohost.example"}) {
        HostPattern p = f.Parse(text);
        EXPECT_EQ(f.Parse(Print(p)), p) << text << " printed as " << Print(p);
    }
}

// A square bracket includes its bound and a parenthesis leaves it out: (1023,65535] begins at
// 1024, and (80,81) holds no port at all. Empty ranges such as [0,0) and (65535,65535] still parse
// with code 0.
TEST(PortRangeTest, BracketsParenthesesAndNames) {
    struct Case {
        const char* field;
        int port;
        const char* service;
        bool expected;
    } cases[] = {
        {"[1024,65535]", 1024, nullptr, true},
        {"[1024,65535]", 1023, nullptr, false},
        {"(1023,65535]", 1024, nullptr, true},
        {"(1023,65535]", 1023, nullptr, false},
        {"(1023,65535]", 65535, nullptr, true},
        {"[1024,65535)", 65535, nullptr, false},
        {"(80,81)", 80, nullptr, false},
        {"(80,81)", 81, nullptr, false},
        {"(65535,65535]", 65535, nullptr, false},
        {"[0,0)", 0, nullptr, false},
        {"80", 80, nullptr, true},
        {"80", 81, nullptr, false},
        {"http", 80, nullptr, true},
        {"[ftp,http]", 50, nullptr, true},
        {"-", 0, nullptr, true},
        {"-", 65535, nullptr, true},
        // Port 0: the service text gives the port.
        {"80", 0, "http", true},
        {"8080", 0, "8080", true},
        {"80", 0, "ftp", false},
    };
    FakeResolver resolver;
    for (const Case& c : cases) {
        std::string_view cursor = c.field;
        ParseContext pctx;
        pctx.resolver = &resolver;
        PortRange r;
        ASSERT_EQ(ParsePort(cursor, pctx, &r), 0) << c.field;
        Address a = Address::Inet(Ip("1.2.3.4"), static_cast<uint16_t>(c.port));
        std::string service = c.service != nullptr ? c.service : "";
        MatchContext ctx;
        // Matching needs the resolver too: when the address has port 0, the service text may be a
        // name such as http that must be turned into a number.
        ctx.resolver = &resolver;
        // A row without a service passes null rather than an empty string. The wildcard must match
        // port 0 even then.
        EXPECT_EQ(MatchPort(r, &a, c.service != nullptr ? &service : nullptr, ctx), c.expected)
            << c.field << " port " << c.port;
        // The canonical form reads back as the same range.
        std::string printed = Print(r);
        std::string_view again = printed;
        PortRange back;
        ParsePort(again, pctx, &back);
        // The code of the second parse is not checked; a printed form that failed to parse would
        // show up as a different range.
        EXPECT_EQ(back, r) << c.field << " printed as " << printed;
    }
}

// A failed parse still writes the range. Without a usable low port both bounds become 65535,
// whereas [10,bogus] keeps its low port and runs from 10 to 65535.
TEST(PortRangeTest, BadPortsFailTowardsTheTop) {
    FakeResolver resolver;
    RecordingSink sink;
    struct Case {
        const char* field;
        int low, high;
        int message;
    } cases[] = {
        {"[1024", 65535, 65535, 3047},  // no comma
        {"[10,bogus]", 10, 65535, 0},   // bad high port: from the low port up
        {"nosuch", 65535, 65535, 0},    // unknown service
        {"70000", 65535, 65535, 0},     // beyond 16 bits
    };
    for (const Case& c : cases) {
        sink.messages.clear();
        std::string_view cursor = c.field;
        ParseContext ctx;
        ctx.resolver = &resolver;
        ctx.sink = &sink;
        PortRange r;
        EXPECT_EQ(ParsePort(cursor, ctx, &r), -1) << c.field;
        EXPECT_EQ(r.low, c.low) << c.field;
        EXPECT_EQ(r.high, c.high) << c.field;
        // Compares presence with expectation in both directions, so the rows without the comma
        // message also prove that it stays away.
        EXPECT_EQ(sink.Has(msg::kConfPortRangeComma.id), c.message == 3047) << c.field;
    }
    // A missing field is any port and no error.
    std::string_view empty = "   ";
    // Has neither resolver nor sink: a blank field is settled before either would be needed. The
    // result equals a default PortRange, which therefore has to go on meaning any port.
    ParseContext ctx;
    PortRange r;
    EXPECT_EQ(ParsePort(empty, ctx, &r), 0);
    EXPECT_EQ(r, PortRange{});
}

// The rows show c as 1, b as 2, p as 128 and t as 129, so "c,b" is held as {2, 1}. A "-" anywhere
// empties the list, which then matches any number. One unknown name replaces the whole list with
// the single entry 255.
TEST(NumberListTest, CommandsAndMethodsByNameLetterAndNumber) {
    BuiltinHandlerNames names;
    struct Case {
        const char* field;
        int rc;
        std::vector<int> numbers;
    } commands[] =
        {
            // Stored in reverse of the written order.
            {"c,b", 0, {2, 1}},     {"CONNECT,udp", 0, {3, 1}},
            {"p,t", 0, {129, 128}}, {"2,c", 0, {1, 2}},
            {"c,-", 0, {}},         {"c,x", -1, {255}},
            {"C", -1, {255}},  // a single letter names by its exact (case-sensitive) first letter
        };
    for (const Case& c : commands) {
        std::string_view cursor = c.field;
        ParseContext ctx;
        ctx.handlers = &names;
        NumberList list;
        EXPECT_EQ(ParseCommands(cursor, ctx, &list), c.rc) << c.field;
        EXPECT_EQ(list.numbers, c.numbers) << c.field;
        // An unknown command fails the field but does not set fatal, unlike an unknown method.
        EXPECT_FALSE(ctx.fatal);
    }
    MatchContext mctx;
    NumberList cb{{1, 2}};
    EXPECT_TRUE(MatchList(cb, 1, "commands", mctx));
    EXPECT_TRUE(MatchList(cb, 2, "commands", mctx));
    EXPECT_FALSE(MatchList(cb, 3, "commands", mctx));
    EXPECT_TRUE(MatchList(NumberList{}, 77, "commands", mctx));
    // 255 is the mark of a failed list and must not match even the number 255; otherwise a bad
    // field could still let something through.
    EXPECT_FALSE(MatchList(NumberList{{255}}, 255, "auths", mctx));
    EXPECT_EQ(PrintCommands(cb, names), "bind,connect");  // written order: 2 was read last
}

// With a list, its stored order decides and the client's order does not: "null,password" is held
// as {2, 0}, so 2 wins whether the client offers {0, 2} or {2, 0}. With an empty list the client's
// order decides. 255 comes back when nothing fits.
TEST(NumberListTest, TheMethodChosenIsTheFirstInStoredOrderThatIsOfferedAndUsable) {
    // A small handler set of its own keeps the numbers and names in the table independent of the
    // built-in ones.
    struct Names : HandlerNames {
        std::vector<std::pair<int, std::string>> Methods() const override {
            return {{0, "null"}, {2, "password"}};
        }
        std::vector<std::pair<int, std::string>> Commands() const override { return {}; }
    } names;
    const struct {
        const char* field;
        std::vector<int> offered;
        int chosen;
    } cases[] = {
        {"null,password", {0, 2}, 2},  // held as 2 then 0
        {"null,password", {2, 0}, 2},
        {"password,null", {0, 2}, 0},
        {"null,password", {0}, 0},
        {"-", {2, 0}, 2},  // no list: the client's order
        {"-", {9, 0}, 0},  // 9: no such method
        {"password", {0}, 255},
        {"-", {}, 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        std::string_view cursor = c.field;
        ParseContext ctx;
        ctx.handlers = &names;
        MethodList list;
        ASSERT_EQ(ParseMethods(cursor, ctx, &list), 0);
        EXPECT_EQ(PrintMethods(list, names), c.field);  // written back as written
        // The predicate says which methods are usable. For the offer {9, 0} it rejects 9, so the
        // walk goes on to 0.
        EXPECT_EQ(ChooseMethod(list, c.offered, [](int m) { return m == 0 || m == 2; }), c.chosen);
    }
}

TEST(NumberListTest, AnUnknownMethodIsFatal) {
    BuiltinHandlerNames names;
    RecordingSink sink;
    std::string_view cursor = "n,bogus";
    ParseContext ctx;
    ctx.line = 7;
    ctx.handlers = &names;
    ctx.sink = &sink;
    NumberList list;
    EXPECT_EQ(ParseMethods(cursor, ctx, &list), -1);
    EXPECT_TRUE(ctx.fatal);
    // Problems renders each message as its number, "@", the line from the context and, where there
    // is one, ":" with the argument. The bad name yields two messages, in this order.
    EXPECT_EQ(sink.Problems(), (std::vector<std::string>{"3043@7", "3053@7:bogus"}));
}

TEST(UserListTest, NamesRealmsGroupsAndEscapes) {
    GroupTable groups(13);
    // The first word names the group and the second is not a member; the comma-separated members
    // follow, with blanks around the commas allowed. @ops is mentioned before ops exists, so
    // nested groups have to be looked up when matching, not when defining.
    DefineGroupAlias("staff staff-group alice, @ops , corp%3Adave", &groups);
    DefineGroupAlias("ops x carol", &groups);
    // A cycle through two groups: matching must end.
    DefineGroupAlias("loop1 x @loop2,erin", &groups);
    DefineGroupAlias("loop2 x @loop1", &groups);
    DefineGroupAlias("empty x", &groups);

    // No credentials match just the wildcard. Commas split the field before escapes are decoded,
    // so a%2cb is one user named "a,b". Conversely, an escaped colon does separate a realm, and
    // without a handler the realm corp matches nobody, while the realm any accepts a plain name.
    struct Case {
        const char* field;
        const char* user;  // nullptr: no credentials
        bool expected;
    } cases[] = {
        {"-", "anyone", true},
        {"-", nullptr, true},
        {"alice", nullptr, false},
        {"alice,bob", "bob", true},
        {"alice", "Alice", false},
        {"@staff", "alice", true},
        {"@staff", "carol", true},  // through the nested group
        {"@staff", "dave", false},  // realm corp without a credentials handler
        {"@nosuch", "alice", false},
        {"@empty", "alice", false},
        {"@loop1", "erin", true},
        {"@loop2", "zed", false},  // cycles are cut
        {"corp%3aalice", "alice", false},
        {"any:alice", "alice", true},
        {"+admins", "alice", false},     // module groups need a handler
        {"odd%zz%4", "odd%zz%4", true},  // escapes without two hex digits stay as written
        {"a%2cb", "a,b", true},
    };
    for (const Case& c : cases) {
        std::string_view cursor = c.field;
        ParseContext pctx;
        UserList list;
        // Even @nosuch parses with code 0: the parser gets no group table, so an undefined group
        // shows itself as a failed match.
        EXPECT_EQ(ParseUsers(cursor, pctx, &list), 0);
        Credentials creds;
        if (c.user != nullptr) creds.name = c.user;
        MatchContext ctx;
        ctx.groups = &groups;
        EXPECT_EQ(MatchUsers(list, c.user != nullptr ? &creds : nullptr, ctx), c.expected)
            << c.field << " for " << (c.user ? c.user : "(none)");
        // The canonical form reads back as the same list.
        std::string printed = Print(list);
        std::string_view again = printed;
        UserList back;
        ParseUsers(again, pctx, &back);
        // For a%2cb this holds only if Print escapes the comma again; a bare comma would read back
        // as two users.
        EXPECT_EQ(back, list) << c.field << " printed as " << printed;
    }
}

// Once credentials carry a handler, it is asked about each user or module group reached, with op 1
// for a module group and op 2 for a user. An ordinary @group is expanded in place and is not
// itself passed on.
TEST(UserListTest, EscapedColonSeparatesTheRealmAndHandlersDecide) {
    std::string_view cursor = "CORP%3aalice,+admins";
    ParseContext pctx;
    UserList list;
    ParseUsers(cursor, pctx, &list);
    ASSERT_EQ(list.size(), 2u);  // in reverse of the written order
    // The realm was written CORP and is kept in lower case.
    EXPECT_EQ(RealmText(list[1].realm), "corp");
    EXPECT_EQ(list[1].name, "alice");
    EXPECT_EQ(list[0].kind, UserEntry::ModuleGroup);

    std::vector<std::pair<int, std::string>> calls;
    Credentials creds;
    creds.name = "ignored";
    creds.handler = [&calls](int op, const UserEntry& e) {
        calls.emplace_back(op, e.name);
        // Accepts module groups and refuses users, so the match can come from +admins alone.
        return op == 1 ? 1 : 0;
    };
    MatchContext ctx;
    EXPECT_TRUE(MatchUsers(list, &creds, ctx));
    // The handler sees the elements in stored order, and the first that matches ends the walk.
    EXPECT_EQ(calls, (std::vector<std::pair<int, std::string>>{{1, "admins"}}));

    // Group members too: the last member written is asked first.
    GroupTable groups(13);
    DefineGroupAlias("staff x carol,+ops,dave", &groups);
    cursor = "bob,@staff";
    // The list still holds the entries of the first field; ParseUsers replaces them, as the
    // printed form at the end shows.
    ParseUsers(cursor, pctx, &list);
    calls.clear();
    // Refusing everything forces the full walk. The field is held as @staff, bob and the group as
    // dave, +ops, carol, which gives the order expected below.
    creds.handler = [&calls](int op, const UserEntry& e) {
        calls.emplace_back(op, e.name);
        return 0;
    };
    ctx.groups = &groups;
    EXPECT_FALSE(MatchUsers(list, &creds, ctx));
    EXPECT_EQ(calls, (std::vector<std::pair<int, std::string>>{
                         {2, "dave"}, {1, "ops"}, {2, "carol"}, {2, "bob"}}));
    EXPECT_EQ(Print(list), "bob,@staff");
}

TEST(PercentDecodeTest, NeverReadsPastTheText) {
    EXPECT_EQ(PercentDecode("a%41b"), "aAb");
    EXPECT_EQ(PercentDecode("%"), "%");
    EXPECT_EQ(PercentDecode("x%4"), "x%4");
    EXPECT_EQ(PercentDecode("%g1"), "%g1");
    // The view ends right after the "%", but a "4" follows it in memory. A decoder that looked
    // beyond the view's length would pick up that character.
    EXPECT_EQ(PercentDecode(std::string_view("ab%4", 3)), "ab%");
}

// Each test gets its own fixture object and so starts with an empty sink and a fresh context whose
// line is 0.
class TimeTest : public ::testing::Test {
  protected:
    RecordingSink sink;
    ParseContext ctx;
    TimeTest() { ctx.sink = &sink; }

    std::shared_ptr<const TimeAlias> Define(const char* text) { return DefineTimeAlias(text, ctx); }
    // Puts the alias into a list of one and matches it at the given local time. The alias must not
    // be null, so tests assert that before calling.
    static bool At(const std::shared_ptr<const TimeAlias>& alias, const char* when, int dst = 0) {
        time_t t;
        std::tm local = LocalTime(when, &t);
        // Set after the time value has been worked out, so the daylight saving cases change the
        // flag alone and do not depend on the time zone of the machine.
        local.tm_isdst = dst;
        MatchContext m;
        return MatchTimes(TimeList{alias}, t, local, m);
    }
};

// Both ends are included, to the minute: the window closes at 17:00:59 and 17:00 matches, but
// 17:01 does not. Day names are accepted in any case.
TEST_F(TimeTest, DayWindowsCompareHoursAndMinutesOnly) {
    auto work = Define("work days Mon,Tue,WED,thu,Fri 08:30:00 - 17:00:59");
    ASSERT_NE(work, nullptr);
    EXPECT_TRUE(At(work, "2026-12-21 08:30"));  // Monday
    EXPECT_FALSE(At(work, "2026-12-21 08:29"));
    EXPECT_TRUE(At(work, "2026-12-21 17:00"));
    EXPECT_FALSE(At(work, "2026-12-21 17:01"));
    EXPECT_FALSE(At(work, "2026-12-20 10:00"));  // Sunday
    EXPECT_TRUE(At(work, "2026-12-25 12:00"));   // Friday

    // The start is later than the end, and such a window does not wrap past midnight: no time is
    // both at or after 22:00 and at or before 02:00.
    auto night = Define("night days Sun,Mon,Tue,Wed,Thu,Fri,Sat 22:00:00 - 02:00:00");
    ASSERT_NE(night, nullptr);
    for (const char* when : {"2026-12-21 23:00", "2026-12-21 01:00", "2026-12-21 22:00"})
        EXPECT_FALSE(At(night, when)) << when;
}

TEST_F(TimeTest, ExactWindowsAreExclusiveAndShiftUnderDaylightSaving) {
    auto window = Define("xmas exact 12/25/2026/00:00:00 - 12/24/2026/00:00:00");
    ASSERT_NE(window, nullptr);  // given end first: swapped
    EXPECT_TRUE(At(window, "2026-12-24 12:00"));
    EXPECT_FALSE(At(window, "2026-12-24 00:00"));
    EXPECT_FALSE(At(window, "2026-12-25 00:00"));
    EXPECT_TRUE(At(window, "2026-12-24 23:30"));
    // Under daylight saving the window effectively runs from December 23 at 23:00 to December 24
    // at 23:00. So 23:30 on the 24th is already outside, and 23:30 on the 23rd is inside.
    EXPECT_FALSE(At(window, "2026-12-24 23:30", 1));  // one hour earlier under DST
    EXPECT_TRUE(At(window, "2026-12-23 23:30", 1));
    // Bounds given the wrong way round are put in order without a message.
    EXPECT_TRUE(sink.messages.empty());
}

// Besides missing parts, the texts include a time without seconds, an unknown day, a two-digit
// year and month 13. Each must give a null alias and exactly one message.
TEST_F(TimeTest, MalformedAliasesDefineNothing) {
    for (const char* text :
         {"", "name", "name weekly", "name days Mon 08:00 - 17:00:00",
          "name days Mon,Funday 08:00:00 - 17:00:00", "name days",
          "name exact 12/25/26/00:00:00 - 12/26/2026/00:00:00", "name exact 12/25/2026/00:00:00",
          "name exact 13/01/2026/00:00:00 - "
          "12/26/2026/00:00:00"}) {
        sink.messages.clear();
        EXPECT_EQ(Define(text), nullptr) << text;
        EXPECT_EQ(sink.Problems(), std::vector<std::string>{"1181@0"}) << text;
    }
}

TEST_F(TimeTest, TimeListsNameDefinedAliases) {
    TimeAliasTable table(29);
    // DefineTimeAlias just returns the alias; entering it in the table under its name is up to the
    // caller.
    table.Insert("work", Define("work days Mon 08:00:00 - 17:00:00"));
    ctx.timeAliases = &table;
    ctx.line = 4;
    // The "ever" flag is independent of the table: with it false, "work" fails with 1183 although
    // the table holds it, yet an empty field is still no error. In "work,late,work" the unknown
    // name fails the field, but the list still ends up with one alias.
    struct Case {
        const char* field;
        bool ever;
        int rc;
        size_t size;
        std::vector<std::string> problems;
    } cases[] = {
        {"-", true, 0, 0, {}},
        {"work", true, 0, 1, {}},
        {"work,late,work", true, -1, 1, {"1182@4:late"}},
        {"work", false, -1, 0, {"1183@4"}},
        {"", false, 0, 0, {}},
    };
    for (const Case& c : cases) {
        sink.messages.clear();
        ctx.timeAliasesEverDefined = c.ever;
        std::string_view cursor = c.field;
        TimeList list;
        EXPECT_EQ(lsGetTimeList(cursor, ctx, &list), c.rc) << c.field;
        EXPECT_EQ(list.size(), c.size) << c.field;
        EXPECT_EQ(sink.Problems(), c.problems) << c.field;
    }
}

// Inserting an existing name does not fail or overwrite in view of the caller; Find simply returns
// the newest value. Case counts, and a prefix such as "staf" is not a match.
TEST(StringTableTest, NewestEntryHidesOlderAndNamesAreExact) {
    StringTable<int> t(13);
    EXPECT_EQ(t.Find("a"), nullptr);
    t.Insert("staff", 1);
    t.Insert("Staff", 2);
    t.Insert("staff", 3);
    ASSERT_NE(t.Find("staff"), nullptr);
    EXPECT_EQ(*t.Find("staff"), 3);
    EXPECT_EQ(*t.Find("Staff"), 2);
    EXPECT_EQ(t.Find("staf"), nullptr);
    // Characters above 127 still land in a bucket.
    EXPECT_GE(StringHash("\xe9t\xe9", 29), 0);
    // Where char is signed, these characters are negative, and a plain remainder could give a
    // negative bucket index. Hence the check of both ends of the range.
    EXPECT_LT(StringHash("\xe9t\xe9", 29), 29);
    // Pins the formula: each step multiplies the running value by 64, adds the character and takes
    // the remainder. Here 97 % 13 is 6, 64 * 6 + 98 is 482, and 482 % 13 is bucket 1.
    EXPECT_EQ(StringHash("ab", 13), ('b' + 64 * ('a' % 13)) % 13);
}

}  // namespace
}  // namespace policytest
