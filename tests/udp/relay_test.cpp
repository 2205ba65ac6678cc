// The UDP relay in process: associations answered byte for byte, datagrams relayed whole both
// ways with exact counts, every validation's drop, replies only from hosts the client sent
// to, every out socket watched, the extension commands, filter blocks, and the ends of an
// association; with the IPv6 setting, IPv6 clients and destinations under type-4 headers.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "resources/messages.h"
#include "server/core/evaluator.h"
#include "server/core/types/handler_table.h"
#include "server/core/types/relay_timeout.h"
#include "server/core/udp.h"
#include "tests/core/harness.h"
#include "tests/support/test_support.h"
#include "tests/udp/udp_support.h"

using core::AdvancePolicyGeneration;
using core::AsHandler;
using core::ConnectionInfo;
using core::Credentials;
using core::FilterOps;
using core::HandlerKind;
using core::Handlers;
using core::IoContext;
using core::IoDescriptor;
using core::kDefaultRelayTimeout;
using core::kDirToServer;
using core::kHandlerMayEncapsulate;
using core::kIoDecode;
using core::kIoDecodeDatagram;
using core::kIoEncode;
using core::kIoEncodeDatagram;
using core::kMethodDone;
using core::kRelaySend;
using core::NetAddress;
using core::RelayBuffer;
using core::SetRelayTimeoutSeconds;
using core::SetUdpClientPortSetting;

namespace {

using coretest::Bytes;
using coretest::Hex;
using udptest::Datagram;
using udptest::RecvFrom;
using udptest::SendTo;

// Knobs of the test evaluator; atomic, as a test may turn one while an association runs.
std::atomic<bool> g_deny{false};
std::atomic<bool> g_routeToDestination{
    false};  // each destination served by an interface of its own host
std::atomic<bool> g_clientPort{false};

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
        return log_.Text(msg::kUdpEnded.id);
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
    EXPECT_TRUE(log_.Has(msg::kUdpSetupDenied.id));
    EXPECT_EQ(proxy_.Results().back(), -4);
}

// The expected source written as a name: a numeric text stands for its address (PySocks sends
// "0" so by default); any other name is refused as another host would be, and never looked up.
TEST_F(UdpRelayTest, AssociateTakesANumericNameAsItsAddress) {
    const struct {
        const char* name;
        int code;
    } cases[] = {{"0", 0}, {"127.0.0.1", 0}, {"0.0.0.0", 0}, {"10.1.2.3", 8}, {"localhost", 8}};
    size_t finished = 0;
    for (const auto& c : cases) {
        int udp = udptest::UdpSocket("127.0.0.1");
        int port = udptest::BoundPort(udp);
        int fd = coretest::ConnectLoopback(proxy_.Port());
        ASSERT_GE(fd, 0);
        coretest::SendAll(fd, std::string{5, 1, 0});
        ASSERT_EQ(Hex(coretest::RecvUpTo(fd, 2)), Hex(Bytes({5, 0})));
        std::string request = {5, 3, 0, 3, char(std::strlen(c.name))};
        request += c.name;
        request += char(port >> 8);
        request += char(port & 0xFF);
        coretest::SendAll(fd, request);
        std::string reply = coretest::RecvUpTo(fd, 10);
        ASSERT_EQ(reply.size(), 10u) << c.name;
        EXPECT_EQ(int(uint8_t(reply[1])), c.code) << c.name;
        if (c.code == 0) {
            // The client's datagrams are taken from the port it named.
            udptest::UdpEcho echo;
            std::string datagram = Datagram("127.0.0.1", echo.Port(), "hello");
            ASSERT_TRUE(SendTo(udp, datagram, "127.0.0.1", udptest::ReplyPort(reply)));
            EXPECT_EQ(Hex(RecvFrom(udp)), Hex(datagram)) << c.name;
        }
        close(fd);
        close(udp);
        ASSERT_TRUE(proxy_.WaitFinished(++finished));
    }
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
    EXPECT_TRUE(log_.Has(msg::kUdpClientClosed.id));
}

