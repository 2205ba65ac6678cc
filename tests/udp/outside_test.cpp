// The real server with peers we did not write: PySocks as a UDP client, curl through a chain
// of two servers, and Dante's danted as the upstream server for TCP and for UDP.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "server/core/socks_codec.h"
#include "server/policy/settings/settings.h"
#include "tests/core/harness.h"
#include "tests/support/test_support.h"
#include "tests/udp/udp_support.h"

// Starts the server as a separate process, drives it with outside programs or raw sockets, and
// judges the result by what the client printed, what the UDP echo counted and what the server
// logged. A `Server` writes its settings and policy before it starts, so each test builds its
// policy text first, with the port of any upstream already known. Log checks mostly wait, because
// the server writes its records on its own time after the client is done. Tests skip when a tool,
// a privilege or an IPv6 loopback is absent.
extern char** environ;

namespace {

// `Have` tests these exact paths and the same strings are then run, so a tool installed elsewhere
// makes its tests skip instead of fail.
const char kPython[] = "/usr/bin/python3";
const char kCurl[] = "/usr/bin/curl";
const char kDanted[] = "/usr/sbin/danted";

// `Server` puts this before the test's own policy text, so it must end in a newline. It names
// loopback clients only; a test with clients elsewhere has to add lines for them.
const char kPolicy[] =
    "logging misc debug system\n"
    "auth 127.0.0.0/8 - -\n"
    "permit - - 127.0.0.0/8 - - -\n";

// Sends datagrams of 1, 1400 and 65000 bytes through the proxy to the echo and checks each
// comes back whole. Prints "ok", the total and its own UDP port. The echo's host goes into the
// headers as it is given (PySocks resolves remotely by default): an address as one (type 1 or
// 4), a name as a name.
const char kPySocksUdp[] = R"(
import socket, socks, sys
proxyHost, proxy, echoHost, echo = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
s = socks.socksocket(socket.AF_INET, socket.SOCK_DGRAM)
# With its defaults PySocks names the expected source "0", as a name.
s.set_proxy(socks.SOCKS5, proxyHost, proxy)
s.settimeout(10)
total = 0
for n in (1, 1400, 65000):
    data = bytes((i * 7 + n) % 256 for i in range(n))
    s.sendto(data, (echoHost, echo))
    got, source = s.recvfrom(70000)
    if got != data or source[1] != echo:
        print("mismatch", n, len(got), source)
        sys.exit(1)
    total += n
print("ok", total, s.getsockname()[1])
s.close()
)";

// Also false when the path does not exist. For Python this says nothing about the `socks` module,
// which the tests check with a separate import.
bool Have(const char* path) {
    return access(path, X_OK) == 0;
}

// One server with its own store and runtime directory. Start servers in declaration order
// and let them be destroyed in reverse, as the environments nest.
struct Server {
    // `hosts`, when given, is the server's own /etc/hosts (ServerProcess::SetHostsFile).
    explicit Server(const std::string& policy, bool clientsOnThisHost = true,
                    const std::string& hosts = "") {
        env = std::make_unique<testsupport::TempEnvironment>();
        // Clients on this host hold their own UDP port: out sockets cannot take it here.
        if (clientsOnThisHost) platform::RegSetDword(policy::kCommonKey, "UDP Bind", 0);
        process = std::make_unique<testsupport::ServerProcess>(*env);
        process->SetPolicy(kPolicy + policy);
        // The file is written into this server's own directory and has to be handed over before
        // `Start`. Tests that pass `hosts` ask `CanUseHostsFile` first.
        if (!hosts.empty()) process->SetHostsFile(env->WriteFile("hosts", hosts));
        // The result is kept rather than asserted, since gtest's ASSERT macros cannot be used in a
        // constructor. Each test asserts `started` itself and prints the log when it is false.
        started = process->Start();
    }
    int Port() const { return process->Port(); }
    std::string Log() const { return process->Log(); }
    // Declared before `process` because members are destroyed in reverse: the process object,
    // which was built on this environment, goes first and the environment after it.
    std::unique_ptr<testsupport::TempEnvironment> env;
    std::unique_ptr<testsupport::ServerProcess> process;
    bool started = false;
};

