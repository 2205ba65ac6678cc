// The module loader in process: the `module` line and its parameters, the "-" name forms,
// "!module_name", two modules for one slot, every error text, refusals of files outside the
// module directory or writable by others, reloading, the services table and the warning
// about passwords in a policy file others can read.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "resources/messages.h"
#include "server/core/types/handler_table.h"
#include "server/policy/modules/module_loader.h"
#include "tests/modules/module_test_support.h"

using core::HandlerEntry;
using core::HandlerKind;
using core::Handlers;

namespace {

using policy::HandleModuleLine;
using policy::ModuleLoadOptions;

// What test_module.c keeps in the context its init returns.
struct TestModuleContext {
    // The tests cast an entry's untyped context pointer to this struct, so the order and sizes of
    // the fields must agree with the module's own. This value is compared first to show that the
    // pointer leads to such a context.
    unsigned magic;
    // Goes up by one with each init call, which is how a reload is observed.
    int initCount;
    // Holds the value of the `echo` parameter and so shows what reached init.
    char echo[64];
    char realmOfAny[16];
};

// Runs module lines against the real handler tables with the modules made for the tests, and
// records the messages in a sink instead of a log.
class LoaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The handler tables outlive a test, so all six are emptied first; an entry left by an
        // earlier test could otherwise make a lookup succeed.
        for (auto k :
             {HandlerKind::kClientMethod, HandlerKind::kServerMethod, HandlerKind::kFilter,
              HandlerKind::kUnconsulted, HandlerKind::kCommand, HandlerKind::kAuthorization})
            Handlers(k).Clear();
        options.directory = SENTRYD_TEST_MODULE_DIR;
        // The sink is a member of the fixture and lives as long as the options that point to it.
        options.sink = &sink;
    }

    // Returns 0 when the line was handled, 1 when it was ignored and -1 when it failed. The
    // options are read at the time of the call, so a test may change the directory or policy path
    // between two lines.
    int Line(const std::string& text) { return HandleModuleLine(7, text, options); }

    // Returns the name registered for a number, or "(empty)" for a free slot, so one string
    // comparison covers both cases. The name is copied into the result before the local entry goes
    // away.
    std::string EntryName(HandlerKind kind, int number) {
        HandlerEntry e;
        return Handlers(kind).Lookup(number, &e) == 0 ? e.name : "(empty)";
    }

    modtest::RecordingSink sink;
    ModuleLoadOptions options;
};

TEST(ModuleParameters, ItemsQuotesAndRepeats) {
    struct Case {
        const char* text;
        const char* key;
        const char* value;  // null: absent
    } cases[] = {
        {"file=/etc/pw", "file", "/etc/pw"},
        {"FILE=\"/a b/c\" noquery=1", "file", "/a b/c"},
        {"FILE=\"/a b/c\" noquery=1", "noquery", "1"},
        {"password='it''s'", "password", "it"},
        {"password='unterminated value", "password", "unterminated value"},
        {"a=1 a=2", "a", "2"},  // the later value wins
        {"  x=y   global  ", "global", ""},
        {"x=y global", "x", "y"},
        {"global noquery=1", "global noquery", "1"},  // a key runs to its "="
        {"empty= next=1", "empty", ""},
        {"empty= next=1", "next", "1"},
        {"", "file", nullptr},
    };
    // The cases set three results apart: an absent key gives null, a key without a value gives an
    // empty string, and any other key gives its text. A quoted value ends at the first matching
    // quote, so `'it''s'` yields "it", and without a closing quote it runs to the end.
    for (const Case& c : cases) {
        // The table stays in a variable because the lookup takes its address and gives back a
        // plain pointer, which is used until the end of this round.
        policy::ModuleParameterTable t = policy::ParseModuleParameters(c.text);
        const char* v = policy::LookupModuleParameter(c.key, &t);
        if (c.value == nullptr) {
            EXPECT_EQ(v, nullptr) << c.text;
        } else {
            ASSERT_NE(v, nullptr) << c.text << " / " << c.key;
            EXPECT_STREQ(v, c.value) << c.text;
        }
    }
    // The case of a key does not matter on either side: it is written "Key" here and asked for as
    // "KEY".
    policy::ModuleParameterTable t = policy::ParseModuleParameters("Key=v");
    EXPECT_STREQ(policy::LookupModuleParameter("KEY", &t), "v");
}

