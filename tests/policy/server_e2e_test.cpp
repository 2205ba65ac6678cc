// The policy through the real sentryd binary and real SOCKS exchanges on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "server/core/socks_codec.h"
#include "tests/core/harness.h"
#include "tests/support/test_support.h"

namespace {

using coretest::Bytes;
using coretest::ConnectFrom;

// An echo server on 127.0.0.1 (or the address given).
class Echo {
  public:
    explicit Echo(const char* address = "127.0.0.1")
        : server_(
              [](int fd) {
                  char buffer[4096];
                  for (;;) {
                      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                      if (n <= 0) return;
                      if (!coretest::SendAll(fd, std::string(buffer, size_t(n)))) return;
                  }
              },
              address) {}
    int Port() const { return server_.Port(); }

  private:
    coretest::TcpServer server_;
};

std::string Address(const char* dotted, int port) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    std::string bytes(reinterpret_cast<const char*>(&a), 4);
    return bytes + Bytes({port >> 8, port & 0xFF});
}

// The outcome of one version-5 request.
enum Outcome { kRefusedAtConnect = -1 };

// Version 5 with the null method: the reply code, or kRefusedAtConnect when the server
// closes without answering the method offer. *keep receives the open socket on success.
int Socks5(int serverPort, int command, const char* dest, int destPort,
           const char* source = "127.0.0.1", int* keep = nullptr) {
    int fd = ConnectFrom(source, serverPort);
    if (fd < 0) return -2;
    coretest::SendAll(fd, Bytes({5, 1, 0}));
    std::string choice = coretest::RecvUpTo(fd, 2);
    if (choice.size() < 2) {
        close(fd);
        return kRefusedAtConnect;
    }
    coretest::SendAll(fd, Bytes({5, command, 0, 1}) + Address(dest, destPort));
    std::string reply = coretest::RecvUpTo(fd, 10);
    int code = reply.size() == 10 ? static_cast<unsigned char>(reply[1]) : -3;
    if (keep != nullptr && code == socks::kReplySucceeded) {
        *keep = fd;
    } else {
        close(fd);
    }
    return code;
}

// Version 4 CONNECT with a user id: the reply's status (socks::Socks4Status).
int Socks4(int serverPort, const char* dest, int destPort, const std::string& user) {
    int fd = ConnectFrom("127.0.0.1", serverPort);
    if (fd < 0) return -2;
    std::string request = Bytes({4, 1, destPort >> 8, destPort & 0xFF});
    in_addr a{};
    inet_pton(AF_INET, dest, &a);
    request += std::string(reinterpret_cast<const char*>(&a), 4) + user + std::string(1, '\0');
    coretest::SendAll(fd, request);
    std::string reply = coretest::RecvUpTo(fd, 8);
    close(fd);
    return reply.size() == 8 ? static_cast<unsigned char>(reply[1]) : -3;
}

bool Echoes(int fd, const std::string& text) {
    return coretest::SendAll(fd, text) && coretest::RecvUpTo(fd, text.size()) == text;
}

class PolicyServerTest : public ::testing::Test {
  protected:
    testsupport::TempEnvironment env;
    testsupport::ServerProcess server{env};
    Echo echo;

    void Start(const std::string& policy) {
        server.SetPolicy("logging misc debug system\n" + policy);
        ASSERT_TRUE(server.Start()) << server.Log();
    }