TEST_F(UdpRelayTest, InvalidDatagramsAreDroppedAndTheAssociationGoesOn) {
    udptest::UdpEcho echo;
    Assoc a = Open();
    ASSERT_NE(a.relay, 0);
    int other = udptest::UdpSocket("127.0.0.1");
    const struct {
        int fd;
        std::string datagram;
        int id;
    } cases[] = {
        {other, Datagram("127.0.0.1", echo.Port(), "x"), 1205},  // the client's host, another port
        {a.udp, Datagram("127.0.0.1", echo.Port(), ""), 1207},   // exactly 10 bytes
        {a.udp, Bytes({0, 0, 0, 4, 1, 2, 3, 4, 5, 6, 7, 8, 9}), 1208},  // address type 4
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(SendTo(c.fd, c.datagram, "127.0.0.1", a.relay));
        EXPECT_TRUE(log_.WaitFor(c.id)) << c.id;
    }
    EXPECT_EQ(RecvFrom(other, 200), "");
    // The shortest valid datagram still goes through.
    ASSERT_TRUE(SendTo(a.udp, Datagram("127.0.0.1", echo.Port(), "y"), "127.0.0.1", a.relay));
    EXPECT_EQ(RecvFrom(a.udp), Datagram("127.0.0.1", echo.Port(), "y"));
    EXPECT_EQ(echo.Count(), 1);
    int clientPort = udptest::BoundPort(a.udp);
    EXPECT_NE(log_.Text(msg::kUdpClientNotClient.id)
                  .find("(127.0.0.1:" + std::to_string(udptest::BoundPort(other))),
              std::string::npos)
        << log_.Text(msg::kUdpClientNotClient.id) << " client " << clientPort;
    close(other);
    EXPECT_NE(Close(a).find("1 bytes out, 1 bytes in"), std::string::npos);
}

ConnectionInfo g_accounted;  // what the accounting record of the last association was made from
void Account(ConnectionInfo* conn, int) {
    g_accounted = *conn;
}

// A request for port 0 (an RFC 1928 client that does not know its source yet): the first
// datagram from the client's host fixes the port, and only that port is served from then on.
// The records name the destination with its host, also under the policy's own name
// resolution, which leaves the host of an address empty.
TEST_F(UdpRelayTest, PortZeroIsFixedByTheFirstDatagram) {
    core::Evaluator e = core::CurrentEvaluator();
    e.resolveNames = core::PolicyEvaluator().resolveNames;
    e.fillEmptyNames = core::PolicyEvaluator().fillEmptyNames;
    e.writeAccounting = Account;
    core::SetEvaluator(e);
    udptest::UdpEcho echo;
    size_t finished = 0;
    for (const char* address : {"0.0.0.0", "127.0.0.1"}) {
        SCOPED_TRACE(address);
        std::string reply;
        int tcp = udptest::Associate(proxy_.Port(), address, 0, 0, &reply);
        int relay = udptest::ReplyPort(reply);
        ASSERT_NE(relay, 0) << Hex(reply);
        int first = udptest::UdpSocket("127.0.0.1");
        int second = udptest::UdpSocket("127.0.0.1");
        ASSERT_TRUE(SendTo(first, Datagram("127.0.0.1", echo.Port(), "one"), "127.0.0.1", relay));
        EXPECT_EQ(RecvFrom(first), Datagram("127.0.0.1", echo.Port(), "one"));
        ASSERT_TRUE(SendTo(second, Datagram("127.0.0.1", echo.Port(), "two"), "127.0.0.1", relay));
        EXPECT_EQ(RecvFrom(second, 300), "");
        ASSERT_TRUE(SendTo(first, Datagram("127.0.0.1", echo.Port(), "three"), "127.0.0.1", relay));
        EXPECT_EQ(RecvFrom(first), Datagram("127.0.0.1", echo.Port(), "three"));
        close(tcp);
        ASSERT_TRUE(proxy_.WaitFinished(++finished));
        EXPECT_NE(log_.Texts(msg::kUdpEnded.id)
                      .find("(127.0.0.1:" + std::to_string(udptest::BoundPort(first)) +
                            " to 127.0.0.1:" + std::to_string(echo.Port()) +
                            ") for user ; 8 bytes out, 8 bytes in"),
                  std::string::npos)
            << log_.Texts(msg::kUdpEnded.id);
        EXPECT_STREQ(g_accounted.destHost, "127.0.0.1");
        EXPECT_EQ(ntohs(g_accounted.destAddress.port), echo.Port());
        close(first);
        close(second);
    }
    EXPECT_TRUE(log_.Has(msg::kUdpClientNotClient.id));
}

