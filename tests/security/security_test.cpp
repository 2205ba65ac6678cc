// Security checks through the real programs: the sample policy makes no open proxy, and every
// file and socket the server and its tools create has its documented mode even when they run
// under a umask of 0 (a mode that only the umask narrowed would be wide open there).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry.h"
#include "tests/monitor/program.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::Eventually;
using testsupport::ProgramPath;
using testsupport::RunProgram;
using testsupport::RunResult;

constexpr const char kServerKey[] = "Software\\Quorvane\\Socks5\\Server";

// Permission bits (with set-id and sticky bits) of a path, -1 when it does not exist.
int Mode(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return -1;
    return int(st.st_mode & 07777);
}

// Full path of a system program (the test's RunProgram does not search PATH), or the bare
// name when none is found.
std::string Which(const std::string& name) {
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        std::string path = std::string(dir) + "/" + name;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return name;
}

// A method offer (null only) sent from wherever the program runs; prints "answered HEX",
// "closed" (also when reset: the offer was never read) or "error TEXT".
constexpr const char kOfferClient[] = R"(
import socket, sys
try:
    s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=5)
    s.sendall(b"\x05\x01\x00")
    d = s.recv(2)
    print("answered " + d.hex() if d else "closed")
except ConnectionResetError:
    print("closed")
except Exception as e:
    print("error", e)
)";

// A network namespace joined to this one by a veth pair: this side 10.213.N.1, the
// namespace 10.213.N.2 (/30). Removed again at destruction.
class PeerNamespace {
  public:
    PeerNamespace() {
        int n = int(getpid() % 60) * 4;
        name_ = "sdsec" + std::to_string(getpid());
        outside_ = "10.213." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
        inside_ = "10.213." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 2);
        std::string a = "sdva" + std::to_string(getpid()), b = "sdvb" + std::to_string(getpid());
        const std::vector<std::vector<std::string>> steps = {
            {Which("ip"), "netns", "add", name_},
            {Which("ip"), "link", "add", a, "type", "veth", "peer", "name", b},
            {Which("ip"), "link", "set", b, "netns", name_},
            {Which("ip"), "addr", "add", outside_ + "/30", "dev", a},
            {Which("ip"), "link", "set", a, "up"},
            {Which("ip"), "netns", "exec", name_, "ip", "addr", "add", inside_ + "/30", "dev", b},
            {Which("ip"), "netns", "exec", name_, "ip", "link", "set", b, "up"},
            {Which("ip"), "netns", "exec", name_, "ip", "link", "set", "lo", "up"},
        };
        link_ = a;
        for (const auto& step : steps) {
            RunResult r = RunProgram(step);
            if (r.status != 0) {
                error_ = step[1] + " " + step[2] + ": " + r.output;
                return;
            }
            made_ = true;
        }
        ok_ = true;
    }
    ~PeerNamespace() {
        if (!made_) return;
        RunProgram({Which("ip"), "link", "del", link_});  // also removes the peer end
        RunProgram({Which("ip"), "netns", "del", name_});
    }
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    const std::string& outside() const { return outside_; }
    // Runs the offer client inside the namespace against host:port.
    std::string Offer(const std::string& host, int port) const {
        return RunProgram({Which("ip"), "netns", "exec", name_, Which("python3"), "-c",
                           kOfferClient, host, std::to_string(port)})
            .output;
    }

  private:
    std::string name_, outside_, inside_, link_, error_;
    bool made_ = false, ok_ = false;
};

