// The server's reader and evaluator give the same decisions for a policy file before and after
// `ruleadm-cli rewrite`: authentication, authorization, proxy, route and filter selection,
// over a table of IPv4 and IPv6 connections, for every fixture of the corpus. And the
// document's IPv6 check takes exactly the host fields the server reads as IPv6 forms.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <sstream>

#include "admin/document/fields.h"
#include "server/policy/evaluator.h"
#include "server/policy/reader.h"
#include "server/policy/resolver.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace policy;

// The methods of the modules the fixtures name, as if those modules were loaded.
class FixtureHandlerNames : public HandlerNames {
  public:
    std::vector<std::pair<int, std::string>> Methods() const override {
        return {{0, "null"}, {2, "pwd"}, {3, "ssl"}};
    }
    std::vector<std::pair<int, std::string>> Commands() const override {
        return builtin_.Commands();
    }

  private:
    BuiltinHandlerNames builtin_;
};

InterfaceEntry Interface(const char* name, const char* address, const char* address6) {
    InterfaceEntry e;
    std::snprintf(e.name, sizeof e.name, "%s", name);
    e.address.sin_family = AF_INET;
    inet_pton(AF_INET, address, &e.address.sin_addr);
    in6_addr a6{};
    inet_pton(AF_INET6, address6, &a6);
    e.addresses6.push_back(a6);
    return e;
}

uint32_t Ip(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return ntohl(a.s_addr);
}

// An IPv4 or IPv6 address (a v4-mapped one arrives as IPv4, as the server hands it over).
Address Host(const char* text, uint16_t port) {
    Inet6Bytes a6{};
    if (ParseInet6(text, &a6)) return Address::Inet6(a6, port);
    return Address::Inet(Ip(text), port);
}

struct Read {
    ReadResult result;
    explicit Read(const std::string& path) {
        OfflineResolver resolver;  // no host lookups: names stay names
        FixtureHandlerNames handlers;
        ReadEnvironment env;
        env.resolver = &resolver;
        env.handlers = &handlers;
        env.interfaces = {Interface("eth0", "10.0.0.1", "2001:db8::1"),
                          Interface("lo", "127.0.0.1", "::1")};
        result = ReadPolicy(path, nullptr, env);
    }
};

struct Time {
    time_t start;
    std::tm local;
};

Time At(int mday, int hour, int minute) {  // December 2026: the 21st is a Monday
    std::tm tm{};
    tm.tm_year = 126, tm.tm_mon = 11, tm.tm_mday = mday, tm.tm_hour = hour, tm.tm_min = minute;
    tm.tm_isdst = -1;
    Time t{std::mktime(&tm), {}};
    localtime_r(&t.start, &t.local);
    return t;
}

// Every decision for one connection, as text, so that a difference reads plainly.
std::string Decide(const Policy& p, const Address& client, const Address& destination, int command,
                   const char* user, const Time& when) {
    OfflineResolver resolver;
    EvalEnv env;
    env.resolver = &resolver;
    Credentials credentials;
    Facts f;
    f.client = client;
    f.destination = destination;
    f.command = command;
    f.method = 0;
    if (user) {
        credentials.name = user;
        f.credentials = &credentials;
    }
    f.start = when.start;
    f.local = when.local;

    std::ostringstream out;
    MethodList methods;
    out << "auth " << EvaluateAuthentication(p, f, env, &methods, nullptr).result << " methods";
    for (int m : methods.numbers) out << " " << m;
    out << "; perm " << EvaluateAuthorization(p, f, 0, env, nullptr).result;
    std::vector<ProxyServer> servers;
    int version = 0;
    std::string destHost = f.destHost;
    out << "; proxy "
        << EvaluateProxy(p, destination, &destHost, env, &servers, &version, nullptr).result << " v"
        << version;
    for (const ProxyServer& s : servers) out << " " << ProxyServerText(s);
    Address local;
    std::string hostText = f.destHost;
    out << "; route " << EvaluateRoute(p, destination, &hostText, env, &local, nullptr).result
        << " " << AddressText(local);
    std::string filter;
    out << "; filter " << EvaluateFilter(p, f, env, &filter, nullptr).result << " " << filter;
    return out.str();
}