// After a reconfigure the next datagram to a destination is judged by the policy in force:
// its route (a new out socket) and whether it is permitted at all.
TEST_F(UdpRelayTest, AReconfigureJudgesCachedDestinationsAnew) {
    udptest::UdpEcho echo;
    Assoc a = Open();
    ASSERT_NE(a.relay, 0) << Hex(a.reply);
    ASSERT_TRUE(SendTo(a.udp, Datagram("127.0.0.1", echo.Port(), "a"), "127.0.0.1", a.relay));
    ASSERT_EQ(RecvFrom(a.udp), Datagram("127.0.0.1", echo.Port(), "a"));
    std::string before = echo.LastSender();

    g_routeToDestination = true;
    AdvancePolicyGeneration();
    ASSERT_TRUE(SendTo(a.udp, Datagram("127.0.0.1", echo.Port(), "b"), "127.0.0.1", a.relay));
    ASSERT_EQ(RecvFrom(a.udp), Datagram("127.0.0.1", echo.Port(), "b"));
    EXPECT_NE(echo.LastSender(), before);

    g_deny = true;
    AdvancePolicyGeneration();
    ASSERT_TRUE(SendTo(a.udp, Datagram("127.0.0.1", echo.Port(), "c"), "127.0.0.1", a.relay));
    EXPECT_EQ(RecvFrom(a.udp, 300), "");
    EXPECT_TRUE(log_.WaitFor(msg::kUdpClientSendDenied.id));
    Close(a);
}

TEST_F(UdpRelayTest, RepliesComeOnlyFromHostsTheClientSentTo) {
    udptest::UdpEcho echo;
    Assoc a = Open();
    ASSERT_TRUE(SendTo(a.udp, Datagram("127.0.0.1", echo.Port(), "ping"), "127.0.0.1", a.relay));
    ASSERT_EQ(RecvFrom(a.udp), Datagram("127.0.0.1", echo.Port(), "ping"));
    // The echo saw the out socket; another host sends to it.
    std::string sender = echo.LastSender();
    int outPort = std::stoi(sender.substr(sender.find(':') + 1));
    int rogue = udptest::UdpSocket("127.0.0.3");
    ASSERT_GE(rogue, 0);
    ASSERT_TRUE(SendTo(rogue, "intruder", "127.0.0.1", outPort));
    std::string expect = "The dst (127.0.0.3:" + std::to_string(udptest::BoundPort(rogue));
    for (int i = 0; i < 500 && log_.Texts(msg::kUdpCacheMiss.id).find(expect) == std::string::npos;
         ++i)
        usleep(10000);
    EXPECT_NE(log_.Texts(msg::kUdpCacheMiss.id).find(expect), std::string::npos)
        << log_.Texts(msg::kUdpCacheMiss.id);
    EXPECT_EQ(RecvFrom(a.udp, 200), "");
    // A later host the client does send to is answered again.
    ASSERT_TRUE(SendTo(a.udp, Datagram("127.0.0.1", echo.Port(), "again"), "127.0.0.1", a.relay));
    EXPECT_EQ(RecvFrom(a.udp), Datagram("127.0.0.1", echo.Port(), "again"));
    close(rogue);
    Close(a);
}

