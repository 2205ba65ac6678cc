// The real sentryd binary with the IPv6 setting: clients of both families, IPv6 destinations
// by address and by name, a name whose first address fails, BIND with an IPv6 peer; and with
// the setting off, everything as before.
#include <sys/socket.h>
#include <unistd.h>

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

}  // namespace
