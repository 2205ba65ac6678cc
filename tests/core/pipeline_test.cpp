// The connection pipeline end to end, in process: a ProxyDriver per connection to a loopback
// listener, the permit-all evaluator, raw clients speaking exact bytes, and destination
// servers on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "resources/messages.h"
#include "server/core/evaluator.h"
#include "server/core/event_relay.h"
#include "server/core/pipeline.h"
#include "server/core/socks_codec.h"
#include "server/core/tcp.h"
#include "server/core/types/handler_table.h"
#include "server/core/types/monitor_hooks.h"
#include "server/core/types/relay_timeout.h"
#include "tests/core/harness.h"
#include "tests/support/test_support.h"

using core::AsHandler;
using core::ConnectionInfo;
using core::FilterOps;
using core::HandlerKind;
using core::Handlers;
using core::kDefaultRelayTimeout;
using core::kDirToServer;
using core::kMonitorFailure;
using core::kMonitorUpdate;
using core::kRelaySend;
using core::MonitorHooks;
using core::NetAddress;
using core::RelayBuffer;
using core::SetBindWaitMs;
using core::SetMonitorHooks;
using core::SetRelayTimeoutSeconds;

namespace {

using coretest::Bytes;
using coretest::ConnectFrom;
using coretest::ConnectLoopback;
using coretest::Hex;
using coretest::RecvUpTo;
using coretest::SendAll;

void Echo(int fd) {
    char buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        if (!SendAll(fd, std::string(buf, size_t(n)))) return;
    }
}

std::string Port16(int port) {
    return Bytes({port >> 8, port & 0xFF});
}

// Version-5 CONNECT request for 127.0.0.1:port, after the method offer {0}.
std::string Socks5Connect(int port, int command = 1) {
    return Bytes({5, 1, 0}) + Bytes({5, command, 0, 1, 127, 0, 0, 1}) + Port16(port);
}

std::string Socks4Request(int command, int port, const std::string& user,
                          std::initializer_list<int> address = {127, 0, 0, 1}) {
    return Bytes({4, command}) + Port16(port) + Bytes(address) + user + std::string(1, '\0');
}

// A port on 127.0.0.1 where nothing listens (bound, then closed).
int DeadPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int port = coretest::LocalPort(fd);
    close(fd);
    return port;
}

class PipelineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        core::SetEvaluator(core::PermitAllEvaluator());
        SetRelayTimeoutSeconds(kDefaultRelayTimeout);
        SetBindWaitMs(60000);
        proxy_ = std::make_unique<coretest::InProcessProxy>();
    }
    void TearDown() override {
        proxy_.reset();
        SetMonitorHooks(nullptr);
        core::SetEvaluator(core::PermitAllEvaluator());
        SetRelayTimeoutSeconds(kDefaultRelayTimeout);
    }
    int Client() {
        int fd = ConnectLoopback(proxy_->Port());
        EXPECT_GE(fd, 0);
        return fd;
    }
    // A CONNECT tunnel to the echo server at `port` that carries one byte each way and ends;
    // then waits until `finished` connections are over.
    void EchoOneByte(int port, size_t finished) {
        int fd = Client();
        SendAll(fd, Socks5Connect(port));
        ASSERT_EQ(RecvUpTo(fd, 12).size(), 12u);
        SendAll(fd, "x");
        EXPECT_EQ(RecvUpTo(fd, 1), "x");
        close(fd);
        ASSERT_TRUE(proxy_->WaitFinished(finished));
    }

    coretest::LogCapture log_;
    std::unique_ptr<coretest::InProcessProxy> proxy_;
};

// The relay tests run twice: with the tunnel on its connection thread, and handed to the
// relay loops as the server does. Both must give the same bytes, counts, records and messages.
class RelayTest : public PipelineTest, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        PipelineTest::SetUp();
        proxy_ = std::make_unique<coretest::InProcessProxy>(GetParam());
    }
    bool Loops() const { return GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(Relays, RelayTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Loop" : "Thread";
                         });

TEST_F(PipelineTest, HttpRequestLineGetsNoReply) {
    for (const char* line : {"GET / HTTP/1.0\r\n\r\n", "POST / HTTP/1.0\r\n\r\n"}) {
        int fd = Client();
        SendAll(fd, line);
        EXPECT_TRUE(coretest::PeerClosesSilently(fd)) << line;
        close(fd);
    }
    ASSERT_TRUE(proxy_->WaitFinished(2));
    EXPECT_EQ(log_.Count(msg::kProxyHttpRequest.id), 2);
    EXPECT_NE(log_.Text(msg::kProxyHttpRequest.id).find("HTTP proxy: G"), std::string::npos)
        << log_.Text(msg::kProxyHttpRequest.id);
}

TEST_F(PipelineTest, OpeningBytesGetExactAnswers) {
    const struct {
        const char* name;
        std::string send;
        std::string expect;  // then the server closes
        int logged;
    } cases[] = {
        {"unknown version", Bytes({6, 1, 0}),
         Bytes({5, socks::kReplyGeneralFailure, 0, 1, 0, 0, 0, 0, 0, 0}), 1066},
        {"no methods offered", Bytes({5, 0}), Bytes({5, 0xFF}), 1050},
        {"address type 4",
         Bytes({5, 1, 0}) + Bytes({5, 1, 0, 4}) + std::string(16, '\1') + Bytes({0, 80}),
         Bytes({5, 0}), 3103},
        {"version 4 command 3", Socks4Request(3, 80, "user"),
         Bytes({0, socks::kSocks4Rejected, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), 1055},
        {"version 5 unknown command", Socks5Connect(80, 4), Bytes({5, 0}), 1070},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = Client();
        SendAll(fd, c.send);
        EXPECT_EQ(Hex(RecvUpTo(fd, c.expect.size())), Hex(c.expect));
        EXPECT_TRUE(coretest::PeerClosesSilently(fd));
        close(fd);
        EXPECT_TRUE(log_.WaitFor(c.logged));
    }
}

int OtherInterface(const NetAddress*, char*, NetAddress* out) {
    out->SetInet(htonl(0x0A0A0A0A), 0);  // 10.10.10.10: not the interface the client came in on
    return 0;
}
int Banned(ConnectionInfo*, policy::MethodList*) {
    return -1;
}
bool ipSpoofOn = true;
core::CoreSettings SpoofSetting() {
    core::CoreSettings s;
    s.ipSpoof = ipSpoofOn;
    return s;
}

TEST_F(PipelineTest, EarlyRejectionsCloseSilently) {
    coretest::TcpServer echo(Echo);
    const struct {
        const char* name;
        bool wrongRoute;
        bool ipSpoof;
        bool banned;
        int logged;  // 0: served
    } cases[] = {
        {"wrong route", true, true, false, 1062},
        {"wrong route, check off", true, false, false, 0},
        {"banned host", false, true, true, 1063},
    };
    size_t finished = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::Evaluator e = core::PermitAllEvaluator();
        if (c.wrongRoute) e.selectRoute = OtherInterface;
        if (c.banned) e.checkAuthentication = Banned;
        ipSpoofOn = c.ipSpoof;
        e.settings = SpoofSetting;
        core::SetEvaluator(e);
        int fd = Client();
        SendAll(fd, Socks5Connect(echo.Port()));
        if (c.logged) {
            EXPECT_TRUE(coretest::PeerClosesSilently(fd));
        } else {
            EXPECT_EQ(RecvUpTo(fd, 12).size(), 12u);
        }
        close(fd);
        ASSERT_TRUE(proxy_->WaitFinished(++finished));
        if (c.logged) {
            EXPECT_TRUE(log_.Has(c.logged));
            EXPECT_EQ(proxy_->Results().back(), 0);  // early rejections are not failures
        }
    }
}