TEST_F(UdpRelayTest, EveryOutSocketIsWatched) {
    // Each destination host is served by an interface of its own, so each gets an out socket;
    // far more than 64, and the replies on the last ones arrive too.
    g_routeToDestination = true;
    std::vector<std::string> hosts;
    for (int i = 1; i <= 70; ++i) hosts.push_back("127.0.1." + std::to_string(i));
    udptest::UdpEcho echo(hosts);
    Assoc a = Open();
    for (size_t i = 0; i < hosts.size(); ++i)
        ASSERT_TRUE(SendTo(a.udp, Datagram(hosts[i].c_str(), echo.Port(i), "n" + std::to_string(i)),
                           "127.0.0.1", a.relay));
    std::vector<bool> seen(hosts.size());
    for (size_t k = 0; k < hosts.size(); ++k) {
        std::string reply = RecvFrom(a.udp);
        ASSERT_GT(reply.size(), 10u) << "after " << k << " replies";
        size_t i = std::stoul(reply.substr(11));
        ASSERT_LT(i, hosts.size());
        EXPECT_EQ(reply, Datagram(hosts[i].c_str(), echo.Port(i), "n" + std::to_string(i)));
        seen[i] = true;
    }
    for (size_t i = 0; i < hosts.size(); ++i) {
        EXPECT_TRUE(seen[i]) << hosts[i];
        EXPECT_EQ(echo.LastSender(i).rfind(hosts[i] + ":", 0), 0u) << echo.LastSender(i);
    }
    Close(a);
}

TEST_F(UdpRelayTest, ExtensionCommandsOnTheControlConnection) {
    udptest::UdpEcho echo({"127.0.0.2"});
    Assoc a = Open(0x01);
    ASSERT_NE(a.relay, 0);
    ASSERT_EQ(uint8_t(a.reply[2]), 0x01);
    const struct {
        int command;
        const char* address;
        int port;
        int code;
    } cases[] = {
        {193, "10.9.9.9", 4000, 7},          // not the client's host
        {193, "127.0.0.1", 0, 0},            // use client port: off again
        {195, "127.0.0.2", echo.Port(), 7},  // not yet permitted
        {194, "127.0.0.1", echo.Port(), 8},  // loopback cannot be bound
        {194, "0.0.0.0", echo.Port(), 8},   {194, "127.0.0.2", echo.Port(), 0},
        {195, "127.0.0.2", echo.Port(), 0}, {200, "127.0.0.2", echo.Port(), 7},  // unknown
    };
    std::string bound;
    for (const auto& c : cases) {
        coretest::SendAll(a.tcp, udptest::Request(c.command, 0, c.address, c.port));
        std::string reply = coretest::RecvUpTo(a.tcp, 10);
        ASSERT_EQ(reply.size(), 10u) << c.command << " " << c.address;
        EXPECT_EQ(Hex(reply.substr(0, 4)), Hex(Bytes({5, c.code, 0, 1})))
            << c.command << " " << c.address;
        if (c.command == 194 && c.code == 0) bound = reply.substr(4);
        if (c.command == 195 && c.code == 0) {
            EXPECT_EQ(Hex(reply.substr(4)), Hex(bound));
        }
        if (c.code != 0) {
            EXPECT_EQ(Hex(reply.substr(4)), Hex(Bytes({0, 0, 0, 0, 0, 0})));
        }
    }
    ASSERT_FALSE(bound.empty());
    // The bound destination's out socket is the one its datagrams leave by.
    ASSERT_TRUE(SendTo(a.udp, Datagram("127.0.0.2", echo.Port(), "b"), "127.0.0.1", a.relay));
    EXPECT_EQ(RecvFrom(a.udp), Datagram("127.0.0.2", echo.Port(), "b"));
    int boundPort = uint8_t(bound[4]) << 8 | uint8_t(bound[5]);
    EXPECT_EQ(echo.LastSender(), "127.0.0.1:" + std::to_string(boundPort));
    // An unreadable command ends the association.
    coretest::SendAll(a.tcp, Bytes({5, 194, 0, 9, 0}));
    EXPECT_TRUE(coretest::PeerClosesSilently(a.tcp));
    EXPECT_TRUE(log_.Has(msg::kUdpCommandReadFailed.id));
    EXPECT_TRUE(log_.Has(msg::kUdpClientClosed.id));
    Close(a);
}

TEST_F(UdpRelayTest, WithoutFlagsAnyControlTrafficEndsTheAssociation) {
    Assoc a = Open(0);
    coretest::SendAll(a.tcp, udptest::Request(193, 0, "127.0.0.1", 0));
    EXPECT_TRUE(coretest::PeerClosesSilently(a.tcp));
    EXPECT_TRUE(log_.Has(msg::kUdpClientClosed.id));
    EXPECT_FALSE(log_.Has(msg::kUdpCommandUseClientPort.id));
    Close(a);
}

