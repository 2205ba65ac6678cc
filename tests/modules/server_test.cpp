// The shipped modules in the real sentryd with real clients: curl and PySocks logging in
// through server_password_file (rules by user and by group), a chain whose upstream demands
// a password reached through client_password_basic, system accounts through PAM, reloading on
// reconfigure, and the fatal exit for each module error.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/core/harness.h"
#include "tests/modules/local_account.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::RunProgram;

// Starts real sentryd processes on loopback and judges them from outside, mainly by curl's exit
// status. A test writes a policy with SetPolicy, starts the server and calls Curl, which fetches a
// page from page_ through that server's port; status 0 means that login, rule and relay worked
// together. A test that needs one server per case makes its own and hands Curl the port. Tests
// skip when curl, ping or a local account is not to be had.
const char kPython[] = "/usr/bin/python3";
const char kCurl[] = "/usr/bin/curl";

// Adds users to the password file at path, one run of the tool for each {name, password} or {name,
// password, groups}. The values are pasted into a shell command, so they must stay plain words
// without quotes or spaces.
std::string Users(const std::string& path, const std::vector<std::vector<std::string>>& users) {
    std::string tool = testsupport::ProgramPath("sentryd-passwd");
    for (const auto& u : users) {
        std::string groups = u.size() > 2 ? " --groups " + u[2] : "";
        // The password goes in on standard input. A pipeline's status is that of its last command,
        // so r.status tells how the tool fared, not printf.
        auto r = RunProgram(
            {"/bin/sh", "-c",
             "printf '%s\\n' '" + u[1] + "' | " + tool + groups + " " + path + " " + u[0]});
        EXPECT_EQ(r.status, 0) << r.output;
    }
    return path;
}

class ModuleServer : public ::testing::Test {
  protected:
    void SetUp() override {
        for (auto* s : {&server_, &upstream_})
            s->SetString("Module Directory", SENTRYD_TEST_MODULE_DIR);
    }
    // Fetches the test page through the server with curl as user:password; curl's status.
    int Curl(const std::string& login, int port = 0) {
        // An empty login drops the user:password@ part, so curl has no credentials to offer.
        std::string proxy = login.empty() ? "" : login + "@";
        // Port 0 selects server_. The time limit turns a hung proxy into a non-zero status, and
        // -sS hides the progress meter but keeps the error text for last_.
        auto r = RunProgram({kCurl, "-sS", "--max-time", "20", "-o", "/dev/null", "--socks5",
                             proxy + "127.0.0.1:" + std::to_string(port ? port : server_.Port()),
                             "http://127.0.0.1:" + std::to_string(page_.Port()) + "/f"});
        last_ = r.output;
        return r.status;
    }

    // Declared before the servers, which are built on it: members are destroyed in reverse order,
    // so the environment outlives them.
    testsupport::TempEnvironment env_;
    testsupport::ServerProcess server_{env_};
    testsupport::ServerProcess upstream_{env_};
    coretest::TcpServer page_{coretest::ServeTestPage};
    std::string last_;
};

TEST_F(ModuleServer, CurlAndPySocksLogInWithThePasswordFile) {
    if (access(kCurl, X_OK) != 0) GTEST_SKIP() << "no curl";
    std::string users =
        Users(env_.Root() + "/users", {{"alice", "wonderland", "staff"}, {"bob", "builder"}});
    // Only the password method is accepted, and the permit rule asks for group staff. alice is in
    // it and bob has no group, which separates a refused login from a refused request.
    server_.SetPolicy("module server_password_file - file=\"" + users +
                      "\"\n"
                      "auth 127.0.0.0/8 - password\n"
                      "permit - - 127.0.0.0/8 - - - +staff\n");
    ASSERT_TRUE(server_.Start()) << server_.Log();

    EXPECT_EQ(Curl("alice:wonderland"), 0) << last_ << server_.Log();
    EXPECT_NE(Curl("alice:Wonderland"), 0);   // bad password
    EXPECT_NE(Curl("nobody:wonderland"), 0);  // unknown user
    EXPECT_NE(Curl("bob:builder"), 0);        // good password, but not in the group
    EXPECT_NE(Curl(""), 0);                   // no password at all: method 0 is not allowed

    if (access(kPython, X_OK) != 0) return;
    // The ports are written into the script and the login comes from the command line, so one file
    // serves the three runs. A refusal arrives as socks.ProxyError and is printed as a word the
    // test can match.
    std::string script =
        "import socks, sys\n"
        "s = socks.socksocket()\n"
        "s.set_proxy(socks.SOCKS5, '127.0.0.1', " +
        std::to_string(server_.Port()) +
        ", username=sys.argv[1], password=sys.argv[2])\n"
        "s.settimeout(20)\n"
        "try:\n"
        "    s.connect(('127.0.0.1', " +
        std::to_string(page_.Port()) +
        "))\n"
        "    s.sendall(b'GET /f HTTP/1.0\\r\\n\\r\\n')\n"
        "    print('OK' if s.recv(64) else 'EMPTY')\n"
        "except socks.ProxyError as e:\n"
        "    print('REFUSED', e)\n";
    std::string file = env_.WriteFile("client.py", script);
    auto check = RunProgram({kPython, "-c", "import socks"});
    if (check.status != 0) return;  // PySocks not installed
    EXPECT_EQ(RunProgram({kPython, file, "alice", "wonderland"}).output, "OK\n");
    EXPECT_EQ(RunProgram({kPython, file, "alice", "nope"}).output.rfind("REFUSED", 0), 0u);
    EXPECT_EQ(RunProgram({kPython, file, "bob", "builder"}).output.rfind("REFUSED", 0), 0u);
}

