/*
 * Checks the functions that judge a connection against a policy: authentication, authorization,
 * filter, proxy and route. A policy text goes through TestRead to become a Policy, the facts of a
 * connection are set beside it, and an Evaluate function returns a verdict whose result and line
 * are compared. Lines are tried in written order and the first match decides, so many cases differ
 * only in which line gets there first. Output arguments are often filled with odd values
 * beforehand, to prove that the evaluator overwrote them.
 */
#include <gtest/gtest.h>

#include <optional>

#include "policy_test_util.h"
#include "resources/messages.h"

namespace policytest {
namespace {

// The defaults describe an ordinary request, and a case overrides just the fields it is about with
// designated initializers, which must follow the order of declaration. Commands carry the SOCKS
// numbers: 1 connect, 2 bind, 3 UDP associate.
struct Connection {
    const char* client = "10.0.0.5:4000";
    const char* destination = "1.2.3.4:80";
    int command = 1;
    int method = 0;
    // A null pointer means that no credentials exist at all, which is different from an empty
    // name.
    const char* user = "alice";
    const char* time = "2026-12-21 10:00";  // a Monday
    int bindMode = 0;
};

struct Outcome {
    int result;
    int line;
    bool operator==(const Outcome&) const = default;
};

// googletest finds this through the namespace of Outcome when a comparison fails; without it the
// failure would show raw bytes.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << "{" << o.result << ", line " << o.line << "}";
}

// An empty optional means that the evaluation is not run for this case, not that it is expected to
// find nothing.
struct Case {
    const char* name;
    const char* policy;
    Connection conn;
    std::optional<Outcome> auth;
    std::optional<Outcome> perm;
    std::optional<Outcome> filter;
};

// Keeps together everything one evaluation needs. facts.credentials and env.resolver point into
// this same object, so a copy would go on referring to the original; build it in place and keep it
// alive while the facts are in use.
class Evaluation {
  public:
    TestRead read;
    std::shared_ptr<const Policy> policy;
    Facts facts;
    Credentials credentials;
    EvalEnv env;

