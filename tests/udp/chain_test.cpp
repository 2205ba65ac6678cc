// Upstream chaining in process: alternatives tried in turn, the bytes the upstream sees and
// what the client is answered, refusals, the credentials put back, and UDP through an
// upstream association of a second in-process server.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "resources/messages.h"
#include "server/core/evaluator.h"
#include "server/core/socks_codec.h"
#include "server/core/types/handler_table.h"
#include "server/core/types/relay_timeout.h"
#include "server/core/udp.h"
#include "tests/core/harness.h"
#include "tests/support/test_support.h"
#include "tests/udp/udp_support.h"

using core::AsHandler;
using core::ConnectionInfo;
using core::Credentials;
using core::HandlerKind;
using core::Handlers;
using core::IoContext;
using core::kDefaultRelayTimeout;
using core::kMethodDone;
using core::kTextSize;
using core::NetAddress;
using core::NetAddressText;
using core::SetRelayTimeoutSeconds;
using core::SetUdpClientPortSetting;

namespace {

using coretest::Bytes;
using coretest::Hex;
using udptest::Datagram;

// The upstream candidates every destination gets (none: direct), and which client hosts are
// sent through them.
std::mutex g_lock;
std::vector<int> g_candidatePorts;
std::string g_candidateHost;  // of every candidate: "127.0.0.1" unless a test says "::1"
int g_version = 5;
uint32_t g_directClientHost = 0;  // network order; clients from here go direct
uint32_t g_proxyInterface = 0;    // network order; the interface that serves the proxies
ConnectionInfo g_accounted;       // the last connection accounting saw
core::Evaluator g_base;

int ResolveWithProxy(ConnectionInfo* conn) {
    int r = g_base.resolveNames(conn);
    std::lock_guard<std::mutex> g(g_lock);
    conn->nextProxyVersion = 0;
    conn->proxyCandidateCount = 0;
    if (g_candidatePorts.empty() || conn->clientAddress.Inet() == g_directClientHost) return r;
    conn->nextProxyVersion = uint8_t(g_version);
    conn->proxyCandidateCount = int(g_candidatePorts.size());
    for (size_t i = 0; i < g_candidatePorts.size(); ++i) {
        sockaddr_storage a;
        socklen_t length = udptest::SocketAddress(g_candidateHost.c_str(), g_candidatePorts[i], &a);
        conn->proxyCandidates[i] =
            NetAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&a), length);
    }
    conn->nextProxyAddress = conn->proxyCandidates[0];
    NetAddressText(conn->nextProxyAddress, conn->nextProxyName, kTextSize);
    return 0;
}
int RouteProxies(const NetAddress* address, char*, NetAddress* out) {
    std::lock_guard<std::mutex> g(g_lock);
    bool proxy = false;
    for (int p : g_candidatePorts) proxy |= address->port == htons(uint16_t(p));
    if (proxy && g_proxyInterface) {
        out->SetInet(g_proxyInterface, 0);
        return 0;
    }
    out->SetInet(0, 0);
    return -1;
}
std::atomic<int> g_authorizations{0};
int CountAuthorization(ConnectionInfo*, int) {
    ++g_authorizations;
    return 0;
}
void Account(ConnectionInfo* conn, int) {
    std::lock_guard<std::mutex> g(g_lock);
    g_accounted = *conn;
}
bool NoClientPort() {
    return false;
}

class ChainTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_base = core::PermitAllEvaluator();
        core::Evaluator e = g_base;
        e.resolveNames = ResolveWithProxy;
        e.selectRoute = RouteProxies;
        e.writeAccounting = Account;
        e.checkAuthorization = CountAuthorization;
        core::SetEvaluator(e);
        g_authorizations = 0;
        SetUdpClientPortSetting(NoClientPort);
        SetRelayTimeoutSeconds(kDefaultRelayTimeout);
        std::lock_guard<std::mutex> g(g_lock);
        g_candidatePorts.clear();
        g_candidateHost = "127.0.0.1";
        g_version = 5;
        g_directClientHost = 0;
        g_proxyInterface = 0;
        std::memset(&g_accounted, 0, sizeof g_accounted);
    }
    void TearDown() override {
        SetUdpClientPortSetting(nullptr);
        core::SetPermitAllSettings(core::CoreSettings{});
        core::SetEvaluator(core::PermitAllEvaluator());
    }
    void Candidates(std::vector<int> ports, int version = 5) {
        std::lock_guard<std::mutex> g(g_lock);
        g_candidatePorts = std::move(ports);
        g_version = version;
    }
    // A version-5 CONNECT to 10.0.0.1:80 through the proxy; the socket, reply in *reply.
    int Connect(std::string* reply) {
        int fd = coretest::ConnectLoopback(proxy_.Port());
        coretest::SendAll(fd, Bytes({5, 1, 0}));
        coretest::RecvUpTo(fd, 2);
        coretest::SendAll(fd, udptest::Request(1, 0, "10.0.0.1", 80));
        *reply = coretest::RecvUpTo(fd, 10);
        return fd;
    }

    testsupport::TempEnvironment env_;
    coretest::LogCapture log_;
    coretest::InProcessProxy proxy_;
};

TEST_F(ChainTest, AlternativesAreTriedInTurn) {
    std::atomic<int> connections{0};
    std::string request;
    coretest::TcpServer upstream([&](int fd) {
        ++connections;
        udptest::ServeSocks5Echo(fd, 0, &request);
    });
    Candidates({testsupport::FreeLoopbackPort(), testsupport::FreeLoopbackPort(), upstream.Port()});
    std::string reply;
    int fd = Connect(&reply);
    // The client is answered with the upstream's reply address.
    EXPECT_EQ(Hex(reply), Hex(udptest::Request(0, 0, "127.0.0.1", 4321)));
    EXPECT_TRUE(coretest::SendAll(fd, "through"));
    EXPECT_EQ(coretest::RecvUpTo(fd, 7), "through");
    close(fd);
    ASSERT_TRUE(proxy_.WaitFinished(1));
    EXPECT_EQ(log_.Count(msg::kChainConnectFailed.id), 2)
        << log_.Texts(msg::kChainConnectFailed.id);
    EXPECT_EQ(Hex(request), Hex(udptest::Request(1, 0, "10.0.0.1", 80)));
    std::lock_guard<std::mutex> g(g_lock);
    EXPECT_EQ(ntohs(g_accounted.nextProxyAddress.port), upstream.Port());
    EXPECT_STREQ(g_accounted.nextProxyName, "127.0.0.1");
    EXPECT_EQ(connections, 1);
}

// The client's end of stream is passed on to the upstream, whose answer after it still
// arrives, every time.
TEST_F(ChainTest, HalfCloseTravelsThroughAnUpstream) {
    coretest::TcpServer upstream([](int fd) {
        if (udptest::ServeSocks5Opening(fd)) coretest::ServeAnswerAfterEnd(fd);
    });
    Candidates({upstream.Port()});
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        std::string reply;
        int fd = Connect(&reply);
        ASSERT_EQ(Hex(reply.substr(0, 2)), Hex(Bytes({5, 0})));
        coretest::SendAll(fd, "request " + std::to_string(round));
        shutdown(fd, SHUT_WR);
        EXPECT_EQ(coretest::RecvToEnd(fd), std::to_string(round) + " tseuqer");
        close(fd);
        ASSERT_TRUE(proxy_.WaitFinished(size_t(round) + 1));
    }
    EXPECT_EQ(log_.Count(msg::kTcpEndedNormally.id), 5);
    EXPECT_NE(log_.Text(msg::kTcpEndedNormally.id).find("9 bytes out, 9 bytes in"),
              std::string::npos)
        << log_.Text(msg::kTcpEndedNormally.id);
}

