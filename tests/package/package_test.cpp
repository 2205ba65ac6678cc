// The Debian packages cpack makes from the install rules: their contents and control data,
// and, where the test runs as root, the server package installed into a private view of the
// machine and serving from there.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

// Builds the Debian packages anew for each test in a temporary directory and examines the results.
// SetUp runs cpack and finds the package files by name; the first test then reads their listings
// and control data through dpkg-deb, and the second, which needs root, hands the server package to
// a shell script inside a mount namespace of its own. Where a tool or a privilege is lacking the
// tests skip, so a pass says something only when they really ran.
class PackageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so the tests may rely on server
        // being set.
        if (access("/usr/bin/dpkg-deb", X_OK) != 0) GTEST_SKIP() << "dpkg-deb is not installed";
        testsupport::RunResult r = testsupport::RunProgram(
            {SENTRYD_CPACK, "-G", "DEB", "--config", SENTRYD_BINARY_DIR "/CPackConfig.cmake", "-B",
             env.Root() + "/packages"},
            120000);
        ASSERT_EQ(r.status, 0) << r.output;
        for (const auto& entry : fs::directory_iterator(env.Root() + "/packages")) {
            std::string name = entry.path().filename();
            // rfind with position 0 matches only at the beginning of the name. The underscore ends
            // the package name in a Debian file name, so a package called sentryd-something would
            // not be taken for the server.
            if (name.rfind("sentryd_", 0) == 0) server = entry.path();
            if (name.rfind("ruleadm_", 0) == 0) ruleadm = entry.path();
        }
        // Only the server package is required. ruleadm stays empty when the build has no GUI, and
        // the first test checks for that.
        ASSERT_FALSE(server.empty()) << r.output;
    }

    // EXPECT is used because an ASSERT cannot leave a function that returns a value. After a
    // failure the output still goes back to the caller.
    static std::string Deb(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"/usr/bin/dpkg-deb"};
        argv.insert(argv.end(), args.begin(), args.end());
        testsupport::RunResult r = testsupport::RunProgram(argv);
        EXPECT_EQ(r.status, 0) << r.output;
        return r.output;
    }
    static bool Has(const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    }

    testsupport::TempEnvironment env;
    std::string server, ruleadm;
};

TEST_F(PackageTest, TheServerAndTheToolComeApartWithTheirDependencies) {
    std::string files = Deb({"-c", server});
    for (const char* path :
         {"./usr/sbin/sentryd", "./usr/sbin/sentryd-svc", "./usr/bin/sentryd-reg",
          "./usr/bin/sentryd-policy", "./usr/bin/sentryd-monitor", "./usr/bin/sentryd-passwd",
          "./usr/bin/ruleadm-cli", "./usr/lib/sentryd/modules/server_password_file.so",
          "./usr/lib/sentryd/modules/server_password_ntlogon.so", "./usr/include/sentryd/module.h",
          "./etc/sentryd/sentryd.conf", "./etc/logrotate.d/sentryd"}) {
        // The newline ties the path to the end of its line in the listing. Without it
        // "./usr/sbin/sentryd" would also be found in the line for "./usr/sbin/sentryd-svc".
        EXPECT_TRUE(Has(files, std::string(path) + "\n")) << path << "\n" << files;
    }
    // Matches the GUI program only: in "ruleadm-cli" the name is not followed by the newline.
    EXPECT_FALSE(Has(files, "ruleadm\n")) << files;
    EXPECT_FALSE(Has(files, "test_")) << "test modules are not shipped\n" << files;

    std::string depends = Deb({"-f", server, "Depends"});
    for (const char* dep : {"adduser", "libc6", "libpam0g", "libcrypt1", "libstdc++6"}) {
        EXPECT_TRUE(Has(depends, dep)) << dep << ": " << depends;
    }
    EXPECT_FALSE(Has(depends, "libqt6")) << depends;
    // Compared as a whole, so an additional configuration file in the package fails the test as
    // well as a missing one.
    EXPECT_EQ(Deb({"-I", server, "conffiles"}),
              "/etc/sentryd/sentryd.conf\n/etc/logrotate.d/sentryd\n");
    for (const char* script : {"postinst", "prerm", "postrm"}) {
        EXPECT_TRUE(Has(Deb({"-I", server, script}), "#!/bin/sh")) << script;
    }

    // The skip stands after the checks of the server package, so those run in a build without the
    // GUI too.
    if (ruleadm.empty()) GTEST_SKIP() << "built without the GUI";
    std::string tool = Deb({"-c", ruleadm});
    EXPECT_TRUE(Has(tool, "./usr/bin/ruleadm\n")) << tool;
    EXPECT_TRUE(Has(tool, "./usr/bin/ruleadm-identify\n")) << tool;
    EXPECT_FALSE(Has(tool, "sentryd")) << tool;
    EXPECT_TRUE(Has(Deb({"-f", ruleadm, "Depends"}), "libqt6widgets6"));
}

TEST_F(PackageTest, InstalledIntoAPrivateRootItServesAndRemovesCleanly) {
    if (geteuid() != 0) GTEST_SKIP() << "installing a package needs root";
    if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "unshare is not installed";
    // A container may refuse a mount namespace even to root.
    testsupport::RunResult probe = testsupport::RunProgram({"/usr/bin/unshare", "--mount", "true"});
    if (probe.status != 0) GTEST_SKIP() << "no mount namespace here: " << probe.output;
    int port = testsupport::FreeLoopbackPort();
    int web = testsupport::FreeLoopbackPort();
    std::string scratch = env.Root() + "/root";
    fs::create_directories(scratch);
    // In a mount namespace with private propagation the script's mounts do not reach the rest of
    // the machine and go away with its last process. The limit is three minutes.
    testsupport::RunResult r =
        testsupport::RunProgram({"/usr/bin/unshare", "--mount", "--propagation", "private", "bash",
                                 SENTRYD_SOURCE_DIR "/tests/package/install_in_private_root.sh",
                                 server, std::to_string(port), std::to_string(web), scratch},
                                180000);
    // Status 77 is taken as the script's word that it cannot run here, so it leads to a skip and
    // not to a failure.
    if (r.status == 77) GTEST_SKIP() << "no overlay mounts here: " << r.output;
    EXPECT_EQ(r.status, 0) << r.output;
    // The closing message is wanted as well as status 0, so a script that ended early with 0 would
    // not pass.
    EXPECT_TRUE(Has(r.output, "installed, served and removed")) << r.output;
}

}  // namespace
