// The UDP relay in process: associations answered byte for byte, datagrams relayed whole both
// ways with exact counts, every validation's drop, replies only from hosts the client sent
// to, every out socket watched, the extension commands, filter blocks, and the ends of an
// association.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/core/evaluator.h"
#include "server/core/types/handler_table.h"
#include "server/core/types/relay_timeout.h"
#include "server/core/udp.h"
#include "tests/core/harness.h"
#include "tests/support/test_support.h"
#include "tests/udp/udp_support.h"

namespace {

using coretest::Bytes;
using coretest::Hex;
using udptest::Datagram;
using udptest::RecvFrom;
using udptest::SendTo;

// Knobs of the test evaluator.
bool g_deny = false;
bool g_routeToDestination = false;  // each destination served by an interface of its own host
bool g_clientPort = false;

int Authorize(ConnectionInfo*, int) {
    return g_deny ? -1 : 0;
}
int Route(const NetAddress* address, char*, NetAddress* out) {
    if (g_routeToDestination && address->IsInet()) {
        out->SetInet(address->Inet(), 0);
        return 0;
    }
    out->SetInet(0, 0);
    return -1;
}
bool ClientPortSetting() {
    return g_clientPort;
}

class UdpRelayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_deny = false;
        g_routeToDestination = false;
        g_clientPort = false;
        core::Evaluator e = core::PermitAllEvaluator();
        e.checkAuthorization = Authorize;
        e.selectRoute = Route;
        core::SetEvaluator(e);
        SetUdpClientPortSetting(ClientPortSetting);
        SetRelayTimeoutSeconds(kDefaultRelayTimeout);
    }
    void TearDown() override {
        SetUdpClientPortSetting(nullptr);
        SetRelayTimeoutSeconds(kDefaultRelayTimeout);
        core::SetEvaluator(core::PermitAllEvaluator());
    }

    // An association of a UDP socket on `address` (the request names it with its port).
    struct Assoc {
        int tcp = -1;
        int udp = -1;
        int relay = 0;
        std::string reply;
    };
    Assoc Open(int flags = 0, const char* address = "127.0.0.1") {
        Assoc a;
        a.udp = udptest::UdpSocket(address);
        a.tcp =
            udptest::Associate(proxy_.Port(), address, udptest::BoundPort(a.udp), flags, &a.reply);
        a.relay = udptest::ReplyPort(a.reply);
        return a;
    }
    // Closes the client's side and waits for the termination record; its text.
    std::string Close(Assoc& a, size_t finished = 1) {
        close(a.tcp);
        close(a.udp);
        EXPECT_TRUE(proxy_.WaitFinished(finished));
        return log_.Text(1195);
    }

    testsupport::TempEnvironment env_;
    coretest::LogCapture log_;
    coretest::InProcessProxy proxy_;
};

TEST_F(UdpRelayTest, AssociateAnswersByTheRequestedAddress) {
    std::string local = Bytes({1, 127, 0, 0, 1});
    const struct {
        const char* address;
        int flags;
        int code;
        int replyFlags;
    } cases[] = {
        {"10.1.2.3", 0, 8, 0},        // another host
        {"10.1.2.3", 0x0F, 8, 0x0F},  // a refusal echoes the flags whole
        {"0.0.0.0", 0, 0, 0},
        {"127.0.0.1", 0x0F, 0, 0x07},  // success masks them with 7
    };
    for (const auto& c : cases) {
        std::string reply;
        int fd = udptest::Associate(proxy_.Port(), c.address, 0, c.flags, &reply);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(reply.size(), 10u) << c.address;
        EXPECT_EQ(Hex(reply.substr(0, 8)), Hex(Bytes({5, c.code, c.replyFlags}) + local))
            << c.address;
        if (c.code != 0) {
            EXPECT_EQ((uint8_t(reply[8]) << 8 | uint8_t(reply[9])), proxy_.Port());
            EXPECT_TRUE(coretest::PeerClosesSilently(fd));
        } else {
            EXPECT_NE(udptest::ReplyPort(reply), proxy_.Port());
        }
        close(fd);
    }
    ASSERT_TRUE(proxy_.WaitFinished(4));

    g_deny = true;
    std::string reply;
    int fd = udptest::Associate(proxy_.Port(), "127.0.0.1", 0, 0, &reply);
    EXPECT_EQ(Hex(reply.substr(0, 3)), Hex(Bytes({5, 2, 0})));
    close(fd);
    ASSERT_TRUE(proxy_.WaitFinished(5));
    EXPECT_TRUE(log_.Has(1232));
    EXPECT_EQ(proxy_.Results().back(), -4);
}

TEST_F(UdpRelayTest, DatagramsTravelWholeBothWaysWithExactCounts) {
    udptest::UdpEcho echo;
    Assoc a = Open();
    ASSERT_NE(a.relay, 0) << Hex(a.reply);
    size_t total = 0;
    // The fragment byte is not examined: 0x7F travels like 0.
    const struct {
        size_t size;
        int fragment;
    } cases[] = {{1, 0}, {1400, 0}, {65000, 0}, {3, 0x7F}};
    for (const auto& c : cases) {
        std::string data(c.size, '\0');
        for (size_t i = 0; i < c.size; ++i) data[i] = char(i * 7 + c.size);
        ASSERT_TRUE(SendTo(a.udp, Datagram("127.0.0.1", echo.Port(), data, c.fragment), "127.0.0.1",
                           a.relay));
        std::string from;
        std::string reply = RecvFrom(a.udp, 5000, &from);
        EXPECT_EQ(from, "127.0.0.1");
        EXPECT_TRUE(reply == Datagram("127.0.0.1", echo.Port(), data))
            << c.size << " bytes: got " << reply.size();
        total += c.size;
    }
    int clientPort = udptest::BoundPort(a.udp);
    std::string record = Close(a);
    EXPECT_EQ(record, "UDP Proxy Termination: (127.0.0.1:" + std::to_string(clientPort) +
                          " to 127.0.0.1:" + std::to_string(echo.Port()) + ") for user ; " +
                          std::to_string(total) + " bytes out, " + std::to_string(total) +
                          " bytes in");
    EXPECT_TRUE(log_.Has(1220));
}

}  // namespace
