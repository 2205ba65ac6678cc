// HAProxy in front of two sentryd servers that share one policy file: curl through the
// balancer reaches the destination through both servers, each server's accounting names the
// real client, and a ban on a client address holds whichever server the balancer picks.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "tests/core/harness.h"
#include "tests/support/test_support.h"

namespace {

const char kHaproxy[] = "/usr/sbin/haproxy";
const char kBalancer[] = "127.0.0.5";  // the balancer's source address toward the servers
// Health checks carry a header too, as the operator's guide says they must.
const std::string kCheck = " check check-send-proxy inter 1s\n";

class HaproxyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::filesystem::exists(kHaproxy)) GTEST_SKIP() << "haproxy is not installed";
        // One policy file for both; each server keeps its accounting in its own directory.
        std::string policy =
            "logging misc warning system\n"
            "set SOCKS5_AUDIT_ROOT audit\n"
            "ban 127.0.0.2 -\n"
            "auth 127.0.0.0/255.0.0.0 - -\n"
            "permit - c - - - -\n";
        for (auto* s : {&a, &b}) {
            std::string dir = env.Root() + (s == &a ? "/a" : "/b");
            std::filesystem::create_directory(dir);
            s->SetWorkingDirectory(dir);
            s->SetMultiString("Proxy Protocol From", {kBalancer});
            s->SetPolicy(policy);
            // They share the registry store too: each reads its "Port" at start, so one
            // starts only once the other listens.
            ASSERT_TRUE(s->Start()) << s->Log();
        }
        port = testsupport::FreeLoopbackPort();
        std::string config =
            "defaults\n"
            "  mode tcp\n"
            "  timeout connect 5s\n"
            "  timeout client 30s\n"
            "  timeout server 30s\n"
            "frontend socks\n"
            "  bind 127.0.0.1:" +
            std::to_string(port) +
            "\n"
            "  default_backend servers\n"
            "backend servers\n"
            "  balance roundrobin\n"
            "  source " +
            std::string(kBalancer) +
            "\n"
            "  server a 127.0.0.1:" +
            std::to_string(a.Port()) + " send-proxy" + kCheck +
            "  server b 127.0.0.1:" + std::to_string(b.Port()) + " send-proxy-v2" + kCheck;
        std::string path = env.WriteFile("haproxy.cfg", config);
        haproxy = std::make_unique<testsupport::BackgroundProgram>(
            std::vector<std::string>{kHaproxy, "-db", "-f", path}, env.Root() + "/haproxy.log");
        ASSERT_TRUE(testsupport::Eventually([&] { return testsupport::PortAccepts(port); }))
            << testsupport::ReadFile(env.Root() + "/haproxy.log");
    }

    // curl from `client` through the balancer; its output is the local port it used, and
    // the status is curl's (0 when the page came).
    testsupport::RunResult Fetch(const char* client) {
        return testsupport::RunProgram({"/usr/bin/curl", "-sS", "-o", "/dev/null", "-w",
                                        "%{local_port}", "--interface", client, "--max-time", "20",
                                        "--socks5", "127.0.0.1:" + std::to_string(port),
                                        "http://127.0.0.1:" + std::to_string(web.Port()) + "/"});
    }

    static std::string Accounting(const std::string& dir) {
        return testsupport::ReadFile(dir + "/audit/accounting");
    }

    testsupport::TempEnvironment env;
    testsupport::ServerProcess a{env}, b{env};
    coretest::TcpServer web{coretest::ServeTestPage};
    int port = 0;
    std::unique_ptr<testsupport::BackgroundProgram> haproxy;
};

TEST_F(HaproxyTest, BothServersNameTheRealClientAndTheBanHoldsThroughTheBalancer) {
    std::vector<std::string> ports;
    for (int i = 0; i < 6; ++i) {
        testsupport::RunResult r = Fetch("127.0.0.1");
        ASSERT_EQ(r.status, 0) << r.output << a.Log() << b.Log();
        ports.push_back(r.output);
    }
    // Each fetch is recorded by one server with the client's address and its own port, and
    // both servers take some (round robin, unless a check has just taken one out).
    std::string both;
    ASSERT_TRUE(testsupport::Eventually([&] {
        std::string ra = Accounting(env.Root() + "/a"), rb = Accounting(env.Root() + "/b");
        both = ra + rb;
        int inA = 0, inB = 0;
        for (const std::string& p : ports) {
            inA += ra.find("127.0.0.1:" + p + " null") != std::string::npos;
            inB += rb.find("127.0.0.1:" + p + " null") != std::string::npos;
        }
        return inA + inB == int(ports.size()) && inA > 0 && inB > 0;
    })) << both;
    for (const std::string& dir : {env.Root() + "/a", env.Root() + "/b"}) {
        SCOPED_TRACE(dir);
        // The balancer's own records are its health checks (no SOCKS request, version 0).
        std::istringstream lines(Accounting(dir));
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind(kBalancer, 0) == 0) {
                EXPECT_NE(line.find(" v0 "), std::string::npos) << line;
            }
        }
    }
    for (int i = 0; i < 4; ++i) EXPECT_NE(Fetch("127.0.0.2").status, 0);
    for (auto* s : {&a, &b}) {
        EXPECT_TRUE(s->WaitForLog("Proxy: Received connection from banned host")) << s->Log();
        // A health check opens with a LOCAL header and sends nothing more.
        EXPECT_TRUE(s->WaitForLog("Unable to determine version number")) << s->Log();
        EXPECT_EQ(s->Log().find("no valid PROXY protocol header"), std::string::npos) << s->Log();
    }
}

}  // namespace
