// Registry values and `set` lines into the settings record, the buffer-size text, the
// interface table, and whole-record publication.
#include "server/policy/settings/settings.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "resources/messages.h"
#include "tests/server/log_recorder.h"
#include "tests/support/test_support.h"

namespace {

using policy::ServerSettings;

// The constructor of TempEnvironment creates the registry directory and writes nothing into it, so
// each expectation here pins a built-in default. Other tests in this suite rely on the same
// numbers (1080, 64, 20, 4096) when they show that a bad value leaves a field alone.
TEST(SettingsTest, NoRegistryAtAllGivesTheDefaults) {
    testsupport::TempEnvironment env;  // an empty store: not even the Server key exists
    ServerSettings s = policy::ReadSettings();
    EXPECT_EQ(s.PortHostOrder(), 1080);
    EXPECT_EQ(s.policyFile, "sentryd.conf");
    EXPECT_EQ(s.maxConnections, 64);
    EXPECT_EQ(s.backlog, 20);
    EXPECT_EQ(s.bufferSize, 4096);
    EXPECT_TRUE(s.ipSpoof);
    EXPECT_TRUE(s.demandIdent);
    EXPECT_TRUE(s.useClientPort);
    EXPECT_FALSE(s.reverseDns);
    EXPECT_FALSE(s.reverseServiceLookup);
    EXPECT_EQ(s.ping, "ping -c 4");
    EXPECT_EQ(s.traceRoute, "traceroute");
    EXPECT_EQ(s.auditRoot, "");
    // Only presence is checked, so the default module directory can change without touching this
    // test.
    EXPECT_FALSE(s.moduleDirectory.empty());
    EXPECT_FALSE(s.ipv6);
}

// Where the defaults test pins a value, the one written here differs from it, so a name that is no
// longer read shows up as a failed expectation.
TEST(SettingsTest, EveryRegistryValueIsRead) {
    testsupport::TempEnvironment env;
    const std::string server = policy::kServerKey;
    platform::RegSetString(server, "Configuration File", "/etc/x.conf");
    platform::RegSetString(server, "Ping", "/bin/ping -c 2");
    platform::RegSetString(server, "TraceRoute", "/usr/bin/traceroute -n");
    platform::RegSetString(server, "Module Directory", "/opt/modules");
    platform::RegSetDword(server, "Port", 0x10000 + 2000);  // only the low 16 bits count
    // Zero is a legal count: it must come back as 0 and not be taken for "not set", which would
    // give 64.
    platform::RegSetDword(server, "Maximum Connections", 0);
    platform::RegSetDword(server, "Backlog", 5);
    platform::RegSetDword(server, "Negotiating Per Host", 3);
    platform::RegSetString(server, "BufferSize", "1M");
    // A flag is true for a number other than 1 as well; 7 must read as true.
    platform::RegSetDword(server, "Reverse DNS", 7);
    platform::RegSetDword(server, "Reverse Service Lookup", 1);
    platform::RegSetDword(server, "IpSpoof", 0);
    platform::RegSetDword(server, "Demand Ident", 0);
    // This value sits under the common key, not the server key, and it is the one that drives
    // useClientPort.
    platform::RegSetDword(policy::kCommonKey, "UDP Bind", 0);
    platform::RegSetDword(server, "IPv6", 1);
    ServerSettings s = policy::ReadSettings();
    EXPECT_EQ(s.policyFile, "/etc/x.conf");
    EXPECT_EQ(s.ping, "/bin/ping -c 2");
    EXPECT_EQ(s.traceRoute, "/usr/bin/traceroute -n");
    EXPECT_EQ(s.moduleDirectory, "/opt/modules");
    // 0x10000 + 2000 is 67536, and its low 16 bits are 2000. The record keeps the port in network
    // byte order, hence htons here and PortHostOrder() elsewhere.
    EXPECT_EQ(s.port, htons(2000));
    EXPECT_EQ(s.maxConnections, 0);
    EXPECT_EQ(s.backlog, 5);
    EXPECT_EQ(s.negotiatingPerHost, 3);
    EXPECT_EQ(s.bufferSize, 1048576);
    EXPECT_TRUE(s.reverseDns);
    EXPECT_TRUE(s.reverseServiceLookup);
    EXPECT_FALSE(s.ipSpoof);
    EXPECT_FALSE(s.demandIdent);
    EXPECT_FALSE(s.useClientPort);
    EXPECT_TRUE(s.ipv6);
}

TEST(SettingsTest, WrongTypesAndOversizedValuesKeepTheDefaults) {
    testsupport::TempEnvironment env;
    const std::string server = policy::kServerKey;
    platform::RegSetString(server, "Port", "2000");     // a text where a number belongs
    platform::RegSetDword(server, "BufferSize", 8192);  // a number where a text belongs
    // 0x80000000 is 2147483648, one more than the largest int, so it cannot be a count and the
    // default of 64 stays.
    platform::RegSetDword(server, "Maximum Connections", 0x80000000u);  // negative as an int
    platform::RegSetString(server, "Configuration File", std::string(600, 'a'));
    ServerSettings s = policy::ReadSettings();
    EXPECT_EQ(s.PortHostOrder(), 1080);
    EXPECT_EQ(s.bufferSize, 4096);
    EXPECT_EQ(s.maxConnections, 64);
    // An over-long text is treated differently from a wrong type: the 600 characters come back as
    // exactly kMaxPolicyPathLength of them.
    EXPECT_EQ(s.policyFile.size(), policy::kMaxPolicyPathLength);
}

// The second argument of ParseBufferSize is the value returned when the text gives no usable size.
// Passing -1, which is never a size, separates "refused" from "clamped". The multipliers are
// powers of 1024: "2 k" is 2 * 1024 = 2048, while "4g" is 4 * 1073741824 = 2 to the 32nd, which 32
// bits would wrap to 0.
TEST(SettingsTest, BufferSizeTexts) {
    struct Case {
        const char* text;
        int expected;
    } cases[] = {
        {"512", 512},
        {"4k", 4096},
        {"4K", 4096},
        {"1M", 1048576},
        {"1m", 1048576},
        {"1g", 1073741824},
        {"16x", 16},                     // another last character leaves the number as it is
        {"2 k", 2048},                   // the multiplier is the text's last character
        {"8k ", 8192},                   // trailing blanks do not hide it
        {"4g", policy::kMaxBufferSize},  // would overflow an int: clamped, never 0
        {"3G", policy::kMaxBufferSize},
        {"99999999999999999999", policy::kMaxBufferSize},
        {"0", -1},  // no usable size: the fallback stays
        {"0k", -1},
        {"-4k", -1},
        {"k", -1},
        {"", -1},
    };
    for (const Case& c : cases) {
        // The quoted text is added to the failure message because the loop shares one expectation,
        // and the quotes keep the empty and blank-ended cases readable.
        EXPECT_EQ(policy::ParseBufferSize(c.text, -1), c.expected) << '"' << c.text << '"';
    }
}

TEST(SettingsTest, LoadBalancerAddressesAndPrefixes) {
    testsupport::TempEnvironment env;
    EXPECT_TRUE(policy::ReadSettings().proxyProtocolFrom.empty());  // off unless listed
    platform::RegSetMultiString(policy::kServerKey, "Proxy Protocol From",
                                {"10.0.0.7", "192.168.0.0/16", "0.0.0.0/0", "10.1.2.3/24",
                                 "10.0.0.1/33", "10.0.0.1/", "10.0.0.1/+8", "::1", "lb.example"});
    ServerSettings s = policy::ReadSettings();
    // This must be an ASSERT, since the checks below index elements 0 to 2.
    ASSERT_EQ(s.proxyProtocolFrom.size(), 3u);  // the rest are not IPv4 networks
    // Contains takes the address in network byte order, just as inet_pton stores it.
    auto in = [](const policy::Ipv4Prefix& p, const char* dotted) {
        in_addr a{};
        inet_pton(AF_INET, dotted, &a);
        return p.Contains(a.s_addr);
    };
    EXPECT_TRUE(in(s.proxyProtocolFrom[0], "10.0.0.7"));
    EXPECT_FALSE(in(s.proxyProtocolFrom[0], "10.0.0.8"));
    EXPECT_TRUE(in(s.proxyProtocolFrom[1], "192.168.255.1"));
    EXPECT_FALSE(in(s.proxyProtocolFrom[1], "192.169.0.1"));
    // A length of 0 compares no bits, so an unrelated address matches too.
    EXPECT_TRUE(in(s.proxyProtocolFrom[2], "203.0.113.9"));
    // IPv6 entries (taken with IPv6 on): a host and a network; bits past the prefix, a length
    // beyond 128 and the v4-mapped form are refused.
    platform::RegSetMultiString(
        policy::kServerKey, "Proxy Protocol From",
        {"::1", "2001:db8::/33", "2001:db8::1/32", "::1/129", "::ffff:10.0.0.7", "2001:db8::/"});
    s = policy::ReadSettings();
    EXPECT_TRUE(s.proxyProtocolFrom.empty());
    ASSERT_EQ(s.proxyProtocolFrom6.size(), 2u);
    // Unlike the IPv4 helper, this asks the whole record, so a match may come from either of the
    // two entries.
    auto in6 = [&s](const char* text) {
        in6_addr a{};
        inet_pton(AF_INET6, text, &a);
        return s.FromLoadBalancer6(a.s6_addr);
    };
    EXPECT_TRUE(in6("::1"));
    EXPECT_FALSE(in6("::2"));
    // With a /33 the last bit compared is the top bit of the third group: 0x7fff has it clear, as
    // the network does, and 0x8000 has it set.
    EXPECT_TRUE(in6("2001:db8:7fff::9"));
    EXPECT_FALSE(in6("2001:db8:8000::9"));
}

// The registry gives each flag it sets the opposite of what its `set` line should produce, and
// IPv6 starts from its default of false. Every flag checked below therefore has to flip, which a
// line without effect could not fake.
TEST(SettingsTest, SetLinesOverrideTheRegistryRecord) {
    LogRecorder log;
    testsupport::TempEnvironment env;
    platform::RegSetDword(policy::kServerKey, "Reverse DNS", 1);
    platform::RegSetDword(policy::kServerKey, "Reverse Service Lookup", 1);
    platform::RegSetDword(policy::kServerKey, "IpSpoof", 1);
    platform::RegSetDword(policy::kServerKey, "Demand Ident", 0);
    platform::RegSetDword(policy::kCommonKey, "UDP Bind", 0);
    ServerSettings s = policy::ReadSettings();
    const char* lines[] = {
        "socks5_bindport 1234",
        "SOCKS5_MAXCHILD 3",
        "SOCKS5_BACKLOG 7",
        "SOCKS5_BUFFER_SIZE 2k",
        "SOCKS5_PING   /usr/bin/ping -c 1  ",
        "SOCKS5_TRACEROUTE tr",
        "SOCKS5_AUDIT_ROOT /var/log/sentryd",
        // Flag variables ignore their value, so "0" still applies them.
        "SOCKS5_NOREVERSEMAP 0",
        "SOCKS5_NOSERVICENAME 0",
        "SOCKS5_NOIPSPOOF 0",
        "SOCKS5_DEMANDIDENT 0",
        "SOCKS5_USECLIENTSPORT 0",
        "SOCKS5_IPV6 0",
    };
    // The first line is in lower case and the rest in upper case, so this also shows that names
    // match without regard to case.
    for (const char* line : lines) EXPECT_TRUE(policy::ApplySetLine(s, line, 0)) << line;
    EXPECT_EQ(s.PortHostOrder(), 1234);
    EXPECT_EQ(s.maxConnections, 3);
    EXPECT_EQ(s.backlog, 7);
    EXPECT_EQ(s.bufferSize, 2048);
    EXPECT_EQ(s.ping, "/usr/bin/ping -c 1  ");  // as written, trailing blanks included
    EXPECT_EQ(s.traceRoute, "tr");
    EXPECT_EQ(s.auditRoot, "/var/log/sentryd");
    EXPECT_FALSE(s.reverseDns);
    EXPECT_FALSE(s.reverseServiceLookup);
    EXPECT_FALSE(s.ipSpoof);
    EXPECT_TRUE(s.demandIdent);
    EXPECT_TRUE(s.useClientPort);
    EXPECT_TRUE(s.ipv6);
    EXPECT_EQ(log.Count(msg::kConfUnknownVariable.id), 0);
}

TEST(SettingsTest, SetLineEdgeCases) {
    LogRecorder log;
    ServerSettings s = policy::DefaultSettings();
    // A service name the services database lacks gives 1080.
    s.port = htons(9);
    EXPECT_TRUE(policy::ApplySetLine(s, "SOCKS5_BINDPORT no-such-service-name", 0));
    EXPECT_EQ(s.PortHostOrder(), 1080);
    s.port = htons(9);
    // 70000 is above 65535. Cutting it to 16 bits would give 4464, so 1080 shows that `set` lines
    // do not truncate the way the registry value does.
    EXPECT_TRUE(policy::ApplySetLine(s, "SOCKS5_BINDPORT 70000", 0));
    EXPECT_EQ(s.PortHostOrder(), 1080);
    // Counts that are not counts keep the value they had.
    EXPECT_TRUE(policy::ApplySetLine(s, "SOCKS5_MAXCHILD -5", 0));
    // The return value says that the variable name is known, not that its value was accepted, so
    // these lines return true and change nothing.
    EXPECT_TRUE(policy::ApplySetLine(s, "SOCKS5_BACKLOG many", 0));
    EXPECT_EQ(s.maxConnections, 64);
    EXPECT_EQ(s.backlog, 20);
    EXPECT_TRUE(policy::ApplySetLine(s, "SOCKS5_BUFFER_SIZE 4g", 0));
    EXPECT_EQ(s.bufferSize, policy::kMaxBufferSize);
    EXPECT_TRUE(policy::ApplySetLine(s, "SOCKS5_PING " + std::string(300, 'p'), 0));
    EXPECT_EQ(s.ping.size(), policy::kMaxProgramLength);
    // Names kept without effect draw no message; unknown names do, upper-cased.
    ServerSettings before = s;
    EXPECT_TRUE(policy::ApplySetLine(s, "SOCKS5_UDPBIND 1", 0));
    EXPECT_TRUE(policy::ApplySetLine(s, "socks5_permissive", 0));
    EXPECT_TRUE(policy::ApplySetLine(s, "SOCKS_TCPTIMEOUT 60", 0));
    EXPECT_EQ(log.Count(msg::kConfUnknownVariable.id), 0);
    EXPECT_EQ(s.PortHostOrder(), before.PortHostOrder());
    // An unknown name is the case that returns false. The message carries the name alone, without
    // the value that followed it.
    EXPECT_FALSE(policy::ApplySetLine(s, "socks5_bogus 1", 0));
    ASSERT_EQ(log.Count(msg::kConfUnknownVariable.id), 1);
    EXPECT_EQ(log.Text(msg::kConfUnknownVariable.id), "Conf: Unknown variable: SOCKS5_BOGUS");
}

TEST(SettingsTest, ReadersNeverSeeAHalfWrittenRecord) {
    // Each published record has port, backlog and connection count equal; a reader that
    // ever sees them differ saw a mix of two records.
    ServerSettings first = policy::DefaultSettings();
    first.backlog = first.maxConnections = 0;
    // A matching pair has to be published before the readers start: the defaults are 20 and 64,
    // and a reader seeing those would count them as a mix.
    policy::PublishSettings(first);
    std::atomic<bool> stop{false};
    std::atomic<int> mixed{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            while (!stop) {
                // Both fields are read through one snapshot. Calling CurrentSettings once per
                // field could straddle two publications and report a mix where none exists.
                auto s = policy::CurrentSettings();
                if (s->backlog != s->maxConnections) ++mixed;
            }
        });
    }
    for (int i = 1; i <= 20000; ++i) {
        ServerSettings s = policy::DefaultSettings();
        s.backlog = s.maxConnections = i;
        policy::PublishSettings(s);
    }
    stop = true;
    // The threads capture the locals by reference, so they must be joined before the counter is
    // judged and before those locals go away.
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(mixed.load(), 0);
    EXPECT_EQ(policy::CurrentSettings()->backlog, 20000);
    // The published record outlives the test, so the defaults are put back for whatever runs next
    // in this process.
    policy::PublishSettings(policy::DefaultSettings());
}

