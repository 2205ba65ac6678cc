// The real sentryd binary with the IPv6 setting: clients of both families, IPv6 destinations
// by address and by name, a name whose first address fails, BIND with an IPv6 peer; and with
// the setting off, everything as before.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/core/harness.h"
#include "tests/support/test_support.h"

namespace {

using coretest::Bytes;
using coretest::Hex;

const char kCurl[] = "/usr/bin/curl";
const char kPolicy[] =
    "Logging misc info system\n"
    "auth - - -\n"
    "permit - - - - - -\n";

std::string Port16(int port) {
    return Bytes({port >> 8, port & 0xFF});
}

const std::string kLoopback6 = Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
const std::string kAny6(16, '\0');

// Names for the server alone (SetHostsFile): one with ::1 only, one with ::1 before 127.0.0.1.
const char kHosts[] =
    "127.0.0.1 localhost\n"
    "::1 v6only.test\n"
    "::1 both.test\n"
    "127.0.0.1 both.test\n";

class Ipv6Test : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!coretest::CanBindLoopback6()) GTEST_SKIP() << "::1 cannot be bound here";
    }
    void Start(bool ipv6, const std::string& extra = "", bool hosts = false) {
        server_.SetDword("IPv6", ipv6 ? 1 : 0);
        server_.SetPolicy(extra + kPolicy);
        if (hosts) server_.SetHostsFile(env_.WriteFile("hosts", kHosts));
        ASSERT_TRUE(server_.Start()) << server_.Log();
    }
    // curl through the server (proxy "127.0.0.1" or "[::1]") with `mode`; true when the page
    // came whole.
    bool Fetch(const std::string& proxyHost, const std::string& mode, const std::string& url) {
        std::string out = env_.Root() + "/page";
        unlink(out.c_str());
        auto r = testsupport::RunProgram({kCurl, "-sS", "--max-time", "20", mode,
                                          proxyHost + ":" + std::to_string(server_.Port()), "-o",
                                          out, url});
        last_ = r.output;
        return r.status == 0 && testsupport::ReadFile(out) == coretest::TestPage();
    }
    bool HaveCurl() const { return access(kCurl, X_OK) == 0; }
    std::string Accounting() const {
        return testsupport::ReadFile(env_.Root() + "/audit/accounting");
    }

    testsupport::TempEnvironment env_;
    testsupport::ServerProcess server_{env_};
    std::string last_;
};

// Both client families, both curl modes, to an IPv6 destination; the records write IPv6
// endpoints in brackets and an IPv4 client (::ffff:127.0.0.1 on the socket) as itself.
TEST_F(Ipv6Test, CurlReachesAnIpv6DestinationFromEitherFamily) {
    if (!HaveCurl()) GTEST_SKIP() << "no curl";
    Start(true);
    coretest::TcpServer http(coretest::ServeTestPage, "::1");
    std::string url = "http://[::1]:" + std::to_string(http.Port()) + "/f";
    for (const char* proxy : {"127.0.0.1", "[::1]"}) {
        for (const char* mode : {"--socks5", "--socks5-hostname"}) {
            SCOPED_TRACE(std::string(proxy) + " " + mode);
            EXPECT_TRUE(Fetch(proxy, mode, url)) << last_ << server_.Log();
        }
    }
    std::string to = " to [::1]:" + std::to_string(http.Port()) + ")";
    EXPECT_TRUE(server_.WaitForLog("Connect (127.0.0.1:")) << server_.Log();
    EXPECT_TRUE(server_.WaitForLog("Connect ([::1]:")) << server_.Log();
    EXPECT_TRUE(server_.WaitForLog(to)) << server_.Log();
    EXPECT_EQ(server_.Log().find("ffff"), std::string::npos) << server_.Log();
}