TEST_F(PipelineTest, FailedDestinationsGetTheirReplyCodes) {
    int dead = DeadPort();
    std::string name = "no-such-host.invalid";
    const struct {
        const char* name;
        std::string send;
        std::string expect;
    } cases[] = {
        {"v5 refused", Socks5Connect(dead),
         Bytes({5, 0}) + Bytes({5, socks::kReplyGeneralFailure, 0, 1, 127, 0, 0, 1}) +
             Port16(dead)},
        {"v4 refused", Socks4Request(1, dead, ""),
         Bytes({0, socks::kSocks4Rejected}) + Port16(dead) + Bytes({127, 0, 0, 1})},
        // The name that did not resolve comes back as it was asked for.
        {"v5 unresolvable",
         Bytes({5, 1, 0}) + Bytes({5, 1, 0, 3, int(name.size())}) + name + Port16(80),
         Bytes({5, 0}) + Bytes({5, socks::kReplyAddressTypeNotSupported, 0, 3, int(name.size())}) +
             name + Port16(80)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = Client();
        SendAll(fd, c.send);
        EXPECT_EQ(Hex(RecvUpTo(fd, c.expect.size())), Hex(c.expect));
        EXPECT_TRUE(coretest::PeerClosesSilently(fd));
        close(fd);
    }
}

// The upstream server the chained evaluator below names for every destination.
std::atomic<int> g_upstreamVersion{5};
std::atomic<int> g_upstreamPort{0};

std::atomic<bool> g_upstreamInet6{false};

int ResolveToUpstream(ConnectionInfo* conn) {
    int r = core::PermitAllEvaluator().resolveNames(conn);
    conn->nextProxyVersion = uint8_t(g_upstreamVersion.load());
    conn->proxyCandidateCount = 1;
    if (g_upstreamInet6) {
        conn->proxyCandidates[0].SetInet6(in6addr_loopback.s6_addr,
                                          htons(uint16_t(g_upstreamPort)));
    } else {
        conn->proxyCandidates[0].SetInet(htonl(INADDR_LOOPBACK), htons(uint16_t(g_upstreamPort)));
    }
    conn->nextProxyAddress = conn->proxyCandidates[0];
    return r;
}

// With IPv6 on, a version-5 upstream is asked in address type 4 and its type-4 reply reaches
// the client; a version-4 upstream cannot carry an IPv6 destination: code 5, and a message
// that says why.
TEST_F(PipelineTest, UpstreamsGetTypeFourOrARefusal) {
    core::CoreSettings on;
    on.ipv6 = true;
    core::SetPermitAllSettings(on);
    core::Evaluator chained = core::PermitAllEvaluator();
    chained.resolveNames = ResolveToUpstream;
    core::SetEvaluator(chained);
    const std::string loopback6 = Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    std::mutex lock;
    std::string request;
    coretest::TcpServer upstream([&](int fd) {
        if (RecvUpTo(fd, 3) != Bytes({5, 1, 0})) return;
        SendAll(fd, Bytes({5, 0}));
        std::string got = RecvUpTo(fd, 22);
        {
            std::lock_guard<std::mutex> g(lock);
            request = got;
        }
        SendAll(fd, Bytes({5, 0, 0, 4}) + loopback6 + Port16(4242));
        RecvUpTo(fd, 1);
    });
    g_upstreamVersion = 5;
    g_upstreamPort = upstream.Port();
    int fd = Client();
    SendAll(fd, Bytes({5, 1, 0, 5, 1, 0, 4}) + loopback6 + Port16(81));
    EXPECT_EQ(Hex(RecvUpTo(fd, 2 + 22)), Hex(Bytes({5, 0, 5, 0, 0, 4}) + loopback6 + Port16(4242)));
    {
        std::lock_guard<std::mutex> g(lock);
        EXPECT_EQ(Hex(request), Hex(Bytes({5, 1, 0, 4}) + loopback6 + Port16(81)));
    }
    close(fd);

    g_upstreamVersion = 4;
    g_upstreamPort = DeadPort();
    fd = Client();
    SendAll(fd, Bytes({5, 1, 0, 5, 1, 0, 4}) + loopback6 + Port16(82));
    EXPECT_EQ(Hex(RecvUpTo(fd, 2 + 22)), Hex(Bytes({5, 0, 5, 5, 0, 4}) + loopback6 + Port16(82)));
    EXPECT_TRUE(coretest::PeerClosesSilently(fd));
    close(fd);
    EXPECT_TRUE(log_.WaitFor(msg::kChainSocks4NoInet6.id));
    std::string refusal = log_.Text(msg::kChainSocks4NoInet6.id);
    EXPECT_NE(refusal.find("IPv6 destination ::1"), std::string::npos) << refusal;
    core::SetPermitAllSettings(core::CoreSettings{});
}

// danted at [::1] as the upstream (reached over IPv6) for an IPv6 destination: the page
// arrives whole through both servers.
TEST_F(PipelineTest, DantedAtAnIpv6AddressCarriesAnIpv6Destination) {
    const char kDanted[] = "/usr/sbin/danted";
    if (geteuid() != 0) GTEST_SKIP() << "danted needs root";
    if (access(kDanted, X_OK) != 0) GTEST_SKIP() << "no danted";
    if (!coretest::CanBindLoopback6()) GTEST_SKIP() << "::1 cannot be bound here";
    testsupport::TempEnvironment env;
    int port = testsupport::FreeLoopbackPort();
    std::string conf = env.WriteFile(
        "danted.conf", "logoutput: stderr\ninternal: ::1 port = " + std::to_string(port) +
                           "\nexternal: ::1\nsocksmethod: none\nclientmethod: none\n"
                           "user.privileged: root\nuser.unprivileged: nobody\n"
                           "client pass { from: ::/0 to: ::/0 }\n"
                           "socks pass { from: ::/0 to: ::/0 command: connect }\n");
    std::string danteLog = env.Root() + "/danted.log";
    testsupport::BackgroundProgram dante({kDanted, "-f", conf, "-p", env.Root() + "/danted.pid"},
                                         danteLog);
    ASSERT_GT(dante.Pid(), 0);
    ASSERT_TRUE(testsupport::Eventually([&] {
        int fd = coretest::ConnectLoopback6(port);
        if (fd >= 0) close(fd);
        return fd >= 0;
    })) << testsupport::ReadFile(danteLog);

    core::CoreSettings on;
    on.ipv6 = true;
    core::SetPermitAllSettings(on);
    core::Evaluator chained = core::PermitAllEvaluator();
    chained.resolveNames = ResolveToUpstream;
    core::SetEvaluator(chained);
    g_upstreamVersion = 5;
    g_upstreamPort = port;
    g_upstreamInet6 = true;
    coretest::TcpServer http(coretest::ServeTestPage, "::1");
    int fd = Client();
    SendAll(fd, Bytes({5, 1, 0, 5, 1, 0, 4}) +
                    std::string(reinterpret_cast<const char*>(in6addr_loopback.s6_addr), 16) +
                    Port16(http.Port()));
    std::string replies = RecvUpTo(fd, 2 + 4);
    EXPECT_EQ(Hex(replies), Hex(Bytes({5, 0, 5, 0, 0, 4}))) << testsupport::ReadFile(danteLog);
    RecvUpTo(fd, 18);  // danted's own IPv6 end and port
    SendAll(fd, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(coretest::RecvToEnd(fd) == coretest::TestResponse());
    close(fd);
    g_upstreamInet6 = false;
    core::SetPermitAllSettings(core::CoreSettings{});
}

TEST_P(RelayTest, ConnectRelaysBothWaysAndCountsBytes) {
    coretest::TcpServer echo(Echo);
    for (int version : {4, 5}) {
        SCOPED_TRACE(version);
        int fd = Client();
        std::string request =
            version == 5 ? Socks5Connect(echo.Port()) : Socks4Request(1, echo.Port(), "carol");
        SendAll(fd, request);
        std::string reply = RecvUpTo(fd, version == 5 ? 12 : 8);
        ASSERT_EQ(reply.size(), version == 5 ? 12u : 8u);
        EXPECT_EQ(uint8_t(reply[version == 5 ? 3 : 1]),
                  version == 5 ? int(socks::kReplySucceeded) : int(socks::kSocks4Granted));
        std::string data(100000, 'q');
        SendAll(fd, data);
        EXPECT_EQ(RecvUpTo(fd, data.size()), data);
        close(fd);
    }
    ASSERT_TRUE(proxy_->WaitFinished(2));
    EXPECT_EQ(log_.Count(msg::kTcpEndedNormally.id), 2);
    EXPECT_NE(log_.Text(msg::kTcpEndedNormally.id).find("100000 bytes out, 100000 bytes in"),
              std::string::npos)
        << log_.Text(msg::kTcpEndedNormally.id);
    EXPECT_NE(log_.Texts(msg::kTcpEndedNormally.id).find("for user carol"), std::string::npos)
        << log_.Texts(msg::kTcpEndedNormally.id);
}

TEST_F(PipelineTest, LongVersion4UserIdIsCutAndTheRestRelayed) {
    coretest::TcpServer echo(Echo);
    int fd = Client();
    std::string id(600, 'x');
    // No NUL within 519 bytes: the request ends there; the other 81 bytes (and the NUL) are
    // the client's first data.
    SendAll(fd, Bytes({4, 1}) + Port16(echo.Port()) + Bytes({127, 0, 0, 1}) + id +
                    std::string(1, '\0'));
    std::string reply = RecvUpTo(fd, 8);
    ASSERT_EQ(reply.size(), 8u);
    EXPECT_EQ(uint8_t(reply[1]), socks::kSocks4Granted);
    EXPECT_EQ(RecvUpTo(fd, 82), std::string(81, 'x') + std::string(1, '\0'));
    close(fd);
    ASSERT_TRUE(proxy_->WaitFinished(1));
    EXPECT_NE(log_.Text(msg::kSocks4ReadUser.id).find(std::string(255, 'x')), std::string::npos);
    EXPECT_EQ(log_.Text(msg::kSocks4ReadUser.id).find(std::string(256, 'x')), std::string::npos);
}

// The 4a form: 0.0.0.x and a host name after the user id. The name is resolved here; bytes
// after its NUL are the client's first data.
TEST_F(PipelineTest, Version4aNamesAreResolvedHere) {
    coretest::TcpServer echo(Echo);
    const std::string nul(1, '\0');
    const struct {
        const char* what;
        std::string name;
        std::string reply;  // the whole reply, or its first two bytes when relayed
        bool relayed;
    } cases[] = {
        {"a name that resolves", "localhost", Bytes({0, socks::kSocks4Granted}), true},
        {"a name that does not resolve", "no-such-host.invalid",
         Bytes({0, socks::kSocks4Rejected, 0, 0, 0, 0, 0, 0}), false},
        {"an empty name", "", Bytes({0, socks::kSocks4Rejected, 255, 255, 255, 255, 255, 255}),
         false},
        {"a name longer than 255 bytes", std::string(256, 'n'),
         Bytes({0, socks::kSocks4Rejected, 255, 255, 255, 255, 255, 255}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int fd = Client();
        SendAll(fd, Socks4Request(1, echo.Port(), "erin", {0, 0, 0, 7}) + c.name + nul + "early");
        if (c.relayed) {
            std::string reply = RecvUpTo(fd, 8);
            ASSERT_EQ(reply.size(), 8u);
            EXPECT_EQ(Hex(reply.substr(0, 2)), Hex(c.reply));
            EXPECT_EQ(RecvUpTo(fd, 5), "early");
        } else {
            EXPECT_EQ(Hex(RecvUpTo(fd, 8)), Hex(c.reply));
            EXPECT_TRUE(coretest::PeerClosesSilently(fd));
        }
        close(fd);
    }
    ASSERT_TRUE(proxy_->WaitFinished(4));
    EXPECT_EQ(log_.Count(msg::kTcpEndedNormally.id), 1);
    EXPECT_NE(log_.Text(msg::kTcpEndedNormally.id).find("to localhost:"), std::string::npos)
        << log_.Text(msg::kTcpEndedNormally.id);
}

TEST_P(RelayTest, BindSendsTwoRepliesAndAcceptsOnlyTheNamedHost) {
    int fd = Client();
    // BIND naming 127.0.0.2 as the host that will connect.
    SendAll(fd, Bytes({5, 1, 0}) + Bytes({5, 2, 0, 1, 127, 0, 0, 2, 0, 0}));
    std::string first = RecvUpTo(fd, 12);
    ASSERT_EQ(first.size(), 12u);
    EXPECT_EQ(Hex(first.substr(0, 6)), Hex(Bytes({5, 0, 5, 0, 0, 1})));
    int port = (uint8_t(first[10]) << 8) | uint8_t(first[11]);
    ASSERT_NE(port, 0);

    // Another host is turned away; the wait goes on.
    int stranger = ConnectFrom("127.0.0.1", port);
    ASSERT_GE(stranger, 0);
    EXPECT_TRUE(coretest::PeerClosesSilently(stranger));
    close(stranger);
    EXPECT_TRUE(log_.WaitFor(msg::kTcpAcceptDenied.id));

    int peer = ConnectFrom("127.0.0.2", port);
    ASSERT_GE(peer, 0);
    std::string second = RecvUpTo(fd, 10);
    ASSERT_EQ(second.size(), 10u);
    EXPECT_EQ(Hex(second.substr(0, 8)), Hex(Bytes({5, 0, 0, 1, 127, 0, 0, 2})));
    EXPECT_EQ((uint8_t(second[8]) << 8) | uint8_t(second[9]), coretest::LocalPort(peer));

    SendAll(fd, "to peer");
    EXPECT_EQ(RecvUpTo(peer, 7), "to peer");
    SendAll(peer, "to client");
    EXPECT_EQ(RecvUpTo(fd, 9), "to client");
    // The connected host ends its stream first; the client's answer still reaches it.
    shutdown(peer, SHUT_WR);
    EXPECT_TRUE(coretest::PeerClosesSilently(fd));
    SendAll(fd, "after the end");
    shutdown(fd, SHUT_WR);
    EXPECT_EQ(coretest::RecvToEnd(peer), "after the end");
    close(peer);
    close(fd);
    ASSERT_TRUE(proxy_->WaitFinished(1));
    EXPECT_NE(log_.Text(msg::kTcpEndedNormally.id).find("20 bytes out, 9 bytes in"),
              std::string::npos)
        << log_.Text(msg::kTcpEndedNormally.id);
}

TEST_F(PipelineTest, BindWaitEndsWithTimeoutOrClientClose) {
    SetBindWaitMs(300);
    int fd = Client();
    SendAll(fd, Bytes({5, 1, 0}) + Bytes({5, 2, 0, 1, 0, 0, 0, 0, 0, 0}));
    std::string replies = RecvUpTo(fd, 2 + 10 + 10);
    ASSERT_EQ(replies.size(), 22u);
    EXPECT_EQ(uint8_t(replies[13]), 6) << Hex(replies);  // second reply: timed out
    close(fd);
    EXPECT_TRUE(log_.WaitFor(msg::kTcpAcceptTimeout.id));

    SetBindWaitMs(60000);
    fd = Client();
    SendAll(fd, Bytes({5, 1, 0}) + Bytes({5, 2, 0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(RecvUpTo(fd, 12).size(), 12u);
    close(fd);
    EXPECT_TRUE(log_.WaitFor(msg::kTcpClientClosed.id));
}

TEST_F(PipelineTest, PrivilegedClientPortGetsReservedSourcePort) {
    if (geteuid() != 0) GTEST_SKIP() << "binding ports below 1024 needs root";
    std::atomic<int> seen{0};
    coretest::TcpServer dest([&](int fd) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len);
        seen = ntohs(a.sin_port);
        Echo(fd);
    });
    int fd = -1;
    for (int port = 700; port < 1000 && fd < 0; ++port) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in s{};
        s.sin_family = AF_INET;
        s.sin_port = htons(uint16_t(port));
        s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sockaddr_in d = s;
        d.sin_port = htons(uint16_t(proxy_->Port()));
        if (bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof s) < 0 ||
            connect(fd, reinterpret_cast<sockaddr*>(&d), sizeof d) < 0) {
            close(fd);
            fd = -1;
        }
    }
    ASSERT_GE(fd, 0);
    SendAll(fd, Socks5Connect(dest.Port()));
    ASSERT_EQ(RecvUpTo(fd, 12).size(), 12u);
    SendAll(fd, "ping");
    EXPECT_EQ(RecvUpTo(fd, 4), "ping");
    EXPECT_GE(seen.load(), 512);
    EXPECT_LE(seen.load(), 1023);
    EXPECT_TRUE(log_.Has(msg::kTcpReservingPort.id));
    close(fd);
}

TEST_P(RelayTest, UrgentDataArrivesAsUrgentData) {
    std::atomic<int> urgent{-1};
    std::string ordinary;
    coretest::TcpServer dest([&](int fd) {
        // Wait for the urgent byte, then take the ordinary bytes.
        pollfd p{fd, POLLPRI, 0};
        if (poll(&p, 1, 10000) > 0 && (p.revents & POLLPRI)) {
            char c;
            if (recv(fd, &c, 1, MSG_OOB) == 1) urgent = uint8_t(c);
        }
        ordinary = RecvUpTo(fd, 3, 5000);
        SendAll(fd, "k");
        RecvUpTo(fd, 1, 5000);  // until the client closes
    });
    int fd = Client();
    SendAll(fd, Socks5Connect(dest.Port()));
    ASSERT_EQ(RecvUpTo(fd, 12).size(), 12u);
    SendAll(fd, "abc");
    ASSERT_EQ(send(fd, "!", 1, MSG_OOB), 1);
    EXPECT_EQ(RecvUpTo(fd, 1), "k");
    EXPECT_EQ(urgent.load(), '!');
    EXPECT_EQ(ordinary, "abc");
    close(fd);
}

// A stream long enough to move through the relay's pipe, with an urgent byte in its middle:
// the urgent byte still goes out of band, and the stream around it arrives whole and counted.
// A tunnel that goes quiet gives its buffer and pipe back; the next burst still arrives whole.
TEST_P(RelayTest, TunnelQuietForAWhileRelaysAgainAfterwards) {
    coretest::TcpServer echo(Echo);
    int fd = Client();
    SendAll(fd, Socks5Connect(echo.Port()));
    ASSERT_EQ(RecvUpTo(fd, 12).size(), 12u);
    std::string first(300000, 'a'), second(300000, 'b');
    SendAll(fd, first);
    EXPECT_EQ(RecvUpTo(fd, first.size()), first);
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    SendAll(fd, second);
    EXPECT_EQ(RecvUpTo(fd, second.size()), second);
    close(fd);
    ASSERT_TRUE(proxy_->WaitFinished(1));
    EXPECT_NE(log_.Text(msg::kTcpEndedNormally.id).find("600000 bytes out, 600000 bytes in"),
              std::string::npos)
        << log_.Text(msg::kTcpEndedNormally.id);
}

// Takes ordinary bytes and the urgent byte (into *urgent) until `want` ordinary bytes and the
// urgent byte came, the stream ended, or 10 seconds passed.
void TakeWithUrgent(int fd, size_t want, std::string* ordinary, std::atomic<int>* urgent) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char chunk[65536];
    while ((ordinary->size() < want || urgent->load() < 0) &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN | POLLPRI, 0};
        if (poll(&p, 1, 1000) <= 0) continue;
        if (p.revents & POLLPRI) {
            char c;
            if (recv(fd, &c, 1, MSG_OOB) == 1) *urgent = uint8_t(c);
            continue;
        }
        ssize_t r = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (r == 0) break;
        if (r > 0) ordinary->append(chunk, size_t(r));
    }
}

TEST_P(RelayTest, UrgentByteInsideALongStreamArrivesAsUrgentData) {
    const size_t before = 200000, after = 100000;
    std::atomic<int> urgent{-1};
    std::string ordinary;
    coretest::TcpServer dest([&](int fd) {
        TakeWithUrgent(fd, before + after, &ordinary, &urgent);
        SendAll(fd, "k");
        RecvUpTo(fd, 1, 5000);  // until the client closes
    });
    int fd = Client();
    SendAll(fd, Socks5Connect(dest.Port()));
    ASSERT_EQ(RecvUpTo(fd, 12).size(), 12u);
    SendAll(fd, std::string(before, 'q'));
    ASSERT_EQ(send(fd, "!", 1, MSG_OOB), 1);
    SendAll(fd, std::string(after, 'r'));
    EXPECT_EQ(RecvUpTo(fd, 1, 15000), "k");
    close(fd);
    EXPECT_EQ(urgent.load(), '!');
    EXPECT_TRUE(ordinary == std::string(before, 'q') + std::string(after, 'r'))
        << ordinary.size() << " ordinary bytes";
    ASSERT_TRUE(proxy_->WaitFinished(1));
    // The urgent byte counts as one byte of its cycle.
    EXPECT_NE(log_.Text(msg::kTcpEndedNormally.id).find("300001 bytes out, 1 bytes in"),
              std::string::npos)
        << log_.Text(msg::kTcpEndedNormally.id);
}

std::string Reversed(const std::string& s) {
    return std::string(s.rbegin(), s.rend());
}

// Either side may end its stream first: the other direction still arrives whole, and the one
// termination record counts both directions. Sizes: a short exchange (copied) and one long
// enough to move through the relay's pipe.
TEST_P(RelayTest, HalfClosedTunnelKeepsRelayingTheOtherDirection) {
    const struct {
        int version;
        size_t size;
        bool clientFirst;
    } cases[] = {
        {5, 5, true},  {4, 5, true},  {5, 300000, true},
        {5, 5, false}, {4, 5, false}, {5, 300000, false},
    };
    std::string expectedRecords;
    size_t finished = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + " " + std::to_string(c.size) +
                     (c.clientFirst ? " client first" : " destination first"));
        std::string data(c.size, '\0');
        for (size_t i = 0; i < data.size(); ++i) data[i] = char('a' + i % 23);
        std::string destGot;
        std::atomic<bool> destDone{false};  // the proxy may finish before this side has read
        coretest::TcpServer dest([&](int fd) {
            if (c.clientFirst) return coretest::ServeAnswerAfterEnd(fd);
            SendAll(fd, data);
            shutdown(fd, SHUT_WR);
            destGot = coretest::RecvToEnd(fd);
            destDone = true;
        });
        int fd = Client();
        SendAll(fd, c.version == 5 ? Socks5Connect(dest.Port())
                                   : Socks4Request(1, dest.Port(), "dora"));
        ASSERT_EQ(RecvUpTo(fd, c.version == 5 ? 12 : 8).size(), c.version == 5 ? 12u : 8u);
        if (c.clientFirst) {
            SendAll(fd, data);
            shutdown(fd, SHUT_WR);
            EXPECT_TRUE(coretest::RecvToEnd(fd) == Reversed(data));
        } else {
            EXPECT_TRUE(coretest::RecvToEnd(fd) == data);
            SendAll(fd, Reversed(data));
            shutdown(fd, SHUT_WR);
            EXPECT_TRUE(coretest::PeerClosesSilently(fd));
        }
        close(fd);
        ASSERT_TRUE(proxy_->WaitFinished(++finished));
        if (!c.clientFirst) {
            ASSERT_TRUE(testsupport::Eventually([&] { return destDone.load(); }));
            EXPECT_TRUE(destGot == Reversed(data)) << destGot.size();
        }
        EXPECT_EQ(log_.Count(msg::kTcpEndedNormally.id), int(finished));
        EXPECT_NE(log_.Texts(msg::kTcpEndedNormally.id)
                      .find(std::to_string(c.size) + " bytes out, " + std::to_string(c.size) +
                            " bytes in"),
                  std::string::npos)
            << log_.Texts(msg::kTcpEndedNormally.id);
    }
    EXPECT_FALSE(log_.Has(msg::kTcpEndedAbnormally.id));
}

