// IPv6 host patterns: the written forms, the forms refused, the separation of the two
// families, and names that resolve to both when a read has IPv6 on.
#include <gtest/gtest.h>

#include <cstring>

#include "policy_test_util.h"
#include "server/core/types/net_address.h"
#include "server/policy/evaluate.h"
#include "server/policy/patterns.h"
#include "server/policy/policy.h"

namespace policytest {
namespace {

class Host6Fixture {
  public:
    FakeResolver resolver;
    RecordingSink sink;

    Host6Fixture() {
        resolver.hosts["dual.example"] = {Ip("10.9.9.9"), "Dual.Example"};
        resolver.hosts6["dual.example"] = {Ip6("2001:db8::99"), Ip6("2001:db8::98")};
        resolver.hosts6["only6.example"] = {Ip6("2001:db8::66")};
        resolver.reverse6[Ip6("2001:db8::7")] = "seven6.example";
    }

    HostPattern Parse(const std::string& text, bool ipv6 = true, int* rc = nullptr) {
        std::string_view cursor = text;
        ParseContext ctx;
        ctx.resolver = &resolver;
        ctx.sink = &sink;
        ctx.ipv6 = ipv6;
        HostPattern p;
        int r = ParseHost(cursor, ctx, &p);
        if (rc != nullptr) *rc = r;
        return p;
    }