TEST_F(ChainTest, RefusalsReachTheClientAsCode5) {
    const struct {
        const char* name;
        std::string answer;  // to the method offer
        int id;
    } cases[] = {
        {"a version-4 server answering the offer", Bytes({4, 0}), 3129},
        {"no acceptable method", Bytes({5, 255}), 1083},
    };
    size_t finished = 0;
    for (const auto& c : cases) {
        coretest::TcpServer upstream([&](int fd) {
            coretest::RecvUpTo(fd, 3);
            coretest::SendAll(fd, c.answer);
            coretest::PeerClosesSilently(fd);
        });
        Candidates({upstream.Port()});
        std::string reply;
        int fd = Connect(&reply);
        EXPECT_EQ(Hex(reply.substr(0, 3)), Hex(Bytes({5, 5, 0}))) << c.name;
        close(fd);
        ASSERT_TRUE(proxy_.WaitFinished(++finished));
        EXPECT_TRUE(log_.Has(c.id)) << c.name;
    }
    // Every candidate refusing the connection: code 5 too.
    Candidates({testsupport::FreeLoopbackPort(), testsupport::FreeLoopbackPort()});
    std::string reply;
    int fd = Connect(&reply);
    EXPECT_EQ(Hex(reply.substr(0, 3)), Hex(Bytes({5, 5, 0})));
    close(fd);
    ASSERT_TRUE(proxy_.WaitFinished(++finished));
}

TEST_F(ChainTest, Version4UpstreamGetsTheRequestOnTheClientsBehalf) {
    std::string request;
    coretest::TcpServer upstream([&](int fd) {
        request = coretest::RecvUpTo(fd, 14);
        coretest::SendAll(fd, Bytes({0, socks::kSocks4Granted, 0, 0, 0, 0, 0, 0}));
        char c;
        while (recv(fd, &c, 1, 0) == 1) send(fd, &c, 1, MSG_NOSIGNAL);
    });
    Candidates({upstream.Port()}, 4);
    // A version-4 client with a user id: the upstream sees the same id.
    int fd = coretest::ConnectLoopback(proxy_.Port());
    coretest::SendAll(fd, Bytes({4, 1, 0, 80, 10, 0, 0, 1}) + "alice" + std::string(1, '\0'));
    std::string reply = coretest::RecvUpTo(fd, 8);
    EXPECT_EQ(Hex(reply.substr(0, 2)), Hex(Bytes({0, socks::kSocks4Granted})));
    EXPECT_TRUE(coretest::SendAll(fd, "v4"));
    EXPECT_EQ(coretest::RecvUpTo(fd, 2), "v4");
    close(fd);
    ASSERT_TRUE(proxy_.WaitFinished(1));
    EXPECT_EQ(Hex(request),
              Hex(Bytes({4, 1, 0, 80, 10, 0, 0, 1}) + "alice" + std::string(1, '\0')));
}

// A name that did not resolve here goes to a version-4 upstream in the 4a form.
TEST_F(ChainTest, Version4UpstreamGetsANameItCouldNotResolveHereAs4a) {
    std::string request;
    coretest::TcpServer upstream([&](int fd) {
        request = coretest::RecvUpTo(fd, 8 + 6 + 16);
        coretest::SendAll(fd, Bytes({0, socks::kSocks4Granted, 0, 0, 0, 0, 0, 0}));
        coretest::RecvToEnd(fd);
    });
    Candidates({upstream.Port()}, 4);
    int fd = coretest::ConnectLoopback(proxy_.Port());
    coretest::SendAll(fd, Bytes({4, 1, 0, 80, 0, 0, 0, 1}) + "alice" + std::string(1, '\0') +
                              "nowhere.invalid" + std::string(1, '\0'));
    EXPECT_EQ(Hex(coretest::RecvUpTo(fd, 8).substr(0, 2)), Hex(Bytes({0, socks::kSocks4Granted})));
    close(fd);
    ASSERT_TRUE(proxy_.WaitFinished(1));
    EXPECT_EQ(Hex(request), Hex(Bytes({4, 1, 0, 80, 0, 0, 0, 1}) + "alice" + std::string(1, '\0') +
                                "nowhere.invalid" + std::string(1, '\0')));
}

