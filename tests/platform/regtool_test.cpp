// sentryd-reg end to end: the real program against a private store.
#include <gtest/gtest.h>

#include "platform/registry.h"
#include "tests/support/test_support.h"

namespace {

// Runs the sentryd-reg program as a child process and compares its exit status and output with
// what each command should give. The first test walks a table of steps through one store, so the
// state left by a step is what the next one meets. The second mixes the program with direct
// library calls, to show that what either writes the other can read.
struct Step {
    std::vector<std::string> args;
    int status;
    std::string output;  // exact, or the start of it when it ends in "..."
};

TEST(RegToolTest, CommandsEndToEnd) {
    testsupport::TempEnvironment env;
    const std::string key = "SOFTWARE\\Quorvane\\Socks5\\Server";
    // The order matters. Values must be set before they are read, Mask is missing only after its
    // deletion, and the second delete of software fails because the first removed the whole tree.
    // 4294967296 is one above 0xFFFFFFFF, the largest value a dword can hold.
    const Step steps[] = {
        {{"set", key, "Port", "dword", "1080"}, 0, ""},
        {{"set", key, "Mask", "dword", "0xFFFFFFFF"}, 0, ""},
        {{"set", key, "Configuration File", "sz", "/etc/a b/\"x\".conf"}, 0, ""},
        {{"set", key, "Names", "multi_sz", "first", "second"}, 0, ""},
        {{"get", "software\\quorvane\\socks5\\server", "port"}, 0, "1080\n"},
        {{"get", key, "Mask"}, 0, "4294967295\n"},
        {{"get", key, "Configuration File"}, 0, "/etc/a b/\"x\".conf\n"},
        {{"get", key, "Names"}, 0, "first\nsecond\n"},
        {{"get", "HKEY_LOCAL_MACHINE\\" + key, "Port"}, 0, "1080\n"},
        {{"list", "Software\\Quorvane"}, 0, "Socks5\\\n"},
        {{"list", key},
         0,
         "\"Port\"=dword:00000438\n\"Mask\"=dword:ffffffff\n"
         "\"Configuration File\"=\"/etc/a b/\\\"x\\\".conf\"\n"
         "\"Names\"=multi_sz:\"first\",\"second\"\n"},
        {{"delete", key, "mask"}, 0, ""},
        {{"get", key, "Mask"}, 1, "sentryd-reg: ..."},
        {{"set", key, "Port", "dword", "4294967296"}, 1, "sentryd-reg: not a 32-bit number..."},
        {{"set", key, "Port", "dword", "-1"}, 1, "sentryd-reg: not a 32-bit number..."},
        {{"set", key, "Port", "dword", "12abc"}, 1, "sentryd-reg: not a 32-bit number..."},
        {{"set", key, "Port", "dword", "1", "2"}, 1, "sentryd-reg: a dword takes..."},
        {{"set", key, "Port", "qword", "1"}, 1, "sentryd-reg: unknown type..."},
        {{"set", "a\\..\\b", "x", "sz", "y"}, 1, "sentryd-reg: ..."},
        {{"get", key}, 1, "usage: ..."},
        {{"frobnicate", key}, 1, "usage: ..."},
        {{}, 1, "usage: ..."},
        {{"delete", "\\"}, 1, "sentryd-reg: refusing..."},
        {{"delete", "software"}, 0, ""},
        {{"list", key}, 1, "sentryd-reg: ..."},
        {{"delete", "software"}, 1, "sentryd-reg: ..."},
    };
    for (const Step& s : steps) {
        std::vector<std::string> argv = {testsupport::ProgramPath("sentryd-reg")};
        argv.insert(argv.end(), s.args.begin(), s.args.end());
        // The brackets keep arguments with spaces apart in a failure message, as in [Configuration
        // File].
        std::string shown;
        for (const auto& a : s.args) shown += " [" + a + "]";
        SCOPED_TRACE(shown);
        auto r = testsupport::RunProgram(argv, 10000);
        EXPECT_EQ(r.status, s.status) << r.output;
        // The length test comes first because size() - 3 would wrap around for the empty output
        // that many steps expect. For "usage: ..." only the first 7 characters are compared.
        if (s.output.size() >= 3 && s.output.compare(s.output.size() - 3, 3, "...") == 0) {
            EXPECT_EQ(r.output.substr(0, s.output.size() - 3),
                      s.output.substr(0, s.output.size() - 3));
        } else {
            EXPECT_EQ(r.output, s.output);
        }
    }
}

// The tool and the library read and write the same store.
TEST(RegToolTest, SharesTheStoreWithTheLibrary) {
    testsupport::TempEnvironment env;
    // A list is stored by the library and printed by the program with one string to a line. The
    // different case of the names must not matter between the two either.
    ASSERT_EQ(platform::RegSetMultiString("Svc", "ImagePath", {"/bin/x", "-start"}), 0);
    auto r = testsupport::RunProgram(
        {testsupport::ProgramPath("sentryd-reg"), "get", "svc", "imagepath"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "/bin/x\n-start\n");
    r = testsupport::RunProgram(
        {testsupport::ProgramPath("sentryd-reg"), "set", "svc", "Start", "dword", "3"});
    EXPECT_EQ(r.status, 0) << r.output;
    // The library wrote Svc before the program added Start, so a copy of the key kept in this
    // process would miss the new value.
    EXPECT_EQ(platform::RegGetDword("Svc", "Start"), 3u);
}

}  // namespace
