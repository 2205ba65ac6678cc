/*
 * Checks how policy text becomes a rule set, a status and a stream of messages. A test builds a
 * TestRead, feeds it text through Read, then looks at the returned policy and at what the sink
 * recorded. The sink keeps messages across reads and "set" lines write into the fixture's
 * settings, so table-driven tests build a new fixture per row, and tests that check the messages
 * of a second read clear the sink first. Re-read tests pass the first result's policy as the
 * previous one; it is a raw pointer, so that result must stay alive during the second read. The
 * last two tests go through ReadPolicy with a path instead of text in memory.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

#include "policy_test_util.h"
#include "resources/messages.h"

namespace policytest {
namespace {

using Problems = std::vector<std::string>;

// One row of the broken-file table: a text to read and the outcome expected from a new fixture.
struct FileCase {
    const char* name;
    // A std::string and not a char pointer, because one row holds an embedded NUL that a pointer
    // would cut short before the reader saw it.
    std::string text;
    // Compared as a whole vector, so the order of reporting counts as well as the content.
    Problems problems;  // "id@line[:text arg]"
    // In this table -1 goes with an id from 1264 to 1276, the messages about a field. Rows whose
    // problems are just 3043, 1181, 3052 or 3053 expect 0.
    int status;
};

// Every message a broken file gives, with its line, and the read's result.
TEST(PolicyReaderTest, BrokenFilesReportEachProblemOnItsLine) {
    const FileCase cases[] = {
        {"keyword alone", "permit\n", {"3043@1"}, 0},
        {"keyword with letters after it", "permits - - - - - -\n", {"3043@1"}, 0},
        {"unknown word after comments", "# one\n\nfrobnicate x\n", {"3043@3"}, 0},
        {"indented lines are ignored", "\tpermit x\n permit\n#--Quorvane-ConfigFile-2\n", {}, 0},
        {"bad lines come first, then fields",
         "permit - x - - - -\nbogus\n",
         {"3043@2", "1265@1"},
         -1},
        {"bad commands", "permit - c,x - - - -\n", {"1265@1"}, -1},
        {"bad source host", "deny - - 1.2.3.x/8 - - -\n", {"3044@1", "1266@1"}, -1},
        {"bad destination host", "permit - - - 10.0.0.9-x - -\n", {"3045@1", "1267@1"}, -1},
        {"missing hosts", "permit - - \n", {"1266@1", "1267@1"}, -1},
        {"bad source port", "permit - - - - [1 -\n", {"3047@1", "1268@1"}, -1},
        {"bad destination port", "permit - - - - - nosuch\n", {"1269@1"}, -1},
        {"time list without any alias", "permit - - - - - - - late\n", {"1183@1", "1271@1"}, -1},
        {"unknown time alias",
         "alias time work days Mon 08:00:00 - 17:00:00\npermit - - - - - - - work,late\n",
         {"1182@2:late", "1271@2"},
         -1},
        {"alias used before its line",
         "permit - - - - - - - work\nalias time work days Mon "
         "08:00:00 - 17:00:00\n",
         {"1183@1", "1271@1"},
         -1},
        {"malformed time alias", "alias time bad weekly\n", {"1181@1"}, 0},
        {"unknown alias kind", "alias network lan 10.0.0.0 255.0.0.0\nalias frob x\n", {}, 0},
        {"auth with bad methods", "auth - - \n", {"1264@1"}, -1},
        {"auth fields", "auth 1.2.3.x/8 [1 null\n", {"3044@1", "1266@1", "3047@1", "1268@1"}, -1},
        {"route to an unknown interface",
         "route - - eth9\nroute - - 10.0.0.1\nroute - -\n",
         {"1272@1", "1272@3"},
         -1},
        {"route host and port",
         "route 1.2.3.x/8 (1 eth0\n",
         {"3044@1", "1266@1", "3047@1", "1268@1"},
         -1},
        {"server that does not resolve", "sentryd - - nohost.invalid 1080\n", {"1273@1"}, -1},
        {"server without a port", "socks4 - - 10.0.0.1\n", {"1274@1"}, -1},
        {"server with an unknown service",
         "sentryd - - 10.0.0.1 nosuch, 10.0.0.2 http\n",
         {"1274@1"},
         -1},
        {"noproxy fields", "noproxy 1.2.3.x/8 -\n", {"3044@1", "1266@1"}, -1},
        {"bad timeout", "timeout 0\ntimeout abc\ntimeout\n", {"3043@3", "1276@1", "1276@2"}, -1},
        {"bad time unit", "timeout 5 parsecs\n", {"1275@1"}, -1},
        {"unknown variable",
         "set SOCKS5_NOSUCH 1\nset socks5_permissive\n",
         {"3052@1:SOCKS5_NOSUCH"},
         0},
        {"unknown method stops the server",
         "permit bogus - - - - -\n",
         {"3043@1", "3053@1:bogus"},
         0},
        {"carriage returns end lines",
         "auth - - null\r\npermit n c - - - -\r\ntimeout 2 h\r\n",
         {},
         0},
        {"a NUL byte ends the text", std::string("permit - - - - - -\n\0bogus\n", 27), {}, 0},
    };
    for (const FileCase& c : cases) {
        // Built anew for each row so that messages and changed settings from one row cannot reach
        // the next.
        TestRead r;
        ReadResult result = r.Read(c.text);
        EXPECT_EQ(r.sink.Problems(), c.problems) << c.name;
        EXPECT_EQ(result.status, c.status) << c.name;
        // The one fatal row is picked by its name, so renaming that row means changing this string
        // too. Fatal is separate from status: that row still expects status 0.
        EXPECT_EQ(result.fatal, std::string(c.name) == "unknown method stops the server") << c.name;
        // The "config read" message must appear exactly when the status is 0, so a row with -1
        // also proves its absence.
        EXPECT_EQ(result.status == 0, r.sink.Has(msg::kConfigRead.id)) << c.name;
    }
}

// Runs one text through the keywords in short, full and mixed-case forms, then checks that lines
// landing in the same list keep their file order.
TEST(PolicyReaderTest, KeywordsAbbreviationsAndSharedListsKeepFileOrder) {
    TestRead r;
    ReadResult result = r.Read(
        "#--Quorvane-ConfigFile-2\n"
        "p - - - - - -\n"
        "DENY n c 10.0.0.0/255.0.0.0 - - [1,1023] alice\n"
        "permit - - - - - -\n"
        "b 10.1. -\n"
        "a - - null\n"
        "ban - - rest ignored\n"
        "4 - - 10.0.0.7 1080\n"
        "n .local -\n"
        "5 - 80 10.0.0.8 1081, 10.0.0.9\t1082 ,10.0.0.10 socks\n"
        "f gzip - c - - - -\n"
        "Logging misc debug none\n"
        "g system error file /var/log/sentryd log\n"
        "m auth_pam - realm=corp\n"
        "l group staff x alice\n"
        "r - - eth0\n"
        "t 2 hours\n");
    EXPECT_EQ(r.sink.Problems(), Problems{});
    const Policy& p = *result.policy;
    // "p", "DENY" and "permit" share one list, told apart by the deny flag, so a deny line keeps
    // its place between the permits around it.
    ASSERT_EQ(p.access.size(), 3u);
    EXPECT_EQ(p.access[0].line, 2);
    EXPECT_FALSE(p.access[0].deny);
    EXPECT_EQ(p.access[1].line, 3);
    EXPECT_TRUE(p.access[1].deny);
    // The letters are stored as protocol numbers: "n" gives method 0 and "c" gives command 1.
    EXPECT_EQ(p.access[1].methods.numbers, std::vector<int>{0});
    EXPECT_EQ(p.access[1].commands.numbers, std::vector<int>{1});
    EXPECT_EQ(p.access[1].destinationPort, (PortRange{1, 1023}));
    ASSERT_EQ(p.access[1].users.size(), 1u);
    EXPECT_EQ(p.access[1].users[0].name, "alice");
    // A permit line with six fields has no user and no time restriction.
    EXPECT_TRUE(p.access[2].users.empty());
    EXPECT_TRUE(p.access[2].times.empty());

    // "b", "a" and "ban" share the auth list. The words after the host and port of the "ban" line
    // are ignored without a problem.
    ASSERT_EQ(p.auth.size(), 3u);
    EXPECT_TRUE(p.auth[0].ban);
    EXPECT_FALSE(p.auth[1].ban);
    EXPECT_EQ(p.auth[1].methods.numbers, std::vector<int>{0});
    EXPECT_TRUE(p.auth[2].ban);

    // "4", "n" and "5" share the proxy list, and a noproxy line is marked by version 0.
    ASSERT_EQ(p.proxies.size(), 3u);
    EXPECT_EQ(p.proxies[0].version, 4);
    EXPECT_EQ(p.proxies[1].version, 0);
    EXPECT_EQ(p.proxies[2].version, 5);
    // Covers the separators: a comma followed by a space, a tab before the port, and a comma
    // preceded by a space. The last port is a service name, which the fake resolver's table turns
    // from "socks" into 1080.
    EXPECT_EQ(p.proxies[2].servers,
              (std::vector<ProxyServer>{
                  {Ip("10.0.0.8"), 1081}, {Ip("10.0.0.9"), 1082}, {Ip("10.0.0.10"), 1080}}));

    ASSERT_EQ(p.filters.size(), 1u);
    EXPECT_EQ(p.filters[0].name, "gzip");
    ASSERT_EQ(p.logging.size(), 2u);
    // The rest of the line is kept as one string, including the space inside the file name.
    EXPECT_EQ(p.logging[1].text, "system error file /var/log/sentryd log");
    ASSERT_EQ(p.modules.size(), 1u);
    EXPECT_EQ(p.modules[0].text, "auth_pam - realm=corp");
    EXPECT_NE(p.groups.Find("staff"), nullptr);
    ASSERT_EQ(p.routes.size(), 1u);
    EXPECT_EQ(p.routes[0].interfaceKind, RouteRule::ByName);
    EXPECT_EQ(p.timeoutSeconds, 7200u);
    EXPECT_EQ(result.status, 0);
}

// A unit that is missing, unknown or glued to the number counts as minutes: "7 parsecs" gives 7 *
// 60 = 420 and "15s" gives 15 * 60 = 900. A fortnight is 14 * 86400 = 1209600. A product too large
// for the field stops at 0x7FFFFFFF instead of wrapping.
TEST(PolicyReaderTest, TimeoutLines) {
    struct Case {
        const char* text;
        unsigned seconds;
    } cases[] = {
        {"timeout 15s\n", 900},  // the letter belongs to the number: minutes
        {"timeout 2 hours\n", 7200},
        {"timeout 30 seconds\n", 30},
        {"timeout 1 Days\n", 86400},
        {"timeout 1 w\n", 604800},
        {"timeout 1 fortnights\n", 1209600},
        {"timeout 7 parsecs\n", 420},
        {"timeout 1 s\ntimeout 3 s\n", 3},  // the later line wins
        {"timeout 0\n", 900},               // a bad value keeps the time-out in force
        {"timeout 5 s\ntimeout x\n", 5},
        {"timeout 99999999999 weeks\n", 0x7FFFFFFFu},
    };
    for (const Case& c : cases) {
        TestRead r;
        EXPECT_EQ(r.Read(c.text).policy->timeoutSeconds, c.seconds) << c.text;
    }
    // The time-out outlives a read that does not mention it.
    TestRead r;
    // Kept in a variable because the next read receives its policy as a raw pointer.
    ReadResult first = r.Read("timeout 10 s\n");
    EXPECT_EQ(r.Read("permit - - - - - -\n", first.policy.get()).policy->timeoutSeconds, 10u);
}

TEST(PolicyReaderTest, ServerListsKeepSixteenAndSkipEmptyEntries) {
    TestRead r;
    std::string line = "sentryd - -";
    for (int i = 1; i <= 17; ++i)
        line += (i == 1 ? " " : ", ") + ("10.0.1." + std::to_string(i)) + " 1080";
    // The two further lines have no server at all and just commas. Both still produce a proxy
    // rule, with an empty list.
    ReadResult result = r.Read(line + "\nsentryd - -\nsentryd - - ,,\n");
    ASSERT_EQ(result.policy->proxies.size(), 3u);
    EXPECT_EQ(result.policy->proxies[0].servers.size(), 16u);
    EXPECT_EQ(result.policy->proxies[0].servers.back().address, Ip("10.0.1.16"));
    EXPECT_TRUE(result.policy->proxies[1].servers.empty());
    EXPECT_TRUE(result.policy->proxies[2].servers.empty());
    // The shared server table also holds 16, so the dropped entry does not get in there either.
    EXPECT_EQ(result.policy->servers->servers.size(), 16u);
}

TEST(PolicyReaderTest, ServerListsTakeIPv6ServersOnlyWithTheSetting) {
    // An IPv6 server carries kNoAddress in its IPv4 field, just as an unresolved one does. The
    // flag and the bytes tell them apart, and the server-table check below relies on both counting
    // as "no IPv4 address".
    ProxyServer v6{kNoAddress, 1081, true, Ip6("2001:db8::1")};
    ProxyServer unresolved{kNoAddress, 1080};
    struct Case {
        const char* server;  // the entry of "sentryd - - ENTRY"
        bool ipv6;
        // A bad address does not remove the entry: it stays in the rule as unresolved, with its
        // port.
        ProxyServer expected;
        bool badAddress;
    } cases[] = {
        {"2001:db8::1 1081", true, v6, false},
        {"up6.example 1081", true, v6, false},  // a name with IPv6 answers only
        {"::ffff:10.0.0.8 1080", true, {Ip("10.0.0.8"), 1080}, false},
        {"dual.example 1080", true, {Ip("10.0.0.50"), 1080}, false},  // the resolver's order
        {"10.0.0.9 1080", true, {Ip("10.0.0.9"), 1080}, false},
        {"[2001:db8::1] 1080", true, unresolved, true},  // the bare address is the form
        {"2001:db8::1 1080", false, unresolved, true},
        {"up6.example 1080", false, unresolved, true},
        {"dual.example 1080", false, {Ip("10.0.0.50"), 1080}, false},
    };
    for (const Case& c : cases) {
        TestRead r;
        r.resolver.hosts6["up6.example"] = {Ip6("2001:db8::1")};
        r.resolver.hosts["dual.example"] = {Ip("10.0.0.50"), "dual.example"};
        r.resolver.hosts6["dual.example"] = {Ip6("2001:db8::2")};
        // Must be set before Read, which sees this record through the environment's pointer.
        r.settings.ipv6 = c.ipv6;
        ReadResult result = r.Read(std::string("sentryd - - ") + c.server + "\n");
        ASSERT_EQ(result.policy->proxies.size(), 1u) << c.server;
        EXPECT_EQ(result.policy->proxies[0].servers, std::vector<ProxyServer>{c.expected})
            << c.server << (c.ipv6 ? " (on)" : " (off)");
        EXPECT_EQ(r.sink.Has(msg::kConfBadServerAddress.id), c.badAddress) << c.server;
        // The server list (the IPv4 peers' names) takes IPv4 servers only.
        EXPECT_EQ(result.policy->servers->servers.size(),
                  c.expected.address != kNoAddress ? 1u : 0u)
            << c.server;
    }
    EXPECT_EQ(ProxyServerText(v6), "[2001:db8::1]:1081");
    EXPECT_EQ(ProxyServerText({Ip("10.0.0.9"), 1080}), "10.0.0.9:1080");
    EXPECT_EQ(ProxyServerText(unresolved), "(unresolved):1080");
}

TEST(PolicyReaderTest, ServersByNameEnterTheServerListOnce) {
    TestRead r;
    r.resolver.hosts["up.example"] = {Ip("10.0.0.50"), "up.example"};
    r.resolver.hosts["other.example"] = {Ip("10.0.0.50"), "other.example"};
    ReadResult first = r.Read(
        "sentryd - - up.example 1080\n"
        "alias server upstream%20one up.example 0 0\n"
        "alias server lonely\n"
        "sentryd - - other.example 1080\n"
        "sentryd - - up.example 1080\n");
    const ServerTables& t = *first.policy->servers;
    EXPECT_TRUE(t.listExists);
    EXPECT_EQ(t.servers.at(Ip("10.0.0.50")), "up.example");
    ASSERT_NE(t.aliases.Find("up.example"), nullptr);
    // The alias line writes "upstream%20one", since a plain space would end the field; the reader
    // decodes it.
    EXPECT_EQ(*t.aliases.Find("up.example"), "upstream one");
    EXPECT_EQ(r.sink.Problems(), (Problems{"3060@4:other.example:up.example"}));

    // The lists outlive a re-read; a newer alias takes precedence.
    r.sink.messages.clear();
    ReadResult second = r.Read("alias server newer up.example\n", first.policy.get());
    EXPECT_EQ(second.policy->servers->servers.at(Ip("10.0.0.50")), "up.example");
    EXPECT_EQ(*second.policy->servers->aliases.Find("up.example"), "newer");
    // The earlier snapshot is untouched.
    EXPECT_EQ(*first.policy->servers->aliases.Find("up.example"), "upstream one");
}

TEST(PolicyReaderTest, RouteInterfacesByAddressAndName) {
    TestRead r;
    ReadResult result = r.Read("route - - 10.9.0.1\nroute - - eth0\nroute - - ETH0\n");
    const auto& routes = result.policy->routes;
    ASSERT_EQ(routes.size(), 3u);
    EXPECT_EQ(routes[0].interfaceKind, RouteRule::ByAddress);
    EXPECT_STREQ(routes[0].interface.name, "ppp0");
    EXPECT_EQ(routes[1].interfaceKind, RouteRule::ByName);
    EXPECT_EQ(routes[2].interfaceKind, RouteRule::NotFound);  // names are case-sensitive
    EXPECT_EQ(r.sink.Problems(), (Problems{"1272@3"}));
}

TEST(PolicyReaderTest, ReReadsReplaceRulesAndKeepTimeAliases) {
    TestRead r;
    ReadResult first = r.Read(
        "alias time work days Mon 08:00:00 - 17:00:00\n"
        "alias group staff x alice\n"
        "module pam - x=1\n"
        "permit - - - - - -\n");
    r.sink.messages.clear();
    ReadResult second = r.Read("permit - - - - - - - work\n", first.policy.get());
    // An empty list shows that "work" was found among the carried-over aliases; with no time alias
    // known, the same permit line would give 1183 and 1271.
    EXPECT_EQ(r.sink.Problems(), Problems{});
    ASSERT_EQ(second.policy->access.size(), 1u);
    EXPECT_EQ(second.policy->access[0].times.size(), 1u);
    EXPECT_EQ(second.policy->groups.Find("staff"), nullptr);  // group aliases are per read
    EXPECT_TRUE(second.policy->modules.empty());
    // The previous read's module records are cleaned up with 1263.
    bool cleaned = false;
    for (const Message& m : r.sink.messages)
        if (m.id == msg::kConfigModuleCleanup.id && m.args[0].text == "pam") cleaned = true;
    EXPECT_TRUE(cleaned);
    // The first policy still has its own rule, so the re-read built a new policy and left the old
    // one as it was.
    EXPECT_EQ(first.policy->access.size(), 1u);
}

TEST(PolicyReaderTest, SetLinesApplyToTheSettingsRecord) {
    TestRead r;
    // Turned on first so that the "set" line has something visible to turn off.
    r.settings.reverseDns = true;
    r.Read("set SOCKS5_NOREVERSEMAP\nset socks5_maxchild 7\n");
    EXPECT_FALSE(r.settings.reverseDns);
    EXPECT_EQ(r.settings.maxConnections, 7);
}

TEST(PolicyReaderTest, UnreadableFileLeavesNoRules) {
    TestRead r;
    // Gives the previous policy one thing that must be dropped, the auth line, and two that must
    // survive a failed read, the time alias and the time-out.
    ReadResult good = r.Read(
        "alias time work days Mon 08:00:00 - 17:00:00\nauth - - -\n"
        "timeout 3 s\n");
    r.sink.messages.clear();
    ReadResult result = ReadPolicy("/nonexistent/dir/sentryd.conf", good.policy.get(), r.env);
    EXPECT_EQ(result.status, -1);
    EXPECT_FALSE(result.fatal);
    EXPECT_FALSE(result.policy->fileRead);
    EXPECT_TRUE(result.policy->auth.empty());
    EXPECT_EQ(result.policy->timeoutSeconds, 3u);
    EXPECT_NE(result.policy->timeAliases.Find("work"), nullptr);
    EXPECT_EQ(r.sink.Problems(), (Problems{"3048@0:/nonexistent/dir/sentryd.conf"}));
    for (const Message& m : r.sink.messages)
        if (m.id == msg::kConfigOpenFailed.id) {
            EXPECT_EQ(m.error, ENOENT);
        }
}

TEST(PolicyReaderTest, ReadsAFileFromDisk) {
    // A writable array, because mkstemp replaces the X characters in place with the name it chose.
    char path[] = "/tmp/policy-reader-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Ends its lines with a carriage return and newline, so the counts below also show that the
    // file path copes with both.
    std::string text = "auth - - -\r\npermit - - - - - -\r\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    TestRead r;
    ReadResult result = ReadPolicy(path, nullptr, r.env);
    unlink(path);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.policy->auth.size(), 1u);
    EXPECT_EQ(result.policy->access.size(), 1u);
    EXPECT_EQ(result.policy->path, path);
}

}  // namespace
}  // namespace policytest