// A client-side method that logs in toward the upstream under another name.
int UpstreamLogin(void*, IoContext*, int*, double*, Credentials* credentials, int, void* const*) {
    std::strcpy(credentials->name, "upstream-user");
    return kMethodDone;
}

TEST_F(ChainTest, TheClientsUserNameIsPutBackAfterAClientSideMethod) {
    Handlers(HandlerKind::kClientMethod)
        .Register(0x42, "login", nullptr, 0, AsHandler(UpstreamLogin));
    coretest::TcpServer upstream([](int fd) { udptest::ServeSocks5Echo(fd, 0x42); });
    Candidates({upstream.Port()});
    int fd = coretest::ConnectLoopback(proxy_.Port());
    coretest::SendAll(fd, Bytes({4, 1, 0, 80, 10, 0, 0, 1}) + "alice" + std::string(1, '\0'));
    EXPECT_EQ(Hex(coretest::RecvUpTo(fd, 8).substr(0, 2)), Hex(Bytes({0, socks::kSocks4Granted})));
    close(fd);
    ASSERT_TRUE(proxy_.WaitFinished(1));
    EXPECT_TRUE(log_.Has(msg::kChainGoodReply.id));
    std::lock_guard<std::mutex> g(g_lock);
    EXPECT_STREQ(g_accounted.userName, "alice");
    EXPECT_STREQ(g_accounted.credentials.name, "alice");
}

TEST_F(ChainTest, UdpAssociationWhoseUpstreamRefusesFailsAtOnce) {
    std::atomic<int> connections{0};
    coretest::TcpServer upstream([&](int fd) {
        ++connections;
        udptest::ServeSocks5Echo(fd);
    });
    Candidates({testsupport::FreeLoopbackPort(), upstream.Port()});
    int udp = udptest::UdpSocket("127.0.0.1");
    std::string reply;
    int tcp = udptest::Associate(proxy_.Port(), "127.0.0.1", udptest::BoundPort(udp), 0, &reply);
    int relay = udptest::ReplyPort(reply);
    ASSERT_NE(relay, 0);
    ASSERT_TRUE(udptest::SendTo(udp, Datagram("10.0.0.1", 53, "q"), "127.0.0.1", relay));
    // The datagram is dropped in the send handler, which ends the association.
    EXPECT_TRUE(coretest::PeerClosesSilently(tcp));
    close(tcp);
    close(udp);
    ASSERT_TRUE(proxy_.WaitFinished(1));
    EXPECT_EQ(log_.Count(msg::kChainConnectFailed.id), 1);
    EXPECT_TRUE(log_.Has(msg::kUdpChainExchangeFailed.id));
    EXPECT_TRUE(log_.Has(msg::kUdpSendConnectFailed.id));
    EXPECT_TRUE(log_.Has(msg::kUdpEnded.id));
    EXPECT_EQ(connections, 0);
}