    // Rewrites the policy file whole (temporary file, then rename) and reconfigures with
    // SIGHUP; waits until the server has logged the read.
    void Reconfigure(const std::string* policy, const char* expect) {
        std::string path = env.Root() + "/sentryd.conf";
        if (policy != nullptr) {
            std::string text = "logging misc debug system\n" + *policy;
            std::string tmp = env.WriteFile("sentryd.conf.new", text);
            ASSERT_EQ(std::rename(tmp.c_str(), path.c_str()), 0);
        } else {
            ASSERT_EQ(unlink(path.c_str()), 0);
        }
        size_t before = Count(expect);
        ASSERT_TRUE(server.Signal(SIGHUP));
        for (int i = 0; i < 200 && Count(expect) == before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_GT(Count(expect), before) << server.Log();
    }

    size_t Count(const std::string& text) const {
        std::string log = server.Log();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }
};

const char kLoopbackAuth[] = "auth 127.0.0.0/255.0.0.0 - -\n";

TEST_F(PolicyServerTest, FirstMatchingLineDecidesInFileOrder) {
    Echo other("127.0.0.2");
    Start(std::string(kLoopbackAuth) +
          "deny - c - 127.0.0.2 - -\n"
          "permit - c - - - -\n"
          "permit - c - 127.0.0.2 - -\n");
    EXPECT_EQ(Socks5(server.Port(), 1, "127.0.0.1", echo.Port()), socks::kReplySucceeded)
        << server.Log();
    EXPECT_EQ(Socks5(server.Port(), 1, "127.0.0.2", other.Port()), socks::kReplyNotAllowed)
        << server.Log();
}

TEST_F(PolicyServerTest, BansBeforeABroaderAuthLineRefuseAndAfterItDoNot) {
    Start("ban 127.0.0.2 -\n" + std::string(kLoopbackAuth) + "ban 127.0.0.3 -\n" +
          "permit - - - - - -\n");
    EXPECT_EQ(Socks5(server.Port(), 1, "127.0.0.1", echo.Port(), "127.0.0.1"),
              socks::kReplySucceeded);
    EXPECT_EQ(Socks5(server.Port(), 1, "127.0.0.1", echo.Port(), "127.0.0.2"), kRefusedAtConnect);
    EXPECT_EQ(Socks5(server.Port(), 1, "127.0.0.1", echo.Port(), "127.0.0.3"),
              socks::kReplySucceeded);
    EXPECT_TRUE(server.WaitForLog("Proxy: Received connection from banned host")) << server.Log();
}

TEST_F(PolicyServerTest, BindRequestsPassOverDenyLines) {
    Start(std::string(kLoopbackAuth) + "deny - b - - - -\npermit - b - - - 7\n");
    int fd = -1;
    EXPECT_EQ(Socks5(server.Port(), 2, "127.0.0.1", 0, "127.0.0.1", &fd), socks::kReplySucceeded)
        << server.Log();
    if (fd >= 0) close(fd);
}

// With IPv6 on, each family is judged by its own lines: an IPv4 pattern never covers an IPv6
// client or destination, nor the reverse. Real exchanges from 127.0.0.1 and ::1 to echo
// servers on both.
TEST_F(PolicyServerTest, WithIpv6OnEachFamilyIsJudgedByItsOwnLines) {
    if (!coretest::CanBindLoopback6()) GTEST_SKIP() << "::1 cannot be bound here";
    Echo echo6("::1");
    Start(
        "set SOCKS5_IPV6\n"
        "auth - - -\n"
        "deny - - ::1 127.0.0.0/8 - -\n"
        "deny - - 127.0.0.0/8 ::/0 - -\n"
        "permit - - - - - -\n");
    const struct {
        bool client6, dest6;
        int code;
    } cases[] = {
        {false, false, socks::kReplySucceeded},
        {false, true, socks::kReplyNotAllowed},
        {true, false, socks::kReplyNotAllowed},
        {true, true, socks::kReplySucceeded},
    };
    for (const auto& c : cases) {
        int fd = c.client6 ? coretest::ConnectLoopback6(server.Port())
                           : ConnectFrom("127.0.0.1", server.Port());
        ASSERT_GE(fd, 0);
        coretest::SendAll(fd, Bytes({5, 1, 0}));
        ASSERT_EQ(coretest::RecvUpTo(fd, 2), Bytes({5, 0})) << server.Log();
        int port = c.dest6 ? echo6.Port() : echo.Port();
        std::string address = c.dest6 ? std::string(15, '\0') + "\x01" : Bytes({127, 0, 0, 1});
        coretest::SendAll(
            fd, Bytes({5, 1, 0, c.dest6 ? 4 : 1}) + address + Bytes({port >> 8, port & 0xFF}));
        std::string head = coretest::RecvUpTo(fd, 4);
        ASSERT_EQ(head.size(), 4u) << c.client6 << c.dest6 << server.Log();
        EXPECT_EQ(static_cast<unsigned char>(head[1]), c.code) << c.client6 << c.dest6;
        if (c.code == socks::kReplySucceeded) {
            coretest::RecvUpTo(fd, head[3] == 4 ? 18 : 6);  // the bound address and port
            EXPECT_TRUE(Echoes(fd, "both families")) << c.client6 << c.dest6;
        }
        close(fd);
    }
}

// A proxy line naming an IPv6 upstream: with the setting the request goes to a scripted
// version-5 upstream on ::1; without it the entry is unusable and the line is passed over
// ("server address" is reported) so the connection goes direct.
TEST_F(PolicyServerTest, AProxyLineReachesAnIpv6UpstreamOnlyWithTheSetting) {
    if (!coretest::CanBindLoopback6()) GTEST_SKIP() << "::1 cannot be bound here";
    const int echoPort = echo.Port();
    // Answers a version-5 CONNECT for 127.0.0.1:echoPort, then echoes with a mark.
    coretest::TcpServer upstream(
        [echoPort](int fd) {
            std::string offer = coretest::RecvUpTo(fd, 2);
            if (offer.size() < 2 || offer[0] != 5) return;
            coretest::RecvUpTo(fd, static_cast<unsigned char>(offer[1]));
            coretest::SendAll(fd, Bytes({5, 0}));
            if (coretest::RecvUpTo(fd, 10) != Bytes({5, 1, 0, 1}) + Address("127.0.0.1", echoPort))
                return;
            coretest::SendAll(fd, Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 1}));
            char buffer[512];
            for (;;) {
                ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0 || !coretest::SendAll(fd, "up:" + std::string(buffer, size_t(n))))
                    return;
            }
        },
        "::1");
    const std::string lines = "auth - - -\npermit - - - - - -\nsentryd 127.0.0.1 - ::1 " +
                              std::to_string(upstream.Port()) + "\n";
    for (bool on : {true, false}) {
        SCOPED_TRACE(on ? "IPv6 on" : "IPv6 off");
        if (on) {
            Start("set SOCKS5_IPV6\n" + lines);
        } else {
            Reconfigure(&lines, "in configuration file: server address");
        }
        int fd = -1;
        ASSERT_EQ(Socks5(server.Port(), 1, "127.0.0.1", echoPort, "127.0.0.1", &fd),
                  socks::kReplySucceeded)
            << server.Log();
        std::string expect = on ? "up:hello" : "hello";
        EXPECT_TRUE(coretest::SendAll(fd, "hello"));
        EXPECT_EQ(coretest::RecvUpTo(fd, expect.size()), expect);
        close(fd);
    }
    EXPECT_NE(server.Log().find("[::1]"), std::string::npos) << server.Log();
}

