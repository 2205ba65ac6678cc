/*
 * Runs the policy tool's check and explain commands on small configuration files and compares the
 * exit status and the printed text with what is expected. A test stores its text with Write, hands
 * the returned path to Tool, and then searches the captured output with Says, so the order is
 * write, run, look. Status 0 goes with a file read without problems or a connection let through, 1
 * with problems or a refusal, and 2 with a command line that cannot be used. Line numbers in the
 * expected messages count from 1 in the written text.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "platform/registry.h"
#include "server/policy/checker.h"
#include "server/policy/settings/settings.h"
#include "tests/policy/checker_fixture.h"

namespace {

// googletest builds a new object of this class for every test, so the directory made in the
// constructor belongs to one test and nothing written there reaches the next.
class CheckerTest : public ::testing::Test, public policytest::ToolOutput {
  protected:
    std::string dir;

    CheckerTest() {
        // This has to be a writable array and not a pointer to a literal, because mkdtemp replaces
        // the six X characters in place and returns the same buffer.
        char tmpl[] = "/tmp/policy-checker-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    ~CheckerTest() override {
        // A recursive delete is needed because the directory can hold more than the configuration
        // file: the IPv6 warning test keeps its registry below it.
        std::string cmd = "rm -rf '" + dir + "'";
        // ADD_FAILURE records the failure and carries on. The fatal ASSERT macros return from the
        // function they are in and cannot be used in a destructor.
        if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "could not remove " << dir;
    }

    // Stores the text byte for byte under one fixed name and returns the path. Mode "w" truncates,
    // so a second call in the same test replaces the first text, and a path kept from earlier then
    // leads to the new contents.
    std::string Write(const std::string& text) {
        std::string path = dir + "/sentryd.conf";
        FILE* f = std::fopen(path.c_str(), "w");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        return path;
    }
};

TEST_F(CheckerTest, CheckPrintsEachMessageWithItsLine) {
    std::string path = Write(
        "# comment\n"
        "auth - - null\n"
        "permit - - 1.2.3.x/8 - - -\n"
        "frobnicate\n"
        "set SOCKS5_TYPO 1\n");
    EXPECT_EQ(Tool({"check", path}), 1);
    EXPECT_TRUE(Says(path + ":4: error 3043: Bad line in configuration file: 4\n")) << out;
    EXPECT_TRUE(Says(path + ":3: warning 3044: Conf: Invalid address in address/mask host pair\n"))
        << out;
    EXPECT_TRUE(Says(path + ":3: fatal 1266: Conf: Bad line (line number 3) in configuration file: "
                            "source host\n"))
        << out;
    EXPECT_TRUE(Says(path + ":5: verbose 3052: Conf: Unknown variable: SOCKS5_TYPO\n")) << out;
    EXPECT_TRUE(Says("read with problems")) << out;

    // The inner Write overwrites the file before Tool runs, so this is a new read of two valid
    // lines and the status drops to 0.
    EXPECT_EQ(Tool({"check", Write("auth - - null\npermit - - - - - -\n")}), 0);
    EXPECT_TRUE(Says("read cleanly")) << out;
}

TEST_F(CheckerTest, CheckReportsAnUnreadableFileAndAnUnknownMethod) {
    // Nothing creates missing.conf, so the open fails, and the message must carry the system's own
    // text for the reason.
    EXPECT_EQ(Tool({"check", dir + "/missing.conf"}), 1);
    EXPECT_TRUE(Says("error 3048: Config: Error opening config file (" + dir +
                     "/missing.conf): No such file or directory"))
        << out;

    std::string path = Write("auth - - pam\n");
    EXPECT_EQ(Tool({"check", path}), 1);
    EXPECT_TRUE(Says("fatal 3053: Conf: Unknown authentication type: pam")) << out;
    EXPECT_TRUE(Says("the server would stop")) << out;
    // A method a module adds is declared to the checker.
    EXPECT_EQ(Tool({"check", "--method-name", "pam=3", path}), 0) << out;
}

TEST_F(CheckerTest, CheckLooksNothingUpOffline) {
    // Names under .invalid are reserved and do not resolve, so a lookup could only fail. Status 0
    // with a note shows that a name left alone does not count as a problem.
    std::string path = Write("sentryd - - upstream.invalid 1080\n");
    EXPECT_EQ(Tool({"check", path}), 0) << out;
    EXPECT_TRUE(Says(":1: note: server upstream.invalid not looked up")) << out;
}

TEST_F(CheckerTest, ExplainGivesEachDecisionAndItsLines) {
    std::string path = Write(
        "auth 127.0.0.0/255.0.0.0 - null\n"
        "ban - -\n"
        "alias time office days Mon,Tue,Wed,Thu,Fri 08:00:00 - 18:00:00\n"
        "deny - - - .blocked.example - -\n"
        "permit null connect 127.0.0.0/255.0.0.0 - - [1,1023] alice office\n"
        "sentryd .example.com - 10.0.0.9 1080\n"
        "filter strip - c - - - -\n");
    std::vector<std::string> base = {"explain", path,    "--client",  "127.0.0.1:5000",
                                     "--dest",  "",      "--command", "connect",
                                     "--user",  "alice", "--time",    "2026-12-21 10:00"};
    // Copies the base arguments, so one call leaves no trace in the next. Extra options go at the
    // end, where a repeated option such as --time must override the one in the base for the later
    // cases to hold.
    auto with = [&](const std::string& dest, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = base;
        args[5] = dest;
        args.insert(args.end(), extra.begin(), extra.end());
        return Tool(args);
    };
    EXPECT_EQ(with("www.example.com:80"), 0) << out;
    EXPECT_TRUE(Says("CheckAuthentication: admitted by line 1, methods null\n")) << out;
    EXPECT_TRUE(Says("CheckAuthorization: permitted by line 5\n")) << out;
    EXPECT_TRUE(Says("    Perm: Line 4: Destination host didn't match\n")) << out;
    EXPECT_TRUE(Says("SelectProxy: version 5 by line 6, servers 10.0.0.9:1080\n")) << out;
    EXPECT_TRUE(Says("CheckFilter: filter \"strip\" by line 7\n")) << out;
    EXPECT_TRUE(Says("(name, not looked up)")) << out;

    EXPECT_EQ(with("www.blocked.example:80"), 1);
    EXPECT_TRUE(Says("CheckAuthorization: denied by line 4\n")) << out;
    EXPECT_EQ(with("1.2.3.4:8080"), 1);  // port outside [1,1023]
    EXPECT_TRUE(Says("CheckAuthorization: denied: no line\n")) << out;
    EXPECT_EQ(with("1.2.3.4:80", {"--time", "2026-12-20 10:00"}), 1);  // a Sunday
    EXPECT_TRUE(Says("    Perm: Line 5: Times didn't match\n")) << out;
    EXPECT_EQ(with("1.2.3.4:80", {"--client", "10.0.0.1:5000"}), 1);
    EXPECT_TRUE(Says("CheckAuthentication: refused by line 2\n")) << out;
    EXPECT_EQ(with("1.2.3.4:80", {"--verbose"}), 0);
    EXPECT_TRUE(Says("      Check: Checking users - anything is ok") ||
                Says("      Check: Checking port range"))
        << out;
}

// With IPv6 on, deny and route lines that name IPv4 addresses only are pointed out; the
// registry's value counts as a `set` line does, and one IPv6 line of the kind is enough.
TEST_F(CheckerTest, CheckWarnsWhenIpv6IsOnAndOnlyIpv4RangesAreDeniedOrRouted) {
    // The two texts leave out the file and line in front, so the same string serves to prove that
    // a warning is present and that it is absent.
    const std::string denyWarning =
        "warning: IPv6 is on, and the deny lines name IPv4 addresses but no IPv6 one";
    const std::string routeWarning =
        "warning: IPv6 is on, and the route lines name IPv4 addresses but no IPv6 one";
    const std::string v4 =
        "auth - - -\n"
        "deny - - - 192.168.0.0/16 - -\n"
        "deny - - .example.com - - -\n"
        "route 10.0.0.0/8 - lo\n"
        "permit - - - - - -\n";
    // registry says whether IPv6 is switched on outside the file; deny and route say which
    // warnings must appear. The fourth case puts its set line after the deny lines and still
    // counts, and its fd00::/8 deny silences the deny warning but not the route one.
    struct Case {
        std::string text;
        bool registry;
        bool deny, route;
    } cases[] = {
        {v4, false, false, false},  // IPv6 off: nothing to say
        {"set SOCKS5_IPV6\n" + v4, false, true, true},
        {v4, true, true, true},
        {v4 + "set SOCKS5_IPV6\ndeny - - - fd00::/8 - -\n", false, false, true},
        {v4 + "route ::/0 - lo\n", true, true, false},
        {"auth - - -\ndeny - - - .example.com - -\npermit - - - - - -\n", true, false, false},
    };
    std::string registry = dir + "/registry";
    const char* saved = std::getenv("SENTRYD_REGISTRY");
    // The value is copied because setenv may invalidate the pointer getenv returned. After that
    // the pointer serves only to tell whether the variable was set.
    std::string savedValue = saved != nullptr ? saved : "";
    setenv("SENTRYD_REGISTRY", registry.c_str(), 1);
    for (const Case& c : cases) {
        // The value written for one case would otherwise still be there for the next, and a case
        // that expects IPv6 to be off could fail.
        if (std::system(("rm -rf '" + registry + "'").c_str()) != 0) ADD_FAILURE();
        if (c.registry) platform::RegSetDword(policy::kServerKey, "IPv6", 1);
        int rc = Tool({"check", Write(c.text)});
        EXPECT_EQ(Says(denyWarning), c.deny) << c.text << out;
        EXPECT_EQ(Says(routeWarning), c.route) << c.text << out;
        if (c.deny) {
            EXPECT_TRUE(
                Says("sentryd.conf:" + std::to_string(c.registry ? 2 : 3) + ": " + denyWarning))
                << out;
        }
        if (c.deny || c.route) {
            EXPECT_EQ(rc, 1) << out;
        }
    }
    // An unset variable is removed again and not set to an empty string, since later tests in this
    // process could tell the two apart.
    if (saved != nullptr)
        setenv("SENTRYD_REGISTRY", savedValue.c_str(), 1);
    else
        unsetenv("SENTRYD_REGISTRY");

    // A host field with a ":" that is no IPv6 address reads as a name that matches nothing.
    EXPECT_EQ(Tool({"check", Write("auth - - -\ndeny - - - 2001:db8::zz - -\n")}), 1);
    EXPECT_TRUE(Says("sentryd.conf:2: warning: host field \"2001:db8::zz\" is no IPv6 address"))
        << out;
}

TEST_F(CheckerTest, IPv6UpstreamServersAreCheckedAndExplainedInBrackets) {
    // In the file a space separates address and port, so no brackets are needed. The printed form
    // joins them with a colon and needs brackets to keep the port apart from the address.
    std::string path = Write(
        "set SOCKS5_IPV6\n"
        "auth - - -\n"
        "permit - - - - - -\n"
        "sentryd - - 2001:db8::1 1081, 10.0.0.9 1080\n");
    EXPECT_EQ(Tool({"check", path}), 0) << out << err;
    EXPECT_EQ(Tool({"explain", path, "--dest", "10.1.2.3:80"}), 0) << out << err;
    EXPECT_TRUE(
        Says("SelectProxy: version 5 by line 4, servers [2001:db8::1]:1081 10.0.0.9:1080\n"))
        << out;
}

TEST_F(CheckerTest, ExplainTakesIpv6EndpointsAndWritesThemInBrackets) {
    std::string path = Write(
        "auth 2001:db8::/32 - -\n"
        "deny - - - 2001:db8:bad::/48 - -\n"
        "permit - - - 2001:db8::10-2001:db8::20 - -\n"
        "route 2001:db8::/32 - ::1\n");
    EXPECT_EQ(
        Tool({"explain", path, "--client", "[2001:db8::5]:4000", "--dest", "[2001:db8::15]:443"}),
        0)
        << out << err;
    EXPECT_TRUE(Says("connection: client [2001:db8::5]:4000, destination [2001:db8::15]:443,"))
        << out;
    EXPECT_TRUE(Says("CheckAuthorization: permitted by line 3\n")) << out;
    EXPECT_EQ(Tool({"explain", path, "--client", "[2001:db8::5]:4000", "--dest",
                    "[2001:db8:bad::1]:443"}),
              1);
    EXPECT_TRUE(Says("CheckAuthorization: denied by line 2\n")) << out;
    // A name given with the IPv6 address it resolves to.
    EXPECT_EQ(Tool({"explain", path, "--client", "[2001:db8::5]:4000", "--dest", "h.example:80",
                    "--dest-ip", "2001:db8::11"}),
              0);
    EXPECT_TRUE(Says("destination [2001:db8::11]:80 (h.example, given)")) << out;
    // A v4-mapped client is the IPv4 client it carries: no IPv6 line covers it.
    EXPECT_EQ(Tool({"explain", path, "--client", "[::ffff:127.0.0.1]:4000"}), 1);
    EXPECT_TRUE(Says("connection: client 127.0.0.1:4000,")) << out;
    EXPECT_TRUE(Says("CheckAuthentication: refused: no line")) << out;
    // The route gives the interface's IPv6 address when the machine has ::1 on lo.
    bool loopback6 = false;
    // Whether loopback has an IPv6 address depends on the machine running the test, so the route
    // line is checked only where the interface list shows one.
    for (const policy::InterfaceEntry& e : policy::lsSetupIntfcs(0)) {
        for (const in6_addr& a : e.addresses6) loopback6 = loopback6 || IN6_IS_ADDR_LOOPBACK(&a);
    }
    Tool({"explain", path, "--client", "[2001:db8::5]:4000", "--dest", "[2001:db8::15]:443"});
    if (loopback6) {
        EXPECT_TRUE(Says("SelectRoute (destination): interface ::1 by line 4\n")) << out;
    }

    // The four forms fail for different reasons: no brackets to set the port apart, a group that
    // is not hexadecimal, no port, and no address between the brackets.
    for (const char* bad : {"2001:db8::5:4000", "[2001:db8::zz]:1", "[2001:db8::5]", "[]:1"}) {
        EXPECT_EQ(Tool({"explain", path, "--client", bad}), 2) << bad;
        EXPECT_NE(err.find("--client takes A.B.C.D:PORT or [IPv6]:PORT"), std::string::npos) << err;
    }
}

TEST_F(CheckerTest, ExplainShowsTheMethodTheServerWouldChoose) {
    // Method lists are held in reverse of the written order: null,password tries password first.
    std::string path = Write(
        "auth 127.0.0.2 - password\n"
        "auth - - null,password\n"
        "permit password - - - - - alice\n"
        "permit null - - - - -\n");
    const struct {
        std::vector<std::string> extra;
        int status;
        const char* says;
    } cases[] = {
        {{}, 0, "Method choice: password (2) for a client offering null,password\n"},
        {{"--offer", "password,null"}, 0, "Method choice: password (2) for a client offering "},
        {{"--offer", "null"}, 0, "Method choice: null (0) for a client offering null\n"},
        {{"--method", "null"}, 0, "Method choice: null (0)"},
        {{"--offer", "7,null"}, 0, "Method choice: null (0) for a client offering 7,null\n"},
        {{"--client", "127.0.0.2:1", "--offer", "null"},
         1,
         "Method choice: none (255): a client offering null is refused (05 FF)\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"explain",    path,     "--method-name",
                                         "password=2", "--user", "alice"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        EXPECT_EQ(Tool(args), c.status) << out;
        EXPECT_TRUE(Says(c.says)) << out;
    }
    // The chosen method is the one authorization sees.
    Tool({"explain", path, "--method-name", "password=2", "--user", "alice"});
    EXPECT_TRUE(Says("CheckAuthorization: permitted by line 3\n")) << out;
    Tool({"explain", path, "--method-name", "password=2", "--offer", "null"});
    EXPECT_TRUE(Says("CheckAuthorization: permitted by line 4\n")) << out;
}

TEST_F(CheckerTest, AVersion4UserIdMatchesNoUserFieldUnlessTrusted) {
    const std::string lines = "auth - - -\npermit - - - - - - alice\n";
    std::string path = Write(lines);
    std::vector<std::string> v4 = {"explain", path, "--version", "4", "--user", "alice"};
    EXPECT_EQ(Tool(v4), 1) << out;
    EXPECT_TRUE(Says("Method choice: null (0), the one method of version 4\n")) << out;
    EXPECT_TRUE(Says("    Perm: Line 2: Username didn't match\n")) << out;
    EXPECT_TRUE(Says("note: a version-4 user id is what the client says")) << out;
    // The same name established by a version-5 method matches.
    EXPECT_EQ(Tool({"explain", path, "--user", "alice"}), 0) << out;
    EXPECT_FALSE(Says("note:")) << out;
    EXPECT_EQ(Tool({"check", path}), 0) << out;

    // Trusted: the claim matches, and check warns about every permit line it opens.
    path = Write("set SOCKS5_TRUST_SOCKS4_USERID\n" + lines + "deny - - - - - - bob\n");
    v4[1] = path;
    EXPECT_EQ(Tool(v4), 0) << out;
    EXPECT_EQ(Tool({"check", path}), 1) << out;
    EXPECT_TRUE(Says(path + ":3: warning: SOCKS5_TRUST_SOCKS4_USERID is set")) << out;
    EXPECT_FALSE(Says(path + ":4: warning")) << out;
    EXPECT_TRUE(Says("read with problems")) << out;
}

TEST_F(CheckerTest, UsageErrors) {
    std::string path = Write("auth - - -\n");
    // The cases cover no command, an unknown one, a missing or second file, an unknown option, a
    // method without a number, and option values that are malformed or absent.
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {},
             {"lint", path},
             {"check"},
             {"check", path, path},
             {"check", "--bogus", path},
             {"check", "--method-name", "pam", path},
             {"explain", path, "--client", "localhost:1"},
             {"explain", path, "--dest", "nowhere"},
             {"explain", path, "--command", "teleport"},
             {"explain", path, "--time", "tomorrow"},
             {"explain", path, "--user"},
         }) {
        // The empty case has no args[0], so the failure text must test for it first.
        EXPECT_EQ(Tool(args), 2) << (args.empty() ? "(none)" : args[0]) << " " << out;
        EXPECT_FALSE(err.empty());
    }
    // Help that was asked for is not an error: it gives status 0 and goes to the normal output.
    EXPECT_EQ(Tool({"--help"}), 0);
    EXPECT_TRUE(Says("usage: sentryd-policy check"));
}

}  // namespace