TEST_F(ChainTest, UdpTravelsThroughAnUpstreamAssociation) {
    // Clients of this proxy go through the second one; the second one's clients (this proxy's
    // control connections and out sockets, on 127.0.0.9) go direct.
    coretest::InProcessProxy second;
    udptest::UdpEcho echo({"127.0.0.2"});
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_directClientHost = udptest::Ip("127.0.0.9");
        g_proxyInterface = udptest::Ip("127.0.0.9");
    }
    Candidates({second.Port()});
    int udp = udptest::UdpSocket("127.0.0.1");
    std::string reply;
    int tcp = udptest::Associate(proxy_.Port(), "127.0.0.1", udptest::BoundPort(udp), 0, &reply);
    int relay = udptest::ReplyPort(reply);
    ASSERT_NE(relay, 0);
    for (size_t size : {1u, 1400u, 65000u}) {
        std::string data(size, char('a' + size % 26));
        ASSERT_TRUE(
            udptest::SendTo(udp, Datagram("127.0.0.2", echo.Port(), data), "127.0.0.1", relay));
        std::string back = udptest::RecvFrom(udp);
        EXPECT_TRUE(back == Datagram("127.0.0.2", echo.Port(), data))
            << size << ": " << back.size();
    }
    // The destination saw the second proxy's out socket, not ours.
    EXPECT_EQ(echo.Count(), 3);
    EXPECT_EQ(echo.LastSender().rfind("127.0.0.1:", 0), 0u) << echo.LastSender();
    close(tcp);
    close(udp);
    ASSERT_TRUE(proxy_.WaitFinished(1));
    // Closing our association closed its control connection to the second one.
    EXPECT_TRUE(second.WaitFinished(1));
    EXPECT_EQ(log_.Count(msg::kUdpEnded.id), 2);
    EXPECT_TRUE(log_.Has(msg::kChainConnected.id));
    EXPECT_FALSE(log_.Has(msg::kUdpChainExchangeFailed.id));
}

// Closes a descriptor at the end of the scope, after the scripted servers declared below it have
// joined the threads that still use it.
struct ClosedLast {
    int fd;
    ~ClosedLast() { close(fd); }
};

TEST_F(ChainTest, AnUpstreamAssociationWhoseControlClosedIsDroppedAndOpenedAgain) {
    // A scripted upstream: answers the UDP ASSOCIATE with a relay socket of its own, takes one
    // datagram, closes the control connection, and then sends from the relay anyway.
    int relaySocket = udptest::UdpSocket("127.0.0.1");
    ClosedLast relayGuard{relaySocket};
    int relayPort = udptest::BoundPort(relaySocket);
    std::atomic<int> connections{0};
    std::atomic<bool> lateSent{false};
    coretest::TcpServer upstream([&](int fd) {
        int n = ++connections;
        coretest::RecvUpTo(fd, 3);
        coretest::SendAll(fd, Bytes({5, 0}));
        std::string request = coretest::RecvUpTo(fd, 10);
        if (request.size() != 10 || request[1] != 3) return;
        coretest::SendAll(fd, udptest::Request(0, 0, "127.0.0.1", relayPort));
        std::string from;
        int fromPort = 0;
        std::string datagram = udptest::RecvFrom(relaySocket, 5000, &from, &fromPort);
        if (n == 1) {
            close(fd);
            usleep(100000);  // the close reaches the server before the datagram does
            udptest::SendTo(relaySocket, datagram, from.c_str(), fromPort);
            lateSent = true;
        } else {
            udptest::SendTo(relaySocket, datagram, from.c_str(), fromPort);
            coretest::PeerClosesSilently(fd);
        }
    });
    Candidates({upstream.Port()});
    int udp = udptest::UdpSocket("127.0.0.1");
    std::string reply;
    int tcp = udptest::Associate(proxy_.Port(), "127.0.0.1", udptest::BoundPort(udp), 0, &reply);
    int relay = udptest::ReplyPort(reply);
    ASSERT_NE(relay, 0);
    ASSERT_TRUE(udptest::SendTo(udp, Datagram("10.0.0.1", 53, "one"), "127.0.0.1", relay));
    ASSERT_TRUE(log_.WaitFor(msg::kUdpServerDead.id));
    EXPECT_EQ(udptest::RecvFrom(udp, 200), "");
    EXPECT_TRUE(lateSent);
    // The next datagram opens a new upstream association, whose answer comes through.
    ASSERT_TRUE(udptest::SendTo(udp, Datagram("10.0.0.1", 53, "two"), "127.0.0.1", relay));
    EXPECT_EQ(udptest::RecvFrom(udp), Datagram("10.0.0.1", 53, "two"));
    EXPECT_EQ(connections, 2);
    close(tcp);
    close(udp);
    ASSERT_TRUE(proxy_.WaitFinished(1));
}