testsupport::RunResult PySocks(const std::string& proxyHost, int proxyPort, int echoPort,
                               const std::string& netns = "",
                               const std::string& echoHost = "127.0.0.1") {
    std::vector<std::string> argv;
    if (!netns.empty()) argv = {"/usr/sbin/ip", "netns", "exec", netns};
    for (std::string a : {std::string(kPython), std::string("-c"), std::string(kPySocksUdp),
                          proxyHost, std::to_string(proxyPort), echoHost, std::to_string(echoPort)})
        argv.push_back(a);
    return testsupport::RunProgram(argv);
}

// The page goes to a file so that curl's error text stays apart from it. On failure the returned
// text starts with "curl failed: ", which cannot equal the expected page, so callers need only one
// comparison.
std::string Fetch(const std::string& proxyOption, int proxyPort, int httpPort,
                  const std::string& outPath) {
    auto r = testsupport::RunProgram({kCurl, "-sS", "--max-time", "20", proxyOption,
                                      "127.0.0.1:" + std::to_string(proxyPort), "-o", outPath,
                                      "http://127.0.0.1:" + std::to_string(httpPort) + "/f"});
    return r.status == 0 ? testsupport::ReadFile(outPath) : "curl failed: " + r.output;
}

TEST(OutsideClientsTest, PySocksUdpDatagramsArriveWhole) {
    if (!Have(kPython) || testsupport::RunProgram({kPython, "-c", "import socks"}).status != 0)
        GTEST_SKIP() << "no PySocks";
    Server server("");
    ASSERT_TRUE(server.started) << server.Log();
    udptest::UdpEcho echo;
    auto r = PySocks("127.0.0.1", server.Port(), echo.Port());
    EXPECT_EQ(r.status, 0) << r.output << server.Log();
    // 1 + 1400 + 65000 = 66401. `rfind` with position 0 is a starts-with test; the client's port
    // follows the last space and differs from run to run.
    EXPECT_EQ(r.output.rfind("ok 66401 ", 0), 0u);
    // The record counts payload only: the SOCKS headers around the three datagrams are not in the
    // 66401.
    EXPECT_TRUE(server.process->WaitForLog("66401 bytes out, 66401 bytes in")) << server.Log();
    // No second wait is needed, as this text stands in the same record as the byte counts just
    // found.
    EXPECT_NE(server.Log().find("1195: UDP Proxy Termination: (127.0.0.1:"), std::string::npos);
}

// With the IPv6 setting, PySocks sends to an echo on ::1 under type-4 headers and reads the
// type-4 headers of the answers; the record names the destination in brackets.
TEST(OutsideClientsTest, PySocksUdpToAnIpv6Echo) {
    if (!Have(kPython) || testsupport::RunProgram({kPython, "-c", "import socks"}).status != 0)
        GTEST_SKIP() << "no PySocks";
    // Binding is tried first so that a host without an IPv6 loopback skips the test instead of
    // failing it.
    int probe = udptest::UdpSocket("::1");
    if (probe < 0) GTEST_SKIP() << "::1 cannot be bound here";
    close(probe);
    Server server("set SOCKS5_IPV6 1\n");
    ASSERT_TRUE(server.started) << server.Log();
    udptest::UdpEcho echo({"::1"});
    auto r = PySocks("127.0.0.1", server.Port(), echo.Port(), "", "::1");
    EXPECT_EQ(r.status, 0) << r.output << server.Log();
    EXPECT_EQ(r.output.rfind("ok 66401 ", 0), 0u) << r.output;
    EXPECT_TRUE(server.process->WaitForLog(" to [::1]:" + std::to_string(echo.Port()) +
                                           ") for user ; 66401 bytes out, 66401 bytes in"))
        << server.Log();
}