TEST_F(PolicyServerTest, DestinationPortRanges) {
    // Parentheses exclude their bounds: only the echo server's own port is inside.
    int p = echo.Port();
    Start(std::string(kLoopbackAuth) + "permit - c - - - [1,1023]\npermit - c - - - (" +
          std::to_string(p - 1) + "," + std::to_string(p + 1) + ")\n");
    EXPECT_EQ(Socks5(server.Port(), 1, "127.0.0.1", p), socks::kReplySucceeded) << server.Log();
    Echo other;
    EXPECT_EQ(Socks5(server.Port(), 1, "127.0.0.1", other.Port()), socks::kReplyNotAllowed)
        << server.Log();
}

// Version-4 user ids stand in for users here, so the test trusts them.
const char kTrustIds[] = "set SOCKS5_TRUST_SOCKS4_USERID\n";

TEST_F(PolicyServerTest, AVersion4UserIdIsAClaimThatMatchesNoUserField) {
    coretest::TcpServer page(coretest::ServeTestPage);
    const bool haveCurl = access("/usr/bin/curl", X_OK) == 0;
    const struct {
        const char* policy;
        int alice, mallory;  // the status each user id gets
    } cases[] = {
        {"permit - c - - - - alice\n", socks::kSocks4Rejected, socks::kSocks4Rejected},
        {"alias group staff Staff alice\npermit - c - - - - @staff\n", socks::kSocks4Rejected,
         socks::kSocks4Rejected},
        {"permit - c - - - - alice\npermit - c - - - -\n", socks::kSocks4Granted,
         socks::kSocks4Granted},  // the open line
        {"set SOCKS5_TRUST_SOCKS4_USERID\npermit - c - - - - alice\n", socks::kSocks4Granted,
         socks::kSocks4Rejected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.policy);
        testsupport::ServerProcess s(env);
        s.SetPolicy(std::string(kLoopbackAuth) + c.policy);
        ASSERT_TRUE(s.Start()) << s.Log();
        EXPECT_EQ(Socks4(s.Port(), "127.0.0.1", echo.Port(), "alice"), c.alice) << s.Log();
        EXPECT_EQ(Socks4(s.Port(), "127.0.0.1", echo.Port(), "mallory"), c.mallory);
        if (!haveCurl) continue;
        // curl sends the proxy URL's user name as its version-4 user id.
        auto r =
            testsupport::RunProgram({"/usr/bin/curl", "-sS", "--max-time", "20", "-o", "/dev/null",
                                     "-x", "socks4://alice@127.0.0.1:" + std::to_string(s.Port()),
                                     "http://127.0.0.1:" + std::to_string(page.Port()) + "/f"});
        EXPECT_EQ(r.status == 0, c.alice == socks::kSocks4Granted) << r.output;
    }
}