// With the IPv6 setting, a version-5 upstream on either family gets an IPv6 destination as a
// type-4 header and its type-4 answer reaches the client byte for byte. The control connection
// and the out socket are of the upstream's family; a relay named "::" means the upstream's own
// address, and a relay of the other family is reached from an out socket of that family.
TEST_F(ChainTest, UdpThroughAnUpstreamCarriesType4Headers) {
    int probe = udptest::UdpSocket("::1");
    if (probe < 0) GTEST_SKIP() << "::1 cannot be bound here";
    close(probe);
    core::CoreSettings settings;
    settings.ipv6 = true;
    core::SetPermitAllSettings(settings);
    const struct {
        const char* upstreamHost;
        const char* relayHost;   // where the upstream's relay socket is
        const char* relayNamed;  // what its reply names
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", "127.0.0.1"}, {"::1", "::1", "::"}, {"127.0.0.1", "::1", "::1"}};
    size_t finished = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.upstreamHost) + " relay " + c.relayNamed);
        const bool v6 = std::string(c.upstreamHost) == "::1";
        int relaySocket = udptest::UdpSocket(c.relayHost);
        ClosedLast relayGuard{relaySocket};
        int relayPort = udptest::BoundPort(relaySocket);
        std::mutex lock;  // the upstream's thread writes what it saw, the test reads it
        std::string request, seen;
        coretest::TcpServer upstream(
            [&](int fd) {
                coretest::RecvUpTo(fd, 3);
                coretest::SendAll(fd, Bytes({5, 0}));
                std::string head = coretest::RecvUpTo(fd, 4);
                if (head.size() != 4) return;
                head += coretest::RecvUpTo(fd, head[3] == 4 ? 18 : 6);
                coretest::SendAll(fd, udptest::Request(0, 0, c.relayNamed, relayPort));
                std::string from;
                int fromPort = 0;
                std::string datagram = udptest::RecvFrom(relaySocket, 5000, &from, &fromPort);
                {
                    std::lock_guard<std::mutex> g(lock);
                    request = head;
                    seen = datagram;
                }
                udptest::SendTo(relaySocket, Datagram("2001:db8::7", 4444, "answer"), from.c_str(),
                                fromPort);
                coretest::PeerClosesSilently(fd);
            },
            c.upstreamHost);
        ASSERT_NE(upstream.Port(), 0);
        {
            std::lock_guard<std::mutex> g(g_lock);
            g_candidateHost = c.upstreamHost;
        }
        Candidates({upstream.Port()});
        int udp = udptest::UdpSocket("127.0.0.1");
        std::string reply;
        int tcp =
            udptest::Associate(proxy_.Port(), "127.0.0.1", udptest::BoundPort(udp), 0, &reply);
        int relay = udptest::ReplyPort(reply);
        ASSERT_NE(relay, 0);
        ASSERT_TRUE(
            udptest::SendTo(udp, Datagram("2001:db8::7", 4444, "question"), "127.0.0.1", relay));
        EXPECT_EQ(Hex(udptest::RecvFrom(udp)), Hex(Datagram("2001:db8::7", 4444, "answer")));
        close(tcp);
        close(udp);
        ASSERT_TRUE(proxy_.WaitFinished(++finished));
        // The upstream is told where our datagrams come from: an out socket of its family.
        std::lock_guard<std::mutex> g(lock);
        ASSERT_EQ(request.size(), v6 ? 22u : 10u) << Hex(request);
        EXPECT_EQ(Hex(request.substr(0, 4)), Hex(Bytes({5, 3, 0, v6 ? 4 : 1})));
        EXPECT_EQ(Hex(seen), Hex(Datagram("2001:db8::7", 4444, "question")));
    }
}