TEST_F(UdpRelayTest, InactivityEndsTheAssociation) {
    SetRelayTimeoutSeconds(1);
    Assoc a = Open();
    ASSERT_NE(a.relay, 0);
    EXPECT_TRUE(coretest::PeerClosesSilently(a.tcp, 10000));
    EXPECT_TRUE(log_.Has(msg::kUdpInactivityTimeout.id));
    EXPECT_FALSE(log_.Has(msg::kUdpClientClosed.id));
    EXPECT_NE(Close(a).find("0 bytes out, 0 bytes in"), std::string::npos);
}

TEST_F(UdpRelayTest, OutSocketsTakeTheClientsPortWhenAsked) {
    // The client's socket is on 127.0.0.1, the interface on 127.0.0.2: both can hold the port.
    g_routeToDestination = true;
    udptest::UdpEcho echo({"127.0.0.2"});
    Assoc a = Open(0x04);
    ASSERT_NE(a.relay, 0);
    ASSERT_TRUE(SendTo(a.udp, Datagram("127.0.0.2", echo.Port(), "p"), "127.0.0.1", a.relay));
    EXPECT_EQ(RecvFrom(a.udp), Datagram("127.0.0.2", echo.Port(), "p"));
    EXPECT_EQ(echo.LastSender(), "127.0.0.2:" + std::to_string(udptest::BoundPort(a.udp)));
    Close(a);

    // The setting asks the same; where the port is taken nothing is sent, nothing else lost.
    g_routeToDestination = false;
    g_clientPort = true;
    udptest::UdpEcho plain;
    Assoc b = Open(0, "0.0.0.0");
    ASSERT_NE(b.relay, 0) << Hex(b.reply);
    ASSERT_TRUE(SendTo(b.udp, Datagram("127.0.0.1", plain.Port(), "q"), "127.0.0.1", b.relay));
    EXPECT_TRUE(log_.WaitFor(msg::kUdpOutBindFailed.id));
    EXPECT_EQ(RecvFrom(b.udp, 300), "");
    EXPECT_EQ(plain.Count(), 0);
    ASSERT_TRUE(SendTo(b.udp, Datagram("127.0.0.1", plain.Port(), "r"), "127.0.0.1", b.relay));
    EXPECT_TRUE(log_.WaitFor(msg::kUdpOutBindFailed.id));
    close(b.tcp);
    close(b.udp);
    EXPECT_TRUE(proxy_.WaitFinished(2));
}

// A filter that hands the send handler a block of its own.
std::atomic<size_t> g_blockSize{0};
int BlockFilter(RelayBuffer* in, RelayBuffer* out, ConnectionInfo*, void* context, int* direction,
                int* state) {
    static std::vector<uint8_t> block;
    if (*direction != kDirToServer) return 1;
    block.assign(g_blockSize.load(), 'F');
    (void)in;
    (void)context;
    *out = RelayBuffer{block.data(), uint32_t(block.size()), uint32_t(block.size())};
    *state = kRelaySend;
    return 0;
}
int BlockSetup(void*, ConnectionInfo*, FilterOps* ops) {
    *ops = FilterOps{nullptr, BlockFilter, nullptr};
    return 0;
}
int BlockNamed(ConnectionInfo*, char* name) {
    std::strcpy(name, "block");
    return 0;
}

TEST_F(UdpRelayTest, FilterBlocksAreSizeCheckedBeforeTheyAreCopied) {
    Handlers(HandlerKind::kFilter).Register(9, "block", nullptr, 0, AsHandler(BlockSetup));
    core::Evaluator e = core::CurrentEvaluator();
    e.checkFilter = BlockNamed;
    core::SetEvaluator(e);
    udptest::UdpEcho echo;
    Assoc a = Open();
    // Larger than the datagram buffer: refused like a datagram too large to send.
    g_blockSize = 300000;
    ASSERT_TRUE(SendTo(a.udp, Datagram("127.0.0.1", echo.Port(), "x"), "127.0.0.1", a.relay));
    ASSERT_TRUE(log_.WaitFor(msg::kUdpSendtoFailed.id));
    EXPECT_NE(log_.Text(msg::kUdpSendtoFailed.id).find("Message too long"), std::string::npos)
        << log_.Text(msg::kUdpSendtoFailed.id);
    // A block that fits replaces the data, and the association lived on.
    g_blockSize = 2000;
    ASSERT_TRUE(SendTo(a.udp, Datagram("127.0.0.1", echo.Port(), "x"), "127.0.0.1", a.relay));
    EXPECT_EQ(RecvFrom(a.udp), Datagram("127.0.0.1", echo.Port(), std::string(2000, 'F')));
    Close(a);
}

