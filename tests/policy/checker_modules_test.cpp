// sentryd-policy with `module` lines: modules are identified (never initialised) from the
// module directory the server would use, and their method and command names serve the later
// lines; a module that cannot be identified is reported as the server reports it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "server/policy/checker.h"
#include "server/policy/settings/settings.h"
#include "tests/policy/checker_fixture.h"

namespace {

namespace fs = std::filesystem;

class CheckerModules : public ::testing::Test, public policytest::ToolOutput {
  protected:
    std::string dir;

    void SetUp() override {
        char tmpl[] = "/tmp/policy-checker-modules-XXXXXX";
        dir = mkdtemp(tmpl);
        // A private, empty store: nothing of the machine's settings leaks in.
        setenv("SENTRYD_REGISTRY", (dir + "/registry").c_str(), 1);
        setenv("SENTRYD_RUNDIR", (dir + "/run").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("SENTRYD_REGISTRY");
        unsetenv("SENTRYD_RUNDIR");
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    std::string Write(const std::string& text) {
        std::string path = dir + "/sentryd.conf";
        FILE* f = std::fopen(path.c_str(), "w");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        chmod(path.c_str(), 0600);
        return path;
    }

    int Check(const std::string& policy) {
        return Tool({"check", "--module-dir", SENTRYD_TEST_MODULE_DIR, Write(policy)});
    }
};

// The documented password policy, with the module directory taken from the registry as the
// server takes it.
TEST_F(CheckerModules, ThePasswordPolicyOfTheDocsReadsCleanly) {
    const std::string policy =
        "module server_password_file - file=\"/etc/sentryd/users\"\n"
        "auth 0.0.0.0/0 - password\n"
        "permit - - 0.0.0.0/0 - - -\n";
    std::string path = Write(policy);
    ASSERT_EQ(
        platform::RegSetString(policy::kServerKey, "Module Directory", SENTRYD_TEST_MODULE_DIR), 0);
    EXPECT_EQ(Tool({"check", path}), 0) << out;
    EXPECT_TRUE(
        Says(path + ":1: note: module server_password_file identified: method password = 2"))
        << out;

    EXPECT_EQ(Tool({"explain", path, "--method", "password", "--user", "alice", "--dest",
                    "192.0.2.1:80"}),
              0)
        << out << err;
    EXPECT_TRUE(Says("CheckAuthentication: admitted by line 2, methods password")) << out;

    // Without a module directory holding it the server would stop, and so says the checker.
    ASSERT_EQ(platform::RegSetString(policy::kServerKey, "Module Directory", dir), 0);
    EXPECT_EQ(Tool({"check", path}), 1);
    EXPECT_TRUE(Says(path + ":1: fatal 3059: Config: Module loading failed (-), error was: "
                            "Windows DLL Error"))
        << out;
    EXPECT_TRUE(Says(path + ":2: fatal 3053: Conf: Unknown authentication type: password")) << out;
}

// Names are learnt in line order, as the server registers them; "!module_name" renames the
// entry; a command module's name serves the commands field; init is never run (test_unusable's
// init would refuse).
TEST_F(CheckerModules, NamesComeFromTheModuleLinesInOrder) {
    EXPECT_EQ(Check("auth - - testmethod\n"
                    "module test_server -\n"),
              1);
    EXPECT_TRUE(Says(":1: fatal 3053: Conf: Unknown authentication type: testmethod")) << out;

    EXPECT_EQ(Check("module test_server - !module_name=other\n"
                    "auth - - other\n"
                    "module test_command -\n"
                    "module test_unusable -\n"
                    "permit other testcommand - - - -\n"),
              0)
        << out;
    EXPECT_TRUE(Says(":1: note: module test_server identified: method other = 133")) << out;
    EXPECT_TRUE(Says(":3: note: module test_command identified: command testcommand = 144")) << out;

    // The later of two modules with one number holds it.
    EXPECT_EQ(Check("module test_server -\nmodule test_server_b -\nauth - - testmethod\n"), 1);
    EXPECT_TRUE(Says("Unknown authentication type: testmethod")) << out;

    // --method-name still names a method no line loads.
    EXPECT_EQ(Tool({"check", "--method-name", "password=2", Write("auth - - password\n")}), 0)
        << out;
}

TEST_F(CheckerModules, ModulesThatCannotBeUsedAreReportedAsTheServerReportsThem) {
    struct Case {
        const char* line;
        const char* file;    // the file text 3059 names
        const char* error;   // its error text, or null when the checker reports the failure
        const char* reason;  // part of the 3201 reason, or null for none
    } cases[] = {
        {"module nothere -", "-", "Windows DLL Error", "nothere.so"},
        {"module x ../server_password_file.so", "../server_password_file.so", "Windows DLL Error",
         "outside the module directory"},
        {"module test_noentry -", "-", "Not a Socks v5 loadable module", "test_noentry_identify"},
        {"module test_badversion -", "-", "Version mismatch", "interface version 5, wanted 6"},
        {"module test_nulldesc -", "-", "Version mismatch", nullptr},
        {"module test_nokind -", "-", "Module cannot be used in this application", nullptr},
        {"module test_crash_identify -", nullptr, nullptr, "crashed while being identified"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(Check(std::string(c.line) + "\nauth - - null\n"), 1);
        if (c.error != nullptr) {
            EXPECT_TRUE(Says(":1: fatal 3059: Config: Module loading failed (" +
                             std::string(c.file) + "), error was: " + c.error + "\n"))
                << out;
        }
        if (c.reason != nullptr) {
            EXPECT_TRUE(Says(":1: error 3201: Config: Module ")) << out;
            EXPECT_TRUE(Says(c.reason)) << out;
        } else {
            EXPECT_FALSE(Says("3201")) << out;
        }
        EXPECT_TRUE(Says("the server would stop")) << out;
    }
}

// A module file others could have written is refused, as the server refuses it; a password in
// a module line of a policy others can read is warned about.
TEST_F(CheckerModules, WritableModulesAndReadablePasswordsAreReported) {
    std::string modules = dir + "/modules";
    fs::create_directory(modules);
    chmod(modules.c_str(), 0755);
    fs::copy_file(fs::path(SENTRYD_TEST_MODULE_DIR) / "test_server.so",
                  modules + "/test_server.so");
    chmod((modules + "/test_server.so").c_str(), 0666);
    std::string path = Write("module test_server -\n");
    EXPECT_EQ(Tool({"check", "--module-dir", modules, path}), 1);
    EXPECT_TRUE(Says("writable")) << out;
    EXPECT_TRUE(Says("error was: Windows DLL Error")) << out;

    chmod((modules + "/test_server.so").c_str(), 0644);
    EXPECT_EQ(Tool({"check", "--module-dir", modules, path}), 0) << out;

    path = Write("module client_password_basic - username=u password=secret\n");
    chmod(path.c_str(), 0644);
    EXPECT_EQ(Tool({"check", "--module-dir", SENTRYD_TEST_MODULE_DIR, path}), 1);
    EXPECT_TRUE(Says(":1: warning 3200: Config: Policy file " + path +
                     " is readable by other users, and the module line at line 1 holds a password"))
        << out;
}

}  // namespace