TEST_F(ChainTest, ExtensionCommandsGoUpstreamWhenItOffersThem) {
    // An upstream whose reply flags offer the extension commands answers 194 and 195 with
    // addresses of its own.
    std::vector<std::string> commands;
    std::mutex lock;
    coretest::TcpServer upstream([&](int fd) {
        coretest::RecvUpTo(fd, 3);
        coretest::SendAll(fd, Bytes({5, 0}));
        if (coretest::RecvUpTo(fd, 10).size() != 10) return;
        coretest::SendAll(fd, udptest::Request(0, 4, "127.0.0.1", 5555));
        for (int port : {194, 195}) {
            std::string request = coretest::RecvUpTo(fd, 10);
            {
                std::lock_guard<std::mutex> g(lock);
                commands.push_back(Hex(request));
            }
            coretest::SendAll(fd, udptest::Request(0, 0, "10.9.8.7", port));
        }
        coretest::PeerClosesSilently(fd);
    });
    Candidates({upstream.Port()});
    int udp = udptest::UdpSocket("127.0.0.1");
    std::string reply;
    int tcp = udptest::Associate(proxy_.Port(), "127.0.0.1", udptest::BoundPort(udp), 1, &reply);
    ASSERT_NE(udptest::ReplyPort(reply), 0);
    for (int command : {194, 195}) {
        coretest::SendAll(tcp, udptest::Request(command, 0, "10.0.0.1", 53));
        EXPECT_EQ(Hex(coretest::RecvUpTo(tcp, 10)),
                  Hex(udptest::Request(0, 0, "10.9.8.7", command)));
    }
    close(tcp);
    close(udp);
    ASSERT_TRUE(proxy_.WaitFinished(1));
    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ(commands, (std::vector<std::string>{Hex(udptest::Request(194, 0, "10.0.0.1", 53)),
                                                  Hex(udptest::Request(195, 0, "10.0.0.1", 53))}));
    EXPECT_EQ(log_.Count(msg::kChainUdpCommand.id), 2);
}

// A version-5 upstream with a UDP relay of its own that returns every datagram verbatim to
// its sender, until the control connection closes.
void ServeUdpEchoUpstream(int fd, int relaySocket) {
    coretest::RecvUpTo(fd, 3);
    coretest::SendAll(fd, Bytes({5, 0}));
    if (coretest::RecvUpTo(fd, 10).size() != 10) return;
    coretest::SendAll(fd, udptest::Request(0, 0, "127.0.0.1", udptest::BoundPort(relaySocket)));
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {relaySocket, POLLIN, 0}};
        if (poll(p, 2, 10000) <= 0 || p[0].revents) return;
        std::string from;
        int fromPort = 0;
        std::string datagram = udptest::RecvFrom(relaySocket, 0, &from, &fromPort);
        if (fromPort) udptest::SendTo(relaySocket, datagram, from.c_str(), fromPort);
    }
}

TEST_F(ChainTest, NamedDestinationsBehindAnUpstreamArePermittedOnce) {
    int relaySocket = udptest::UdpSocket("127.0.0.1");
    ClosedLast relayGuard{relaySocket};
    coretest::TcpServer upstream([&](int fd) { ServeUdpEchoUpstream(fd, relaySocket); });
    Candidates({upstream.Port()});
    int udp = udptest::UdpSocket("127.0.0.1");
    std::string reply;
    int tcp = udptest::Associate(proxy_.Port(), "127.0.0.1", udptest::BoundPort(udp), 0, &reply);
    int relay = udptest::ReplyPort(reply);
    ASSERT_NE(relay, 0);
    std::string name = "far.invalid";
    std::string header = Bytes({0, 0, 0, 3, int(name.size())}) + name + Bytes({0, 53});
    for (int i = 0; i < 3; ++i) {
        std::string datagram = header + "q" + std::to_string(i);
        ASSERT_TRUE(udptest::SendTo(udp, datagram, "127.0.0.1", relay));
        EXPECT_EQ(Hex(udptest::RecvFrom(udp)), Hex(datagram));
    }
    close(tcp);
    close(udp);
    ASSERT_TRUE(proxy_.WaitFinished(1));
    // The association's own check and one for the destination.
    EXPECT_EQ(g_authorizations, 2);
}

}  // namespace