// Urgent data sent just before the end of stream still goes out of band, and the answer that
// follows the end still comes back.
TEST_P(RelayTest, UrgentByteBeforeAHalfCloseArrivesAndTheAnswerComesBack) {
    std::string ordinary;
    std::atomic<int> urgent{-1};
    coretest::TcpServer dest([&](int fd) {
        TakeWithUrgent(fd, std::string::npos, &ordinary, &urgent);  // to the end of stream
        SendAll(fd, "answer");
    });
    int fd = Client();
    SendAll(fd, Socks5Connect(dest.Port()));
    ASSERT_EQ(RecvUpTo(fd, 12).size(), 12u);
    SendAll(fd, "abc");
    ASSERT_EQ(send(fd, "!", 1, MSG_OOB), 1);
    SendAll(fd, "def");
    shutdown(fd, SHUT_WR);
    EXPECT_EQ(coretest::RecvToEnd(fd), "answer");
    close(fd);
    ASSERT_TRUE(proxy_->WaitFinished(1));
    EXPECT_EQ(urgent.load(), '!');
    EXPECT_EQ(ordinary, "abcdef");
    EXPECT_NE(log_.Text(msg::kTcpEndedNormally.id).find("7 bytes out, 6 bytes in"),
              std::string::npos)
        << log_.Text(msg::kTcpEndedNormally.id);
}