// A name in the datagram headers that resolves to ::1 only (a hosts file of the server's own,
// in a private mount namespace): the server resolves it to the IPv6 address and the answers
// come back under type-4 headers. With the setting off the name does not resolve for the
// server (IPv4 only) and nothing comes back.
TEST(OutsideClientsTest, PySocksUdpToANameWithOnlyAnIpv6Address) {
    if (!Have(kPython) || testsupport::RunProgram({kPython, "-c", "import socks"}).status != 0)
        GTEST_SKIP() << "no PySocks";
    if (!testsupport::ServerProcess::CanUseHostsFile())
        GTEST_SKIP() << "needs root and a private mount namespace for the server's hosts file";
    int probe = udptest::UdpSocket("::1");
    if (probe < 0) GTEST_SKIP() << "::1 cannot be bound here";
    close(probe);
    // One echo serves both rounds, so its count at the end covers the two together.
    udptest::UdpEcho echo({"::1"});
    for (bool on : {true, false}) {
        SCOPED_TRACE(on ? "on" : "off");
        Server server(on ? "set SOCKS5_IPV6 1\n" : "", true, "::1 v6only.test\n");
        ASSERT_TRUE(server.started) << server.Log();
        auto r = PySocks("127.0.0.1", server.Port(), echo.Port(), "", "v6only.test");
        if (on) {
            EXPECT_EQ(r.status, 0) << r.output << server.Log();
            EXPECT_EQ(r.output.rfind("ok 66401 ", 0), 0u) << r.output;
            EXPECT_TRUE(server.process->WaitForLog(" to [::1]:" + std::to_string(echo.Port()) +
                                                   ") for user ; 66401 bytes out"))
                << server.Log();
        } else {
            // No answer comes, so the script's `recvfrom` gives up after its ten-second timeout
            // and the uncaught exception ends Python with a nonzero status. This round is
            // therefore slow by design.
            EXPECT_NE(r.status, 0) << r.output;
        }
    }
    // All three datagrams belong to the round with the setting on. A fourth would mean that the
    // name was resolved with the setting off.
    EXPECT_EQ(echo.Count(), 3);
}

TEST(OutsideClientsTest, RealServerRefusesForeignHostsAndEndsWithTheRecord) {
    Server server("");
    ASSERT_TRUE(server.started) << server.Log();
    std::string reply;
    int fd = udptest::Associate(server.Port(), "10.1.2.3", 0, 0, &reply);
    EXPECT_EQ(coretest::Hex(reply.substr(0, 8)),
              coretest::Hex(
                  coretest::Bytes({5, socks::kReplyAddressTypeNotSupported, 0, 1, 127, 0, 0, 1})));
    close(fd);

    udptest::UdpEcho echo;
    int udp = udptest::UdpSocket("127.0.0.1");
    int tcp = udptest::Associate(server.Port(), "127.0.0.1", udptest::BoundPort(udp), 0, &reply);
    int relay = udptest::ReplyPort(reply);
    ASSERT_NE(relay, 0) << coretest::Hex(reply) << server.Log();
    // An empty payload leaves a bare header, which the server rejects as too short. The
    // association must survive that: the next datagram uses the same relay port and is answered.
    ASSERT_TRUE(
        udptest::SendTo(udp, udptest::Datagram("127.0.0.1", echo.Port(), ""), "127.0.0.1", relay));
    EXPECT_TRUE(
        server.process->WaitForLog("1207: UDP Client Receive: Received invalid message "
                                   "from client: too short"));
    ASSERT_TRUE(udptest::SendTo(udp, udptest::Datagram("127.0.0.1", echo.Port(), "abc"),
                                "127.0.0.1", relay));
    EXPECT_EQ(udptest::RecvFrom(udp), udptest::Datagram("127.0.0.1", echo.Port(), "abc"));
    // Closing the control connection is what ends the association and brings out the final record.
    // The UDP socket stays open until its port has been read for the expected text.
    close(tcp);
    EXPECT_TRUE(server.process->WaitForLog("1220: UDP Receive: client closed connection"));
    // Only "abc" is counted, 3 bytes each way; the rejected empty datagram adds nothing.
    EXPECT_TRUE(server.process->WaitForLog(
        "1195: UDP Proxy Termination: (127.0.0.1:" + std::to_string(udptest::BoundPort(udp)) +
        " to 127.0.0.1:" + std::to_string(echo.Port()) + ") for user ; 3 bytes out, 3 bytes in"))
        << server.Log();
    close(udp);
}