// The user name shows which method was taken. With "null,password" the server picks password, the
// user is alice and the permit rule matches; with "password,null" it picks null, no name is known,
// the same rule does not match and curl fails.
TEST_F(ModuleServer, TheLastMethodWrittenIsTriedFirst) {
    if (access(kCurl, X_OK) != 0) GTEST_SKIP() << "no curl";
    std::string users = Users(env_.Root() + "/users", {{"alice", "wonderland"}});
    // curl, given a login, offers null and password; only a password login is alice.
    const struct {
        const char* methods;
        bool loggedIn;
    } cases[] = {{"null,password", true}, {"password,null", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.methods);
        // A fresh server for each case; Curl must then be given its port, since it defaults to
        // server_.
        testsupport::ServerProcess server(env_);
        server.SetString("Module Directory", SENTRYD_TEST_MODULE_DIR);
        server.SetPolicy("module server_password_file - file=\"" + users + "\"\nauth - - " +
                         c.methods + "\npermit - - - - - - alice\n");
        ASSERT_TRUE(server.Start()) << server.Log();
        EXPECT_EQ(Curl("alice:wonderland", server.Port()) == 0, c.loggedIn)
            << last_ << server.Log();
    }
}

// curl talks to server_ without a login, and server_ logs in to upstream_ as relay. The upstream
// permits only relay, so status 0 shows that the name as well as the password arrived.
TEST_F(ModuleServer, ChainLogsInToAnUpstreamThatDemandsAPassword) {
    if (access(kCurl, X_OK) != 0) GTEST_SKIP() << "no curl";
    std::string users = Users(env_.Root() + "/users", {{"relay", "r3lay-pw"}});
    upstream_.SetPolicy("module server_password_file - file=\"" + users +
                        "\"\n"
                        "auth 127.0.0.0/8 - password\n"
                        "permit - - 127.0.0.0/8 - - - relay\n");
    ASSERT_TRUE(upstream_.Start()) << upstream_.Log();
    std::string chain =
        "sentryd 127.0.0.0/8 - 127.0.0.1 " + std::to_string(upstream_.Port()) + "\n";
    server_.SetPolicy(
        "module client_password_basic - username=relay password=\"r3lay-pw\"\n"
        "auth 127.0.0.0/8 - -\n"
        "permit - - 127.0.0.0/8 - - -\n" +
        chain);
    ASSERT_TRUE(server_.Start()) << server_.Log();
    EXPECT_EQ(Curl(""), 0) << last_ << server_.Log() << upstream_.Log();
}

// Unlike in the test above, the upstream's permit rule names no user, so a mismatch there cannot
// explain the failure.
TEST_F(ModuleServer, ChainWithAWrongUpstreamPasswordFails) {
    if (access(kCurl, X_OK) != 0) GTEST_SKIP() << "no curl";
    std::string users = Users(env_.Root() + "/users", {{"relay", "r3lay-pw"}});
    upstream_.SetPolicy("module server_password_file - file=\"" + users +
                        "\"\n"
                        "auth 127.0.0.0/8 - password\n"
                        "permit - - 127.0.0.0/8 - - -\n");
    ASSERT_TRUE(upstream_.Start()) << upstream_.Log();
    server_.SetPolicy(
        "module client_password_basic - username=relay password=wrong\n"
        "auth 127.0.0.0/8 - -\n"
        "permit - - 127.0.0.0/8 - - -\n"
        "sentryd 127.0.0.0/8 - 127.0.0.1 " +
        std::to_string(upstream_.Port()) + "\n");
    ASSERT_TRUE(server_.Start()) << server_.Log();
    EXPECT_NE(Curl(""), 0);
}