// A method that wraps the stream in packets {length, bytes ^ 0x5A} and every datagram in
// bytes ^ 0x5A; a datagram of one byte cannot be decoded.
int Scramble(IoDescriptor* in, IoDescriptor* out, int operation, void*) {
    bool stream = operation == kIoEncode || operation == kIoDecode;
    uint32_t skip = operation == kIoDecode ? 1 : 0;
    uint32_t prefix = operation == kIoEncode ? 1 : 0;
    if (operation == kIoDecodeDatagram && in->length == 1) return -1;
    if (!stream && operation != kIoEncodeDatagram && operation != kIoDecodeDatagram) return -1;
    out->length = in->length - skip + prefix;
    out->size = out->length;
    out->data = static_cast<uint8_t*>(std::malloc(out->length ? out->length : 1));
    if (prefix) out->data[0] = uint8_t(in->length);
    for (uint32_t i = skip; i < in->length; ++i) out->data[i - skip + prefix] = in->data[i] ^ 0x5A;
    return 0;
}
int PacketSize(IoDescriptor* raw, int, void*) {
    if (raw->length == 0) return 1;
    return int(1 + raw->data[0]) - int(raw->length);
}
int ScrambleMethod(void*, IoContext* io, int*, double*, Credentials*, int, void* const*) {
    io->encapsulate = Scramble;
    io->packetSize = PacketSize;
    return kMethodDone;
}
std::string Xor(std::string s) {
    for (char& c : s) c = char(c ^ 0x5A);
    return s;
}

TEST_F(UdpRelayTest, DatagramsPassThroughTheMethodsEncapsulation) {
    Handlers(HandlerKind::kServerMethod)
        .Register(0x80, "scramble", nullptr, kHandlerMayEncapsulate, AsHandler(ScrambleMethod));
    udptest::UdpEcho echo;
    int udp = udptest::UdpSocket("127.0.0.1");
    int tcp = coretest::ConnectLoopback(proxy_.Port());
    coretest::SendAll(tcp, Bytes({5, 1, 0x80}));
    ASSERT_EQ(Hex(coretest::RecvUpTo(tcp, 2)), Hex(Bytes({5, 0x80})));
    std::string request = udptest::Request(3, 0, "127.0.0.1", udptest::BoundPort(udp));
    coretest::SendAll(tcp, std::string(1, char(request.size())) + Xor(request));
    std::string reply = coretest::RecvUpTo(tcp, 11);
    ASSERT_EQ(reply.size(), 11u);
    int relay = udptest::ReplyPort(Xor(reply.substr(1)));
    ASSERT_NE(relay, 0);

    std::string data(1400, 'd');
    ASSERT_TRUE(SendTo(udp, Xor(Datagram("127.0.0.1", echo.Port(), data)), "127.0.0.1", relay));
    EXPECT_EQ(Xor(RecvFrom(udp)), Datagram("127.0.0.1", echo.Port(), data));
    // The destination got the data in the clear.
    EXPECT_EQ(echo.Count(), 1);
    ASSERT_TRUE(SendTo(udp, "x", "127.0.0.1", relay));
    EXPECT_TRUE(log_.WaitFor(msg::kUdpClientDecodeFailed.id));
    close(tcp);
    close(udp);
    ASSERT_TRUE(proxy_.WaitFinished(1));
    EXPECT_NE(log_.Text(msg::kUdpEnded.id).find("1400 bytes out, 1400 bytes in"),
              std::string::npos);
}

// ---- with the IPv6 setting ----------------------------------------------------------------