// A reset still ends the tunnel at once, also from a side that has already ended its stream
// (the relay no longer reads it, but watches it).
TEST_P(RelayTest, ResetEndsAHalfClosedTunnelAtOnce) {
    for (bool resetEndedSide : {true, false}) {
        SCOPED_TRACE(resetEndedSide ? "the ended client resets" : "the open client resets");
        coretest::TcpServer dest([](int fd) {
            // Silent until the proxy lets go: the tunnel must not wait for this side.
            coretest::RecvToEnd(fd);
            coretest::PeerClosesSilently(fd, 10000);
        });
        int fd = Client();
        SendAll(fd, Socks5Connect(dest.Port()));
        ASSERT_EQ(RecvUpTo(fd, 12).size(), 12u);
        SendAll(fd, "x");
        if (resetEndedSide) shutdown(fd, SHUT_WR);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        linger abort{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        auto start = std::chrono::steady_clock::now();
        close(fd);
        ASSERT_TRUE(proxy_->WaitFinished(resetEndedSide ? 1 : 2, 5000));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
}

TEST_P(RelayTest, IdleConnectionEndsAtInactivityTimeout) {
    SetRelayTimeoutSeconds(1);
    coretest::TcpServer echo(Echo);
    int fd = Client();
    SendAll(fd, Socks5Connect(echo.Port()));
    ASSERT_EQ(RecvUpTo(fd, 12).size(), 12u);
    EXPECT_TRUE(coretest::PeerClosesSilently(fd, 10000));
    close(fd);
    ASSERT_TRUE(proxy_->WaitFinished(1));
    EXPECT_TRUE(log_.Has(msg::kFlowRecvInactivityTimeout.id));
    EXPECT_NE(log_.Text(msg::kTcpEndedNormally.id).find("0 bytes out, 0 bytes in"),
              std::string::npos);
}

// Bytes already waiting when the tunnel is handed over (sent with the request, or by the
// destination at once) are relayed without another byte to wake anything.
TEST_P(RelayTest, BytesWaitingAtTheHandOverAreRelayed) {
    coretest::TcpServer dest([](int fd) {
        SendAll(fd, "hello");
        SendAll(fd, RecvUpTo(fd, 4, 5000) == "ping" ? "pong" : "????");
        RecvUpTo(fd, 1, 5000);  // until the client closes
    });
    int fd = Client();
    SendAll(fd, Socks5Connect(dest.Port()) + "ping");
    ASSERT_EQ(RecvUpTo(fd, 12).size(), 12u);
    EXPECT_EQ(RecvUpTo(fd, 9), "hellopong");
    if (Loops()) {
        EXPECT_EQ(core::CarriedTunnels(), 1);
    }
    close(fd);
    ASSERT_TRUE(proxy_->WaitFinished(1));
    EXPECT_NE(log_.Text(msg::kTcpEndedNormally.id).find("4 bytes out, 9 bytes in"),
              std::string::npos)
        << log_.Text(msg::kTcpEndedNormally.id);
}

// A client that does not read for a while: more than the socket buffers and the relay's pipe
// hold waits for it, and the relay goes on once it reads (its writes blocked on the way).
TEST_P(RelayTest, ClientThatReadsLateGetsEverything) {
    const size_t size = 16 << 20;
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = char(i * 7 % 251);
    coretest::TcpServer dest([&](int fd) {
        SendAll(fd, data);
        RecvUpTo(fd, 1, 15000);  // until the client closes
    });
    int fd = Client();
    SendAll(fd, Socks5Connect(dest.Port()));
    ASSERT_EQ(RecvUpTo(fd, 12).size(), 12u);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(RecvUpTo(fd, size, 15000) == data);
    close(fd);
    ASSERT_TRUE(proxy_->WaitFinished(1));
    EXPECT_NE(log_.Text(msg::kTcpEndedNormally.id).find("0 bytes out, 16777216 bytes in"),
              std::string::npos)
        << log_.Text(msg::kTcpEndedNormally.id);
}

// Loops that carry tunnels sleep until their oldest tunnel's deadline; a time-out shortened
// since (a reconfigure) still ends a new idle tunnel in time.
TEST_P(RelayTest, ShortenedTimeOutEndsANewIdleTunnelWhileOthersAreCarried) {
    coretest::TcpServer echo(Echo);
    int carried[2];
    for (int& fd : carried) {  // one on each loop
        fd = Client();
        SendAll(fd, Socks5Connect(echo.Port()));
        ASSERT_EQ(RecvUpTo(fd, 12).size(), 12u);
    }
    if (Loops()) {
        ASSERT_TRUE(testsupport::Eventually([] { return core::CarriedTunnels() == 2; }));
    }
    SetRelayTimeoutSeconds(1);
    int fd = Client();
    SendAll(fd, Socks5Connect(echo.Port()));
    ASSERT_EQ(RecvUpTo(fd, 12).size(), 12u);
    EXPECT_TRUE(coretest::PeerClosesSilently(fd, 10000));
    close(fd);
    for (int other : carried) close(other);
    ASSERT_TRUE(proxy_->WaitFinished(3));
    EXPECT_TRUE(log_.Has(msg::kFlowRecvInactivityTimeout.id));
}

// The loops stopped while a tunnel keeps them busy (it ends with them) start again and carry
// the next tunnel: nothing of the stopped run is served after it.
TEST_F(PipelineTest, LoopsStoppedUnderLoadStartAgain) {
    proxy_ = std::make_unique<coretest::InProcessProxy>(true);
    std::atomic<bool> done{false};
    coretest::TcpServer flood([&](int fd) {
        std::string block(1 << 16, 'f');
        while (!done.load() && SendAll(fd, block)) {
        }
    });
    int fd = Client();
    SendAll(fd, Socks5Connect(flood.Port()));
    ASSERT_EQ(RecvUpTo(fd, 12).size(), 12u);
    std::thread reader([fd] {
        char chunk[1 << 16];
        while (recv(fd, chunk, sizeof chunk, 0) > 0) {
        }
    });
    ASSERT_TRUE(testsupport::Eventually([] { return core::CarriedTunnels() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    proxy_.reset();  // stops the loops, which end the tunnel
    done = true;
    reader.join();
    close(fd);
    proxy_ = std::make_unique<coretest::InProcessProxy>(true);
    coretest::TcpServer echo(Echo);
    fd = Client();
    SendAll(fd, Socks5Connect(echo.Port()) + "again");
    ASSERT_EQ(RecvUpTo(fd, 12).size(), 12u);
    EXPECT_EQ(RecvUpTo(fd, 5), "again");
    close(fd);
    ASSERT_TRUE(proxy_->WaitFinished(1));
}

// The per-loop counts, once the loops carry `count` tunnels in all (waited for, bounded).
std::vector<int> CarriedOnceThereAre(int count) {
    EXPECT_TRUE(testsupport::Eventually([=] { return core::CarriedTunnels() == count; }));
    return {core::CarriedTunnels(0), core::CarriedTunnels(1)};
}

// Tunnels end at different times: a new one goes to the loop carrying the fewest, where
// dealing in turn would leave one loop with everything that stayed.
TEST_F(PipelineTest, NewTunnelsGoToTheLoopCarryingTheFewest) {
    proxy_ = std::make_unique<coretest::InProcessProxy>(true);  // two loops
    coretest::TcpServer echo(Echo);
    std::vector<int> fds, loopOf;
    auto open = [&] {
        std::vector<int> before = {core::CarriedTunnels(0), core::CarriedTunnels(1)};
        int fd = Client();
        SendAll(fd, Socks5Connect(echo.Port()));
        EXPECT_EQ(RecvUpTo(fd, 12).size(), 12u);
        std::vector<int> after = CarriedOnceThereAre(before[0] + before[1] + 1);
        fds.push_back(fd);
        loopOf.push_back(after[0] > before[0] ? 0 : 1);
        return after;
    };
    for (int i = 0; i < 4; ++i) open();
    EXPECT_EQ(CarriedOnceThereAre(4), (std::vector<int>{2, 2}));
    for (size_t i = 0; i < fds.size(); ++i) {
        if (loopOf[i] == 0) close(fds[i]);
    }
    ASSERT_EQ(CarriedOnceThereAre(2), (std::vector<int>{0, 2}));
    open();
    EXPECT_EQ(open(), (std::vector<int>{2, 2}));
    for (size_t i = 0; i < fds.size(); ++i) {
        if (loopOf[i] == 1 || i >= 4) close(fds[i]);
    }
    ASSERT_TRUE(proxy_->WaitFinished(6));
}

// Records the monitor calls of the connections.
std::mutex monitorLock;
std::vector<std::string> monitorCalls;
int FakeOpen(const char*, int, void** h) {
    static int token;
    *h = &token;
    return 0;
}
std::string lastUpdateCounts;  // "out/in" of the newest update
int FakePut(void*, int flags, const ConnectionInfo* conn, int, const void*, int flag,
            const char* text) {
    std::lock_guard<std::mutex> g(monitorLock);
    if (flags == kMonitorUpdate)
        lastUpdateCounts = std::to_string(conn->bytesOut) + "/" + std::to_string(conn->bytesIn);
    monitorCalls.push_back(std::to_string(flags) + (text ? std::string(":") + text : "") +
                           (flags == kMonitorFailure ? ":" + std::to_string(flag) : ""));
    return 0;
}
int FakeClose(void*) {
    std::lock_guard<std::mutex> g(monitorLock);
    monitorCalls.push_back("close");
    return 0;
}

TEST_P(RelayTest, MonitorSeesStartUpdatesAndEnd) {
    MonitorHooks hooks{FakeOpen, FakePut, FakeClose};
    {
        std::lock_guard<std::mutex> g(monitorLock);
        monitorCalls.clear();
    }
    SetMonitorHooks(&hooks);
    coretest::TcpServer echo(Echo);
    EchoOneByte(echo.Port(), 1);
    int fd = Client();
    SendAll(fd, Bytes({5, 0}));
    RecvUpTo(fd, 2);
    close(fd);
    ASSERT_TRUE(proxy_->WaitFinished(2));
    std::lock_guard<std::mutex> g(monitorLock);
    // The thread puts an update per block; the loops at most one per 100 ms, the newest
    // counts before the end record (the channel sends a monitor no more than that either).
    int updates = int(std::count(monitorCalls.begin(), monitorCalls.end(), "2"));
    if (Loops()) {
        EXPECT_TRUE(updates == 1 || updates == 2) << updates;
    } else {
        EXPECT_EQ(updates, 2);
    }
    EXPECT_EQ(lastUpdateCounts, "1/1");
    monitorCalls.erase(std::remove(monitorCalls.begin(), monitorCalls.end(), "2"),
                       monitorCalls.end());
    std::vector<std::string> expect = {"1", "8",    "close", "1", "4:Authentication failed:1",
                                       "8", "close"};
    EXPECT_EQ(monitorCalls, expect);
}

// The record when the tunnel is set up (the last names filled in), and as every update, the
// end record and the accounting see it later: a tunnel parked in a loop must give the same
// bytes as one relayed on its thread. The candidates are compared apart from the rest: they
// are needed only until the upstream is connected, and a parked tunnel drops them.
std::string setUpRecord;
std::vector<std::string> laterRecords;
std::string RecordBytes(const ConnectionInfo* conn) {
    ConnectionInfo c = *conn;
    std::memset(c.proxyCandidates, 0, sizeof c.proxyCandidates);
    c.bytesIn = c.bytesOut = 0;
    return std::string(reinterpret_cast<const char*>(&c), sizeof c);
}
int NamesWithATail(ConnectionInfo* conn) {
    int r = core::PermitAllEvaluator().resolveNames(conn);
    // A shorter name written over a longer one leaves bytes after its NUL.
    std::strcpy(conn->requestedName, "a-longer-name.example");
    std::strcpy(conn->requestedName, "short");
    conn->proxyCandidates[3].SetInet(htonl(INADDR_LOOPBACK), htons(1080));
    return r;
}
void FillAndKeep(ConnectionInfo* conn) {
    core::PermitAllEvaluator().fillEmptyNames(conn);
    std::lock_guard<std::mutex> g(monitorLock);
    setUpRecord = RecordBytes(conn);
}
void AccountAndKeep(ConnectionInfo* conn, int) {
    std::lock_guard<std::mutex> g(monitorLock);
    laterRecords.push_back("accounting " + std::to_string(conn->bytesOut) + "/" +
                           std::to_string(conn->bytesIn) +
                           (RecordBytes(conn) == setUpRecord ? "" : " differs"));
}
int PutAndKeep(void*, int flags, const ConnectionInfo* conn, int, const void*, int, const char*) {
    std::lock_guard<std::mutex> g(monitorLock);
    if (flags == kMonitorUpdate || flags == core::kMonitorEnd)
        laterRecords.push_back(std::to_string(flags) + " " + std::to_string(conn->bytesOut) + "/" +
                               std::to_string(conn->bytesIn) +
                               (RecordBytes(conn) == setUpRecord ? "" : " differs"));
    return 0;
}

TEST_P(RelayTest, UpdatesEndAndAccountingSeeTheRecordOfTheSetUp) {
    MonitorHooks hooks{FakeOpen, PutAndKeep, FakeClose};
    SetMonitorHooks(&hooks);
    core::Evaluator e = core::PermitAllEvaluator();
    e.resolveNames = NamesWithATail;
    e.fillEmptyNames = FillAndKeep;
    e.writeAccounting = AccountAndKeep;
    core::SetEvaluator(e);
    {
        std::lock_guard<std::mutex> g(monitorLock);
        setUpRecord.clear();
        laterRecords.clear();
    }
    coretest::TcpServer echo(Echo);
    int fd = Client();
    SendAll(fd, Socks4Request(1, echo.Port(), "dave"));
    ASSERT_EQ(RecvUpTo(fd, 8).size(), 8u);
    SendAll(fd, "abc");
    EXPECT_EQ(RecvUpTo(fd, 3), "abc");
    close(fd);
    ASSERT_TRUE(proxy_->WaitFinished(1));
    std::lock_guard<std::mutex> g(monitorLock);
    ASSERT_FALSE(setUpRecord.empty());
    // The newest update, then (in the clean-up's order) the accounting and the end record.
    ASSERT_GE(laterRecords.size(), 3u);
    std::vector<std::string> last(laterRecords.end() - 3, laterRecords.end());
    EXPECT_EQ(last, (std::vector<std::string>{"2 3/3", "accounting 3/3", "8 3/3"}));
    for (const std::string& r : laterRecords) EXPECT_EQ(r.find("differs"), std::string::npos) << r;
}

// Where the clean-up of a tunnel a loop has ended runs: on the loop when it calls into no
// module, else (in the fixed order, whole) on a thread of the poster, since a module's release
// of its contexts may block. The poster here runs the clean-up on a thread of its own.
std::mutex cleanupLock;
std::vector<std::thread> posterThreads;
std::thread::id postedOn, releasedOn, accountedOn;
int posts = 0;
bool PostToAThread(void (*fn)(void*), void* arg) {
    std::lock_guard<std::mutex> g(cleanupLock);
    ++posts;
    posterThreads.emplace_back([fn, arg] {
        {
            std::lock_guard<std::mutex> g2(cleanupLock);
            postedOn = std::this_thread::get_id();
        }
        fn(arg);
    });
    return true;
}
void NoteRelease(void*) {
    std::lock_guard<std::mutex> g(cleanupLock);
    releasedOn = std::this_thread::get_id();
}
void NoteAccounting(ConnectionInfo*, int) {
    std::lock_guard<std::mutex> g(cleanupLock);
    accountedOn = std::this_thread::get_id();
}
int UserContextMethod(void*, core::IoContext*, int*, double*, core::Credentials* c, int,
                      void* const*) {
    c->release = NoteRelease;
    return 0;
}
int SocketContextMethod(void*, core::IoContext* io, int*, double*, core::Credentials*, int,
                        void* const*) {
    io->release = NoteRelease;  // a context of its own on the socket, without an encapsulation
    return 0;
}

TEST_F(PipelineTest, LoopCleansUpOnlyTunnelsWhoseCleanUpCallsNoModule) {
    core::Evaluator e = core::PermitAllEvaluator();
    e.writeAccounting = NoteAccounting;
    core::SetEvaluator(e);
    core::SetCleanupPoster(PostToAThread);
    struct Restore {
        ~Restore() {
            core::SetCleanupPoster(nullptr);
            std::vector<std::thread> threads;
            {
                std::lock_guard<std::mutex> g(cleanupLock);
                threads.swap(posterThreads);
            }
            for (std::thread& t : threads) t.join();
        }
    } restore;
    coretest::TcpServer echo(Echo);
    const struct {
        const char* name;
        core::MethodHandler method;  // the client's method 0
    } cases[] = {{"no module context", nullptr},
                 {"a user context", UserContextMethod},
                 {"a socket context", SocketContextMethod}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        proxy_ = std::make_unique<coretest::InProcessProxy>(true);  // registers the built-ins
        if (c.method)
            Handlers(HandlerKind::kServerMethod)
                .Register(0, "null", nullptr, 0, AsHandler(c.method));
        {
            std::lock_guard<std::mutex> g(cleanupLock);
            posts = 0;
            postedOn = releasedOn = accountedOn = std::thread::id();
        }
        EchoOneByte(echo.Port(), 1);
        EXPECT_EQ(proxy_->Results(), std::vector<int>{0});
        proxy_.reset();  // joins the connection's thread and ends the loops
        std::lock_guard<std::mutex> g(cleanupLock);
        EXPECT_NE(accountedOn, std::thread::id());
        if (c.method == nullptr) {
            EXPECT_EQ(posts, 0);
            EXPECT_EQ(releasedOn, std::thread::id());
        } else {
            EXPECT_EQ(posts, 1);
            EXPECT_EQ(releasedOn, postedOn);
            EXPECT_EQ(accountedOn, postedOn);
        }
    }
}

int UpperFilter(RelayBuffer* in, RelayBuffer* out, ConnectionInfo*, void*, int* direction,
                int* state) {
    if (*direction == kDirToServer)
        for (uint32_t i = 0; i < in->length; ++i) in->data[i] = uint8_t(toupper(in->data[i]));
    *out = *in;
    *state = kRelaySend;
    return 0;
}
int UpperSetup(void*, ConnectionInfo*, FilterOps* ops) {
    *ops = FilterOps{nullptr, UpperFilter, nullptr};
    return 0;
}
char filterWanted[64];
int FilterNamed(ConnectionInfo*, char* name) {
    std::strcpy(name, filterWanted);
    return 0;
}

TEST_P(RelayTest, FilterAppliesOnlyWhenRegistered) {
    Handlers(HandlerKind::kFilter).Register(7, "upper", nullptr, 0, AsHandler(UpperSetup));
    coretest::TcpServer echo(Echo);
    core::Evaluator e = core::PermitAllEvaluator();
    e.checkFilter = FilterNamed;
    core::SetEvaluator(e);
    for (const char* name : {"upper", "missing"}) {
        std::strcpy(filterWanted, name);
        int fd = Client();
        SendAll(fd, Socks5Connect(echo.Port()));
        ASSERT_EQ(RecvUpTo(fd, 12).size(), 12u);
        SendAll(fd, "hello");
        EXPECT_EQ(RecvUpTo(fd, 5), std::string(name) == "upper" ? "HELLO" : "hello");
        close(fd);
    }
}

}  // namespace