// The two files have no user in common, so the login that works tells which file the server is
// using.
TEST_F(ModuleServer, ReconfigureLoadsTheModuleAgain) {
    if (access(kCurl, X_OK) != 0) GTEST_SKIP() << "no curl";
    std::string first = Users(env_.Root() + "/first", {{"alice", "pw-one"}});
    std::string second = Users(env_.Root() + "/second", {{"carol", "pw-two"}});
    auto policy = [](const std::string& file) {
        return "module server_password_file - file=\"" + file +
               "\"\n"
               "auth 127.0.0.0/8 - password\n"
               "permit - - 127.0.0.0/8 - - -\n";
    };
    server_.SetPolicy(policy(first));
    ASSERT_TRUE(server_.Start()) << server_.Log();
    EXPECT_EQ(Curl("alice:pw-one"), 0) << last_;
    EXPECT_NE(Curl("carol:pw-two"), 0);

    server_.SetPolicy(policy(second));
    ASSERT_TRUE(server_.Signal(SIGHUP));
    bool switched = false;
    // Sending SIGHUP does not wait for the policy to be read, so the new login is tried up to 100
    // times, 100 ms apart: about 10 s when curl fails at once.
    for (int i = 0; i < 100 && !switched; ++i) {
        switched = Curl("carol:pw-two") == 0;
        if (!switched) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(switched) << server_.Log();
    EXPECT_NE(Curl("alice:pw-one"), 0);
}

// Each policy names a module that cannot be used, the last by a path that climbs out of the module
// directory, which is answered like a missing module. Start has to succeed although the server is
// about to end, because the exit status and log are read afterwards.
TEST_F(ModuleServer, ModuleErrorsEndTheServerWithStatus255) {
    struct Case {
        const char* line;
        const char* error;
    } cases[] = {
        {"module test_missing -", "Windows DLL Error"},
        {"module test_noentry -", "Not a Socks v5 loadable module"},
        {"module test_badversion -", "Version mismatch"},
        {"module test_unusable -", "Module considers itself unusable"},
        {"module test_nokind -", "Module cannot be used in this application"},
        {"module test_server ../test_server.so", "Windows DLL Error"},
    };
    for (const Case& c : cases) {
        testsupport::ServerProcess server(env_);
        server.SetString("Module Directory", SENTRYD_TEST_MODULE_DIR);
        server.SetPolicy(std::string(c.line) + "\nauth 127.0.0.0/8 - -\n");
        ASSERT_TRUE(server.Start({"debug"}, false)) << c.line;
        EXPECT_EQ(server.WaitExit(15000), 255) << c.line << server.Log();
        EXPECT_NE(server.Log().find(std::string("error was: ") + c.error), std::string::npos)
            << c.line << server.Log();
    }
}

TEST_F(ModuleServer, PasswordInAPolicyOthersMayReadIsWarnedAbout) {
    server_.SetPolicy(
        "logging security warning system\n"
        "module test_client - username=u password=secret\n"
        "auth 127.0.0.0/8 - -\n");
    ASSERT_TRUE(server_.Start()) << server_.Log();
    std::string policy = env_.Root() + "/sentryd.conf";
    // With the mode widened, the read that SIGHUP causes finds a password in a file other users
    // may read.
    chmod(policy.c_str(), 0644);
    ASSERT_TRUE(server_.Signal(SIGHUP));
    EXPECT_TRUE(server_.WaitForLog("3200: ")) << server_.Log();
}

TEST_F(ModuleServer, PingRunsInTheRealServer) {
    if (access("/usr/bin/ping", X_OK) != 0 && access("/bin/ping", X_OK) != 0)
        GTEST_SKIP() << "no ping program";
    server_.SetString("Ping", "ping -c 1");
    server_.SetPolicy("auth 127.0.0.0/8 - -\npermit - - 127.0.0.0/8 - - -\n");
    ASSERT_TRUE(server_.Start()) << server_.Log();
    int fd = coretest::ConnectLoopback(server_.Port());
    ASSERT_GE(fd, 0);
    coretest::SendAll(fd, coretest::Bytes({5, 1, 0, 5, 128, 0, 1, 127, 0, 0, 1, 0, 0}));
    std::string reply = coretest::RecvUpTo(fd, 12);
    ASSERT_EQ(coretest::Hex(reply),
              coretest::Hex(coretest::Bytes({5, 0, 5, 0, 0, 1, 127, 0, 0, 1, 0, 0})))
        << server_.Log();
    std::string output = coretest::RecvUpTo(fd, 1 << 16, 20000);
    close(fd);
    if (output.find("Operation not permitted") != std::string::npos) GTEST_SKIP() << output;
    // ping's summary counts what was sent, so this holds even if no echo came back.
    EXPECT_NE(output.find("1 packets transmitted"), std::string::npos) << output;
}

TEST_F(ModuleServer, SystemAccountsLogInThroughPam) {
    if (access(kCurl, X_OK) != 0) GTEST_SKIP() << "no curl";
    std::string name = "sds" + std::to_string(getpid());
    modtest::LocalAccount account(name, "Pam-Pass-2", name + "g");
    if (!account.ready()) GTEST_SKIP() << "needs root and useradd to make a local account";
    // Access hangs on the account's own group, the name plus "g", so group membership of system
    // accounts is tested along with the password.
    server_.SetPolicy(
        "module server_password_ntlogon -\n"
        "auth 127.0.0.0/8 - password\n"
        "permit - - 127.0.0.0/8 - - - +" +
        name + "g\n");
    ASSERT_TRUE(server_.Start()) << server_.Log();
    EXPECT_EQ(Curl(name + ":Pam-Pass-2"), 0) << last_ << server_.Log();
    EXPECT_NE(Curl(name + ":wrong"), 0);
    EXPECT_NE(Curl("root:Pam-Pass-2"), 0);
}

}  // namespace
