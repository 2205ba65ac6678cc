// sentryd-passwd: the file edits, and the real tool writing a file the module accepts.
#include <sys/stat.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/modules/module_test_support.h"
#include "tests/support/test_support.h"
#include "tools/sentryd-passwd/passwd_file.h"

namespace {

// Tests the user file on three levels: SetUser as a pure text edit, UpdateFile as the call that
// must refuse bad names, and the built tool run by a shell on a file in a temporary directory.
// SetUser takes a finished hash, so a fixed "H" lets whole results be compared. The tool makes its
// own hash, so its test looks only at the text around it.
TEST(PasswdFile, SetUserReplacesOrAppends) {
    const std::string keep = "keep";
    const std::string none;
    struct Case {
        const char* text;
        const char* user;
        // Null keeps the groups already on the line and an empty string removes them:
        // "alice:old:staff" becomes "alice:H:staff" with null and "alice:H" with `none`.
        const std::string* groups;
        const char* expected;
    } cases[] = {
        {"", "alice", nullptr, "alice:H\n"},
        {"", "alice", &keep, "alice:H:keep\n"},
        {"# users\nalice:old:staff\nbob:b\n", "alice", nullptr, "# users\nalice:H:staff\nbob:b\n"},
        {"alice:old:staff\n", "alice", &none, "alice:H\n"},
        {"alice:old\n", "alice", &keep, "alice:H:keep\n"},
        {"al:x\nalice2:y", "alice", nullptr, "al:x\nalice2:y\nalice:H\n"},  // prefixes differ
        {"bob:b", "bob", nullptr, "bob:H\n"},  // a last line without its line break
    };
    for (const Case& c : cases)
        EXPECT_EQ(passwd::SetUser(c.text, c.user, "H", c.groups), c.expected) << c.text;
}

TEST(PasswdFile, RefusesNamesTheFileCannotHold) {
    modtest::TempDir dir;
    std::string error;
    for (const char* user : {"", "a:b", "a\nb"})
        EXPECT_EQ(passwd::UpdateFile(dir.path + "/f", user, "pw", nullptr, &error), -1) << user;
    const std::string bad = "a:b";
    EXPECT_EQ(passwd::UpdateFile(dir.path + "/f", "u", "pw", &bad, &error), -1);
    // A file in a directory that does not exist.
    EXPECT_EQ(passwd::UpdateFile(dir.path + "/no/f", "u", "pw", nullptr, &error), -1);
    EXPECT_FALSE(error.empty());
}

TEST(PasswdTool, WritesAPrivateFileFromStandardInput) {
    modtest::TempDir dir;
    std::string file = dir.path + "/users";
    std::ofstream(file) << "# the users\nbob:$6$x$y\n";
    chmod(file.c_str(), 0644);
    std::string tool = testsupport::ProgramPath("sentryd-passwd");
    // The input lands in printf's format string, so the two characters \n become a line break
    // there; an empty input gives the tool an immediate end of file.
    auto set = [&](const std::string& input, const std::string& args) {
        return testsupport::RunProgram(
            {"/bin/sh", "-c", "printf '" + input + "' | '" + tool + "' " + args});
    };
    EXPECT_EQ(set("s3cret\\n", "--groups staff '" + file + "' alice").status, 0);
    EXPECT_EQ(set("", "'" + file + "' carol").status, 1);  // no password
    EXPECT_EQ(set("x\\n", "'" + file + "' 'a:b'").status, 1);
    EXPECT_EQ(set("x\\n", "'" + file + "'").status, 2);  // usage

    std::string text = testsupport::ReadFile(file);
    // Searching backwards from position 0 can match only at the very start, so the comment and
    // bob's line must be unchanged and alice must follow them.
    EXPECT_EQ(text.rfind("# the users\nbob:$6$x$y\nalice:$", 0), 0u) << text;
    EXPECT_NE(text.find(":staff\n"), std::string::npos);
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The file began as 0644, so this mode must come from the tool.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