TEST(InterfaceTableTest, LoopbackIsFoundByAddressAndByName) {
    LogRecorder log;
    std::vector<policy::InterfaceEntry> table = policy::lsSetupIntfcs(0);
    ASSERT_FALSE(table.empty());
    EXPECT_LE(table.size(), policy::kMaxInterfaces);
    // FindRouteInterface reports through this how it matched: 0 by address, 1 by name, 255 for no
    // match. Starting at -1 shows that it is written.
    int kind = -1;
    const policy::InterfaceEntry* byAddress = policy::FindRouteInterface(table, "127.0.0.1", &kind);
    ASSERT_NE(byAddress, nullptr);
    EXPECT_EQ(kind, 0);
    EXPECT_EQ(byAddress->kind, 0);
    const policy::InterfaceEntry* byName =
        policy::FindRouteInterface(table, byAddress->name, &kind);
    // The pointers are compared, not the contents: both lookups return the same element of the
    // table, so a result is valid only while the table lives.
    EXPECT_EQ(byName, byAddress);
    EXPECT_EQ(kind, 1);
    EXPECT_EQ(policy::FindRouteInterface(table, "LO-NOT-THERE", &kind), nullptr);
    EXPECT_EQ(kind, 255);
    EXPECT_EQ(policy::FindRouteInterface(table, "192.0.2.77", &kind), nullptr);
    EXPECT_EQ(kind, 255);
}

TEST(InterfaceTableTest, LookupOfAMissingInterfaceLogsAndLeavesNoAddress) {
    LogRecorder log;
    policy::InterfaceEntry entry;
    std::strcpy(entry.name, "nosuchif0");
    // The family is set beforehand so that the 0 expected below proves the failed lookup cleared
    // it.
    entry.address.sin_family = AF_INET;
    EXPECT_FALSE(policy::LookupInterfaceAddress(entry, 0));
    EXPECT_EQ(entry.address.sin_family, 0);
    ASSERT_EQ(log.Count(msg::kInterfaceNoAddress.id), 1);
    // rfind with position 0 succeeds only at the start of the text, so this is a prefix test that
    // leaves the error number open.
    EXPECT_EQ(log.Text(msg::kInterfaceNoAddress.id)
                  .rfind("Interface nosuchif0: couldn't get address: error = ", 0),
              0u);
}

}  // namespace