TEST(ModuleParameters, PasswordsAreRecognised) {
    // Both `password` and `secret` count as keys that hold a password.
    EXPECT_TRUE(policy::ModuleParametersHoldPassword(
        policy::ParseModuleParameters("username=\"a\" password=\"b\"")));
    EXPECT_TRUE(policy::ModuleParametersHoldPassword(policy::ParseModuleParameters("secret=x")));
    // The key alone is not enough; with an empty value there is nothing to protect.
    EXPECT_FALSE(policy::ModuleParametersHoldPassword(policy::ParseModuleParameters("password=")));
    EXPECT_FALSE(policy::ModuleParametersHoldPassword(policy::ParseModuleParameters("file=x")));
}

TEST(ModuleLineSplit, NameFileAndRest) {
    policy::ModuleLine l;
    // A line needs a name and a file, so a single word or only blanks is refused.
    EXPECT_FALSE(policy::SplitModuleLine("lonely", &l));
    EXPECT_FALSE(policy::SplitModuleLine("   ", &l));
    ASSERT_TRUE(policy::SplitModuleLine("m \"/a b/m.so\" k=v", &l));
    EXPECT_EQ(l.name, "m");
    EXPECT_EQ(l.file, "/a b/m.so");
    // The rest of the line keeps its leading blank. That does no harm, since ParseModuleParameters
    // skips blanks before a key.
    EXPECT_EQ(l.parameters, " k=v");
    // As with parameter values, a missing closing quote lets the file name run to the end of the
    // line.
    ASSERT_TRUE(policy::SplitModuleLine("m 'x.so", &l));
    EXPECT_EQ(l.file, "x.so");
}

TEST_F(LoaderTest, NameOnlyLineIsIgnoredSilently) {
    // 1 is neither success nor failure: the line has a name but no file, so nothing is loaded and
    // no message is written.
    EXPECT_EQ(Line("test_server"), 1);
    EXPECT_TRUE(sink.messages.empty());
}

TEST_F(LoaderTest, DashFormsTryPlainThenLibPrefix) {
    // Only libtest_libonly.so exists.
    ASSERT_EQ(Line("test_libonly -"), 0) << sink.Dump();
    EXPECT_EQ(EntryName(HandlerKind::kServerMethod, 134), "libonly");
    // Both test_both.so and libtest_both.so exist: "%s.so" is tried first.
    ASSERT_EQ(Line("test_both -"), 0) << sink.Dump();
    // The two files register different names, so the name tells which of them was loaded.
    EXPECT_EQ(EntryName(HandlerKind::kServerMethod, 135), "bothplain");
}

TEST_F(LoaderTest, EachKindLandsInItsTable) {
    struct Case {
        const char* line;
        HandlerKind kind;
        int number;
        const char* name;
    } cases[] = {
        {"test_client -", HandlerKind::kClientMethod, 133, "testclient"},
        {"test_server test_server.so", HandlerKind::kServerMethod, 133, "testmethod"},
        {"test_filter -", HandlerKind::kFilter, 1, "testfilter"},
        {"test_kind8 -", HandlerKind::kUnconsulted, 1, "testunconsulted"},
        {"test_command -", HandlerKind::kCommand, 144, "testcommand"},
        {"test_authz -", HandlerKind::kAuthorization, 1, "testauthz"},
    };
    // Numbers are separate for each kind: 133 is used by a client and a server method, and 1 by
    // three other kinds, without one replacing another.
    for (const Case& c : cases) {
        ASSERT_EQ(Line(c.line), 0) << c.line << sink.Dump();
        EXPECT_EQ(EntryName(c.kind, c.number), c.name) << c.line;
    }
    // 3058 names the display name, or the file text without one.
    EXPECT_TRUE(sink.Has(msg::kConfigModuleLoaded.id, "Test client method"));
    // Either text is accepted for this module, the file as written on the line or its display
    // name.
    EXPECT_TRUE(sink.Has(msg::kConfigModuleLoaded.id, "test_server.so") ||
                sink.Has(msg::kConfigModuleLoaded.id, "Test server method"));
    EXPECT_TRUE(sink.Has(msg::kConfigModuleLoaded.id, "-"));  // test_filter has no display name
}