class UdpRelay6Test : public UdpRelayTest {
  protected:
    void SetUp() override {
        UdpRelayTest::SetUp();
        int probe = udptest::UdpSocket("::1");
        if (probe < 0) GTEST_SKIP() << "::1 cannot be bound here";
        close(probe);
        SetIpv6(true);
    }
    void TearDown() override {
        SetIpv6(false);
        UdpRelayTest::TearDown();
    }
    static void SetIpv6(bool on) {
        core::CoreSettings s;
        s.ipv6 = on;
        core::SetPermitAllSettings(s);
    }
};

// An IPv4 client whose datagrams go to IPv4 and IPv6 destinations in one association: each
// comes back whole under the header of its source (type 4 for the IPv6 echo), the IPv6 echo
// sees an IPv6 out socket opened beside the IPv4 one, and the termination record names the
// IPv6 destination in brackets.
TEST_F(UdpRelay6Test, OneAssociationReachesBothFamiliesWithExactHeaders) {
    udptest::UdpEcho echo({"127.0.0.1", "::1"});
    Assoc a = Open();
    ASSERT_NE(a.relay, 0) << Hex(a.reply);
    const struct {
        const char* host;
        size_t echoIndex;
        size_t size;
    } cases[] = {{"::1", 1, 1}, {"127.0.0.1", 0, 1400}, {"::1", 1, 65000}, {"::1", 1, 7}};
    size_t total = 0;
    for (const auto& c : cases) {
        std::string data(c.size, '\0');
        for (size_t i = 0; i < c.size; ++i) data[i] = char(i * 13 + c.size);
        std::string datagram = Datagram(c.host, echo.Port(c.echoIndex), data);
        ASSERT_TRUE(SendTo(a.udp, datagram, "127.0.0.1", a.relay));
        std::string back = RecvFrom(a.udp);
        EXPECT_TRUE(back == datagram) << c.host << " " << c.size << ": " << Hex(back.substr(0, 24));
        total += c.size;
    }
    EXPECT_EQ(Hex(Datagram("::1", 0x1234, "z").substr(0, 22)),
              Hex(Bytes({0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x12, 0x34})));
    EXPECT_EQ(echo.LastSender(0).rfind("127.0.0.1:", 0), 0u) << echo.LastSender(0);
    EXPECT_EQ(echo.LastSender(1).rfind("[::1]:", 0), 0u) << echo.LastSender(1);
    std::string interfaces = log_.Texts(msg::kUdpOutInterface.id);
    EXPECT_NE(interfaces.find("UDP Out interface: 0.0.0.0:"), std::string::npos) << interfaces;
    EXPECT_NE(interfaces.find("UDP Out interface: [::]:"), std::string::npos) << interfaces;

    int clientPort = udptest::BoundPort(a.udp);
    EXPECT_EQ(Close(a), "UDP Proxy Termination: (127.0.0.1:" + std::to_string(clientPort) +
                            " to [::1]:" + std::to_string(echo.Port(1)) + ") for user ; " +
                            std::to_string(total) + " bytes out, " + std::to_string(total) +
                            " bytes in");
}

// With use-client-port the IPv6 out socket takes the client's port, which the client's own
// IPv4 socket holds on this host: IPv6 out sockets carry IPv6 only.
TEST_F(UdpRelay6Test, TheIpv6OutSocketTakesTheClientsPort) {
    g_clientPort = true;
    udptest::UdpEcho echo({"::1"});
    Assoc a = Open();
    ASSERT_NE(a.relay, 0) << Hex(a.reply);
    std::string datagram = Datagram("::1", echo.Port(), "bound");
    ASSERT_TRUE(SendTo(a.udp, datagram, "127.0.0.1", a.relay));
    EXPECT_EQ(Hex(RecvFrom(a.udp)), Hex(datagram));
    EXPECT_EQ(echo.LastSender(), "[::1]:" + std::to_string(udptest::BoundPort(a.udp)));
    Close(a);
}

