// Detect Version and the lookups against real peers on loopback: scripted listeners for the
// exact exchanges, our own sentryd, danted and microsocks from Debian's packages, a port
// where nothing listens and a listener that never answers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "admin/gui/editors/socks_probe.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace {

using namespace ruleadm::net;

// A loopback listener that serves a fixed number of connections in turn, each by a script:
// read `readBefore` bytes (or until the peer stops sending), then send `reply`, then close.
// An empty script with `silent` set reads and never answers until the peer closes.
struct Script {
    size_t readBefore = 1;
    std::vector<uint8_t> reply;  // empty: close without a word
    bool silent = false;
};

// On 127.0.0.1, or on ::1 with `family` AF_INET6 (Port() stays 0 when it cannot bind).
class ScriptedListener {
  public:
    explicit ScriptedListener(std::vector<Script> scripts, int family = AF_INET)
        : scripts_(std::move(scripts)) {
        fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage s{};
        socklen_t len;
        if (family == AF_INET6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&s);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&s);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *a;
        }
        auto* any = reinterpret_cast<sockaddr*>(&s);
        if (bind(fd_, any, len) != 0 || listen(fd_, 4) != 0) return;
        getsockname(fd_, any, &len);
        // sin_port and sin6_port sit at the same offset.
        port_ = ntohs(reinterpret_cast<sockaddr_in*>(&s)->sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~ScriptedListener() {
        Finish();
        close(fd_);
    }
    int Port() const { return port_; }
    // Waits for the scripts to end; then the bytes each connection received.
    const std::vector<std::vector<uint8_t>>& Finish() {
        shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        return received_;
    }

  private:
    void Serve() {
        for (const Script& script : scripts_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20000) <= 0) return;  // bounded: the probe is long done
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::vector<uint8_t> got;
            // Silent: hold the connection until the peer gives up (at most 20 s).
            const size_t want = script.silent ? SIZE_MAX : script.readBefore;
            while (got.size() < want) {
                pollfd q{c, POLLIN, 0};
                if (poll(&q, 1, 20000) <= 0) break;
                uint8_t buf[64];
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                got.insert(got.end(), buf, buf + n);
            }
            received_.push_back(got);
            if (!script.reply.empty())
                send(c, script.reply.data(), script.reply.size(), MSG_NOSIGNAL);
            close(c);
        }
    }

    std::vector<Script> scripts_;
    int fd_ = -1;
    int port_ = 0;
    std::vector<std::vector<uint8_t>> received_;
    std::thread thread_;
};

struct Outcome {
    bool ok;
    int version;
    int error;
};

Outcome Detect(const std::string& host, int port) {
    int version = 0;
    bool ok = DetectSocksVersion(host, port, &version);
    return {ok, version, LastNetError()};
}

TEST(SocksProbe, RequestsAndJudging) {
    const auto v4 = ProbeRequest(4);
    EXPECT_EQ(std::vector<uint8_t>(v4.begin(), v4.begin() + 9),
              (std::vector<uint8_t>{4, 1, 0, 7, 0, 0, 0, 0, 0}));
    const auto v5 = ProbeRequest(5);
    EXPECT_EQ(v5[0], 5);
    for (size_t i = 1; i < v5.size(); ++i) EXPECT_EQ(v5[i], 0) << i;

    struct Case {
        int version;
        std::vector<uint8_t> reply;
        bool positive;
    } cases[] = {
        {4, {0, 90}, true},  {4, {0, 91}, true},   {4, {4, 0}, true}, {4, {7, 91}, true},
        {4, {0, 92}, false}, {4, {5, 255}, false}, {4, {}, false},    {5, {5, 255}, true},
        {5, {5, 0}, false},  {5, {0, 90}, false},  {5, {}, false},
    };
    for (const Case& c : cases) {
        std::array<uint8_t, kProbeReplySize> reply{};
        std::copy(c.reply.begin(), c.reply.end(), reply.begin());
        EXPECT_EQ(JudgeReply(c.version, reply), c.positive)
            << c.version << " " << (c.reply.empty() ? -1 : int(c.reply[0]));
    }
    EXPECT_EQ(NetErrorMessageId(kNoConnection), 605);
    EXPECT_EQ(NetErrorMessageId(kBadArgument), 608);
    EXPECT_EQ(NetErrorMessageId(kNoLibrary), 601);
    EXPECT_EQ(NetErrorMessageId(-9), 609);
}

