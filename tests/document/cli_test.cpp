// ruleadm-cli, the real program: its commands, exit codes and messages.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/test_support.h"

namespace {

using testsupport::ProgramPath;
using testsupport::ReadFile;
using testsupport::RunProgram;

// GoogleTest builds a new fixture for each test, so files written through env_ by one test are not
// reused by the next.
class CliTest : public ::testing::Test {
  protected:
    testsupport::TempEnvironment env_;
    std::string cli_ = ProgramPath("ruleadm-cli");
};

// The two runs are chained: the first converts an old-style file into out, and the second rewrites
// that result in place. The second must print nothing, since its input already carries the version
// line.
TEST_F(CliTest, RewriteSavesInPlaceOrToAnotherFile) {
    std::string in = env_.WriteFile("in.conf", "p - - - - - 80\n");
    std::string out = env_.Root() + "/out.conf";
    auto r = RunProgram({cli_, "rewrite", in, out});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("version 2.6 or older"), std::string::npos) << r.output;
    // The leading newline in the searched text proves that the rule starts a line of its own; the
    // short "p" has become "permit" and two more "-" fields follow the port.
    EXPECT_NE(ReadFile(out).find("\npermit - - - - - 80 - -\n"), std::string::npos);
    EXPECT_EQ(ReadFile(in), "p - - - - - 80\n");
    struct stat st {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // a new file: module lines may hold secrets

    r = RunProgram({cli_, "rewrite", out});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(ReadFile(out).rfind("#--Quorvane-ConfigFile-2\n", 0), 0u);
}

// An unknown directive such as "frob" is not an error for show: it is listed as unmatched and the
// exit status stays 0.
TEST_F(CliTest, ShowListsEntriesByKind) {
    std::string in = env_.WriteFile("in.conf",
                                    "#--Quorvane-ConfigFile-2\n"
                                    "ban 10.9.9.9 -\n"
                                    "deny - - 0.0.0.0 - - -\n"
                                    "frob\n");
    auto r = RunProgram({cli_, "show", in});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("ban: source=\"10.9.9.9\" (10.9.9.9) ports=\"\"\n"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("deny: "), std::string::npos);
    EXPECT_NE(r.output.find("[kept as written]"), std::string::npos);
    EXPECT_NE(r.output.find("unmatched: \"frob\""), std::string::npos);
    EXPECT_NE(r.output.find("network alias \"Anywhere\""), std::string::npos);
}

TEST_F(CliTest, FailuresExitOneWithAMessage) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    std::string in = env_.WriteFile("in.conf", "permit - - - - - -\n");
    const Case cases[] = {
        {{}, "usage: ruleadm-cli"},
        {{"frobnicate", in}, "usage: ruleadm-cli"},
        {{"rewrite", env_.Root() + "/missing.conf"}, "cannot open"},
        {{"rewrite", in, env_.Root() + "/no/dir/out.conf"}, "No such file or directory"},
    };
    // The checks are EXPECT, so one failing row does not hide the others. The first row adds no
    // arguments and runs the program bare.
    for (const Case& c : cases) {
        std::vector<std::string> argv = {cli_};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = RunProgram(argv);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    }
    // The last row reads this file before failing on its output path, and the source must come
    // through unchanged.
    EXPECT_EQ(ReadFile(in), "permit - - - - - -\n");
}

}  // namespace