// An IPv6 client: the reply names the relay with type 4 in the client's family, the relay
// takes datagrams only from the client's IPv6 endpoint (its first datagram fixes the port
// when the request named port 0), reaches both families, and the records bracket the client.
TEST_F(UdpRelay6Test, AnIpv6ClientIsAnsweredAndServedInItsFamily) {
    coretest::InProcessProxy proxy(false, "::1");
    ASSERT_NE(proxy.Port(), 0);
    udptest::UdpEcho echo({"127.0.0.1", "::1"});
    const struct {
        const char* requested;
        bool portZero;  // the request names port 0, else the client socket's port
    } cases[] = {{"::1", false}, {"::", true}, {"0.0.0.0", true}};
    size_t finished = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        int udp = udptest::UdpSocket("::1");
        int other = udptest::UdpSocket("::1");
        int port = udptest::BoundPort(udp);
        std::string reply;
        int tcp =
            udptest::Associate(proxy.Port(), c.requested, c.portZero ? 0 : port, 0, &reply, "::1");
        int relay = udptest::ReplyPort(reply);
        ASSERT_EQ(reply.size(), 22u) << Hex(reply);
        std::string head = Bytes({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
        EXPECT_EQ(Hex(reply.substr(0, 20)), Hex(head));
        for (size_t i : {1u, 0u}) {
            std::string datagram = Datagram(i ? "::1" : "127.0.0.1", echo.Port(i), "six");
            ASSERT_TRUE(SendTo(udp, datagram, "::1", relay));
            EXPECT_EQ(Hex(RecvFrom(udp)), Hex(datagram)) << i;
        }
        ASSERT_TRUE(SendTo(other, Datagram("::1", echo.Port(1), "not me"), "::1", relay));
        EXPECT_TRUE(log_.WaitFor(msg::kUdpClientNotClient.id));
        EXPECT_EQ(RecvFrom(other, 200), "");
        close(tcp);
        ASSERT_TRUE(proxy.WaitFinished(++finished));
        EXPECT_NE(log_.Texts(msg::kUdpEnded.id)
                      .find("([::1]:" + std::to_string(port) + " to 127.0.0.1:" +
                            std::to_string(echo.Port(0)) + ") for user ; 6 bytes out"),
                  std::string::npos)
            << log_.Texts(msg::kUdpEnded.id);
        EXPECT_NE(log_.Texts(msg::kUdpClientNotClient.id)
                      .find("([::1]:" + std::to_string(udptest::BoundPort(other))),
                  std::string::npos)
            << log_.Texts(msg::kUdpClientNotClient.id);
        close(udp);
        close(other);
    }
}

// With the setting off a type-4 header is invalid as before, a v4-mapped one too: dropped
// ("invalid address"), nothing sent, and the association goes on. With it on, a v4-mapped
// header is the IPv4 destination, answered under the type-1 header of its source.
TEST_F(UdpRelay6Test, Type4HeadersWithTheSettingOffAndV4Mapped) {
    SetIpv6(false);
    udptest::UdpEcho echo({"127.0.0.1", "::1"});
    Assoc a = Open();
    ASSERT_NE(a.relay, 0);
    const struct {
        const char* host;
        size_t echoIndex;
    } cases[] = {{"::1", 1}, {"::ffff:127.0.0.1", 0}};
    for (const auto& c : cases) {
        int before = log_.Count(msg::kUdpClientBadAddress.id);
        ASSERT_TRUE(
            SendTo(a.udp, Datagram(c.host, echo.Port(c.echoIndex), "x"), "127.0.0.1", a.relay));
        for (int i = 0; i < 500 && log_.Count(msg::kUdpClientBadAddress.id) == before; ++i)
            usleep(10000);
        EXPECT_EQ(log_.Count(msg::kUdpClientBadAddress.id), before + 1) << c.host;
    }
    EXPECT_EQ(RecvFrom(a.udp, 200), "");
    std::string datagram = Datagram("127.0.0.1", echo.Port(0), "still");
    ASSERT_TRUE(SendTo(a.udp, datagram, "127.0.0.1", a.relay));
    EXPECT_EQ(Hex(RecvFrom(a.udp)), Hex(datagram));
    EXPECT_EQ(echo.Count(), 1);

    SetIpv6(true);
    ASSERT_TRUE(
        SendTo(a.udp, Datagram("::ffff:127.0.0.1", echo.Port(0), "mapped"), "127.0.0.1", a.relay));
    EXPECT_EQ(Hex(RecvFrom(a.udp)), Hex(Datagram("127.0.0.1", echo.Port(0), "mapped")));
    EXPECT_EQ(echo.Count(), 2);
    Close(a);
}

}  // namespace