// A name with only an IPv6 address, and one whose first address (::1, where nothing listens
// on that port) fails, so that the next (127.0.0.1) answers and the record names it.
TEST_F(Ipv6Test, NamesResolveToBothFamiliesAndAFailedAddressFallsThrough) {
    if (!HaveCurl()) GTEST_SKIP() << "no curl";
    if (!testsupport::ServerProcess::CanUseHostsFile())
        GTEST_SKIP() << "needs root and a private mount namespace for the server's hosts file";
    Start(true, "", true);
    coretest::TcpServer http6(coretest::ServeTestPage, "::1");
    EXPECT_TRUE(Fetch("127.0.0.1", "--socks5-hostname",
                      "http://v6only.test:" + std::to_string(http6.Port()) + "/f"))
        << last_ << server_.Log();
    coretest::TcpServer http4(coretest::ServeTestPage, "127.0.0.1");
    std::string port = std::to_string(http4.Port());
    EXPECT_TRUE(Fetch("[::1]", "--socks5-hostname", "http://both.test:" + port + "/f"))
        << last_ << server_.Log();
    EXPECT_TRUE(server_.WaitForLog("Established: Connect ([::1]:")) << server_.Log();
    EXPECT_TRUE(server_.WaitForLog(" to 127.0.0.1:" + port + ")")) << server_.Log();
}

// With the setting off: address type 4 is closed without a reply, names resolve to IPv4 only
// (the IPv6-only name does not resolve; the other is reached at its IPv4 address at once).
TEST_F(Ipv6Test, SettingOffClosesTypeFourAndResolvesIpv4Only) {
    bool hosts = testsupport::ServerProcess::CanUseHostsFile();
    Start(false, "", hosts);
    coretest::TcpServer http4(coretest::ServeTestPage, "127.0.0.1");
    int fd = coretest::ConnectLoopback(server_.Port());
    ASSERT_GE(fd, 0);
    coretest::SendAll(fd, Bytes({5, 1, 0, 5, 1, 0, 4}) + kLoopback6 + Port16(http4.Port()));
    EXPECT_EQ(Hex(coretest::RecvUpTo(fd, 2)), Hex(Bytes({5, 0})));
    EXPECT_TRUE(coretest::PeerClosesSilently(fd));
    close(fd);
    EXPECT_LT(coretest::ConnectLoopback6(server_.Port()), 0) << "an IPv4 listener only";
    if (!hosts || !HaveCurl()) return;
    // (An IPv4 lookup of a name listed for ::1 alone gives 127.0.0.1, where nothing listens on
    // the IPv6 server's port.)
    coretest::TcpServer http6(coretest::ServeTestPage, "::1");
    EXPECT_FALSE(Fetch("127.0.0.1", "--socks5-hostname",
                       "http://v6only.test:" + std::to_string(http6.Port()) + "/"));
    std::string port = std::to_string(http4.Port());
    EXPECT_TRUE(Fetch("127.0.0.1", "--socks5-hostname", "http://both.test:" + port + "/f"))
        << last_ << server_.Log();
    EXPECT_EQ(server_.Log().find("[::1]"), std::string::npos) << server_.Log();
}

// BIND over IPv6: the listening socket is IPv6, the first reply names it (type 4, any address,
// its port), only the named host may connect, and the second reply names the peer.
TEST_F(Ipv6Test, BindWithAnIpv6PeerAnswersInTypeFour) {
    Start(true);
    int fd = coretest::ConnectLoopback6(server_.Port());
    ASSERT_GE(fd, 0);
    coretest::SendAll(fd, Bytes({5, 1, 0, 5, 2, 0, 4}) + kLoopback6 + Port16(0));
    std::string first = coretest::RecvUpTo(fd, 2 + 22);
    ASSERT_EQ(first.size(), 24u) << Hex(first) << server_.Log();
    EXPECT_EQ(Hex(first.substr(0, 22)), Hex(Bytes({5, 0, 5, 0, 0, 4}) + kAny6));
    int bound = (uint8_t(first[22]) << 8) | uint8_t(first[23]);
    int peer = coretest::ConnectLoopback6(bound);
    ASSERT_GE(peer, 0);
    int peerPort = coretest::LocalPort(peer);
    std::string second = coretest::RecvUpTo(fd, 22);
    EXPECT_EQ(Hex(second), Hex(Bytes({5, 0, 0, 4}) + kLoopback6 + Port16(peerPort)));
    coretest::SendAll(peer, "hello");
    EXPECT_EQ(coretest::RecvUpTo(fd, 5), "hello");
    close(peer);
    close(fd);
}

// Answers every connection with the port its peer connected from, and a newline.
void SendPeerPort(int fd) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
    coretest::SendAll(
        fd, std::to_string(ntohs(reinterpret_cast<sockaddr_in6&>(peer).sin6_port)) + "\n");
}