// A version-4a name goes through the policy's own resolution and rules, as a version-5 name.
TEST_F(PolicyServerTest, Version4aNamesAreResolvedAndJudgedByThePolicy) {
    Start(std::string(kLoopbackAuth) + "permit - - - localhost - -\n");
    auto socks4a = [&](const std::string& name) {
        int fd = ConnectFrom("127.0.0.1", server.Port());
        coretest::SendAll(fd, Bytes({4, 1, echo.Port() >> 8, echo.Port() & 0xFF, 0, 0, 0, 1}) +
                                  std::string(1, '\0') + name + std::string(1, '\0'));
        std::string reply = coretest::RecvUpTo(fd, 8);
        bool relays = reply.size() == 8 && Echoes(fd, "4a");
        close(fd);
        return coretest::Hex(reply.substr(0, 2)) + (relays ? " relayed" : "");
    };
    EXPECT_EQ(socks4a("localhost"), "00 5A relayed") << server.Log();
    EXPECT_EQ(socks4a("no-such-host.invalid"), "00 5B") << server.Log();
    EXPECT_EQ(Socks4(server.Port(), "127.0.0.2", echo.Port(), ""), socks::kSocks4Rejected)
        << server.Log();
}

TEST_F(PolicyServerTest, UsersAndGroups) {
    Start(std::string(kLoopbackAuth) + kTrustIds +
          "alias group staff Staff alice,@ops\n"
          "alias group ops Operators carol\n"
          "permit - c - - - - @staff\n");
    EXPECT_EQ(Socks4(server.Port(), "127.0.0.1", echo.Port(), "alice"), socks::kSocks4Granted)
        << server.Log();
    EXPECT_EQ(Socks4(server.Port(), "127.0.0.1", echo.Port(), "carol"), socks::kSocks4Granted);
    EXPECT_EQ(Socks4(server.Port(), "127.0.0.1", echo.Port(), "mallory"), socks::kSocks4Rejected);
}

TEST_F(PolicyServerTest, TimeAliases) {
    Start(std::string(kLoopbackAuth) + kTrustIds +
          "alias time always days Sun,Mon,Tue,Wed,Thu,Fri,Sat 00:00:00 - 23:59:59\n"
          "alias time never days Sun,Mon,Tue,Wed,Thu,Fri,Sat 22:00:00 - 02:00:00\n"
          "permit - c - - - - alice never\n"
          "permit - c - - - - bob always\n");
    EXPECT_EQ(Socks4(server.Port(), "127.0.0.1", echo.Port(), "alice"), socks::kSocks4Rejected)
        << server.Log();
    EXPECT_EQ(Socks4(server.Port(), "127.0.0.1", echo.Port(), "bob"), socks::kSocks4Granted)
        << server.Log();
}