    bool Match(const std::string& pattern, const std::string& address,
               const std::string& hostText = "") {
        HostPattern p = Parse(pattern);
        // "name=TEXT": a destination the client gave by name.
        Address a =
            address.rfind("name=", 0) == 0 ? Address::Named(address.substr(5), 0) : Addr(address);
        std::string host = hostText;
        MatchContext ctx;
        return MatchHost(p, a.family == Address::Family::None ? nullptr : &a, &host, ctx);
    }
};

TEST(Inet6HostPatternTest, MatchesTheWrittenForms) {
    const struct {
        const char* pattern;
        const char* address;  // IPv6 text, "a.b.c.d", or a name
        bool expected;
    } cases[] = {
        // One address, in any of its texts.
        {"2001:db8::1", "2001:db8::1", true},
        {"2001:DB8:0:0:0::01", "2001:db8::1", true},
        {"2001:db8::1", "2001:db8::2", false},
        {"::1", "::1", true},
        // Prefixes, masks in IPv6 text (any bits, as IPv4 masks), and the mask letters.
        {"2001:db8::/32", "2001:db8:ffff::1", true},
        {"2001:db8::/32", "2001:db9::1", false},
        {"2001:db8:1:2::/64", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
        {"2001:db8:1:2::/64", "2001:db8:1:3::", false},
        {"2001:db8::1/128", "2001:db8::1", true},
        {"2001:db8::/ffff:ffff::", "2001:db8:9::", true},
        {"2001:db8::/ffff:0:ffff::", "2001:ffff:0::", true},  // the zero group is free
        {"2001:db8::/ffff:0:ffff::", "2001:ffff:1::", false},
        {"::/0", "fe80::1", true},
        {"2001:db8::1/a", "fe80::1", true},
        {"2001:db8::1/h", "2001:db8::1", true},
        {"2001:db8::1/h", "2001:db8::2", false},
        {"2001:db8::/", "2001:db8::", true},  // an empty mask is the host alone, as for IPv4
        // Ranges, either way round, compared as 128-bit numbers.
        {"2001:db8::10-2001:db8::20", "2001:db8::10", true},
        {"2001:db8::10-2001:db8::20", "2001:db8::20", true},
        {"2001:db8::10-2001:db8::20", "2001:db8::21", false},
        {"2001:db8::20-2001:db8::10", "2001:db8::15", true},
        {"2001:db8::ffff-2001:db8::1:0", "2001:db8::1:0", true},  // carries into the next group
        // A destination name that is an IPv6 text is matched as that address.
        {"2001:db8::/32", "name=2001:DB8::5", true},
        {"2001:db8::/32", "name=::ffff:32.1.13.184", false},
        // v4-mapped patterns are the IPv4 patterns they stand for.
        {"::ffff:10.0.0.1", "10.0.0.1", true},
        {"::ffff:10.0.0.0/104", "10.200.0.1", true},
        {"::ffff:10.0.0.0/104", "11.0.0.1", false},
        {"::ffff:10.0.0.1-::ffff:10.0.0.9", "10.0.0.5", true},
        {"::ffff:10.0.0.1-::ffff:10.0.0.9", "::ffff:10.0.0.5", true},  // arrives as IPv4
        // A reverse name found for a single address matches a destination given by it.
        {"2001:db8::7", "seven6.example", true},
        // A host name matches the first IPv6 address it resolved to, or its name.
        {"only6.example", "2001:db8::66", true},
        {"dual.example", "2001:db8::99", true},
        {"dual.example", "2001:db8::98", false},  // the first address only, as for IPv4
        {"dual.example", "10.9.9.9", true},
        // The wildcard takes both families.
        {"-", "2001:db8::1", true},
        {"-", "10.0.0.1", true},
    };
    Host6Fixture f;
    for (const auto& c : cases) {
        EXPECT_EQ(f.Match(c.pattern, c.address), c.expected)
            << c.pattern << " against " << c.address;
    }
    EXPECT_TRUE(f.sink.messages.empty());
}

// An IPv4 pattern never matches an IPv6 address and an IPv6 pattern never an IPv4 one, even
// where the bits would agree: 2001:db8:: begins with the bytes of 32.1.13.184.
TEST(Inet6HostPatternTest, TheFamiliesNeverMeet) {
    const struct {
        const char* pattern;
        const char* address;
    } cases[] = {
        {"32.1.13.184", "2001:db8::"},
        {"32.1.13.184/8", "2001:db8::"},
        {"0.0.0.0/0", "2001:db8::1"},  // every IPv4 address, not "-"
        {"0.0.0.0-255.255.255.254", "::1"},
        {"0.0.0.0-0.0.0.5", "::"},
        {"10.1.", "::a01:0"},
        {"10.0.0.1/a", "::1"},
        {"2001:db8::/32", "32.1.13.184"},
        {"::/0", "10.0.0.1"},
        {"::a00:1", "10.0.0.1"},  // IPv4-compatible, not v4-mapped: an IPv6 address
        {"::-ffff::", "10.0.0.1"},
    };
    Host6Fixture f;
    for (const auto& c : cases)
        EXPECT_FALSE(f.Match(c.pattern, c.address)) << c.pattern << " against " << c.address;
    // 0.0.0.0/0 still takes every IPv4 address and every name, as before.
    EXPECT_TRUE(f.Match("0.0.0.0/0", "10.1.2.3"));
    EXPECT_TRUE(f.Match("0.0.0.0/0", "www.example.com"));
}

// Malformed IPv6 forms are refused where malformed IPv4 forms are: a bad address/mask pair
// with 3044, a bad range with 3045; the field fails and matches nothing. A text with a ":"
// that is no address at all is a name, as a malformed IPv4 address is.
TEST(Inet6HostPatternTest, MalformedFormsAreRefusedAsIpv4OnesAre) {
    const struct {
        const char* text;
        int message;  // 0: read as a name
    } cases[] = {
        {"2001:db8::g/32", 3044},
        {"2001:db8:::1/64", 3044},
        {"2001:db8::/129", 3044},
        {"2001:db8::/n", 3044},  // class masks have no IPv6 meaning
        {"2001:db8::/s", 3044},
        {"2001:db8::/64x", 3044},
        {"2001:db8::/10.0.0.0", 3044},
        {"fe80::1%eth0/64", 3044},  // zones are not written in rules
        {"2001:db8::1-2001:db8::zz", 3045},
        {"2001:db8::1-10.0.0.5", 3045},
        {"10.0.0.5-2001:db8::1", 3045},
        {"1:2:3:4:5:6:7:8:9-::1", 3045},
        {"2001:db8::1-", 3045},
        {"2001:db8::zz", 0},
        {"1:2:3:4:5:6:7:8:9", 0},
    };
    for (const auto& c : cases) {
        Host6Fixture f;
        int rc = 0;
        HostPattern p = f.Parse(c.text, true, &rc);
        Address v6 = Addr("2001:db8::1");
        std::string host;
        MatchContext ctx;
        if (c.message == 0) {
            EXPECT_EQ(rc, 0) << c.text;
            EXPECT_EQ(p.kind, HostPattern::Kind::Name) << c.text;
            EXPECT_TRUE(f.sink.messages.empty()) << c.text;
            continue;
        }
        EXPECT_EQ(rc, -1) << c.text;
        EXPECT_FALSE(MatchHost(p, &v6, &host, ctx)) << c.text;
        ASSERT_EQ(f.sink.messages.size(), 1u) << c.text;
        EXPECT_EQ(f.sink.messages[0].id, c.message) << c.text;
    }
}

TEST(Inet6HostPatternTest, CanonicalFormParsesBackToTheSamePattern) {
    Host6Fixture f;
    const struct {
        const char* text;
        const char* printed;
    } cases[] = {
        {"2001:DB8:0::1", "2001:db8::1"},
        {"2001:db8::/32", "2001:db8::/32"},
        {"2001:db8::/h", "2001:db8::"},
        {"2001:db8::1/a", "2001:db8::1/0"},
        {"2001:db8::/ffff:0:ffff::", "2001:db8::/ffff:0:ffff::"},
        {"2001:db8::/a000::", "2001:db8::/a000::"},  // a mask text before the word "a..."
        {"2001:db8::/all", "2001:db8::/0"},
        {"2001:db8::20-2001:db8::10", "2001:db8::10-2001:db8::20"},
        {"::ffff:10.0.0.0/104", "10.0.0.0/255.0.0.0"},
        {"::ffff:10.0.0.1", "10.0.0.1"},
        {"0.0.0.0/0", "0.0.0.0/0.0.0.0"},
        {"dual.example", "dual.example"},
    };
    for (const auto& c : cases) {
        HostPattern p = f.Parse(c.text);
        EXPECT_EQ(Print(p), c.printed) << c.text;
        EXPECT_EQ(f.Parse(Print(p)), p) << c.text << " printed as " << Print(p);
    }
}

// Names resolve to both families only when the read has IPv6 on; with it off a name is
// looked up for IPv4 alone, as before.
TEST(Inet6HostPatternTest, NamesResolveToIpv6OnlyWithIpv6On) {
    Host6Fixture f;
    HostPattern off = f.Parse("dual.example", false);
    EXPECT_FALSE(off.resolved6Found);
    EXPECT_EQ(off.resolved, Ip("10.9.9.9"));
    EXPECT_EQ(off.name, "dual.example");
    HostPattern on = f.Parse("dual.example", true);
    EXPECT_TRUE(on.resolved6Found);
    EXPECT_EQ(on.resolved6, Ip6("2001:db8::99"));
    EXPECT_EQ(on.resolved, Ip("10.9.9.9"));
    HostPattern only6 = f.Parse("only6.example", true);
    EXPECT_EQ(only6.resolved, kNoAddress);
    EXPECT_TRUE(only6.resolved6Found);

    // Without an IPv6 address to compare, an IPv6 client is judged by its name text.
    Address client = Addr("[2001:db8::5]:4000");
    std::string host;
    MatchContext ctx;
    ctx.fillName = [](const Address& a) { return AddressText(a); };
    EXPECT_FALSE(MatchHost(off, &client, &host, ctx));
    EXPECT_EQ(host, "2001:db8::5");
}

// The reader turns IPv6 on for the whole file when the settings have it or a `set` line
// anywhere in it does.
TEST(Inet6HostPatternTest, ASetLineTurnsIpv6OnForTheWholeRead) {
    for (bool registry : {false, true}) {
        for (const char* text : {"permit - - - dual.example - -\n",
                                 "permit - - - dual.example - -\nset SOCKS5_IPV6\n"}) {
            TestRead r;
            r.resolver.hosts["dual.example"] = {Ip("10.9.9.9"), ""};
            r.resolver.hosts6["dual.example"] = {Ip6("2001:db8::99")};
            r.settings.ipv6 = registry;
            ReadResult read = r.Read(text);
            bool expected = registry || std::string(text).find("set") != std::string::npos;
            ASSERT_EQ(read.policy->access.size(), 1u);
            EXPECT_EQ(read.policy->access[0].destination.resolved6Found, expected)
                << registry << " " << text;
        }
    }
}

// The warning in evaluation: a deny line for an IPv4 range says nothing about IPv6
// destinations; its IPv6 twin does. A v4-mapped client is judged as IPv4.
TEST(Inet6EvaluationTest, EachFamilyIsJudgedByItsOwnLines) {
    const char* policy =
        "deny - - - 192.168.0.0/16 - -\n"
        "deny - - - fd00::/8 - -\n"
        "permit - - 10.0.0.0/8 - - -\n"
        "permit - - 2001:db8::/32 - - -\n"
        "permit - - - 2001:db8:1::/48 - -\n";
    const struct {
        const char* client;
        const char* destination;
        int bindMode;
        int result, line;
    } cases[] = {
        {"10.1.1.1:1", "192.168.1.1:80", 0, -1, 1},
        {"10.1.1.1:1", "[fd00::5]:80", 0, -1, 2},
        {"10.1.1.1:1", "[fe80::5]:80", 0, 0, 3},  // an internal host's other address passes
        {"[2001:db8::5]:1", "192.168.1.1:80", 0, -1, 1},
        {"[2001:db8::5]:1", "[2001:db8::9]:80", 0, 0, 4},
        {"[2001:db9::5]:1", "[2001:db8::9]:80", 0, -1, 0},
        {"[2001:db9::5]:1", "[2001:db8:1::9]:80", 0, 0, 5},
        {"[::ffff:10.1.1.1]:1", "[2001:db8::9]:80", 0, 0, 3},
        // BIND's own check passes over deny lines and compares a destination only when the
        // client named one: :: and ::1 name none, as 0.0.0.0 and 127.0.0.1.
        {"[2001:db9::5]:1", "[::]:0", 1, 0, 5},
        {"[2001:db9::5]:1", "[::1]:0", 1, 0, 5},
        {"[2001:db9::5]:1", "[2001:db8:2::1]:0", 1, -1, 0},
        {"[2001:db9::5]:1", "[2001:db8:1::1]:0", 1, 0, 5},
    };
    for (const auto& c : cases) {
        TestRead r;
        ReadResult read = r.Read(policy);
        Facts f;
        f.client = Addr(c.client);
        f.destination = Addr(c.destination);
        f.command = c.bindMode ? 2 : 1;
        Verdict v = EvaluateAuthorization(*read.policy, f, c.bindMode, EvalEnv{}, nullptr);
        EXPECT_EQ(v.result, c.result) << c.client << " to " << c.destination;
        EXPECT_EQ(v.line, c.line) << c.client << " to " << c.destination;
    }
}

in6_addr In6(const char* text) {
    in6_addr a;
    std::memcpy(a.s6_addr, Ip6(text).data(), 16);
    return a;
}

// The fakes' table with IPv6: eth0 10.0.0.1 and 2001:db8::1, 2001:db8::2; ppp0 IPv4 only;
// tun6 IPv6 only.
void AddInet6Interfaces(TestRead& r) {
    r.env.interfaces[0].addresses6 = {In6("2001:db8::1"), In6("2001:db8::2")};
    InterfaceEntry tun6 = TestRead::Interface("tun6", "0.0.0.0", 0);
    tun6.address.sin_family = 0;
    tun6.addresses6 = {In6("2001:db8:6::1")};
    r.env.interfaces.push_back(tun6);
}

// A route gives its interface's address in the family of the address routed: the IPv4
// address for IPv4, the first IPv6 address (the one written, for a route given by one) for
// IPv6, and no route when the interface has none of that family.
TEST(Inet6RouteTest, RoutesGiveTheInterfaceAddressOfTheFamilyRouted) {
    const struct {
        const char* policy;
        const char* address;
        int result, line;
        const char* local;  // "" none
    } cases[] = {
        {"route 2001:db8::/32 - eth0\n", "[2001:db8:5::5]:0", 0, 1, "2001:db8::1"},
        {"route - - 2001:db8::2\n", "[2001:db8:5::5]:0", 0, 1, "2001:db8::2"},
        {"route - - 2001:db8::2\n", "10.1.2.3:0", 0, 1, "10.0.0.1"},
        {"route - - 10.0.0.1\n", "[2001:db8:5::5]:0", 0, 1, "2001:db8::1"},
        {"route - - ppp0\n", "[2001:db8::5]:0", -1, 1, ""},  // no IPv6 address
        {"route - - tun6\n", "10.1.2.3:0", -1, 1, ""},       // no IPv4 address
        {"route - - 2001:db8:6::1\n", "[2001:db8::5]:0", 0, 1, "2001:db8:6::1"},
        {"route 10.0.0.0/8 - eth0\n", "[2001:db8::5]:0", -1, 0, ""},
        {"route ::/0 - tun6\nroute - - eth0\n", "10.1.2.3:0", 0, 2, "10.0.0.1"},
        {"route - - 2001:db8::9\n", "[2001:db8::5]:0", -1, 1, ""},  // no such interface
    };
    for (const auto& c : cases) {
        TestRead r;
        AddInet6Interfaces(r);
        ReadResult read = r.Read(c.policy);
        std::string host;
        Address local = Address::Inet(1, 1);
        Verdict v = EvaluateRoute(*read.policy, Addr(c.address), &host, EvalEnv{}, &local, nullptr);
        EXPECT_EQ(v.result, c.result) << c.policy << c.address;
        EXPECT_EQ(v.line, c.line) << c.policy << c.address;
        EXPECT_EQ(AddressText(local), c.local) << c.policy << c.address;
        EXPECT_EQ(local.port, 0);
    }
    TestRead r;
    AddInet6Interfaces(r);
    ReadResult read = r.Read("route - - 2001:db8::2\nroute - - 2001:db8::9\n");
    EXPECT_EQ(read.policy->routes[0].interfaceKind, RouteRule::ByAddress);
    EXPECT_STREQ(read.policy->routes[0].interface.name, "eth0");
    EXPECT_EQ(r.sink.Problems(), (std::vector<std::string>{"1272@2"}));
}

// What the server's connection code gets: an IPv6 destination's route is a family-10 local
// address, and no route leaves the IPv4 "none" (0.0.0.0) as before.
TEST(Inet6RouteTest, SelectRouteHandsTheServerAnIpv6LocalAddress) {
    std::shared_ptr<const Policy> saved = CurrentPolicy();
    TestRead r;
    AddInet6Interfaces(r);
    PublishPolicy(r.Read("route 2001:db8::/32 - 2001:db8::2\nroute - - ppp0\n").policy);
    core::NetAddress destination{};
    destination.SetInet6(Ip6("2001:db8:7::7").data(), htons(443));
    char host[core::kHostNameSize] = "";
    core::NetAddress out{};
    EXPECT_EQ(SelectRoute(&destination, host, &out), 0);
    ASSERT_EQ(out.family, core::kFamilyInet6);
    EXPECT_EQ(std::memcmp(out.Inet6(), Ip6("2001:db8::2").data(), 16), 0);
    EXPECT_EQ(out.port, 0);

    destination.SetInet6(Ip6("fd00::7").data(), htons(443));  // ppp0: IPv4 only
    EXPECT_EQ(SelectRoute(&destination, host, &out), -1);
    EXPECT_EQ(out.family, core::kFamilyInet);
    EXPECT_EQ(out.Inet(), 0u);
    PublishPolicy(saved);
}

}  // namespace
}  // namespace policytest
