// Ping and traceroute in process: the pipeline with the permit-all evaluator, the commands
// registered as at start-up, real programs as children, and a scripted upstream server.
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "resources/messages.h"
#include "server/core/evaluator.h"
#include "server/core/log.h"
#include "server/core/ping/ping.h"
#include "server/core/socks_codec.h"
#include "server/policy/settings/settings.h"
#include "tests/core/harness.h"

using core::ConnectionInfo;
using core::PtCommandLine;
using core::RegisterPtCommands;

namespace {

using coretest::Bytes;
using coretest::RecvUpTo;
using coretest::SendAll;

// A version-5 request with command 128 or 129 for 127.0.0.1, after the method offer {0}.
std::string Request(int command) {
    // Thirteen bytes sent in one go, three of offer and ten of request, without waiting for the
    // method reply. Address type 1 is followed by the four address bytes and a zero port.
    return Bytes({5, 1, 0}) + Bytes({5, command, 0, 1, 127, 0, 0, 1, 0, 0});
}
const std::string kMethodReply = Bytes({5, 0});
// The reply repeats the requested address and port. Together with the method reply it makes the 12
// bytes that Ask reads.
const std::string kSuccess = Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 0});
const std::string kFailure = Bytes({5, socks::kReplyGeneralFailure, 0, 1, 127, 0, 0, 1, 0, 0});

// Everything the peer sends until it closes (bounded).
std::string RecvAll(int fd, int timeoutMs = 20000) {
    return RecvUpTo(fd, 1 << 20, timeoutMs);
}

