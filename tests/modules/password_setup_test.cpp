// The administrator's path to password authentication as the README gives it, against an
// installed and running service: sentryd-passwd adds a user, the policy gets the module line,
// sentryd-policy checks it, `sentryd config` has the service read it, and curl --socks5 then
// goes through with the login and not without it.
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "tests/core/harness.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::Eventually;
using testsupport::ProgramPath;
using testsupport::RunProgram;

const char kCurl[] = "/usr/bin/curl";
const char kServerKey[] = "Software\\Quorvane\\Socks5\\Server";

class PasswordSetup : public ::testing::Test {
  protected:
    void SetUp() override {
        testsupport::AdoptDetachedProcesses();
        port_ = testsupport::FreeLoopbackPort();
        etc_ = env_.Root() + "/etc";  // stands for /etc/sentryd
        ASSERT_EQ(RunProgram({"/bin/mkdir", "-m", "0755", etc_}).status, 0);
        // An installation whose policy, at first, admits loopback clients without a login.
        policy_ = env_.WriteFile("etc/sentryd.conf",
                                 "auth 127.0.0.0/8 - null\n"
                                 "permit - - 127.0.0.0/8 - - -\n");
        platform::RegSetDword(kServerKey, "Port", static_cast<uint32_t>(port_));
        platform::RegSetString(kServerKey, "Configuration File", policy_);
        platform::RegSetString(kServerKey, "Module Directory", SENTRYD_TEST_MODULE_DIR);
    }

    // curl's exit status fetching the test page through the service with `login`.
    int Curl(const std::string& login) {
        auto r = RunProgram({kCurl, "-sS", "--max-time", "20", "-o", "/dev/null", "--socks5",
                             login + "127.0.0.1:" + std::to_string(port_),
                             "http://127.0.0.1:" + std::to_string(page_.Port()) + "/f"});
        last_ = r.output;
        return r.status;
    }
    // A shell command line, as the administrator types it.
    testsupport::RunResult Shell(const std::string& line) {
        return RunProgram({"/bin/sh", "-c", line});
    }

    testsupport::TempEnvironment env_;
    testsupport::ServiceGuard guard_{"sentryd"};
    coretest::TcpServer page_{coretest::ServeTestPage};
    int port_ = 0;
    std::string etc_, policy_, last_;
};

TEST_F(PasswordSetup, ThreeCommandsTurnOnPasswordAuthenticationInARunningService) {
    if (access(kCurl, X_OK) != 0) GTEST_SKIP() << "no curl";
    const std::string sentryd = ProgramPath("sentryd");
    ASSERT_EQ(RunProgram({sentryd, "install"}).status, 0);
    auto started = RunProgram({sentryd});
    ASSERT_EQ(started.status, 0) << started.output;
    ASSERT_TRUE(Eventually([&] { return Curl("") == 0; })) << last_;

    const std::string users = etc_ + "/users";
    auto added = Shell("printf '%s\\n' 'Jabberwock42' | " + ProgramPath("sentryd-passwd") + " " +
                       users + " alice");
    ASSERT_EQ(added.status, 0) << added.output;
    auto written =
        Shell("printf '%s\\n' 'module server_password_file - file=\"" + users +
              "\"' 'auth 0.0.0.0/0 - password' 'permit - - 0.0.0.0/0 - - -' | tee " + policy_);
    ASSERT_EQ(written.status, 0) << written.output;
    // The checker reads the module line as the service will.
    auto checked = RunProgram({ProgramPath("sentryd-policy"), "check", policy_});
    EXPECT_EQ(checked.status, 0) << checked.output;
    auto configured = RunProgram({sentryd, "config"});
    ASSERT_EQ(configured.status, 0) << configured.output;

    // The re-read happens on the service's side of the control: wait until no login is refused.
    EXPECT_TRUE(Eventually([&] { return Curl("") != 0; }))
        << "a client without a login went through";
    EXPECT_EQ(Curl("alice:Jabberwock42@"), 0) << last_;
    EXPECT_NE(Curl("alice:jabberwock42@"), 0);
    EXPECT_NE(Curl("mallory:Jabberwock42@"), 0);

    EXPECT_EQ(RunProgram({ProgramPath("sentryd-svc"), "stop", "sentryd"}).status, 0);
}

}  // namespace