TEST_F(LoaderTest, ModuleNameParameterRenamesTheEntry) {
    // The parameter changes the name only; the entry is still found under the module's own number,
    // 133.
    ASSERT_EQ(Line("test_server - !module_name=renamed echo=\"hello there\""), 0) << sink.Dump();
    HandlerEntry e;
    ASSERT_EQ(Handlers(HandlerKind::kServerMethod).Lookup(133, &e), 0);
    EXPECT_STREQ(e.name, "renamed");
    EXPECT_EQ(e.flags, 2u);
    // The parameters reached init through the lookup function.
    auto* ctx = static_cast<TestModuleContext*>(e.context);
    // Stops the test on null, as the next lines read through the pointer.
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->magic, 0x7e57u);
    // The quotes are gone and the blank inside them is kept.
    EXPECT_STREQ(ctx->echo, "hello there");
}

TEST_F(LoaderTest, LaterModuleForTheSameSlotWins) {
    ASSERT_EQ(Line("test_server -"), 0);
    ASSERT_EQ(Line("test_server_b -"), 0);
    EXPECT_EQ(EntryName(HandlerKind::kServerMethod, 133), "testmethodb");
    // The first module is loaded again to show that the latest line decides, even for a module
    // that was loaded before and then replaced.
    ASSERT_EQ(Line("test_server -"), 0);
    EXPECT_EQ(EntryName(HandlerKind::kServerMethod, 133), "testmethod");
}

TEST_F(LoaderTest, EmptyModuleNameIsNotRegistered) {
    // An empty name still counts as success: the line returns 0 and no failure is reported, but
    // the slot stays free.
    ASSERT_EQ(Line("test_server - !module_name="), 0);
    EXPECT_EQ(EntryName(HandlerKind::kServerMethod, 133), "(empty)");
    EXPECT_FALSE(sink.Has(msg::kConfigModuleLoadFailed.id));
}

TEST_F(LoaderTest, ReloadCallsInitAgainAndReplacesTheEntry) {
    ASSERT_EQ(Line("test_authz - echo=first"), 0);
    HandlerEntry e;
    ASSERT_EQ(Handlers(HandlerKind::kAuthorization).Lookup(1, &e), 0);
    // This pointer is read again after the second load. The test relies on the library staying
    // mapped and on init filling the same context again.
    auto* ctx = static_cast<TestModuleContext*>(e.context);
    // The count is compared with its own earlier value, because other tests in the same process
    // may already have called this module's init.
    int before = ctx->initCount;
    ASSERT_EQ(Line("test_authz - echo=second"), 0);
    EXPECT_EQ(ctx->initCount, before + 1);
    EXPECT_STREQ(ctx->echo, "second");
}

