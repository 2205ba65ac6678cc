// The real sentryd binary with a small policy: an outside client fetches a page through it,
// it answers opening bytes exactly, and it writes termination records with exact counts.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/core/socks_codec.h"
#include "tests/core/harness.h"
#include "tests/support/test_support.h"

namespace {

using coretest::Bytes;
using coretest::Hex;

const char kPolicy[] =
    "Logging misc info system\n"
    "auth 127.0.0.0/8 - -\n"
    "permit - - 127.0.0.0/8 - - -\n";

class ServerTest : public ::testing::Test {
  protected:
    void Start(const std::string& extra = "") {
        server_.SetPolicy(kPolicy + extra);
        ASSERT_TRUE(server_.Start()) << server_.Log();
    }
    testsupport::TempEnvironment env_;
    testsupport::ServerProcess server_{env_};
};

TEST_F(ServerTest, CurlFetchesThroughTheServerAndTheRecordCountsIt) {
    if (access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "no curl";
    Start();
    coretest::TcpServer http(coretest::ServeTestPage);
    std::string out = env_.Root() + "/page";
    auto r =
        testsupport::RunProgram({"/usr/bin/curl", "-sS", "--max-time", "20", "--socks5-hostname",
                                 "127.0.0.1:" + std::to_string(server_.Port()), "-o", out,
                                 "http://localhost:" + std::to_string(http.Port()) + "/f"});
    ASSERT_EQ(r.status, 0) << r.output << server_.Log();
    EXPECT_TRUE(testsupport::ReadFile(out) == coretest::TestPage());
    // The page and its header came in; the request went out.
    EXPECT_TRUE(server_.WaitForLog("1164: TCP Connection Terminated: Normal")) << server_.Log();
    std::string in = std::to_string(coretest::TestResponse().size()) + " bytes in";
    EXPECT_NE(server_.Log().find(in), std::string::npos) << server_.Log();
}

TEST_F(ServerTest, OpeningBytesGetExactAnswers) {
    Start();
    int fd = coretest::ConnectLoopback(server_.Port());
    ASSERT_GE(fd, 0);
    coretest::SendAll(fd, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(coretest::PeerClosesSilently(fd));
    close(fd);
    EXPECT_TRUE(server_.WaitForLog("HTTP proxy: G")) << server_.Log();

    fd = coretest::ConnectLoopback(server_.Port());
    coretest::SendAll(fd, Bytes({6}));
    EXPECT_EQ(Hex(coretest::RecvUpTo(fd, 10)),
              Hex(Bytes({5, socks::kReplyGeneralFailure, 0, 1, 0, 0, 0, 0, 0, 0})));
    close(fd);

    fd = coretest::ConnectLoopback(server_.Port());
    coretest::SendAll(fd, Bytes({5, 0}));
    EXPECT_EQ(Hex(coretest::RecvUpTo(fd, 2)), Hex(Bytes({5, 0xFF})));
    EXPECT_TRUE(coretest::PeerClosesSilently(fd));
    close(fd);
}

TEST_F(ServerTest, IdleConnectionEndsAtThePolicysTimeout) {
    Start("timeout 1 s\n");
    coretest::TcpServer sink([](int fd) { coretest::RecvUpTo(fd, 1, 15000); });
    int fd = coretest::ConnectLoopback(server_.Port());
    ASSERT_GE(fd, 0);
    coretest::SendAll(
        fd, Bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, sink.Port() >> 8, sink.Port() & 0xFF}));
    EXPECT_EQ(coretest::RecvUpTo(fd, 12).size(), 12u);
    EXPECT_TRUE(coretest::PeerClosesSilently(fd, 15000));
    close(fd);
    EXPECT_TRUE(server_.WaitForLog("0 bytes out, 0 bytes in")) << server_.Log();
}

// Established tunnels are carried by the relay loops: opened one after another, they leave no
// thread behind (the one connection thread is reused), yet each still takes a connection slot,
// and the tunnels still relay.
TEST_F(ServerTest, IdleTunnelsHoldSlotsButNoThreads) {
    server_.SetDword("Maximum Connections", 12);
    Start();
    coretest::TcpServer echo([](int fd) {
        for (std::string got; !(got = coretest::RecvUpTo(fd, 1, 15000)).empty();)
            if (!coretest::SendAll(fd, got)) return;
    });
    auto threads = [this] {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator(
                 "/proc/" + std::to_string(server_.Pid()) + "/task")) {
            (void)e;
            ++n;
        }
        return n;
    };
    auto open = [&] {
        int fd = coretest::ConnectLoopback(server_.Port());
        coretest::SendAll(
            fd, Bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, echo.Port() >> 8, echo.Port() & 0xFF}));
        EXPECT_EQ(coretest::RecvUpTo(fd, 12).size(), 12u);
        return fd;
    };
    std::vector<int> tunnels{open()};
    const int before = threads();
    for (int i = 1; i < 12; ++i) {
        // A moment for the connection thread to go back to its pool after the hand-over.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        tunnels.push_back(open());
    }
    EXPECT_LE(threads(), before + 2);
    // Every slot is taken: the next client is turned away.
    int extra = coretest::ConnectLoopback(server_.Port());
    EXPECT_TRUE(coretest::PeerClosesSilently(extra, 10000));
    close(extra);
    EXPECT_TRUE(server_.WaitForLog("Too many threads (12 out of 12)")) << server_.Log();
    for (int fd : tunnels) {
        ASSERT_TRUE(coretest::SendAll(fd, "z"));
        EXPECT_EQ(coretest::RecvUpTo(fd, 1), "z");
        close(fd);
    }
    // Their slots come back: a new tunnel is served.
    ASSERT_TRUE(testsupport::Eventually([&] {
        int fd = coretest::ConnectLoopback(server_.Port());
        coretest::SendAll(
            fd, Bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, echo.Port() >> 8, echo.Port() & 0xFF}));
        bool served = coretest::RecvUpTo(fd, 12, 2000).size() == 12u;
        close(fd);
        return served;
    }));
}

}  // namespace
