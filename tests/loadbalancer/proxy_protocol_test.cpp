// Load balancer headers through the real sentryd binary: the client a header names is the one
// the policy judges and accounting records; a listed balancer without a header is closed; a
// header from anyone else is an ordinary first byte.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "server/core/socks_codec.h"
#include "tests/core/harness.h"
#include "tests/support/test_support.h"

namespace {

using coretest::Bytes;
using coretest::ConnectFrom;
using coretest::RecvUpTo;
using coretest::SendAll;

std::string V1(const char* client, int port) {
    return "PROXY TCP4 " + std::string(client) + " 127.0.0.1 " + std::to_string(port) + " 1080\r\n";
}

std::string V2(const char* client, int port) {
    in_addr a{};
    inet_pton(AF_INET, client, &a);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&a);
    return Bytes(
        {0x0D,      0x0A,        0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A,  // sig
         0x21,      0x11,        0x00, 0x0C,                       // PROXY, TCP over IPv4, 12 bytes
         b[0],      b[1],        b[2], b[3], 127,  0,    0,    1,  // client, balancer's destination
         port >> 8, port & 0xFF, 0x04, 0x38});                     // client port, 1080
}

// A version-5 CONNECT to 127.0.0.1:port, with the null method.
std::string Connect(int port) {
    return Bytes({5, 1, 0}) + Bytes({5, 1, 0, 1, 127, 0, 0, 1, port >> 8, port & 0xFF});
}

class ProxyProtocolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Answers every connection with the port the server connected from.
        echo_ = std::make_unique<coretest::TcpServer>([](int fd) {
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
            SendAll(fd, std::to_string(ntohs(peer.sin_port)) + "\n");
        });
        server.SetMultiString("Proxy Protocol From", {"127.0.0.1"});
        server.SetPolicy(
            "logging misc debug system\n"
            "set SOCKS5_AUDIT_ROOT " +
            env.Root() +
            "/audit\n"
            "ban 127.0.0.3 -\n"
            "auth 127.0.0.0/255.0.0.0 - -\n"
            "permit - c - - - -\n");
        ASSERT_TRUE(server.Start()) << server.Log();
    }

    // Sends `bytes` from `source`, then reads the CONNECT's answers: the method choice, the
    // reply, and the echo's line. Empty when the server closed first.
    std::string Exchange(const char* source, const std::string& bytes) {
        int fd = ConnectFrom(source, server.Port());
        if (fd < 0) return "connect failed";
        SendAll(fd, bytes);
        std::string answer = RecvUpTo(fd, 12);
        if (answer.size() == 12 && answer[3] == 0) {
            std::string line;
            for (std::string c; (c = RecvUpTo(fd, 1)).size() == 1 && c != "\n";) line += c;
            answer += line;
        }
        close(fd);
        return answer;
    }

    std::string Accounting() const {
        return testsupport::ReadFile(env.Root() + "/audit/accounting");
    }

    testsupport::TempEnvironment env;
    testsupport::ServerProcess server{env};
    std::unique_ptr<coretest::TcpServer> echo_;
};

TEST_F(ProxyProtocolTest, TheClientAHeaderNamesIsJudgedAndRecorded) {
    struct Case {
        const char* name;
        std::string (*header)(const char*, int);
    } cases[] = {{"text", V1}, {"binary", V2}};
    int clientPort = 40000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++clientPort;
        // The header and the SOCKS bytes in one segment: only the header is taken.
        std::string served =
            Exchange("127.0.0.1", c.header("127.0.0.2", clientPort) + Connect(echo_->Port()));
        ASSERT_GE(served.size(), 12u) << server.Log();
        EXPECT_EQ(served.substr(0, 4), Bytes({5, 0, 5, 0}));
        std::string record = "127.0.0.2:" + std::to_string(clientPort) + " null";
        EXPECT_TRUE(testsupport::Eventually([&] {
            return Accounting().find(record) != std::string::npos;
        })) << Accounting();
        // The ban names the client, not the balancer that relays it.
        EXPECT_EQ(Exchange("127.0.0.1", c.header("127.0.0.3", clientPort) + Connect(echo_->Port())),
                  "");
    }
    EXPECT_TRUE(server.WaitForLog("Proxy: Received connection from banned host")) << server.Log();
    EXPECT_TRUE(server.WaitForLog("relays client 127.0.0.2:40001")) << server.Log();
}