TEST(SocksProbe, ScriptedServers) {
    struct Case {
        const char* what;
        std::vector<Script> scripts;
        Outcome expected;
    } cases[] = {
        {"rejects version 4, refuses every method of version 5",
         {{9, {0, 91}}, {2, {5, 255}}},
         {true, 5, kNetOk}},
        {"grants version 4, hangs up on version 5", {{9, {0, 90}}, {1, {}}}, {true, 4, kNetOk}},
        {"answers version 4 with its own version, version 5 with a method",
         {{9, {4, 0}}, {2, {5, 0}}},
         {true, 4, kNetOk}},
        // Speaks only version 5: the version 4 request is not answered, so no second probe.
        {"hangs up on version 4", {{1, {}}}, {false, 0, kNoSocksAnswer}},
        {"answers nonsense", {{9, {1, 2, 3}}}, {false, 0, kNoSocksAnswer}},
    };
    for (const Case& c : cases) {
        ScriptedListener listener(c.scripts);
        ASSERT_GT(listener.Port(), 0);
        Outcome got = Detect("127.0.0.1", listener.Port());
        EXPECT_EQ(got.ok, c.expected.ok) << c.what;
        EXPECT_EQ(got.version, c.expected.version) << c.what;
        EXPECT_EQ(got.error, c.expected.error) << c.what;
        const auto& received = listener.Finish();
        // Each probe's request, in order; a second connection only after a version 4 answer.
        ASSERT_EQ(received.size(), c.scripts.size()) << c.what;
        const auto v4 = ProbeRequest(4);
        ASSERT_GE(received[0].size(), c.scripts[0].readBefore) << c.what;
        EXPECT_TRUE(std::equal(received[0].begin(), received[0].end(), v4.begin())) << c.what;
        if (received.size() > 1) {
            ASSERT_GE(received[1].size(), 1u);
            EXPECT_EQ(received[1][0], 5) << c.what;
        }
    }
}

TEST(SocksProbe, HostFieldsSplitAsServersAreWritten) {
    const struct {
        const char* text;
        bool ok;
        const char* host;
        int port;  // 0: none in the text
    } cases[] = {
        {"::1", true, "::1", 0},
        {"[::1]", true, "::1", 0},
        {"[::1]:1080", true, "::1", 1080},
        {"[2001:db8::5]:65535", true, "2001:db8::5", 65535},
        {"2001:db8::5", true, "2001:db8::5", 0},
        {"10.0.0.1:1081", true, "10.0.0.1", 1081},
        {"gw.example", true, "gw.example", 0},
        {"[::1]:0", false, "", 0},
        {"[::1]:65536", false, "", 0},
        {"[::1]1080", false, "", 0},
        {"[::1", false, "", 0},
        {"gw.example:http", false, "", 0},
        {"[::1]:", false, "", 0},
    };
    for (const auto& c : cases) {
        std::string host;
        int port = 0;
        EXPECT_EQ(SplitEndpoint(c.text, &host, &port), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(host, c.host) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
}

// An IPv6 server, written bare or bracketed with its port, which then wins over the field's.
TEST(SocksProbe, Ipv6Servers) {
    for (const bool bracketed : {false, true}) {
        ScriptedListener listener({{9, {0, 91}}, {2, {5, 255}}}, AF_INET6);
        if (listener.Port() == 0) GTEST_SKIP() << "::1 cannot be bound here";
        const std::string port = std::to_string(listener.Port());
        const Outcome got = bracketed ? Detect("[::1]:" + port, 1) : Detect("::1", listener.Port());
        EXPECT_TRUE(got.ok) << bracketed;
        EXPECT_EQ(got.version, 5) << bracketed;
        EXPECT_EQ(listener.Finish().size(), 2u);
    }
}

// A name whose only address is ::1: the lookups and the probe reach it. This machine has no
// such name, so a child process gets one in its own mount namespace, with a hosts file bound
// over /etc/hosts (root only); it writes what it found to a pipe.
TEST(SocksProbe, ANameWithOnlyAnIpv6Address) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    ScriptedListener listener({{9, {0, 90}}, {1, {}}}, AF_INET6);
    if (listener.Port() == 0) GTEST_SKIP() << "::1 cannot be bound here";
    testsupport::TempEnvironment env;
    const std::string hosts = env.WriteFile("hosts", "::1 v6only.test\n");
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(out[0]);
        std::string report;
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
            report = "skip";
        } else {
            std::string address, name;
            int version = 0;
            report = (LookupAddress("v6only.test", &address) ? address : "-") + " " +
                     (LookupHostName("::1", &name) ? name : "-") + " " +
                     (DetectSocksVersion("v6only.test", listener.Port(), &version)
                          ? std::to_string(version)
                          : "error " + std::to_string(LastNetError()));
        }
        ssize_t n = write(out[1], report.data(), report.size());
        _exit(n == static_cast<ssize_t>(report.size()) ? 0 : 1);
    }
    close(out[1]);
    std::string report;
    char buf[256];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        report.append(buf, static_cast<size_t>(n));
    close(out[0]);
    EXPECT_EQ(testsupport::ReapProcess(child, 30000), 0);
    if (report == "skip") GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(report, "::1 v6only.test 4");
}

// The whole probe waits at most about five seconds for an answer, then gives up.
TEST(SocksProbe, AListenerThatNeverAnswersIsNoSocksServer) {
    ScriptedListener listener({Script{0, {}, true}});
    Outcome got = Detect("127.0.0.1", listener.Port());
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.error, kNoSocksAnswer);
    const auto& received = listener.Finish();
    ASSERT_EQ(received.size(), 1u);
    // All 40 request bytes went out before the probe gave up.
    EXPECT_EQ(received[0].size(), kProbeRequestSize);
}

