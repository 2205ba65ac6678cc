// The metrics endpoint of the real sentryd: scraped with curl and read by a strict parser of
// the text exposition format; the counters follow what clients did; only GET /metrics is
// answered, within bounds, and never on the SOCKS port.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "tests/core/harness.h"
#include "tests/support/test_support.h"

namespace {

// Series name with its labels as written ("name{a=\"b\"}") -> value.
using Scrape = std::map<std::string, double>;

// Reads an exposition text by the format's rules and fails the test at the first breach:
// HELP and TYPE once per family and before its samples, names and label names well formed,
// label values quoted with only \\, \" and \n escaped, values numbers, no series twice,
// counters named _total, histogram buckets cumulative up to le="+Inf" equal to _count.
Scrape Parse(const std::string& text) {
    // The checks below use EXPECT_ because the ASSERT_ macros need a function returning void.
    // Parsing therefore goes on after a breach, and one scrape can report several.
    Scrape out;
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    // Each regex must match a whole line. The space after the family name is required even when
    // the help text is empty.
    const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) [^\n]*)");
    const std::regex type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram))");
    // Group 1 is the series name, group 2 the label block, and group 7 the value; the groups
    // between belong to single labels. Empty braces, a comma before the closing brace, blanks
    // between labels and a timestamp after the value do not match.
    const std::regex sample(
        R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\[\\"n])*")(,[a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\[\\"n])*")*\})? (-?[0-9]+(\.[0-9]+)?(e[-+]?[0-9]+)?|\+Inf|-Inf|NaN))");
    std::map<std::string, std::string> types;
    std::set<std::string> helped, sampled;
    // The family named by the latest HELP line. TYPE and sample lines are held against it, so the
    // samples of two families cannot be mixed.
    std::string current;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, help)) {
            // insert() reports false in `second` when the name is already there, which is how a
            // repeated HELP shows.
            EXPECT_TRUE(helped.insert(m[1]).second) << "HELP twice: " << line;
            current = m[1];
        } else if (std::regex_match(line, m, type)) {
            EXPECT_EQ(current, m[1]) << "TYPE without its HELP: " << line;
            EXPECT_TRUE(types.emplace(m[1], m[2]).second) << "TYPE twice: " << line;
            EXPECT_TRUE(sampled.count(m[1]) == 0) << "TYPE after samples: " << line;
            if (m[2] == "counter") {
                EXPECT_NE(line.find("_total counter"), std::string::npos) << line;
            }
        } else if (std::regex_match(line, m, sample)) {
            std::string name = m[1];
            std::string family = name;
            // A histogram is declared under its base name but writes its samples with three
            // suffixes. With the type known, "sentryd_setup_duration_seconds_sum" counts for
            // "sentryd_setup_duration_seconds"; a counter or gauge that happens to end in "_count"
            // stays its own family.
            for (const char* suffix : {"_bucket", "_sum", "_count"}) {
                size_t at = name.rfind(suffix);
                // count() comes before operator[], which would otherwise add an empty type for an
                // unknown name, and the loop after parsing would then report a family that was
                // never declared.
                if (at != std::string::npos && at + std::strlen(suffix) == name.size() &&
                    types.count(name.substr(0, at)) && types[name.substr(0, at)] == "histogram")
                    family = name.substr(0, at);
            }
            EXPECT_EQ(family, current) << "sample outside its family: " << line;
            sampled.insert(family);
            // The split is at the last blank, since label values may contain blanks but a value
            // cannot. The labels stay in the key as written, so their order matters to a lookup.
            std::string series = line.substr(0, line.rfind(' '));
            // strtod also reads the +Inf, -Inf and NaN that the sample pattern lets through. On a
            // repeated series emplace() keeps the first value.
            EXPECT_TRUE(out.emplace(series, std::strtod(m[7].str().c_str(), nullptr)).second)
                << "series twice: " << line;
        } else {
            ADD_FAILURE() << "not an exposition line: '" << line << "'";
        }
    }
    // These checks wait until the whole text is read, because a family's samples follow its TYPE
    // line.
    for (const auto& [name, kind] : types) {
        EXPECT_TRUE(sampled.count(name)) << "family without samples: " << name;
        if (kind != "histogram") continue;
        // The key has `le` as its only label, so a histogram with further labels would fail here.
        std::string inf = name + "_bucket{le=\"+Inf\"}";
        EXPECT_TRUE(out.count(inf)) << name;
        EXPECT_TRUE(out.count(name + "_sum")) << name;
        EXPECT_EQ(out[inf], out[name + "_count"]) << name;
    }
    return out;
}

