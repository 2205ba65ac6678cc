// The `logging` line and the accounting files.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "platform/zqlog.h"
#include "server/core/types/handler_table.h"
#include "server/policy/accounting/accounting.h"
#include "server/policy/accounting/logging_line.h"
#include "tests/support/test_support.h"

using core::ConnectionInfo;
using core::HandlerKind;
using core::Handlers;

namespace policy {
namespace {

// Feeds `logging` lines and finished connections to the policy code and checks the resulting
// settings, files and messages. The sink keeps messages in order, so a test can compare Ids() with
// an exact list and catch a missing or extra one. HandleLoggingLine only fills a LoggingConfig,
// which ApplyLoggingConfig then passes to zqlog. The accounting tests call OpenAccounting, write
// records with WriteAccounting and read the files back, using SplitAtDate to take out the one
// field whose text cannot be known beforehand.
struct RecordingSink : MessageSink {
    std::vector<Message> messages;
    void Report(const Message& m) override { messages.push_back(m); }
    std::vector<int> Ids() const {
        std::vector<int> ids;
        for (const Message& m : messages) ids.push_back(m.id);
        return ids;
    }
};

// ---- logging line -------------------------------------------------------------------------

TEST(LoggingLine, Table) {
    // Words match in either case, empty items in the destination list are skipped, and the file
    // name is the rest of the line, so it may hold spaces; a trailing space is cut. The name is
    // kept even when file logging is off, while file logging without a name is an error that
    // changes nothing. A line that is too short is ignored without a message.
    struct Case {
        const char* text;
        int category;  // -1: no change expected
        // The destination bits are system 1, file 2 and zlog 4. "none" clears what stood before
        // it, so "system,none" gives 0 but "none,file" gives 2.
        CategoryLogging want;
        int message;  // 0: none
        const char* argument;
    } cases[] = {
        {"security info none,file", -1, {}, 3057, "security"},
        {"security info none,file /var/log/sec.log", 0, {3, 2, "/var/log/sec.log"}, 0, ""},
        {"system error system,none", 1, {1, 0, std::nullopt}, 0, ""},
        {"misc debug system,zlog,file /tmp/my logs/misc file.log ",
         2,
         {5, 7, "/tmp/my logs/misc file.log"},
         0,
         ""},
        {"MISC Ludicrous ZLOG", 2, {7, 4, std::nullopt}, 0, ""},
        {"misc\tverbose\tsystem,,file\t/tmp/x", 2, {4, 3, "/tmp/x"}, 0, ""},
        {"misc error none /tmp/kept", 2, {1, 0, "/tmp/kept"}, 0, ""},
        {"misc bogus system", -1, {}, 3054, "bogus"},
        {"other error system", -1, {}, 3055, "other"},
        {"misc error system,disk,file /x", -1, {}, 3056, "disk"},
        {"misc error", -1, {}, 0, ""},
        {"", -1, {}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        LoggingConfig config;
        RecordingSink sink;
        HandleLoggingLine(c.text, 7, &config, sink);
        for (int i = 0; i < 3; ++i) {
            if (i == c.category) {
                ASSERT_TRUE(config.category[i]);
                EXPECT_EQ(config.category[i]->level, c.want.level);
                EXPECT_EQ(config.category[i]->destinations, c.want.destinations);
                EXPECT_EQ(config.category[i]->file, c.want.file);
            } else {
                EXPECT_FALSE(config.category[i]) << "category " << i;
            }
        }
        if (c.message == 0) {
            EXPECT_TRUE(sink.messages.empty());
        } else {
            ASSERT_EQ(sink.Ids(), std::vector<int>{c.message});
            const Message& m = sink.messages[0];
            EXPECT_EQ(m.line, 7);
            EXPECT_EQ(m.category, 1);
            EXPECT_EQ(m.level, 1);
            ASSERT_EQ(m.args.size(), 1u);
            EXPECT_EQ(m.args[0].text, c.argument);
        }
    }
}

TEST(LoggingLine, EveryCategoryAndLevelWord) {
    const char* categories[] = {"security", "system", "misc"};
    const char* levels[] = {"fatal",   "error", "warning",    "info",
                            "verbose", "debug", "hyperdebug", "ludicrous"};
    for (int c = 0; c < 3; ++c) {
        for (int l = 0; l < 8; ++l) {
            LoggingConfig config;
            RecordingSink sink;
            HandleLoggingLine(std::string(categories[c]) + " " + levels[l] + " system", 1, &config,
                              sink);
            ASSERT_TRUE(config.category[c]) << categories[c] << " " << levels[l];
            EXPECT_EQ(config.category[c]->level, l);
            EXPECT_TRUE(sink.messages.empty());
        }
    }
}

// Lines are recorded during the read and reach zqlog only when applied; a later line for the
// same category replaces an earlier one.
TEST(LoggingLine, TakesEffectWhenApplied) {
    LoggingConfig config;
    RecordingSink sink;
    // zqlog's settings outlive the test, so category 2 starts from a known state here and is put
    // back to the same one at the end.
    ZqLogSetVerbosity(2, 1);
    ZqLogSetDestination(2, 1);
    HandleLoggingLine("misc debug system", 1, &config, sink);
    EXPECT_FALSE(zqlog::Enabled(2, 5));
    HandleLoggingLine("misc info system", 2, &config, sink);
    ApplyLoggingConfig(config);
    // info, level 3, has replaced debug, level 5: 3 passes and 4 does not.
    EXPECT_TRUE(zqlog::Enabled(2, 3));
    EXPECT_FALSE(zqlog::Enabled(2, 4));
    HandleLoggingLine("misc info system,none", 3, &config, sink);
    ApplyLoggingConfig(config);
    EXPECT_FALSE(zqlog::Enabled(2, 0));
    ZqLogSetVerbosity(2, 1);
    ZqLogSetDestination(2, 1);
}

// ---- accounting ---------------------------------------------------------------------------

class Accounting : public ::testing::Test {
  protected:
    void SetUp() override {
        Handlers(HandlerKind::kServerMethod).Register(2, "password", nullptr, 0, nullptr);
        Handlers(HandlerKind::kCommand).Register(1, "connect", nullptr, 0, nullptr);
        dir_ = env_.Root() + "/audit";
    }
    // The open files are not held by the fixture, so without this the next test would inherit
    // them. It also runs before env_ is destroyed.
    void TearDown() override { CloseAccounting(); }

    static ConnectionInfo Connection() {
        ConnectionInfo c{};
        std::strcpy(c.clientHost, "client.test");
        std::strcpy(c.clientService, "5000");
        std::strcpy(c.destHost, "example.org");
        std::strcpy(c.destService, "80");
        // This is the name the records show: when the failure test empties it, "-" is written
        // although userName is still set.
        std::strcpy(c.credentials.name, "alice");
        std::strcpy(c.userName, "alice");
        c.version = 5;
        c.command = 1;
        c.authMethod = 2;
        c.bytesIn = 5000000000ull;  // past 4 GiB
        c.bytesOut = 42;
        // Seven seconds in the past, so a duration of 0 cannot pass for a measured one.
        c.startTime = static_cast<uint32_t>(time(nullptr)) - 7;
        return c;
    }
    std::string Read(const char* name) { return testsupport::ReadFile(dir_ + "/" + name); }

    testsupport::TempEnvironment env_;
    std::string dir_;
    RecordingSink sink_;
};

// Splits a record into what comes before the date, the date and what follows it, and checks
// that the date (local time of writing) lies between two readings of the clock.
struct Split {
    std::string head, rest;
};
// dateAt is the length of the head the caller expects, so a head of another length upsets the date
// checks too. The date takes 22 characters: 20 for DD Mon YYYY HH:MM:SS and 2 quotes.
Split SplitAtDate(const std::string& line, size_t dateAt, time_t before, time_t after) {
    Split out;
    if (line.size() < dateAt + 22) {
        ADD_FAILURE() << "short record: " << line;
        return out;
    }
    out.head = line.substr(0, dateAt);
    out.rest = line.substr(dateAt + 22);
    std::string date = line.substr(dateAt, 22);  // "DD Mon YYYY HH:MM:SS" with quotes
    static const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    struct tm t {};
    char month[4] = {};
    char open = 0, close = 0;
    int n = sscanf(date.c_str(), "%c%2d %3s %4d %2d:%2d:%2d%c", &open, &t.tm_mday, month,
                   &t.tm_year, &t.tm_hour, &t.tm_min, &t.tm_sec, &close);
    EXPECT_EQ(n, 8) << date;
    EXPECT_EQ(open, '"');
    EXPECT_EQ(close, '"');
    // %2d also takes a single digit, with or without a space before it, so the two digits need a
    // check of their own.
    EXPECT_TRUE(isdigit(date[1]) && isdigit(date[2])) << "two-digit day: " << date;
    size_t m = months.find(month);
    // Each name has three letters, so a real month starts at a multiple of 3: "Mar" is at 6, which
    // gives month 2. A match across two names is refused.
    EXPECT_TRUE(m != std::string::npos && m % 3 == 0) << date;
    t.tm_mon = int(m / 3);
    t.tm_year -= 1900;
    // -1 lets mktime work out daylight saving, which the record does not state.
    t.tm_isdst = -1;
    time_t when = mktime(&t);
    EXPECT_GE(when, before - 1) << date;
    EXPECT_LE(when, after + 1) << date;
    return out;
}

TEST_F(Accounting, ConnectionRecordWithEveryField) {
    ASSERT_EQ(OpenAccounting(dir_ + "/", sink_), 0);
    time_t before = time(nullptr);
    WriteAccounting(Connection(), 0);
    time_t after = time(nullptr);
    std::string line = Read("accounting");
    const std::string head = "client.test:5000 password \"alice\" ";
    Split parts = SplitAtDate(line, head.size(), before, after);
    EXPECT_EQ(parts.head, head);
    const std::string fixed = " v5 connect example.org:80 0 5000000000 42 ";
    ASSERT_EQ(parts.rest.substr(0, fixed.size()), fixed) << line;
    long duration = std::stol(parts.rest.substr(fixed.size()));
    EXPECT_GE(duration, 7);
    // Seven seconds from Connection(), the time the write took and one more for a clock tick: when
    // before and after are equal, 7 or 8 passes.
    EXPECT_LE(duration, 7 + (after - before) + 1);
    EXPECT_EQ(parts.rest.back(), '\n');
    EXPECT_EQ(Read("security"), "");
    EXPECT_EQ(Read("errors"), "");
    EXPECT_TRUE(sink_.messages.empty());
}

TEST_F(Accounting, FailureRecordsGoToTheirFileAndMinusOneWritesNothing) {
    ASSERT_EQ(OpenAccounting(dir_, sink_), 0);
    // File and text follow from the result, and for -2 from the method too: 255 is the SOCKS5
    // value for no acceptable method, while 2 means that the password login itself failed.
    struct Case {
        int result;
        int method;
        bool noDestination;
        const char* file;
        const char* rest;  // after the date
    } cases[] = {
        {-4, 2, false, "security", " \"Denied due to access control violation\"\n"},
        {-2, 255, true, "security", " \"No acceptable authentication methods found\"\n"},
        {-2, 2, false, "security", " \"Authentication failed\"\n"},
        {-3, 2, false, "errors", " \"Network error occured in socks setup\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        ConnectionInfo conn = Connection();
        conn.authMethod = static_cast<uint8_t>(c.method);
        // Acts as a client that failed before naming a user or destination; the blanks are written
        // as "-".
        if (c.noDestination) {
            conn.destHost[0] = '\0';
            conn.destService[0] = '\0';
            conn.credentials.name[0] = '\0';
        }
        std::string before = Read(c.file);
        time_t t0 = time(nullptr);
        WriteAccounting(conn, c.result);
        time_t t1 = time(nullptr);
        // Records are appended, so the new one is whatever follows the earlier length; three of
        // the cases share the security file.
        std::string line = Read(c.file).substr(before.size());
        // Failure records put the destination before the method and the date last, unlike a
        // success record.
        std::string head = c.noDestination ? "client.test:5000 -:- ??? \"-\" "
                                           : "client.test:5000 example.org:80 password "
                                             "\"alice\" ";
        Split parts = SplitAtDate(line, head.size(), t0, t1);
        EXPECT_EQ(parts.head, head);
        EXPECT_EQ(parts.rest, c.rest);
    }
    std::string accounting = Read("accounting"), security = Read("security"),
                errors = Read("errors");
    WriteAccounting(Connection(), -1);
    WriteAccounting(Connection(), -5);
    EXPECT_EQ(Read("accounting"), accounting);
    EXPECT_EQ(Read("security"), security);
    EXPECT_EQ(Read("errors"), errors);
    EXPECT_EQ(accounting, "");
}

TEST_F(Accounting, OutsideTextCannotForgeARecord) {
    ASSERT_EQ(OpenAccounting(dir_, sink_), 0);
    ConnectionInfo c = Connection();
    // The name tries to close its quotes, begin a date and break the line. Quotes and backslashes
    // get a backslash, and the newline becomes \x0a. In the unquoted host a space becomes \x20 as
    // well, since spaces separate the fields there.
    std::strcpy(c.credentials.name, "eve\" \"01 Jan 2000\\\nx");
    std::strcpy(c.destHost, "a b:1\r\n");
    WriteAccounting(c, -4);
    std::string text = Read("security");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find("\"eve\\\" \\\"01 Jan 2000\\\\\\x0ax\""), std::string::npos) << text;
    EXPECT_NE(text.find(" a\\x20b:1\\x0d\\x0a:80 "), std::string::npos) << text;
}

TEST_F(Accounting, ModesOwnerAndNoFilesWithoutAuditRoot) {
    // An empty directory name turns accounting off: opening succeeds, writing does nothing and no
    // directory is made.
    EXPECT_EQ(OpenAccounting("", sink_), 0);
    WriteAccounting(Connection(), 0);
    struct stat st;
    EXPECT_NE(stat(dir_.c_str(), &st), 0);

    ASSERT_EQ(OpenAccounting(dir_, sink_), 0);
    ASSERT_EQ(stat(dir_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    for (const char* name : {"accounting", "security", "errors"}) {
        ASSERT_EQ(stat((dir_ + "/" + name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
        EXPECT_EQ(st.st_uid, geteuid()) << name;
    }
    CloseAccounting();

    // A file that exists with wider modes gets 0600 and keeps its records.
    std::string errors = dir_ + "/errors";
    { std::ofstream(errors) << "old\n"; }
    ASSERT_EQ(chmod(errors.c_str(), 0644), 0);
    ASSERT_EQ(OpenAccounting(dir_, sink_), 0);
    ASSERT_EQ(stat(errors.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(testsupport::ReadFile(errors), "old\n");
    CloseAccounting();

    // A symbolic link in place of a file is not followed.
    std::string target = env_.Root() + "/elsewhere";
    { std::ofstream(target) << ""; }
    ASSERT_EQ(unlink((dir_ + "/security").c_str()), 0);
    // The target exists, so the open fails because of the link and not because of a missing file.
    ASSERT_EQ(symlink(target.c_str(), (dir_ + "/security").c_str()), 0);
    EXPECT_EQ(OpenAccounting(dir_, sink_), -1);
    EXPECT_EQ(sink_.Ids(), std::vector<int>{1001});
}

TEST_F(Accounting, DirectoryThatIsARegularFileFails) {
    std::string file = env_.WriteFile("not-a-directory", "x");
    EXPECT_EQ(OpenAccounting(file, sink_), -1);
    EXPECT_EQ(OpenAccounting(file + "/", sink_), -1);
    EXPECT_EQ(testsupport::ReadFile(file), "x");
    WriteAccounting(Connection(), 0);  // nothing open: nothing written, no crash
}

// A write that fails (here: the file size limit) is reported once per run of failures.
TEST_F(Accounting, FailedWritesAreReportedOncePerRun) {
    ASSERT_EQ(OpenAccounting(dir_, sink_), 0);
    WriteAccounting(Connection(), 0);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Writing past the size limit raises SIGXFSZ, which ends the process by default; when it is
    // ignored, write fails with EFBIG instead, which is the failure wanted here.
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    // Sets the soft limit to the file's present size, so that one more byte is too many, or
    // restores it. The limit holds for any regular file this process writes, so it is lifted again
    // before the checks.
    auto limit = [&](bool on) {
        struct rlimit l = saved;
        l.rlim_cur = on ? Read("accounting").size() : saved.rlim_cur;
        setrlimit(RLIMIT_FSIZE, &l);
    };
    limit(true);
    // These three failures make one run and one message. The good write after them ends the run,
    // so the next failure is reported again.
    for (int i = 0; i < 3; ++i) WriteAccounting(Connection(), 0);
    limit(false);
    WriteAccounting(Connection(), 0);
    limit(true);
    WriteAccounting(Connection(), 0);
    limit(false);
    signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(sink_.Ids(), (std::vector<int>{1016, 1016}));
    ASSERT_FALSE(sink_.messages.empty());
    EXPECT_EQ(sink_.messages[0].args.at(0).text, dir_ + "/accounting");
    std::string text = Read("accounting");
    // The first record and the one written between the two runs; the failed writes added no line.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

}  // namespace
}  // namespace policy
