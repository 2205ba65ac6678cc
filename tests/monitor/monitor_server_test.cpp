// The real sentryd with sentryd-monitor and accounting: one CONNECT seen from start to end,
// its accounting record, and a start-up that cannot open the accounting files.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/registry.h"
#include "server/monitor/mon_fifo.h"
#include "tests/monitor/program.h"
#include "tests/support/test_support.h"

namespace {

bool SendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// Up to n bytes, waiting at most 10 s for each read.
std::string RecvUpTo(int fd, size_t n) {
    std::string out;
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) break;
        char buf[4096];
        ssize_t got = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0) break;
        out.append(buf, size_t(got));
    }
    return out;
}

int Connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A loopback echo destination serving one connection.
class EchoOnce {
  public:
    EchoOnce() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 4);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20000) != 1) return;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            for (;;) {
                std::string got = RecvUpTo(c, 1);
                if (got.empty() || !SendAll(c, got)) break;
            }
            close(c);
        });
    }
    ~EchoOnce() {
        thread_.join();
        close(fd_);
    }
    int Port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

class MonitorServer : public ::testing::Test {
  protected:
    testsupport::TempEnvironment env_;
    testsupport::ServerProcess server_{env_};
    std::string socket_ = env_.RunDir() + "/mon.sock";
    std::string audit_ = env_.Root() + "/audit";
};

TEST_F(MonitorServer, OneConnectFromStartToEndInMonitorAndAccounting) {
    ASSERT_EQ(platform::RegSetString(monitor::kMonitorKey, monitor::kPipeNameValue, socket_), 0);
    monitortest::MonitorProgram program({"--json"});
    ASSERT_TRUE(monitortest::WaitForSocket(socket_));
    server_.SetPolicy("set SOCKS5_AUDIT_ROOT " + audit_ +
                      "\n"
                      "auth 127.0.0.0/255.0.0.0 - -\n"
                      "permit - c - - - -\n");
    ASSERT_TRUE(server_.Start()) << server_.Log();

    EchoOnce echo;
    int fd = Connect(server_.Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, std::string("\x05\x01\x00", 3)));
    ASSERT_EQ(RecvUpTo(fd, 2), std::string("\x05\x00", 2)) << server_.Log();
    std::string request("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
    request += char(echo.Port() >> 8);
    request += char(echo.Port() & 0xff);
    ASSERT_TRUE(SendAll(fd, request));
    std::string reply = RecvUpTo(fd, 10);
    ASSERT_EQ(reply.size(), 10u);
    ASSERT_EQ(reply[1], 0) << server_.Log();
    ASSERT_TRUE(SendAll(fd, "hello monitor"));
    EXPECT_EQ(RecvUpTo(fd, 13), "hello monitor");
    close(fd);

    // start, one update per relayed block (two blocks: out and back), end.
    std::string port = std::to_string(echo.Port());
    std::string line = program.Line();
    EXPECT_NE(line.find("\"event\":\"start\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"client\":\"127.0.0.1:"), std::string::npos) << line;
    std::string last;
    for (int i = 0; i < 10; ++i) {
        line = program.Line();
        if (line.empty() || line.find("\"event\":\"end\"") != std::string::npos) break;
        EXPECT_NE(line.find("\"event\":\"update\""), std::string::npos) << line;
        last = line;
    }
    EXPECT_NE(line.find("\"event\":\"end\""), std::string::npos) << line << server_.Log();
    EXPECT_NE(line.find("\"bytes_in\":13,\"bytes_out\":13"), std::string::npos) << line;
    EXPECT_NE(line.find("\"destination\":\"127.0.0.1:" + port + "\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"command\":1"), std::string::npos) << line;
    EXPECT_FALSE(last.empty());

    EXPECT_EQ(server_.Stop(), 0);
    std::string accounting = testsupport::ReadFile(audit_ + "/accounting");
    EXPECT_NE(accounting.find(" v5 connect 127.0.0.1:" + port + " 0 13 13 "), std::string::npos)
        << accounting;
}

TEST_F(MonitorServer, AccountingDirectoryThatIsAFileStopsTheStart) {
    std::string file = env_.WriteFile("audit-file", "not a directory\n");
    server_.SetPolicy("set SOCKS5_AUDIT_ROOT " + file + "\nauth - - -\n");
    ASSERT_TRUE(server_.Start({"debug"}, false));
    EXPECT_EQ(server_.WaitExit(), 255) << server_.Log();
    EXPECT_NE(server_.Log().find("1015"), std::string::npos) << server_.Log();
}

}  // namespace