// Buckets of a histogram in the order written, which must be cumulative.
void ExpectCumulative(const std::string& text, const std::string& name) {
    std::istringstream lines(text);
    // Both start below zero so that a first bucket with bound 0 or count 0 passes. Bounds must
    // then rise strictly, while counts may stay equal when a bucket adds nothing.
    double previous = -1, bound = -1;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(name + "_bucket{le=\"", 0) != 0) continue;
        // 12 is the length of `_bucket{le="`. For the name "n" and the line `n_bucket{le="0.5"}
        // 3`, the bound starts at 13, its closing quote is at 16, and 16 - 1 - 12 = 3 characters
        // give "0.5".
        std::string le =
            line.substr(name.size() + 12, line.find('"', name.size() + 12) - name.size() - 12);
        double b = le == "+Inf" ? INFINITY : std::strtod(le.c_str(), nullptr);
        double v = std::strtod(line.substr(line.rfind(' ') + 1).c_str(), nullptr);
        EXPECT_GT(b, bound) << line;
        EXPECT_GE(v, previous) << line;
        bound = b;
        previous = v;
    }
    // Fails when the last bucket is not +Inf, and also when no bucket line was found, as the bound
    // is then still -1.
    EXPECT_EQ(bound, INFINITY);
}

// Each test gets its own server process, so the counters start anew and exact values can be
// expected.
class MetricsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        metricsPort = testsupport::FreeLoopbackPort();
        server.SetString("Metrics Address", "127.0.0.1:" + std::to_string(metricsPort));
        // One rule for each outcome: a banned source address, a target port that is denied, and a
        // permit for every other connect. The deny line stands before the wider permit and is
        // expected to decide for its port.
        server.SetPolicy(
            "logging misc warning system\n"
            "ban 127.0.0.2 -\n"
            "auth 127.0.0.0/255.0.0.0 - -\n"
            "deny - c - - - " +
            std::to_string(refused.Port()) +
            "\n"
            "permit - c - - - -\n");
        ASSERT_TRUE(server.Start()) << server.Log();
        // The SOCKS side being up does not show that the metrics listener is, so the first scrape
        // waits until its port accepts.
        ASSERT_TRUE(testsupport::Eventually([&] { return testsupport::PortAccepts(metricsPort); }))
            << server.Log();
    }

    // -sS drops the progress meter but keeps error messages, so a failed run explains itself in
    // the output.
    testsupport::RunResult Curl(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", "10"};
        argv.insert(argv.end(), args.begin(), args.end());
        return testsupport::RunProgram(argv);
    }

    // curl also exits with 0 for an HTTP error status, so the exit status only proves the
    // exchange; a wrong body is left for Parse to reject.
    std::string Text() {
        testsupport::RunResult r =
            Curl({"http://127.0.0.1:" + std::to_string(metricsPort) + "/metrics"});
        EXPECT_EQ(r.status, 0) << r.output;
        return r.output;
    }

    // Sends the bytes exactly as given, which allows request lines that curl would not produce. At
    // most 65536 bytes of the answer are read.
    std::string Raw(const std::string& request) {
        int fd = coretest::ConnectLoopback(metricsPort);
        coretest::SendAll(fd, request);
        std::string answer = coretest::RecvUpTo(fd, 1 << 16, 5000);
        close(fd);
        return answer;
    }

    testsupport::TempEnvironment env;
    // Built with a reference to `env`, so it must be declared after it: members are destroyed in
    // reverse order, and the server goes first.
    testsupport::ServerProcess server{env};
    coretest::TcpServer web{coretest::ServeTestPage};
    // Serves the same page as `web`, so a failed fetch from it points to the policy and not to a
    // dead target.
    coretest::TcpServer refused{coretest::ServeTestPage};
    int metricsPort = 0;
};

TEST_F(MetricsTest, CountersFollowWhatClientsDid) {
    std::string socks = "127.0.0.1:" + std::to_string(server.Port());
    std::string page = "http://127.0.0.1:" + std::to_string(web.Port()) + "/";
    EXPECT_EQ(Curl({"-o", "/dev/null", "--socks5", socks, page}).status, 0);
    // The client authenticates and asks for a connect, then the deny line refuses the port; curl
    // reports that as a non-zero exit.
    EXPECT_NE(Curl({"-o", "/dev/null", "--socks5", socks,
                    "http://127.0.0.1:" + std::to_string(refused.Port()) + "/"})
                  .status,
              0);
    EXPECT_NE(Curl({"-o", "/dev/null", "--interface", "127.0.0.2", "--socks5", socks, page}).status,
              0);
    ASSERT_TRUE(server.Signal(SIGHUP));

    // Both live outside the lambda so that the checks below read the very scrape that met the
    // condition.
    Scrape s;
    std::string text;
    // The last clean-up and the reload may still be under way when curl returns.
    ASSERT_TRUE(testsupport::Eventually([&] {
        text = Text();
        s = Parse(text);
        return s["sentryd_active_connections"] == 0 && s["sentryd_policy_reloads_total"] == 1 &&
               s["sentryd_rule_refusals_total{rule=\"ban\"}"] == 1;
    })) << text;
    // operator[] gives 0 for a series that is not in the scrape, so expecting 1 also proves that
    // the series was written.
    EXPECT_EQ(s["sentryd_connections_total{command=\"connect\",result=\"succeeded\"}"], 1) << text;
    EXPECT_EQ(s["sentryd_connections_total{command=\"connect\",result=\"denied\"}"], 1) << text;
    // The banned client never got as far as a command. The check is a lower bound and leaves room
    // for other rejected connections.
    EXPECT_GE(s["sentryd_connections_total{command=\"none\",result=\"rejected\"}"], 1) << text;
    EXPECT_EQ(s["sentryd_rule_refusals_total{rule=\"access\"}"], 1) << text;
    EXPECT_EQ(s["sentryd_rule_refusals_total{rule=\"wrong_route\"}"], 0) << text;
    // Two, not three: the served and the denied client both passed authentication, the banned one
    // was dropped before it.
    EXPECT_EQ(s["sentryd_authentications_total{method=\"null\",result=\"succeeded\"}"], 2) << text;
    // The whole response went to the client, so its size is the least that can have been relayed.
    EXPECT_GE(s["sentryd_relayed_bytes_total{direction=\"in\"}"],
              double(coretest::TestResponse().size()))
        << text;
    EXPECT_GT(s["sentryd_relayed_bytes_total{direction=\"out\"}"], 0) << text;
    EXPECT_EQ(s["sentryd_active_tunnels"], 0) << text;
    EXPECT_EQ(s["sentryd_policy_reloads_failed_total"], 0) << text;
    EXPECT_EQ(s["sentryd_setup_duration_seconds_count"], 1) << text;  // the one relayed
    EXPECT_GT(s["sentryd_setup_duration_seconds_sum"], 0) << text;
    // Needs the raw text, because the map sorts the series by name and loses the order in which
    // they were written.
    ExpectCumulative(text, "sentryd_setup_duration_seconds");
    for (const char* name :
         {"sentryd_monitor_records_dropped_total", "sentryd_accept_failures_total",
          "sentryd_connections_over_limit_total"})
        EXPECT_EQ(s[name], 0) << name;
}

