// socksload against the real server: a small bulk transfer each way and a short burst of
// complete sessions go through without failure, and the counts it reports are exact.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bench/tests/destination.h"
#include "tests/support/test_support.h"

namespace {

std::string RunSocksload(const std::vector<std::string>& args, int port, int dest) {
    std::vector<std::string> argv{testsupport::ProgramPath("socksload")};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--proxy", "127.0.0.1:" + std::to_string(port), "--dest",
                             "127.0.0.1:" + std::to_string(dest)});
    auto r = testsupport::RunProgram(argv, 60000);
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
}

TEST(SocksloadTest, BulkAndSessionsThroughTheServer) {
    testsupport::TempEnvironment env;
    testsupport::ServerProcess server(env);
    server.SetPolicy("auth 127.0.0.0/8 - -\npermit - - 127.0.0.0/8 - - -\n");
    // The idle run opens its 20 tunnels at once from one host, more than a quarter of the
    // default 64 slots may spend negotiating; bench/run sizes the slots to the load likewise.
    server.SetDword("Maximum Connections", 200);
    ASSERT_TRUE(server.Start()) << server.Log();
    benchtest::Destination dest("socksload", {"--threads", "2"});
    ASSERT_TRUE(dest.Running());

    struct Case {
        const char* direction;
        const char* moved;  // bytes the run reports
    } cases[] = {{"down", "\"bytes\": 1.04858e+06"},
                 {"up", "\"bytes\": 1.04858e+06"},
                 {"both", "\"bytes\": 2.09715e+06"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.direction);
        std::string out =
            RunSocksload({"bulk", "--tunnels", "2", "--bytes", "524288", "--direction", c.direction,
                          "--server-pgid", std::to_string(server.Pid())},
                         server.Port(), dest.Port());
        EXPECT_NE(out.find("\"failures\": 0"), std::string::npos) << out;
        EXPECT_NE(out.find(c.moved), std::string::npos) << out;
        EXPECT_NE(out.find("\"server_cpu_s\""), std::string::npos) << out;
    }
    std::string out =
        RunSocksload({"rate", "--clients", "4", "--seconds", "0.3"}, server.Port(), dest.Port());
    EXPECT_NE(out.find("\"failures\": 0"), std::string::npos) << out;
    EXPECT_EQ(out.find("\"sessions\": 0,"), std::string::npos) << out;
    out = RunSocksload({"idle", "--tunnels", "20", "--settle", "0.1"}, server.Port(), dest.Port());
    EXPECT_NE(out.find("\"held\": 20"), std::string::npos) << out;
}

}  // namespace