TEST_F(PolicyServerTest, ReconfigureChangesTheAnswerForNewConnectionsOnly) {
    Start(std::string(kLoopbackAuth) + "permit - c - - - -\n");
    // Connections relaying while the rules change.
    std::vector<int> open;
    for (int i = 0; i < 4; ++i) {
        int fd = -1;
        ASSERT_EQ(Socks5(server.Port(), 1, "127.0.0.1", echo.Port(), "127.0.0.1", &fd),
                  socks::kReplySucceeded);
        open.push_back(fd);
    }
    std::string deny = std::string(kLoopbackAuth) + "deny - - - - - -\n";
    Reconfigure(&deny, "Config: Config file read");
    EXPECT_EQ(Socks5(server.Port(), 1, "127.0.0.1", echo.Port()), socks::kReplyNotAllowed)
        << server.Log();
    for (int fd : open) {
        EXPECT_TRUE(Echoes(fd, "still relaying"));
        close(fd);
    }
    std::string permit = std::string(kLoopbackAuth) + "permit - c - - - -\n";
    Reconfigure(&permit, "Config: Config file read");
    EXPECT_EQ(Socks5(server.Port(), 1, "127.0.0.1", echo.Port()), socks::kReplySucceeded)
        << server.Log();
}

TEST_F(PolicyServerTest, AnUnreadablePolicyOnReconfigureRefusesEveryClient) {
    Start(std::string(kLoopbackAuth) + "permit - c - - - -\n");
    int fd = -1;
    ASSERT_EQ(Socks5(server.Port(), 1, "127.0.0.1", echo.Port(), "127.0.0.1", &fd),
              socks::kReplySucceeded);
    Reconfigure(nullptr, "Config: Error opening config file");
    EXPECT_EQ(Socks5(server.Port(), 1, "127.0.0.1", echo.Port()), kRefusedAtConnect);
    EXPECT_TRUE(Echoes(fd, "kept"));  // a relay in progress keeps running
    close(fd);
    std::string permit = std::string(kLoopbackAuth) + "permit - c - - - -\n";
    Reconfigure(&permit, "Config: Config file read");
    EXPECT_EQ(Socks5(server.Port(), 1, "127.0.0.1", echo.Port()), socks::kReplySucceeded)
        << server.Log();
}

TEST_F(PolicyServerTest, AReconfigureWithNoDescriptorLeftKeepsWhatIsInForce) {
    Start(std::string(kLoopbackAuth) + "permit - c - - - -\n");
    pid_t pid = server.Pid();
    // UBSan's vptr check opens a pipe on its slow path; with no descriptor free it takes every
    // object for invalid and halts the server.
    if (testsupport::ReadFile("/proc/" + std::to_string(pid) + "/maps").find("libubsan") !=
        std::string::npos)
        GTEST_SKIP() << "the UBSan runtime needs free descriptors itself";
    // The start-up check's connection must be over first: its socket, closed later, would
    // give the reconfigure the descriptor this test takes away.
    ASSERT_TRUE(server.WaitForLog("1078:")) << server.Log();
    // Leave the server a few descriptors, then take them with clients that never negotiate.
    auto descriptors = [pid] {
        size_t n = 0;
        for (const auto& entry :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
            (void)entry;
            ++n;
        }
        return n;
    };
    const size_t open = descriptors();
    rlimit before{};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &before), 0);
    rlimit tight = before;
    tight.rlim_cur = open + 3;
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);
    std::vector<int> idle;
    for (int i = 0; i < 8; ++i) idle.push_back(ConnectFrom("127.0.0.1", server.Port()));
    ASSERT_TRUE(server.WaitForLog("1143:")) << server.Log();

    // Read now, the file would leave no rules, and the registry would give the default port.
    std::string deny = std::string(kLoopbackAuth) + "deny - - - - - -\n";
    Reconfigure(&deny, "Reconfigure skipped");
    for (int fd : idle) close(fd);
    // The server lets go of the idle clients (and those still queued) in its own time; until
    // then the next connection's outbound socket finds no descriptor.
    ASSERT_TRUE(testsupport::Eventually([&] { return descriptors() <= open; })) << server.Log();
    EXPECT_EQ(Socks5(server.Port(), 1, "127.0.0.1", echo.Port()), socks::kReplySucceeded)
        << server.Log();
    EXPECT_EQ(Count("1128:"), 0u) << server.Log();

    // With descriptors back, the next reconfigure reads both.
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &before, nullptr), 0);
    Reconfigure(&deny, "Config: Config file read");
    EXPECT_EQ(Socks5(server.Port(), 1, "127.0.0.1", echo.Port()), socks::kReplyNotAllowed)
        << server.Log();
}