TEST(OpenProxy, SamplePolicyServesLoopbackOnlyAndTurnsAwayOtherClients) {
    if (geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
    testsupport::TempEnvironment env;
    testsupport::ServerProcess server(env);
    server.SetPolicy(testsupport::ReadFile(SENTRYD_SOURCE_DIR "/resources/sample-policy.conf"));
    ASSERT_TRUE(server.Start()) << server.Log();
    PeerNamespace ns;
    if (!ns.ok()) GTEST_SKIP() << "no network namespace here: " << ns.error();

    RunResult local = RunProgram(
        {Which("python3"), "-c", kOfferClient, "127.0.0.1", std::to_string(server.Port())});
    EXPECT_EQ(local.output, "answered 0500\n");
    // The server listens on every address; a client beyond loopback reaches it and is
    // closed without an answer. Through this host's own non-loopback address, too.
    EXPECT_EQ(ns.Offer(ns.outside(), server.Port()), "closed\n") << server.Log();
    RunResult self = RunProgram(
        {Which("python3"), "-c", kOfferClient, ns.outside(), std::to_string(server.Port())});
    EXPECT_EQ(self.output, "closed\n");
}

class Modes : public ::testing::Test {
  protected:
    void SetUp() override { saved_ = umask(0); }
    void TearDown() override { umask(saved_); }
    testsupport::TempEnvironment env_;
    mode_t saved_ = 022;
};

TEST_F(Modes, RegistryKeysAndValues) {
    RunResult r = RunProgram({ProgramPath("sentryd-reg"), "set", kServerKey, "Port", "dword", "1"});
    ASSERT_EQ(r.status, 0) << r.output;
    std::string key = env_.Registry() + "/Software/Quorvane/Socks5/Server";
    EXPECT_EQ(Mode(env_.Registry() + "/Software"), 0755);
    EXPECT_EQ(Mode(key), 0755);
    EXPECT_EQ(Mode(key + "/values"), 0644);

    platform::HKEY secret = nullptr;
    ASSERT_EQ(
        platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, "Software\\Quorvane\\Socks5\\Secret",
                                 &secret, platform::KeyAccess::Restricted),
        0);
    const char value[] = "certificate password";
    ASSERT_EQ(platform::RegSetValueEx(secret, "Password", platform::REG_SZ, value, sizeof value),
              0);
    platform::RegCloseKey(secret);
    EXPECT_EQ(Mode(env_.Registry() + "/Software/Quorvane/Socks5/Secret"), 0700);
    EXPECT_EQ(Mode(env_.Registry() + "/Software/Quorvane/Socks5/Secret/values"), 0600);
    // No temporary file of the writes is left behind, whatever its mode.
    r = RunProgram({"/bin/sh", "-c", "ls -a '" + key + "' | grep -c '^\\.values' || true"});
    EXPECT_EQ(r.output, "0\n");
}

TEST_F(Modes, ServiceControlSocketAndAccountingFiles) {
    testsupport::AdoptDetachedProcesses();
    int port = testsupport::FreeLoopbackPort();
    std::string audit = env_.Root() + "/audit";
    std::string policy = env_.WriteFile("sentryd.conf", "set SOCKS5_AUDIT_ROOT " + audit +
                                                            "\nauth 127.0.0.0/255.0.0.0 - -\n"
                                                            "permit - - - - - -\n");
    ASSERT_EQ(platform::RegSetDword(kServerKey, "Port", uint32_t(port)), 0);
    ASSERT_EQ(platform::RegSetString(kServerKey, "Configuration File", policy), 0);
    RunResult r = RunProgram({ProgramPath("sentryd"), "-install"});
    ASSERT_EQ(r.status, 0) << r.output;
    testsupport::ServiceGuard guard("sentryd");
    r = RunProgram({ProgramPath("sentryd-svc"), "start", "sentryd"});
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_TRUE(Eventually([&] { return testsupport::PortAccepts(port); }));

    EXPECT_EQ(Mode(env_.RunDir() + "/sentryd.ctl"), 0600);
    EXPECT_EQ(Mode(audit), 0700);
    for (const char* name : {"accounting", "security", "errors"})
        EXPECT_EQ(Mode(audit + "/" + name), 0600) << name;
}

TEST_F(Modes, MonitorSocketAndPasswordFile) {
    std::string socket = env_.RunDir() + "/monitor.sock";
    monitortest::MonitorProgram monitor({"--socket", socket});
    ASSERT_TRUE(monitortest::WaitForSocket(socket));
    EXPECT_EQ(Mode(socket), 0600);

    std::string file = env_.Root() + "/passwd";
    RunResult r = RunProgram(
        {"/bin/sh", "-c",
         "printf 'a secret\\n' | '" + ProgramPath("sentryd-passwd") + "' '" + file + "' alice"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(Mode(file), 0600);
    // Rewriting it (a changed password) keeps it closed.
    r = RunProgram(
        {"/bin/sh", "-c",
         "printf 'another\\n' | '" + ProgramPath("sentryd-passwd") + "' '" + file + "' bob"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(Mode(file), 0600);
}

}  // namespace