TEST_F(MetricsTest, AnswersOnlyGetMetricsAndBoundsEachRequest) {
    struct Case {
        const char* name;
        std::string request;
        const char* status;  // null: closed without an answer
    } cases[] = {
        {"scrape", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
        {"HTTP/1.0", "GET /metrics HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
        {"other path", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
        {"query", "GET /metrics?x=1 HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
        {"other method", "POST /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n"},
        {"HEAD", "HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n"},
        {"no version", "GET /metrics\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"SOCKS bytes", coretest::Bytes({5, 1, 0}) + "\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"head too long", "GET /metrics HTTP/1.1\r\nX: " + std::string(5000, 'a') + "\r\n\r\n",
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string answer = Raw(c.request);
        if (c.status == nullptr) {
            EXPECT_EQ(answer, "");
        } else {
            // The expected text includes the line end, so the whole status line is compared. An
            // answer that is too short simply differs, as substr() from 0 does not throw.
            EXPECT_EQ(answer.substr(0, std::strlen(c.status)), c.status);
        }
    }
    std::string ok = Raw("GET /metrics HTTP/1.1\r\n\r\n");
    EXPECT_NE(ok.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
              std::string::npos);
    // The body starts 4 bytes after the start of the blank-line mark. With the mark at 120 and
    // 1124 bytes in all, the body starts at 124 and Content-Length must be 1000. The answer has to
    // fit into what Raw reads for this to hold.
    size_t body = ok.find("\r\n\r\n") + 4;
    EXPECT_NE(ok.find("\r\nContent-Length: " + std::to_string(ok.size() - body) + "\r\n"),
              std::string::npos);

    // A client that sends nothing holds the endpoint for the exchange's bound only.
    int silent = coretest::ConnectLoopback(metricsPort);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(coretest::PeerClosesSilently(silent, 10000));
    // It is not enough that the connection closes: it must do so within five seconds, measured on
    // a clock that changes of the system time do not touch.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    close(silent);
    // The first 15 characters are the status line without its line end. The endpoint must serve
    // again after the silent client.
    EXPECT_EQ(Raw("GET /metrics HTTP/1.1\r\n\r\n").substr(0, 15), "HTTP/1.1 200 OK");
}

// Does without the fixture, because each case needs its own address in place before the server
// starts.
TEST(MetricsAddressTest, ABadAddressOrTheSocksPortServesNoMetricsButTheServerRuns) {
    struct Case {
        const char* name;
        std::string address;  // "%" stands for the SOCKS port
        const char* log;
    } cases[] = {
        {"a name", "localhost:9180", "\"Metrics Address\" localhost:9180 is not an IPv4 address"},
        {"no port", "127.0.0.1", "is not an IPv4 address and port"},
        {"the SOCKS port", "127.0.0.1:%", "it is the SOCKS port"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempEnvironment env;
        testsupport::ServerProcess server(env);
        std::string address = c.address;
        if (address.back() == '%')
            address = address.substr(0, address.size() - 1) + std::to_string(server.Port());
        server.SetString("Metrics Address", address);
        server.SetPolicy("auth 127.0.0.0/255.0.0.0 - -\npermit - - - - - -\n");
        // The start must succeed even though the address is unusable; the log line is the only
        // sign expected.
        ASSERT_TRUE(server.Start()) << server.Log();
        EXPECT_TRUE(server.WaitForLog(c.log)) << server.Log();
    }
}

}  // namespace