TEST_F(LoaderTest, EveryErrorTextIsReported) {
    struct Case {
        const char* line;
        const char* file;
        const char* error;
    } cases[] = {
        {"test_missing -", "-", "Windows DLL Error"},
        {"test_noentry -", "-", "Not a Socks v5 loadable module"},
        {"test_badversion -", "-", "Version mismatch"},
        {"test_nulldesc -", "-", "Version mismatch"},
        {"test_unusable -", "-", "Module considers itself unusable"},
        {"test_nokind -", "-", "Module cannot be used in this application"},
        // Names that leave the module directory are refused before any load.
        {"test_server ../test_server.so", "../test_server.so", "Windows DLL Error"},
        {"test_server /usr/lib/x86_64-linux-gnu/libc.so.6", "/usr/lib/x86_64-linux-gnu/libc.so.6",
         "Windows DLL Error"},
        {"../modules/test_server -", "-", "Windows DLL Error"},
    };
    for (const Case& c : cases) {
        // Without this, a message from an earlier case with the same file and error text would
        // satisfy the check.
        sink.messages.clear();
        EXPECT_EQ(Line(c.line), -1) << c.line;
        // The message carries the file as written on the line, so the "-" form is reported as "-"
        // and not as the name that was tried. A path in the module name is refused just like one
        // in the file.
        EXPECT_TRUE(sink.Has(msg::kConfigModuleLoadFailed.id, c.file, c.error))
            << c.line << sink.Dump();
    }
}

TEST_F(LoaderTest, AbsolutePathInsideTheDirectoryLoads) {
    std::string path = std::string(SENTRYD_TEST_MODULE_DIR) + "/test_filter.so";
    // An absolute path is not refused as such, it only has to lie inside the module directory. The
    // quotes keep a path with blanks in one piece.
    ASSERT_EQ(Line("test_filter \"" + path + "\""), 0) << sink.Dump();
    EXPECT_EQ(EntryName(HandlerKind::kFilter, 1), "testfilter");
}

TEST_F(LoaderTest, FilesAndDirectoriesWritableByOthersAreRefused) {
    // Works on a copy in a directory of its own, so the mode changes do not touch the modules the
    // other tests load.
    modtest::TempDir dir;
    std::string lib = dir.path + "/test_kind8.so";
    std::filesystem::copy_file(std::string(SENTRYD_TEST_MODULE_DIR) + "/test_kind8.so", lib);
    options.directory = dir.path;

    // The directory gets an acceptable mode first, so only the file's 0666 can cause the refusal.
    chmod(dir.path.c_str(), 0755);
    chmod(lib.c_str(), 0666);
    EXPECT_EQ(Line("test_kind8 -"), -1);
    EXPECT_TRUE(sink.Has(msg::kConfigModuleLoadFailed.id, "-", "Windows DLL Error")) << sink.Dump();
    EXPECT_TRUE(sink.Has(msg::kConfigModuleError.id)) << sink.Dump();  // with the reason

    // Now the other way round: the file is acceptable and the directory is writable by everyone,
    // which would let others swap the file.
    chmod(lib.c_str(), 0644);
    chmod(dir.path.c_str(), 0777);
    // The first refusal left the same message behind, so it has to go before the next check.
    sink.messages.clear();
    EXPECT_EQ(Line("test_kind8 -"), -1);
    EXPECT_TRUE(sink.Has(msg::kConfigModuleLoadFailed.id, "-", "Windows DLL Error")) << sink.Dump();

    // With 0755 and 0644 the same file loads, which shows that the modes alone caused both
    // refusals.
    chmod(dir.path.c_str(), 0755);
    sink.messages.clear();
    EXPECT_EQ(Line("test_kind8 -"), 0) << sink.Dump();
}

TEST_F(LoaderTest, NeverLoadsFromTheWorkingDirectory) {
    // The module directory is empty, so the module could only be found through the working
    // directory.
    modtest::TempDir empty;
    options.directory = empty.path;
    // The build's module directory as working directory makes no difference.
    std::string cwd = std::filesystem::current_path();
    std::filesystem::current_path(SENTRYD_TEST_MODULE_DIR);
    int rc = Line("test_kind8 -");
    // The working directory belongs to the whole process, so it is put back before the result is
    // checked.
    std::filesystem::current_path(cwd);
    EXPECT_EQ(rc, -1);
}