// A load balancer's header naming an IPv6 client: that client is judged and recorded, its
// endpoint in brackets; and a balancer that reaches the server over IPv6.
TEST_F(Ipv6Test, AProxyHeaderMayNameAnIpv6Client) {
    server_.SetMultiString("Proxy Protocol From", {"127.0.0.1", "::1"});
    Start(true, "set SOCKS5_AUDIT_ROOT " + env_.Root() + "/audit\n");
    coretest::TcpServer peer(SendPeerPort, "127.0.0.1");
    // Sends `header` and a CONNECT to the peer on `fd`; true when both were granted.
    auto exchange = [&](int fd, const std::string& header) {
        coretest::SendAll(
            fd, header + Bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1}) + Port16(peer.Port()));
        bool granted = fd >= 0 && coretest::RecvUpTo(fd, 4) == Bytes({5, 0, 5, 0});
        close(fd);
        return granted;
    };
    EXPECT_TRUE(exchange(coretest::ConnectLoopback(server_.Port()),
                         "PROXY TCP6 2001:db8::7 ::1 5000 1080\r\n"))
        << server_.Log();
    EXPECT_TRUE(server_.WaitForLog("Connect ([2001:db8::7]:5000 to 127.0.0.1:")) << server_.Log();
    EXPECT_TRUE(testsupport::Eventually([&] {
        return Accounting().find("[2001:db8::7]:5000 null") != std::string::npos;
    })) << Accounting();
    // A balancer at an IPv6 address ("::1" in the list) is read for its header too.
    EXPECT_TRUE(exchange(coretest::ConnectLoopback6(server_.Port()),
                         "PROXY TCP4 192.0.2.9 127.0.0.1 6000 1080\r\n"))
        << server_.Log();
    EXPECT_TRUE(server_.WaitForLog("Connect (192.0.2.9:6000 to 127.0.0.1:")) << server_.Log();
}

// The negotiating limit counts an IPv6 host as one host, apart from the IPv4 ones.
TEST_F(Ipv6Test, TheNegotiatingLimitCountsIpv6Hosts) {
    server_.SetDword("Negotiating Per Host", 1);
    Start(true);
    int silent = coretest::ConnectLoopback6(server_.Port());
    ASSERT_GE(silent, 0);
    ASSERT_TRUE(testsupport::Eventually([&] {
        int extra = coretest::ConnectLoopback6(server_.Port());
        bool refused = coretest::PeerClosesSilently(extra, 2000);
        close(extra);
        return refused;
    }));
    EXPECT_TRUE(server_.WaitForLog("Too many connections negotiating from ::1 (1 out of 1)"))
        << server_.Log();
    // (The start-up probe's IPv4 connection may still count for a moment.)
    EXPECT_TRUE(testsupport::Eventually([&] {
        int v4 = coretest::ConnectLoopback(server_.Port());
        coretest::SendAll(v4, Bytes({5, 1, 0}));
        bool served = coretest::RecvUpTo(v4, 2, 2000) == Bytes({5, 0});
        close(v4);
        return served;
    })) << server_.Log();
    close(silent);
}

// An IPv6 client on a reserved port gets an outbound IPv6 connection from one too.
TEST_F(Ipv6Test, AReservedClientPortGetsAReservedSourcePortOverIpv6) {
    if (geteuid() != 0) GTEST_SKIP() << "binding ports below 1024 needs root";
    Start(true);
    coretest::TcpServer peer(SendPeerPort, "::1");
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_addr = in6addr_loopback;
    bool bound = false;
    for (int port = 1020; port >= 1000 && !bound; --port) {
        local.sin6_port = htons(uint16_t(port));
        bound = bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    }
    ASSERT_TRUE(bound);
    sockaddr_in6 to = local;
    to.sin6_port = htons(uint16_t(server_.Port()));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    coretest::SendAll(fd, Bytes({5, 1, 0, 5, 1, 0, 4}) + kLoopback6 + Port16(peer.Port()));
    std::string replies = coretest::RecvUpTo(fd, 2 + 22);
    ASSERT_EQ(replies.size(), 24u) << server_.Log();
    EXPECT_EQ(Hex(replies.substr(0, 6)), Hex(Bytes({5, 0, 5, 0, 0, 4})));
    std::string line;
    for (std::string c; (c = coretest::RecvUpTo(fd, 1)).size() == 1 && c != "\n";) line += c;
    close(fd);
    int source = std::atoi(line.c_str());
    EXPECT_GE(source, 512) << line;
    EXPECT_LE(source, 1023) << line;
}

}  // namespace
