// threadload against the real server and straight to its own target: complete sessions go
// through without failure, and a refused CONNECT or a short body counts as a failure of its
// stage rather than as a session.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bench/tests/destination.h"
#include "tests/support/test_support.h"

namespace {

// The number after "key": in threadload's result line, or -1 when the key is missing.
double Field(const std::string& line, const std::string& key) {
    size_t at = line.find("\"" + key + "\": ");
    return at == std::string::npos ? -1 : std::strtod(line.c_str() + at + key.size() + 4, nullptr);
}

TEST(ThreadloadTest, SessionsThroughTheServerAndDirect) {
    testsupport::TempEnvironment env;
    testsupport::ServerProcess server(env);
    server.SetPolicy("auth 127.0.0.0/8 - -\npermit - - 127.0.0.0/8 - - -\n");
    ASSERT_TRUE(server.Start()) << server.Log();
    benchtest::Destination target("threadload", {"--threads", "4"});
    ASSERT_TRUE(target.Running());
    std::string proxy = "127.0.0.1:" + std::to_string(server.Port());
    std::string good = "127.0.0.1:" + std::to_string(target.Port());
    std::string closed = "127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort());

    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        const char* failures;  // the stage whose count must be above 0, or nullptr for none
    } cases[] = {
        {"through the server", {"--proxy", proxy, "--target", good, "--seconds", "1"}, 0, nullptr},
        {"direct", {"--direct", "--target", good, "--seconds", "1"}, 0, nullptr},
        {"nothing listens at the target",
         {"--proxy", proxy, "--target", closed, "--seconds", "0.2"},
         1,
         "failures_socks"},
        {"a body of another length",
         {"--proxy", proxy, "--target", good, "--seconds", "0.2", "--body", "1000"},
         1,
         "failures_http"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv{testsupport::ProgramPath("threadload"),
                                      "rate",
                                      "--clients",
                                      "4",
                                      "--server-pgid",
                                      std::to_string(server.Pid())};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = testsupport::RunProgram(argv, 60000);
        EXPECT_EQ(r.status, c.status) << r.output;
        if (c.failures == nullptr) {
            EXPECT_GT(Field(r.output, "sessions"), 0) << r.output;
            EXPECT_EQ(Field(r.output, "failures"), 0) << r.output;
            EXPECT_GT(Field(r.output, "setup_max_us"), 0) << r.output;
            EXPECT_GE(Field(r.output, "session_p50_us"), Field(r.output, "setup_p50_us"))
                << r.output;
        } else {
            EXPECT_EQ(Field(r.output, "sessions"), 0) << r.output;
            EXPECT_GT(Field(r.output, c.failures), 0) << r.output;
            EXPECT_EQ(Field(r.output, "failures"), Field(r.output, c.failures)) << r.output;
        }
    }
    EXPECT_TRUE(testsupport::PortAccepts(server.Port())) << server.Log();
}

}  // namespace