TEST_F(LoaderTest, ServicesListAndCopyEntries) {
    ASSERT_EQ(Line("test_server -"), 0);
    ASSERT_EQ(Line("test_libonly -"), 0);
    ASSERT_EQ(Line("test_command -"), 0);
    const ModuleServices* s = policy::GetModuleServices();
    // One place for each value a uint8_t number can have.
    uint8_t numbers[256];
    // Goes in as the size of the buffer and comes back as the number of entries, so it must be set
    // again before each call.
    int count = 256;
    ASSERT_EQ(s->listHandlers(MODULE_KIND_SERVER_METHOD, numbers, &count), 0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(numbers[0], 133);
    EXPECT_EQ(numbers[1], 134);
    count = 255;
    // 255 places are refused although only two entries exist: the size is checked against the full
    // range, not against what is registered.
    EXPECT_EQ(s->listHandlers(MODULE_KIND_SERVER_METHOD, numbers, &count), -1);
    count = 256;
    // A kind without any bit set names no table.
    EXPECT_EQ(s->listHandlers(0, numbers, &count), -1);
    // Several bits: the first in the order 1, 2, 4, 16, 8, 32 wins (here 16 over 32).
    count = 256;
    ASSERT_EQ(s->listHandlers(MODULE_KIND_COMMAND | MODULE_KIND_AUTHORIZATION, numbers, &count), 0);
    ASSERT_EQ(count, 1);
    // 144 is the number of test_command, so the list came from the command table; no authorization
    // module was loaded here.
    EXPECT_EQ(numbers[0], 144);

    ModuleHandlerEntry e;
    ASSERT_EQ(s->getHandler(MODULE_KIND_SERVER_METHOD, 134, &e), 0);
    EXPECT_EQ(e.number, 134u);
    EXPECT_STREQ(e.name, "libonly");
    // A free slot gives -1, just like the invalid kind below.
    EXPECT_EQ(s->getHandler(MODULE_KIND_SERVER_METHOD, 99, &e), -1);
    EXPECT_EQ(s->getHandler(0, 134, &e), -1);

    int any = s->realmNumber("any");
    EXPECT_GT(any, 0);
    // The same word gets the same number each time, and another word gets a different one.
    EXPECT_EQ(s->realmNumber("any"), any);
    EXPECT_NE(s->realmNumber("some-realm"), any);
    // Unused words stay zero.
    EXPECT_EQ(s->reserved4, nullptr);
    EXPECT_EQ(s->reserved13, nullptr);
}

TEST_F(LoaderTest, PasswordInAPolicyOthersCanReadIsWarnedAbout) {
    modtest::TempDir dir;
    std::string policyPath = dir.path + "/sentryd.conf";
    // The temporary stream is destroyed at the end of this statement, so the file is written and
    // closed before its mode is set.
    std::ofstream(policyPath) << "module test_client - username=u password=p\n";
    options.policyPath = policyPath;

    // Others can read the file and the line holds a password; the warning needs both. The two
    // cases below take away one condition each.
    chmod(policyPath.c_str(), 0644);
    ASSERT_EQ(Line("test_client - username=u password=p"), 0);
    EXPECT_TRUE(sink.Has(msg::kConfigModuleLineReadable.id, policyPath)) << sink.Dump();

    sink.messages.clear();
    // Only the owner can read the file now, so the same line passes without a warning.
    chmod(policyPath.c_str(), 0600);
    ASSERT_EQ(Line("test_client - username=u password=p"), 0);
    EXPECT_FALSE(sink.Has(msg::kConfigModuleLineReadable.id));

    sink.messages.clear();
    chmod(policyPath.c_str(), 0644);
    // The file on disk still holds a password, yet no warning is due: the check goes by the line
    // handed in, not by the file's contents.
    ASSERT_EQ(Line("test_client - username=u"), 0);
    EXPECT_FALSE(sink.Has(msg::kConfigModuleLineReadable.id));
}

}  // namespace