    Evaluation(const char* text, const Connection& c) {
        // The fake host has to be registered before Read, because host names in a policy are
        // resolved while it is being read.
        read.resolver.hosts["gw.example"] = {Ip("10.0.0.99"), "gw.example"};
        ReadResult r = read.Read(text);
        // A typing mistake in a policy text is caught here and shown with the text, and does not
        // turn up later as a puzzling verdict.
        EXPECT_EQ(read.sink.Problems(), std::vector<std::string>{}) << text;
        policy = r.policy;
        facts.client = Addr(c.client);
        facts.destination = Addr(c.destination);
        facts.command = c.command;
        facts.method = c.method;
        if (c.user != nullptr) {
            credentials.name = c.user;
            facts.credentials = &credentials;
        }
        // One call yields both the broken-down local time and the start time, so the two cannot
        // disagree about the moment being judged.
        facts.local = LocalTime(c.time, &facts.start);
        env.resolver = &read.resolver;
        // Gives a name back as it is and any other address as dotted text, so no case depends on a
        // reverse lookup.
        env.fillName = [](const Address& a) { return a.IsName() ? a.name : DottedText(a.inet); };
    }
};

TEST(EvaluatorTest, FirstMatchingLineDecides) {
    const Case cases[] = {
        {"no auth line refuses everybody",
         "permit - - - - - -\n",
         {},
         Outcome{-1, 0},
         Outcome{0, 1},
         Outcome{-1, 0}},
        {"auth line of dashes admits every method", "auth - - -\n", {}, Outcome{0, 1}, {}, {}},
        {"ban before a broader auth refuses",
         "ban 10.0.0.0/255.0.0.0 -\nauth - - null\n",
         {},
         Outcome{-1, 1},
         {},
         {}},
        {"ban before a broader auth admits others",
         "ban 10.0.0.0/255.0.0.0 -\nauth - - null\n",
         {.client = "192.168.1.1:4000"},
         Outcome{0, 2},
         {},
         {}},
        {"ban after a broader auth never applies",
         "auth - - -\nban 10. -\n",
         {},
         Outcome{0, 1},
         {},
         {}},
        {"auth by source port", "auth - [5000,6000] -\nauth - - null\n", {}, Outcome{0, 2}, {}, {}},
        {"deny then permit denies",
         "deny - c - - - -\npermit - - - - - -\n",
         {},
         {},
         Outcome{-1, 1},
         {}},
        {"permit then deny permits",
         "permit - c - - - -\ndeny - - - - - -\n",
         {},
         {},
         Outcome{0, 1},
         {}},
        {"no access line denies", "permit - b - - - -\n", {}, {}, Outcome{-1, 0}, {}},
        {"method must match",
         "permit 3 - - - - -\npermit n - - - - -\n",
         {},
         {},
         Outcome{0, 2},
         {}},
        {"destination port range",
         "permit - - - - - [1024,65535]\n",
         {.destination = "1.2.3.4:1023"},
         {},
         Outcome{-1, 0},
         {}},
        {"destination port range top",
         "permit - - - - - (1023,65535]\n",
         {.destination = "1.2.3.4:1024"},
         {},
         Outcome{0, 1},
         {}},
        {"source port range",
         "deny - - - - [1,1023] -\npermit - - - - - -\n",
         {.client = "10.0.0.5:1000"},
         {},
         Outcome{-1, 1},
         {}},
        {"destination by suffix",
         "permit - - - .example.com - -\n",
         {.destination = "www.EXAMPLE.com:80"},
         {},
         Outcome{0, 1},
         {}},
        {"destination by resolved host name",
         "permit - - - gw.example - -\n",
         {.destination = "10.0.0.99:80"},
         {},
         Outcome{0, 1},
         {}},
        {"users", "permit - - - - - - bob\npermit - - - - - - alice\n", {}, {}, Outcome{0, 2}, {}},
        {"users need credentials",
         "permit - - - - - - alice\n",
         {.user = nullptr},
         {},
         Outcome{-1, 0},
         {}},
        {"group alias",
         "alias group staff x @ops,bob\nalias group ops x alice\n"
         "permit - - - - - - @staff\n",
         {},
         {},
         Outcome{0, 3},
         {}},
        {"group alias without the user",
         "alias group staff x bob\npermit - - - - - - @staff\n",
         {},
         {},
         Outcome{-1, 0},
         {}},
        {"time alias inside the window",
         "alias time work days Mon,Tue,Wed,Thu,Fri 08:00:00 - 17:00:00\n"
         "permit - - - - - - - work\n",
         {},
         {},
         Outcome{0, 2},
         {}},
        {"time alias outside the window",
         "alias time work days Mon,Tue,Wed,Thu,Fri 08:00:00 - 17:00:00\n"
         "permit - - - - - - - work\n",
         {.time = "2026-12-20 10:00"},
         {},
         Outcome{-1, 0},
         {}},
        {"bind passes over deny lines and ports",
         "deny - b - - - -\npermit - b - 10.0.0.0/255.0.0.0 - 21\n",
         {.destination = "10.1.1.1:5000", .command = 2, .bindMode = 1},
         {},
         Outcome{0, 2},
         {}},
        {"bind compares a specified destination",
         "permit - b - 10.0.0.0/255.0.0.0 - -\npermit - b - - - - carol\n",
         {.destination = "11.1.1.1:5000", .command = 2, .bindMode = 1},
         {},
         Outcome{-1, 0},
         {}},
        {"bind to an unspecified destination",
         "permit - b - 10.0.0.0/255.0.0.0 - 21\n",
         {.destination = "0.0.0.0:0", .command = 2, .bindMode = 1},
         {},
         Outcome{0, 1},
         {}},
        {"bind to loopback is unspecified",
         "permit - b - 10.0.0.0/255.0.0.0 - 21\n",
         {.destination = "127.0.0.1:0", .command = 2, .bindMode = 1},
         {},
         Outcome{0, 1},
         {}},
        {"bind request outside bind mode meets the deny",
         "deny - b - - - -\npermit - b - - - -\n",
         {.destination = "10.1.1.1:5000", .command = 2},
         {},
         Outcome{-1, 1},
         {}},
        {"UDP association to the client itself",
         "alias time never days Sat 00:00:00 - 00:01:00\n"
         "deny - u - - - -\npermit - u 10.0.0.0/255.0.0.0 - - - carol never\n",
         {.destination = "10.0.0.5:4000", .command = 3},
         {},
         Outcome{0, 3},
         {}},
        {"UDP association elsewhere meets the deny",
         "deny - u - - - -\npermit - u - - - -\n",
         {.destination = "10.0.0.6:4000", .command = 3},
         {},
         Outcome{-1, 1},
         {}},
        {"filter by command",
         "filter gzip - b - - - -\nfilter zap - c - - - -\n",
         {},
         {},
         {},
         Outcome{0, 2}},
        {"filter by user", "filter gzip - - - - - - bob\n", {}, {}, {}, Outcome{-1, 0}},
    };
    // Each case gets a new Evaluation, so changed facts or a used resolver cannot carry over from
    // one to the next.
    for (const Case& c : cases) {
        Evaluation e(c.policy, c.conn);
        if (c.auth) {
            MethodList methods;
            Verdict v = EvaluateAuthentication(*e.policy, e.facts, e.env, &methods, nullptr);
            EXPECT_EQ((Outcome{v.result, v.line}), *c.auth) << c.name;
        }
        if (c.perm) {
            // Bind mode is passed beside the facts because command 2 alone does not imply it: with
            // mode 0 the same bind request is stopped by the deny line.
            Verdict v = EvaluateAuthorization(*e.policy, e.facts, c.conn.bindMode, e.env, nullptr);
            EXPECT_EQ((Outcome{v.result, v.line}), *c.perm) << c.name;
        }
        if (c.filter) {
            std::string name;
            Verdict v = EvaluateFilter(*e.policy, e.facts, e.env, &name, nullptr);
            EXPECT_EQ((Outcome{v.result, v.line}), *c.filter) << c.name;
            // The name must be filled exactly when a filter line matched, so a caller can rely on
            // either the result or the name.
            EXPECT_EQ(name.empty(), v.result != 0) << c.name;
        }
    }
}

TEST(EvaluatorTest, AuthenticationCopiesTheLinesMethods) {
    Evaluation e("auth 10.0.0.0/255.0.0.0 - 0,2\nauth - - -\n", Connection{});
    // The 9 stands in for the leftovers of an earlier call. The check below then shows that the
    // list is replaced and not added to.
    MethodList methods{{9}};
    EXPECT_EQ(EvaluateAuthentication(*e.policy, e.facts, e.env, &methods, nullptr).result, 0);
    EXPECT_EQ(methods.numbers, (std::vector<int>{2, 0}));  // reverse of the written order
    e.facts.client = Addr("11.0.0.1:1");
    EXPECT_EQ(EvaluateAuthentication(*e.policy, e.facts, e.env, &methods, nullptr).line, 2);
    EXPECT_TRUE(methods.Any());
}

// The trace without the pattern matchers' own messages.
std::vector<std::pair<int, int>> RuleTrace(const Trace& trace) {
    std::vector<std::pair<int, int>> out;
    for (const Message& m : trace) {
        // The pattern matchers' messages have ids from 3000 up. Dropping them leaves the
        // line-by-line decisions, which can be listed in full without depending on how a pattern
        // was compared.
        if (m.id >= 3000) continue;
        // The first argument of the remaining messages is the line number. Opening messages have
        // no arguments and get 0.
        out.emplace_back(m.id, m.args.empty() ? 0 : static_cast<int>(m.args[0].number));
    }
    return out;
}

TEST(EvaluatorTest, TracesNameEveryRejectedLineAndTheDecidingOne) {
    Evaluation e(
        "auth 192.168.0.0/255.255.0.0 - -\nauth - 22 -\nauth - - -\n"
        "permit - b - - - -\npermit 7 - - - - -\npermit - - 11. - - -\npermit - - - - 1 -\n"
        "permit - - - 9. - -\npermit - - - - - 21\npermit - - - - - - bob\n"
        "alias time never days Sat 00:00:00 - 00:01:00\npermit - - - - - - - never\n"
        "deny - - - - - -\n",
        Connection{});
    Trace trace;
    MethodList methods;
    EvaluateAuthentication(*e.policy, e.facts, e.env, &methods, &trace);
    EXPECT_EQ(RuleTrace(trace),
              (std::vector<std::pair<int, int>>{{msg::kAuthChecking.id, 0},
                                                {msg::kAuthSourceHostMismatch.id, 1},
                                                {msg::kAuthSourcePortMismatch.id, 2},
                                                {msg::kAuthMatched.id, 3}}));
    // The trace is emptied so that the next comparison sees the authorization messages alone.
    trace.clear();
    EXPECT_EQ(EvaluateAuthorization(*e.policy, e.facts, 0, e.env, &trace).line, 13);
    EXPECT_EQ(RuleTrace(trace),
              (std::vector<std::pair<int, int>>{{msg::kPermChecking.id, 0},
                                                {msg::kPermCommandMismatch.id, 4},
                                                {msg::kPermAuthMismatch.id, 5},
                                                {msg::kPermSourceHostMismatch.id, 6},
                                                {msg::kPermSourcePortMismatch.id, 7},
                                                {msg::kPermDestinationHostMismatch.id, 8},
                                                {msg::kPermDestinationPortMismatch.id, 9},
                                                {msg::kPermUserMismatch.id, 10},
                                                {msg::kPermTimeMismatch.id, 12},
                                                {msg::kPermMatched.id, 13}}));
    // The matchers' messages are there too, in order: the first is the source host check.
    ASSERT_GT(trace.size(), 2u);
    EXPECT_EQ(trace[1].id, msg::kCheckNoMatch.id);  // line 4: commands
    trace.clear();
    std::string name;
    // The policy has no filter lines, so the trace holds only the opening and the message that
    // nothing matched.
    EvaluateFilter(*e.policy, e.facts, e.env, &name, &trace);
    EXPECT_EQ(RuleTrace(trace), (std::vector<std::pair<int, int>>{{msg::kFilterChecking.id, 0},
                                                                  {msg::kFilterNoMatch.id, 0}}));
}

TEST(EvaluatorTest, AuthorizationModulesDecideForPermitLines) {
    Evaluation e("permit - - - - - -\n", Connection{});
    // module is what the callback returns: nothing when no module answers, or a name with a
    // status. Status 0 lets the permit stand, while 3 turns it into a refusal. Each of the three
    // ends with a different last message.
    struct Case {
        std::optional<std::pair<std::string, int>> module;
        int result;
        int lastId;
    } cases[] = {
        {std::nullopt, 0, 1296},
        {std::make_pair(std::string("ldap"), 0), 0, 1295},
        {std::make_pair(std::string("ldap"), 3), -1, 1297},
    };
    for (const Case& c : cases) {
        int calls = 0;
        // The callback refers to the counter of this round and has to be set again in the next
        // one, because that counter is gone by then.
        e.env.authorize = [&]() {
            ++calls;
            return c.module;
        };
        Trace trace;
        EXPECT_EQ(EvaluateAuthorization(*e.policy, e.facts, 0, e.env, &trace).result, c.result);
        EXPECT_EQ(trace.back().id, c.lastId);
        // The module is asked exactly once for a matching permit line, even when it has nothing to
        // say.
        EXPECT_EQ(calls, 1);
        if (c.lastId == msg::kPermMethodFailed.id) {
            EXPECT_EQ(trace.back().args[0].text, "ldap");
        }
    }
    // A deny line never consults the module.
    Evaluation d("deny - - - - - -\n", Connection{});
    int calls = 0;
    // This module would approve, so the refusal below and the count of 0 show that its answer was
    // not sought.
    d.env.authorize = [&]() -> std::optional<std::pair<std::string, int>> {
        ++calls;
        return std::make_pair(std::string("x"), 0);
    };
    EXPECT_EQ(EvaluateAuthorization(*d.policy, d.facts, 0, d.env, nullptr).result, -1);
    EXPECT_EQ(calls, 0);
}

TEST(EvaluatorTest, ProxySelection) {
    struct Case {
        const char* name;
        const char* policy;
        const char* destination;
        int result, line, version;
        size_t servers;
    } cases[] = {
        {"suffix to a version-5 server", "sentryd .example.com - 10.0.0.9 1080\nnoproxy - -\n",
         "www.example.com:80", 0, 1, 5, 1},
        {"noproxy is direct", "sentryd .example.com - 10.0.0.9 1080\nnoproxy - -\n", "1.2.3.4:80",
         -1, 2, 0, 0},
        {"unresolved first server is skipped",
         "sentryd - - nohost.invalid 1080, 10.0.0.7 1080\nsocks4 - - 10.0.0.8 1080\n", "1.2.3.4:80",
         0, 2, 4, 1},
        {"a line without servers never selects", "sentryd - -\n", "1.2.3.4:80", -1, 0, 0, 0},
        {"port must match", "socks4 - 443 10.0.0.8 1080\n", "1.2.3.4:80", -1, 0, 0, 0},
        {"nothing matches", "socks4 10. - 10.0.0.8 1080\n", "1.2.3.4:80", -1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        TestRead r;
        ReadResult read = r.Read(c.policy);
        EvalEnv env;
        std::string host;
        // One made-up server and version 9 are put in first. A direct connection must leave no
        // servers and version 0, so stale values would be noticed.
        std::vector<ProxyServer> servers{{1, 1}};
        int version = 9;
        Trace trace;
        Verdict v = EvaluateProxy(*read.policy, Addr(c.destination), &host, env, &servers, &version,
                                  &trace);
        EXPECT_EQ((Outcome{v.result, v.line}), (Outcome{c.result, c.line})) << c.name;
        EXPECT_EQ(version, c.version) << c.name;
        EXPECT_EQ(servers.size(), c.servers) << c.name;
        // The name is a plain character pointer, so it is turned into a string to compare the text
        // and not the pointers.
        if (std::string(c.name) == "unresolved first server is skipped") {
            EXPECT_EQ(RuleTrace(trace),
                      (std::vector<std::pair<int, int>>{{msg::kProxyLineBadServer.id, 1},
                                                        {msg::kProxyLineMatched.id, 2}}));
        }
    }
}

TEST(EvaluatorTest, RouteSelection) {
    struct Case {
        const char* policy;
        const char* address;
        int result, line;
        const char* interface;
    } cases[] = {
        {"route 10.0.0.0/255.0.0.0 - eth0\n", "10.1.2.3:0", 0, 1, "10.0.0.1"},
        {"route 10.0.0.0/255.0.0.0 - eth0\n", "11.1.2.3:0", -1, 0, "0.0.0.0"},
        // A line naming a missing interface ends the search.
        {"route - - eth9\nroute - - eth0\n", "10.1.2.3:0", -1, 1, "0.0.0.0"},
        {"route - - 10.9.0.1\n", "10.1.2.3:0", 0, 1, "10.9.0.77"},  // dial-up: refreshed
        {"route - - lo0\n", "10.1.2.3:0", -1, 1, "0.0.0.0"},        // no address any more
    };
    for (const Case& c : cases) {
        TestRead r;
        // The interface is added before Read because a route line is tied to an interface from
        // this list while the policy is being read.
        r.env.interfaces.push_back(TestRead::Interface("lo0", "127.0.0.1", 0));
        ReadResult read = r.Read(c.policy);
        EvalEnv env;
        env.refreshInterface = [](InterfaceEntry& entry) {
            if (std::string(entry.name) == "ppp0")
                entry.address.sin_addr.s_addr = htonl(Ip("10.9.0.77"));
            if (std::string(entry.name) == "lo0") entry.address.sin_family = 0;
        };
        std::string host;
        uint32_t address = 1;
        Verdict v = EvaluateRoute(*read.policy, Addr(c.address), &host, env, &address, nullptr);
        EXPECT_EQ((Outcome{v.result, v.line}), (Outcome{c.result, c.line})) << c.policy;
        EXPECT_EQ(DottedText(address), c.interface) << c.policy;
    }
}

}  // namespace
}  // namespace policytest