TEST_F(PolicyServerTest, AStartThatCannotReadItsSettingsOrPolicyFails) {
    // The Common key's values are read last at program entry, before the server body: as a
    // FIFO they hold the server there until the test has taken its descriptors away.
    std::string common = env.Registry() + "/Software/Quorvane/Socks5/Common";
    std::filesystem::create_directories(common);
    ASSERT_EQ(mkfifo((common + "/values").c_str(), 0644), 0);
    server.SetPolicy(std::string(kLoopbackAuth) + "permit - c - - - -\n");
    ASSERT_TRUE(server.Start({"debug"}, false)) << server.Log();
    int fifo = -1;
    ASSERT_TRUE(testsupport::Eventually([&] {
        fifo = open((common + "/values").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return fifo >= 0;  // the server has it open for reading
    })) << server.Log();
    pid_t pid = server.Pid();
    // UBSan's vptr check opens a pipe on its slow path; with no descriptor free it takes every
    // object for invalid and halts the server.
    bool ubsan = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/maps").find("libubsan") !=
                 std::string::npos;
    // Every descriptor the server may use is open once the FIFO closes: 0, 1 and 2.
    rlimit none{3, 3};
    if (!ubsan) {
        ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &none, nullptr), 0);
    }
    close(fifo);
    if (ubsan) GTEST_SKIP() << "the UBSan runtime needs free descriptors itself";

    EXPECT_EQ(server.WaitExit(), 255) << server.Log();
    EXPECT_NE(server.Log().find("3204: Config: Cannot start, the registry could not be read"),
              std::string::npos)
        << server.Log();
    EXPECT_EQ(Count("3203:"), 0u) << server.Log();
}

// The lines of `path` that carry one of the ids, as the ids in file order.
std::vector<std::string> IdsIn(const std::string& path, const std::vector<std::string>& ids) {
    std::vector<std::string> found;
    std::string text = testsupport::ReadFile(path);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        for (const std::string& id : ids)
            if (line.find(" " + id + ": ") != std::string::npos) found.push_back(id);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return found;
}

TEST_F(PolicyServerTest, TheMessagesOfAReadGoWhereItsLoggingLinesSendThem) {
    const std::string misc = env.Root() + "/misc.log", system = env.Root() + "/system.log";
    // Every message below comes before the logging lines that are to carry it, or is of a
    // level the start's logging (errors only) would drop.
    server.SetPolicy(
        "frobnicate\n"                     // 3043, system error
        "set SOCKS5_NO_SUCH_VARIABLE 1\n"  // 3052, system verbose
        "timeout 30 seconds\n"             // 1277, misc verbose
        "logging system verbose file " +
        system +
        "\n"
        "logging misc debug file " +
        misc + "\n" + kLoopbackAuth + "permit - c - - - -\n");
    ASSERT_TRUE(server.Start()) << server.Log();
    EXPECT_EQ(IdsIn(system, {"3043", "3052"}), (std::vector<std::string>{"3043", "3052"}))
        << testsupport::ReadFile(system);
    EXPECT_EQ(IdsIn(misc, {"1278", "1277", "1279"}),
              (std::vector<std::string>{"1278", "1277", "1279"}))
        << testsupport::ReadFile(misc);

    // A read that is not put in force (fatal here) logs under the logging in force.
    const std::string other = env.Root() + "/other.log";
    std::string fatal = "logging system verbose file " + other + "\nauth - - nosuch\n";
    std::string tmp = env.WriteFile("sentryd.conf.new", fatal);
    ASSERT_EQ(std::rename(tmp.c_str(), (env.Root() + "/sentryd.conf").c_str()), 0);
    ASSERT_TRUE(server.Signal(SIGHUP));
    EXPECT_EQ(server.WaitExit(), 255) << server.Log();
    // The unknown method: 3043 and 3053 for line 2.
    EXPECT_EQ(IdsIn(system, {"3043", "3052", "3053"}),
              (std::vector<std::string>{"3043", "3052", "3043", "3053"}))
        << testsupport::ReadFile(system);
    EXPECT_FALSE(std::filesystem::exists(other));
}

}  // namespace