TEST(SocksProbe, ArgumentsConnectionsAndLookups) {
    const int closed = testsupport::FreeLoopbackPort();
    struct Case {
        const char* host;
        int port;
        int error;
    } cases[] = {
        {"127.0.0.1", closed, kNoConnection},  // nothing listens
        {"", 1080, kBadArgument},
        {"127.0.0.1", 0, kBadArgument},
        {"127.0.0.1", 65536, kBadArgument},
    };
    for (const Case& c : cases) {
        Outcome got = Detect(c.host, c.port);
        EXPECT_FALSE(got.ok) << c.host << ":" << c.port;
        EXPECT_EQ(got.error, c.error) << c.host << ":" << c.port;
    }

    std::string text;
    EXPECT_TRUE(LookupAddress("localhost", &text));
    EXPECT_EQ(text, "127.0.0.1");
    EXPECT_EQ(LastNetError(), kNetOk);
    EXPECT_TRUE(LookupHostName("127.0.0.1", &text));
    EXPECT_EQ(text, "localhost");
    text = "kept";
    EXPECT_FALSE(LookupHostName("not an address", &text));
    EXPECT_EQ(LastNetError(), kHostNotFound);
    EXPECT_FALSE(LookupAddress("", &text));
    EXPECT_EQ(LastNetError(), kBadArgument);
    EXPECT_EQ(text, "kept");
}

// An outside server in the foreground on a loopback port, ended by its pid.
class OutsideServer {
  public:
    OutsideServer(const testsupport::TempEnvironment& env, std::vector<std::string> args) {
        log_ = env.Root() + "/outside.log";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~OutsideServer() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        testsupport::ReapProcess(pid_, 10000);
    }
    bool WaitForPort(int port) const {
        for (int i = 0; i < 500 && pid_ > 0; ++i) {
            if (testsupport::PortAccepts(port)) return true;
            usleep(10000);
        }
        return false;
    }
    std::string Log() const { return testsupport::ReadFile(log_); }

  private:
    pid_t pid_ = -1;
    std::string log_;
};

bool Have(const char* path) {
    return access(path, X_OK) == 0;
}

// Our own server answers both probes whether its policy lets the probe's request through or
// not: a version 4 request gets a reply either way. A source it does not accept at all is
// hung up on before any answer.
TEST(SocksProbe, OurServer) {
    const struct {
        const char* policy;
        Outcome expected;
    } cases[] = {
        {"auth - - -\npermit - - - - - -\n", {true, 5, kNetOk}},
        {"auth - - -\ndeny - - - - - -\n", {true, 5, kNetOk}},
        {"permit - - - - - -\n", {false, 0, kNoSocksAnswer}},
    };
    for (const auto& c : cases) {
        testsupport::TempEnvironment env;
        testsupport::ServerProcess server(env);
        server.SetPolicy(c.policy);
        ASSERT_TRUE(server.Start()) << server.Log();
        // By address and by name.
        for (const char* host : {"127.0.0.1", "localhost"}) {
            Outcome got = Detect(host, server.Port());
            EXPECT_EQ(got.ok, c.expected.ok) << c.policy << host << server.Log();
            EXPECT_EQ(got.version, c.expected.version) << c.policy << host;
            EXPECT_EQ(got.error, c.expected.error) << c.policy << host;
        }
    }
}

TEST(SocksProbe, OutsideServers) {
    testsupport::TempEnvironment env;
    if (Have("/usr/sbin/danted") && geteuid() == 0) {
        const int port = testsupport::FreeLoopbackPort();
        const std::string conf = env.WriteFile(
            "danted.conf", "logoutput: stderr\ninternal: 127.0.0.1 port = " + std::to_string(port) +
                               "\nexternal: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n"
                               "user.privileged: root\nuser.unprivileged: nobody\n"
                               "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                               "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n");
        OutsideServer danted(env, {"/usr/sbin/danted", "-f", conf, "-p", env.Root() + "/d.pid"});
        ASSERT_TRUE(danted.WaitForPort(port)) << danted.Log();
        Outcome got = Detect("127.0.0.1", port);
        EXPECT_TRUE(got.ok) << got.error << danted.Log();
        EXPECT_EQ(got.version, 5);
    } else {
        std::puts("danted absent or not root: skipped");
    }
    // microsocks speaks version 5 only and hangs up on the version 4 request.
    if (Have("/usr/bin/microsocks")) {
        const int port = testsupport::FreeLoopbackPort();
        OutsideServer microsocks(
            env, {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)});
        ASSERT_TRUE(microsocks.WaitForPort(port)) << microsocks.Log();
        Outcome got = Detect("127.0.0.1", port);
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(got.error, kNoSocksAnswer);
    }
}

}  // namespace