TEST(OutsideClientsTest, CurlThroughTwoServers) {
    if (!Have(kCurl)) GTEST_SKIP() << "no curl";
    coretest::TcpServer http(coretest::ServeTestPage);
    // The keyword selects the protocol spoken to the upstream, version 5 for `sentryd` and 4 for
    // `socks4`. Curl speaks version 5 both times, so the second round also crosses versions.
    for (const char* keyword : {"sentryd", "socks4"}) {
        Server upstream("");
        ASSERT_TRUE(upstream.started) << upstream.Log();
        Server first(std::string(keyword) + " - - 127.0.0.1 " + std::to_string(upstream.Port()) +
                     "\n");
        ASSERT_TRUE(first.started) << first.Log();
        std::string out = first.env->Root() + "/page";
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing both pages; the keyword and
        // the log are shown instead.
        EXPECT_TRUE(Fetch("--socks5", first.Port(), http.Port(), out) == coretest::TestPage())
            << keyword << "\n"
            << first.Log();
        EXPECT_TRUE(first.process->WaitForLog("1087: S2S Received good reply from proxy"))
            << first.Log();
        // The upstream's own record shows that the connection really passed through it. The page
        // alone would not, since the first server could also reach the web server directly.
        EXPECT_TRUE(upstream.process->WaitForLog("1164: TCP Connection Terminated: Normal"))
            << upstream.Log();
        std::string version = std::string("S2S Using proxy (version ") +
                              (std::string(keyword) == "socks4" ? "4" : "5") + ")";
        EXPECT_NE(first.Log().find(version), std::string::npos) << first.Log();
    }
}

// danted on a loopback port, in the foreground, stopped by its pid.
class Danted {
  public:
    explicit Danted(const testsupport::TempEnvironment& env) {
        port_ = testsupport::FreeLoopbackPort();
        std::string conf = env.WriteFile(
            "danted.conf",
            "logoutput: stderr\n"
            "internal: 127.0.0.1 port = " +
                std::to_string(port_) +
                "\n"
                "external: 127.0.0.1\n"
                "socksmethod: none\n"
                "clientmethod: none\n"
                "user.privileged: root\n"
                "user.unprivileged: nobody\n"
                "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 command: connect udpassociate "
                "udpreply }\n");
        log_ = env.Root() + "/danted.log";
        std::string pid = env.Root() + "/danted.pid";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // File actions run in the order added: standard output is opened on the log first, then
        // standard error is duplicated from it. Reversed, danted's messages would miss the log.
        posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<std::string> args{kDanted, "-f", conf, "-p", pid};
        std::vector<char*> argv;
        // These pointers lead into the strings of `args`, which must stay unchanged until the
        // spawn has returned.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // `posix_spawn` returns an error number and may leave the pid unspecified on failure, so
        // -1 is set here for the other methods to test.
        if (posix_spawn(&pid_, kDanted, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // Waits up to 500 × 10 ms, about five seconds, for the port to accept. Running out is not
        // reported here; `Running` tells.
        for (int i = 0; i < 500 && pid_ > 0 && !testsupport::PortAccepts(port_); ++i) usleep(10000);
    }
    ~Danted() {
        // The guard matters: `kill` with -1 would signal every process it may, and these tests run
        // as root.
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        testsupport::ReapProcess(pid_, 10000);
    }
    bool Running() const { return pid_ > 0 && testsupport::PortAccepts(port_); }
    int Port() const { return port_; }
    std::string Log() const { return testsupport::ReadFile(log_); }

  private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string log_;
};

class OutsideUpstreamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "danted needs root";
        if (!Have(kDanted)) GTEST_SKIP() << "no danted";
        dante_ = std::make_unique<Danted>(env_);
        ASSERT_TRUE(dante_->Running()) << dante_->Log();
    }
    // Declared before `dante_` so that danted is stopped before the directory with its
    // configuration and log goes away.
    testsupport::TempEnvironment env_;
    std::unique_ptr<Danted> dante_;
};

TEST_F(OutsideUpstreamTest, CurlThroughDanted) {
    if (!Have(kCurl)) GTEST_SKIP() << "no curl";
    coretest::TcpServer http(coretest::ServeTestPage);
    Server server("sentryd - - 127.0.0.1 " + std::to_string(dante_->Port()) + "\n");
    ASSERT_TRUE(server.started) << server.Log();
    std::string out = server.env->Root() + "/page";
    EXPECT_TRUE(Fetch("--socks5", server.Port(), http.Port(), out) == coretest::TestPage())
        << server.Log() << dante_->Log();
    EXPECT_TRUE(server.process->WaitForLog("1087: S2S Received good reply from proxy"));
}