// Children of this process, zombies included.
int ChildCount() {
    int count = 0;
    DIR* d = opendir("/proc");
    // Not zero, so WaitNoChildren keeps polling and finally reports failure instead of taking an
    // unreadable /proc for "no children".
    if (d == nullptr) return -1;
    while (dirent* e = readdir(d)) {
        // Only entries with numeric names are processes.
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        std::getline(stat, line);
        // The program name stands in parentheses and may itself hold spaces or a ")", so the
        // fields are read after the last one: in "7 (a) b) S 3" that leaves " S 3", state S and
        // parent 3.
        size_t paren = line.rfind(')');
        // A process that ended since the directory was read leaves an empty line and is skipped.
        if (paren == std::string::npos) continue;
        char state;
        int ppid;
        if (std::sscanf(line.c_str() + paren + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid())
            ++count;
    }
    closedir(d);
    return count;
}

// Polls every 20 ms until no child is left, because a child may be reaped slightly after the
// client has seen its connection close. Returns false once the time is up.
bool WaitNoChildren(int timeoutMs = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (ChildCount() != 0) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Evaluator hooks the tests set: a hostile destination name, or an upstream server.
std::string g_destHostOverride;
// Zero means no upstream: ResolveForTest then leaves the proxy fields as the permit-all evaluator
// set them.
int g_upstreamPort = 0;

int ResolveForTest(ConnectionInfo* conn) {
    // Runs first so that the overrides below have the last word.
    if (core::PermitAllEvaluator().resolveNames(conn) < 0) return -1;
    if (!g_destHostOverride.empty())
        std::snprintf(conn->destHost, sizeof conn->destHost, "%s", g_destHostOverride.c_str());
    if (g_upstreamPort != 0) {
        conn->nextProxyVersion = 5;
        conn->nextProxyAddress.SetInet(htonl(INADDR_LOOPBACK), htons(uint16_t(g_upstreamPort)));
        // The one candidate is the same address as the next proxy, so the list and the single
        // field agree.
        conn->proxyCandidates[0] = conn->nextProxyAddress;
        conn->proxyCandidateCount = 1;
        std::snprintf(conn->nextProxyName, sizeof conn->nextProxyName, "127.0.0.1");
    }
    return 0;
}

// An upstream that accepts one request and answers with a line of output.
void UpstreamServer(int fd) {
    // An offer of one method is three bytes, and a request for an IPv4 address is ten.
    std::string offer = RecvUpTo(fd, 3, 5000);
    SendAll(fd, Bytes({5, 0}));
    std::string request = RecvUpTo(fd, 10, 5000);
    // The zero address differs from the one in kSuccess, so a test that sees kSuccess knows the
    // client did not simply get this reply passed on.
    SendAll(fd, Bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    // The second byte of the request is the command, so the text shows which one the proxy
    // forwarded: 129 gives "upstream hop 1", 128 gives "upstream other". The size is checked first
    // so a short request is not indexed past its end.
    SendAll(fd, request.size() == 10 && uint8_t(request[1]) == 129 ? "upstream hop 1\n"
                                                                   : "upstream other\n");
}

class PingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        core::SetEvaluator(core::PermitAllEvaluator());
        proxy_ = std::make_unique<coretest::InProcessProxy>();
        RegisterPtCommands();
    }
    // Evaluator, hook variables and settings outlive the fixture and must be put back for the next
    // test. The proxy is destroyed first, so they are not changed while it still exists.
    void TearDown() override {
        proxy_.reset();
        core::SetEvaluator(core::PermitAllEvaluator());
        g_destHostOverride.clear();
        g_upstreamPort = 0;
        policy::PublishSettings(policy::DefaultSettings());
    }
    // Starts from the defaults so that just the two command lines differ. Called before Ask, so
    // the settings are published when the request arrives.
    void Programs(const std::string& ping, const std::string& traceRoute) {
        policy::ServerSettings s = policy::DefaultSettings();
        s.ping = ping;
        s.traceRoute = traceRoute;
        policy::PublishSettings(s);
    }
    // Replaces only the name resolution; every other decision stays with the permit-all evaluator.
    void UseTestEvaluator() {
        core::Evaluator e = core::PermitAllEvaluator();
        e.resolveNames = ResolveForTest;
        core::SetEvaluator(e);
    }
    // Sends the request and returns the method reply and the SOCKS reply (12 bytes).
    int Ask(int command, std::string* head) {
        int fd = coretest::ConnectLoopback(proxy_->Port());
        EXPECT_GE(fd, 0);
        SendAll(fd, Request(command));
        *head = RecvUpTo(fd, 12);
        // The connection stays open: the caller reads what follows the reply and closes it.
        return fd;
    }

    // Declared before the proxy, so it is built earlier and destroyed later and can take records
    // for the proxy's whole life.
    coretest::LogCapture log_;
    std::unique_ptr<coretest::InProcessProxy> proxy_;
};

// The termination record counts bytes as 64-bit numbers, like the connect and UDP records.
TEST(PtRecord, CountsBeyond32Bits) {
    coretest::LogCapture log;
    // Both numbers need more than 32 bits: cut to 32, 5000000000 would print as 705032704 and
    // 4294967296 as 0.
    core::Log(msg::kExecEnded, "Ping", "Normal", "a", "b", "u", 5000000000ull, 4294967296ull);
    EXPECT_NE(log.Text(msg::kExecEnded.id).find("u: 5000000000 bytes out, 4294967296 bytes in"),
              std::string::npos)
        << log.Text(msg::kExecEnded.id);
}

TEST(PtCommandLine, WordsThenTarget) {
    using V = std::vector<std::string>;
    EXPECT_EQ(PtCommandLine("ping -c 4", "example.org"), (V{"ping", "-c", "4", "example.org"}));
    EXPECT_EQ(PtCommandLine("  traceroute\t-n  ", "10.0.0.1"), (V{"traceroute", "-n", "10.0.0.1"}));
    // The target is one argument, whatever it holds; it is never given to a shell.
    EXPECT_EQ(PtCommandLine("ping", "a;b c"), (V{"ping", "a;b c"}));
    // An empty result means there is nothing to run. It stands for a setting without a program, an
    // empty target, and a target starting with a dash, which the program would take for an option.
    EXPECT_EQ(PtCommandLine("", "example.org"), V{});
    EXPECT_EQ(PtCommandLine("   ", "example.org"), V{});
    EXPECT_EQ(PtCommandLine("ping", ""), V{});
    EXPECT_EQ(PtCommandLine("ping", "-f"), V{});
    EXPECT_EQ(PtCommandLine("ping", "--help"), V{});
}

TEST_F(PingTest, EmptyPingSettingFailsWithCodeOne) {
    Programs("", "traceroute");
    std::string head;
    int fd = Ask(128, &head);
    EXPECT_EQ(head, kMethodReply + kFailure);
    // After the failure reply the connection closes with no further bytes.
    EXPECT_TRUE(coretest::PeerClosesSilently(fd));
    close(fd);
    // The log is examined only after the connection has finished, as its last records may come
    // after the client's final byte.
    ASSERT_TRUE(proxy_->WaitFinished(1));
    EXPECT_TRUE(log_.Has(msg::kExecNoProgram.id));
    EXPECT_TRUE(log_.Has(msg::kExecPipeFailed.id));
    EXPECT_NE(log_.Text(msg::kExecEnded.id).find("Abnormal"), std::string::npos)
        << log_.Text(msg::kExecEnded.id);
}

TEST_F(PingTest, RealPingIsRelayedAndEndsNormal) {
    if (access("/usr/bin/ping", X_OK) != 0 && access("/bin/ping", X_OK) != 0)
        GTEST_SKIP() << "no ping program";
    // One packet makes ping end by itself, so the test sees a normal end and not a termination.
    Programs("ping -c 1", "traceroute");
    std::string head;
    int fd = Ask(128, &head);
    ASSERT_EQ(head, kMethodReply + kSuccess);
    std::string output = RecvAll(fd);
    close(fd);
    // The program may exist and still lack the right to send, which says nothing about the relay,
    // so the test is skipped.
    if (output.find("Operation not permitted") != std::string::npos)
        GTEST_SKIP() << "ping may not send here: " << output;
    EXPECT_NE(output.find("127.0.0.1"), std::string::npos) << output;
    EXPECT_NE(output.find("1 packets transmitted"), std::string::npos) << output;
    ASSERT_TRUE(proxy_->WaitFinished(1));
    EXPECT_NE(log_.Text(msg::kExecEnded.id).find("Normal"), std::string::npos)
        << log_.Text(msg::kExecEnded.id);
    // The search above is case-sensitive and "Abnormal" has a small "n", so it cannot match that
    // word; this line also rules out an abnormal record beside the normal one.
    EXPECT_EQ(log_.Text(msg::kExecEnded.id).find("Abnormal"), std::string::npos);
    EXPECT_TRUE(WaitNoChildren());
}

TEST_F(PingTest, ProgramWithoutOutputEndsNormal) {
    // The program exits at once and prints nothing; an empty output still counts as a normal end.
    Programs("true", "traceroute");
    std::string head;
    int fd = Ask(128, &head);
    ASSERT_EQ(head, kMethodReply + kSuccess);
    EXPECT_EQ(RecvAll(fd), "");
    close(fd);
    ASSERT_TRUE(proxy_->WaitFinished(1));
    EXPECT_NE(log_.Text(msg::kExecEnded.id).find(": Normal ("), std::string::npos)
        << log_.Text(msg::kExecEnded.id);
}

TEST_F(PingTest, ClientLeavingTerminatesAndReapsTheProgram) {
    Programs("tail -f /dev/null", "traceroute");  // runs until it is terminated
    std::string head;
    int fd = Ask(128, &head);
    ASSERT_EQ(head, kMethodReply + kSuccess);
    // Checked right after the reply, so the program must already be running when success is
    // reported.
    EXPECT_EQ(ChildCount(), 1);
    close(fd);
    ASSERT_TRUE(proxy_->WaitFinished(1, 10000));  // well before the program would end
    // Zombies count as children, so this holds only when the program has been both ended and
    // waited for.
    EXPECT_TRUE(WaitNoChildren()) << ChildCount() << " children left";
}

TEST_F(PingTest, ProgramGetsNoDescriptorOfTheServer) {
    // ls lists the descriptors it has: 0-2 and the one it reads the directory with.
    Programs("ls -l /proc/self/fd/", "traceroute");
    std::string head;
    int fd = Ask(128, &head);
    ASSERT_EQ(head, kMethodReply + kSuccess);
    std::string output = RecvAll(fd);
    close(fd);
    EXPECT_NE(output.find("0 -> /dev/null"), std::string::npos) << output;
    EXPECT_EQ(output.find("socket:"), std::string::npos) << output;
    // The directory takes the lowest free number, 3, so an entry 4 would be a descriptor inherited
    // from the server.
    EXPECT_EQ(output.find(" 4 -> "), std::string::npos) << output;
}

TEST_F(PingTest, TargetThatLooksLikeAnOptionIsRefused) {
    UseTestEvaluator();
    g_destHostOverride = "-f";  // as a hostile reverse-lookup record could name it
    Programs("ping -c 1", "traceroute");
    std::string head;
    int fd = Ask(128, &head);
    EXPECT_EQ(head, kMethodReply + kFailure);
    close(fd);
    ASSERT_TRUE(proxy_->WaitFinished(1));
    EXPECT_TRUE(log_.Has(msg::kRefusedOptionTarget.id));
    EXPECT_TRUE(log_.Has(msg::kExecPipeFailed.id));
    // The refusal comes before any program is started.
    EXPECT_EQ(ChildCount(), 0);
}

TEST_F(PingTest, TracerouteThroughUpstreamWithoutLocalProgram) {
    coretest::TcpServer upstream(UpstreamServer);
    UseTestEvaluator();
    // The upstream chooses its port when it is built, so it must exist before this line.
    g_upstreamPort = upstream.Port();
    Programs("ping", "");
    std::string head;
    int fd = Ask(129, &head);
    ASSERT_EQ(head, kMethodReply + kSuccess);
    // The empty traceroute setting fails a direct request, but with an upstream it only puts a
    // notice where the local output would be, and the upstream's part still follows.
    EXPECT_EQ(RecvAll(fd),
              "\nTraceroute to 127.0.0.1...\nTraceroute not available on this host\n"
              "upstream hop 1\n");
    close(fd);
    ASSERT_TRUE(proxy_->WaitFinished(1));
    EXPECT_TRUE(log_.Has(msg::kExecUsingProxy.id));
}

TEST_F(PingTest, TracerouteThroughUpstreamRunsTheLocalOneFirst) {
    coretest::TcpServer upstream(UpstreamServer);
    UseTestEvaluator();
    g_upstreamPort = upstream.Port();
    Programs("ping", "echo local path to");  // prints "local path to 127.0.0.1"
    std::string head;
    int fd = Ask(129, &head);
    ASSERT_EQ(head, kMethodReply + kSuccess);
    // Comparing the whole text also fixes the order: heading, local output, then the upstream's.
    EXPECT_EQ(RecvAll(fd),
              "\nTraceroute to 127.0.0.1...\nlocal path to 127.0.0.1\nupstream hop 1\n");
    close(fd);
    ASSERT_TRUE(proxy_->WaitFinished(1));
    EXPECT_TRUE(WaitNoChildren());
}

TEST_F(PingTest, PingThroughUpstreamRelaysItsOutput) {
    coretest::TcpServer upstream(UpstreamServer);
    UseTestEvaluator();
    g_upstreamPort = upstream.Port();
    Programs("", "");  // nothing runs here
    std::string head;
    int fd = Ask(128, &head);
    ASSERT_EQ(head, kMethodReply + kSuccess);
    // With both programs empty, this text can come only from the upstream, and for ping no heading
    // is put before it.
    EXPECT_EQ(RecvAll(fd), "upstream other\n");
    close(fd);
    ASSERT_TRUE(proxy_->WaitFinished(1));
}

TEST_F(PingTest, UpstreamThatFailsGivesCodeOne) {
    UseTestEvaluator();
    g_upstreamPort = 1;  // nothing listens there
    Programs("ping", "traceroute");
    std::string head;
    int fd = Ask(129, &head);
    EXPECT_EQ(head, kMethodReply + kFailure);
    close(fd);
    ASSERT_TRUE(proxy_->WaitFinished(1));
    // This record tells a failed upstream connection from a local program that could not be
    // started, which logs kExecPipeFailed; the client gets the same reply for both.
    EXPECT_TRUE(log_.Has(msg::kExecInitFailed.id));
}

}  // namespace