TEST(Decisions, RewriteChangesNoDecisionOfTheServer) {
    testsupport::TempEnvironment env;
    const std::string cli = testsupport::ProgramPath("ruleadm-cli");
    const char* clients[] = {"10.0.0.5",   "10.1.2.3",       "10.9.9.9",      "192.168.1.10",
                             "172.16.0.1", "0.0.0.0",        "2001:db8:1::5", "fe80::9",
                             "::1",        "::ffff:10.1.2.3"};
    const Address destinations[] = {
        Host("10.20.1.1", 80),
        Host("192.168.1.1", 22),
        Address::Named("www.example.com", 443),
        Host("10.1.5.5", 25),
        Host("10.2.0.50", 80),
        Address::Named("mail.example.org", 25),
        Host("10.20.0.9", 22),
        Host("2001:db8::15", 443),
        Host("2001:db8::20", 80),
        Host("fd00::1", 22),
        Host("2001:db8:2::7", 80),
        Host("2001:db8:3::1", 443),
        Host("::ffff:10.1.2.3", 80),
        // A client may write an IPv6 address as a name.
        Address::Named("2001:db8::15", 443),
    };
    const int commands[] = {1, 2, 3};
    const char* users[] = {nullptr, "alice", "carol", "mallory"};
    const Time times[] = {At(21, 10, 0), At(21, 12, 30), At(27, 3, 0)};

    int files = 0;
    for (const auto& entry : fs::directory_iterator(DOCUMENT_FIXTURES)) {
        if (entry.path().extension() != ".conf") continue;
        ++files;
        std::string name = entry.path().filename().string();
        std::string rewritten = env.Root() + "/" + name;
        auto run = testsupport::RunProgram({cli, "rewrite", entry.path().string(), rewritten});
        ASSERT_EQ(run.status, 0) << name << ": " << run.output;

        Read before(entry.path().string()), after(rewritten);
        // Every fixture names only methods this test knows, so none stops the server.
        ASSERT_FALSE(before.result.fatal) << name;
        ASSERT_FALSE(after.result.fatal) << name;
        int differences = 0;
        for (const char* client : clients)
            for (const Address& destination : destinations)
                for (int command : commands)
                    for (const char* user : users)
                        for (const Time& when : times) {
                            Address c = Host(client, 3000);
                            std::string a =
                                Decide(*before.result.policy, c, destination, command, user, when);
                            std::string b =
                                Decide(*after.result.policy, c, destination, command, user, when);
                            if (a != b && ++differences <= 5)
                                ADD_FAILURE() << name << ": client " << client << " to "
                                              << AddressText(destination) << ":" << destination.port
                                              << " command " << command << " user "
                                              << (user ? user : "(none)") << "\n  before: " << a
                                              << "\n  after:  " << b;
                        }
        EXPECT_EQ(differences, 0) << name;
    }
    EXPECT_GT(files, 0);
}

// The host fields the server reads as an IPv6 address, network or range (v4-mapped ones as
// the IPv4 patterns they stand for) are exactly those the document's check takes; any other
// text with a ":" is a name or a failed field to both, and the document keeps it as written.
TEST(Decisions, TheDocumentTakesTheIpv6FormsTheServerTakes) {
    const char* fields[] = {
        "2001:db8::1",
        "::1",
        "::",
        "::ffff:10.0.0.1",
        "2001:DB8:0:0:0:0:0:1",
        "1:2:3:4:5:6:7:8",
        "2001:db8::/32",
        "::/0",
        "2001:db8::1/128",
        "2001:db8::/032",
        "2001:db8::/0032",
        "2001:db8::/129",
        "2001:db8::/ffff:ffff::",
        "2001:db8::/ffff",
        "2001:db8::1/",
        "2001:db8::1/h",
        "2001:db8::1/host",
        "2001:db8::/a",
        "2001:db8::/n",
        "2001:db8::/s",
        "::ffff:10.0.0.0/120",
        "2001:db8::-2001:db8::ff",
        "2001:db8::ff-2001:db8::1",
        "::ffff:10.0.0.1-::ffff:10.0.0.9",
        "2001:db8::1-10.0.0.1",
        "10.0.0.1-2001:db8::1",
        "2001:db8::-",
        "fe80::1-x",
        "[::1]",
        "fe80::1%eth0",
        "2001:db8:::1",
        "1:2:3:4:5:6:7:8:9",
        "gw:1",
        "a:b:c:g::1",
    };
    for (const char* field : fields) {
        OfflineResolver resolver;
        ParseContext ctx;
        ctx.resolver = &resolver;
        ctx.ipv6 = true;
        std::string_view cursor = field;
        HostPattern pattern;
        const bool server = ParseHost(cursor, ctx, &pattern) == 0 && cursor.empty() &&
                            pattern.kind != HostPattern::Kind::Name;
        EXPECT_EQ(document::IsIpv6Pattern(field), server) << field;
    }
}

}  // namespace