TEST_F(OutsideUpstreamTest, PySocksUdpThroughDanted) {
    if (!Have(kPython) || testsupport::RunProgram({kPython, "-c", "import socks"}).status != 0)
        GTEST_SKIP() << "no PySocks";
    Server server("sentryd - - 127.0.0.1 " + std::to_string(dante_->Port()) + "\n");
    ASSERT_TRUE(server.started) << server.Log();
    udptest::UdpEcho echo;
    auto r = PySocks("127.0.0.1", server.Port(), echo.Port());
    EXPECT_EQ(r.status, 0) << r.output << server.Log() << dante_->Log();
    EXPECT_EQ(r.output.rfind("ok 66401 ", 0), 0u);
    EXPECT_TRUE(server.process->WaitForLog("66401 bytes out, 66401 bytes in")) << server.Log();
    // Without this the test would also pass if the datagrams went directly, because the echo is on
    // the same host.
    EXPECT_NE(server.Log().find("S2S Using proxy (version 5)"), std::string::npos);
}

// A client on another host: a network namespace of its own, joined by a veth pair. With the
// default settings the out sockets take the client's UDP port.
class TwoHostsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
        if (!Have(kIp) || !Have(kPython)) GTEST_SKIP() << "no ip or python";
        int id = int(getpid());
        ns_ = "sentryd-udp-" + std::to_string(id);
        link_ = "su" + std::to_string(id % 1000000);
        std::string net = "10.231." + std::to_string(id % 250) + ".";
        host_ = net + "1";
        peer_ = net + "2";
        // Recorded before the assertions that follow, so `TearDown` cleans up even when a later
        // step fails.
        made_ = Ip({"netns", "add", ns_});
        ASSERT_TRUE(made_);
        ASSERT_TRUE(Ip({"link", "add", link_ + "a", "type", "veth", "peer", "name", link_ + "b"}));
        // The end is moved before it gets its address, since an interface loses its addresses on
        // changing namespace. From here on it can only be configured from inside `ns_`.
        ASSERT_TRUE(Ip({"link", "set", link_ + "b", "netns", ns_}));
        ASSERT_TRUE(Ip({"addr", "add", host_ + "/30", "dev", link_ + "a"}));
        ASSERT_TRUE(Ip({"link", "set", link_ + "a", "up"}));
        ASSERT_TRUE(
            Ip({"netns", "exec", ns_, "ip", "addr", "add", peer_ + "/30", "dev", link_ + "b"}));
        ASSERT_TRUE(Ip({"netns", "exec", ns_, "ip", "link", "set", link_ + "b", "up"}));
        ASSERT_TRUE(Ip({"netns", "exec", ns_, "ip", "link", "set", "lo", "up"}));
    }
    void TearDown() override {
        if (!made_) return;
        // Deleting one end of a veth pair removes the other too. Results are ignored, as a failed
        // `SetUp` may have left no link.
        Ip({"link", "del", link_ + "a"});
        Ip({"netns", "del", ns_});
    }
    static bool Ip(std::vector<std::string> args) {
        args.insert(args.begin(), kIp);
        return testsupport::RunProgram(args, 10000).status == 0;
    }
    static constexpr const char* kIp = "/usr/sbin/ip";
    std::string ns_, link_, host_, peer_;
    bool made_ = false;
};

TEST_F(TwoHostsTest, OutSocketsTakeTheRemoteClientsPort) {
    // The client comes from 10.231.x.2, which the common policy does not cover. Passing false
    // leaves the "UDP Bind" setting alone, so the default is what gets tested.
    Server server("auth 10.0.0.0/8 - -\npermit - - 10.0.0.0/8 - - -\n", false);
    ASSERT_TRUE(server.started) << server.Log();
    udptest::UdpEcho echo;
    auto r = PySocks(host_, server.Port(), echo.Port(), ns_);
    ASSERT_EQ(r.status, 0) << r.output << server.Log();
    ASSERT_EQ(r.output.rfind("ok 66401 ", 0), 0u) << r.output;
    // "ok 66401 " is 9 characters and the output ends in a newline: "ok 66401 40000\n" has 15, so
    // 5 are taken from position 9, "40000". The assertion above guarantees the prefix; on shorter
    // output `substr` would throw.
    std::string clientPort = r.output.substr(9, r.output.size() - 10);
    // The server can bind the client's port number on this host because the client holds it in
    // another namespace.
    EXPECT_EQ(echo.LastSender(), "127.0.0.1:" + clientPort);
    EXPECT_TRUE(server.process->WaitForLog("66401 bytes out, 66401 bytes in")) << server.Log();
    EXPECT_NE(server.Log().find("(" + peer_ + ":" + clientPort + " to 127.0.0.1:"),
              std::string::npos)
        << server.Log();
}

}  // namespace