TEST_F(ProxyProtocolTest, AHeaderArrivingInPiecesIsWaitedFor) {
    int fd = ConnectFrom("127.0.0.1", server.Port());
    ASSERT_GE(fd, 0);
    std::string header = V1("127.0.0.2", 41000);
    for (size_t at = 0; at < header.size(); at += 9) {
        SendAll(fd, header.substr(at, 9));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    SendAll(fd, Connect(echo_->Port()));
    EXPECT_EQ(RecvUpTo(fd, 4), Bytes({5, 0, 5, 0})) << server.Log();
    close(fd);
    EXPECT_TRUE(testsupport::Eventually(
        [&] { return Accounting().find("127.0.0.2:41000 null") != std::string::npos; }));
}

TEST_F(ProxyProtocolTest, AClientOnAReservedPortKeepsItsRuleThroughTheBalancer) {
    // The client's port, not the balancer's, asks for an outgoing port in 512..1023, which only
    // a process that may bind such ports can give.
    if (geteuid() != 0) GTEST_SKIP() << "binding ports below 1024 needs root";
    std::string served = Exchange("127.0.0.1", V1("127.0.0.2", 700) + Connect(echo_->Port()));
    ASSERT_GT(served.size(), 12u) << server.Log();
    int outgoing = std::stoi(served.substr(12));
    EXPECT_GE(outgoing, 512);
    EXPECT_LE(outgoing, 1023);
}

TEST_F(ProxyProtocolTest, TheNegotiatingLimitCountsTheClientNotTheBalancer) {
    // A quarter of the 64 slots, 16, may negotiate per host: the balancer holds more than that
    // at once, and only the client named 17 times is refused.
    std::vector<int> held;
    for (int i = 0; i < 20; ++i) {
        int fd = ConnectFrom("127.0.0.1", server.Port());
        ASSERT_GE(fd, 0);
        const char* client = i < 17 ? "127.0.0.2" : "127.0.0.4";
        SendAll(fd, V1(client, 42000 + i));  // and no offer yet
        held.push_back(fd);
        // Each header is read before the next one, so that the 17th is the one refused.
        EXPECT_TRUE(server.WaitForLog("relays client " + std::string(client) + ":" +
                                      std::to_string(42000 + i)))
            << server.Log();
    }
    EXPECT_TRUE(server.WaitForLog("Too many connections negotiating from 127.0.0.2 (16 out of 16)"))
        << server.Log();
    EXPECT_TRUE(coretest::PeerClosesSilently(held[16]));
    for (int i : {0, 17, 19}) {
        SendAll(held[i], Connect(echo_->Port()));
        EXPECT_EQ(RecvUpTo(held[i], 4), Bytes({5, 0, 5, 0})) << i << server.Log();
    }
    for (int fd : held) close(fd);
    EXPECT_EQ(server.Log().find("negotiating from 127.0.0.1"), std::string::npos) << server.Log();
}

TEST_F(ProxyProtocolTest, AListedBalancerWithoutAValidHeaderIsClosed) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* log;
    } cases[] = {
        {"plain SOCKS", Connect(echo_->Port()), "no valid PROXY protocol header: Protocol error"},
        {"broken header", "PROXY TCP4 127.0.0.2 127.0.0.1 99999 1080\r\n" + Connect(echo_->Port()),
         "no valid PROXY protocol header: Protocol error"},
        {"IPv6 client", "PROXY TCP6 2001:db8::7 2001:db8::1 5000 1080\r\n" + Connect(echo_->Port()),
         "names the IPv6 client 2001:db8::7, and this server serves IPv4 clients only"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Exchange("127.0.0.1", c.bytes), "");
        EXPECT_TRUE(server.WaitForLog(c.log)) << server.Log();
    }
    // A balancer that connects and leaves (a plain TCP health check) is closed the same way.
    int fd = ConnectFrom("127.0.0.1", server.Port());
    close(fd);
    EXPECT_TRUE(server.WaitForLog("no valid PROXY protocol header: Connection reset by peer"))
        << server.Log();
}

TEST_F(ProxyProtocolTest, AHeaderFromAnUnlistedAddressIsAnOrdinaryFirstByte) {
    EXPECT_EQ(Exchange("127.0.0.2", V1("127.0.0.9", 5000) + Connect(echo_->Port())), "");
    EXPECT_TRUE(server.WaitForLog("Looks like someone thinks we are an HTTP proxy: P"))
        << server.Log();
    // The binary header's first byte, 13, is an incompatible version: the failure reply.
    EXPECT_EQ(Exchange("127.0.0.2", V2("127.0.0.9", 5000)),
              Bytes({5, socks::kReplyGeneralFailure, 0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(server.WaitForLog("incompatible version number: 13")) << server.Log();
}

}  // namespace
