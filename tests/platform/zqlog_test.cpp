// zqlog: the line it writes, which messages pass, and where they go.
#include "platform/zqlog.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

#include "resources/messages.h"
#include "resources/server_messages.h"
#include "tests/support/test_support.h"

namespace {

// Sends messages through the logger and checks what arrives in a log file, a datagram socket,
// standard error or a test sink. Fixture tests open a handle on this small catalogue, which maps
// message ids to printf-like formats, and point all three categories at one file. Lines reads that
// file back, and TextOf checks the prefix of a line and returns the message after it. Levels run
// from 0, the gravest, to 7, and a message passes if its level is not above its category's
// verbosity. The last test checks the server's own catalogue.
const zqlog::Catalogue::Entry kEntries[] = {
    {10, "Proxy: plain %s %d"},
    {11, "Open failed: %m"},
    {12, "literal %%m, then %s"},
    {13, "ends in a line break\n"},
};
// The count is written by hand and has to change together with kEntries.
const zqlog::Catalogue kCatalogue{kEntries, 4};

class ZqLogTest : public ::testing::Test {
  protected:
    // Verbosity 7 lets every level through, so a test about filtering has to lower it first.
    // Destination 2 is the file set on the next line but one.
    void SetUp() override {
        ZqLogSetName("sentryd-test");
        for (int c = 0; c < 3; ++c) {
            ZqLogSetDestination(c, 2);
            ZqLogSetVerbosity(c, 7);
            ZqLogSetFile(c, log_.c_str());
        }
        handle_ = ZqLogOpen(&kCatalogue);
        ASSERT_NE(handle_, 0u);
    }
    // These settings belong to the process and would reach the next test. Verbosity goes back to
    // 1, which lets levels 0 and 1 pass, just as ZqLogDefaultsTest expects before any setting.
    void TearDown() override {
        ZqLogClose(handle_);
        zqlog::SetTestSink({});
        zqlog::SetDefaultCatalogue(nullptr);
        for (int c = 0; c < 3; ++c) {
            ZqLogSetFile(c, nullptr);
            ZqLogSetDestination(c, 1);
            ZqLogSetVerbosity(c, 1);
        }
    }
    // The file is read anew on each call, so the result is a snapshot. Text after the last line
    // break counts as a failure, since a complete message ends its line.
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        std::string text = testsupport::ReadFile(log_), line;
        for (char c : text) {
            if (c == '\n') {
                lines.push_back(line);
                line.clear();
            } else {
                line += c;
            }
        }
        EXPECT_TRUE(line.empty()) << "unterminated last line: " << line;
        return lines;
    }
    // The text after "<id>: " of a line, checking the prefix's form on the way:
    // "YYYY-MM-DD HH:MM:SS sentryd-test[<pid>] <word>.<word> <id>: ".
    static std::string TextOf(const std::string& line) {
        // The three helpers share this position. Each moves it past what it matched, so they have
        // to be called in the order of the line's parts.
        size_t i = 0;
        auto digits = [&](size_t n) {
            size_t start = i;
            while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
            // The whole run of digits is taken before it is counted, so digits(2) rejects 123. An
            // n of 0 means one digit or more, for the process id and the message id, whose lengths
            // vary.
            return n == 0 ? i > start : i - start == n;
        };
        auto lit = [&](const std::string& s) {
            if (line.compare(i, s.size(), s) != 0) return false;
            i += s.size();
            return true;
        };
        auto word = [&] {
            size_t start = i;
            while (i < line.size() && std::islower(static_cast<unsigned char>(line[i]))) ++i;
            return i > start;
        };
        // The chain stops at the first part that does not match, and i then stays near the place
        // of the mismatch.
        bool ok = digits(4) && lit("-") && digits(2) && lit("-") && digits(2) && lit(" ") &&
                  digits(2) && lit(":") && digits(2) && lit(":") && digits(2) &&
                  lit(" sentryd-test[") && digits(0) && lit("] ") && word() && lit(".") && word() &&
                  lit(" ") && digits(0) && lit(": ");
        EXPECT_TRUE(ok) << "not a log line: " << line;
        // A malformed line gives an empty text, so a caller that compares it with a message fails
        // as well.
        return ok ? line.substr(i) : "";
    }

    testsupport::TempEnvironment env_;
    // This is built from env_, so it has to be declared after it.
    std::string log_ = env_.Root() + "/misc.log";
    uint32_t handle_ = 0;
};

// There is no fixture here, so nothing is set beforehand. The checks also hold after fixture
// tests, because TearDown brings the verbosity back to the same level.
TEST(ZqLogDefaultsTest, ErrorsAndWorseGoToTheSystemLogBeforeAnySetting) {
    for (int c = 0; c < 3; ++c) {
        EXPECT_TRUE(zqlog::Enabled(c, 0));
        EXPECT_TRUE(zqlog::Enabled(c, 1));
        EXPECT_FALSE(zqlog::Enabled(c, 2));
    }
    // Category 3 and level 8 are each one past the last valid number, and the answer is no for
    // both.
    EXPECT_FALSE(zqlog::Enabled(3, 0));
    EXPECT_FALSE(zqlog::Enabled(0, 8));
}

TEST_F(ZqLogTest, HeldMessagesAreJudgedAndSentAtTheReleaseInTheirOrder) {
    ZqLogSetVerbosity(2, 1);  // errors only, when the hold begins
    zqlog::HoldThreadMessages();
    // During a hold even level 7 counts as enabled, because the verbosity that will judge the
    // message may still change.
    EXPECT_TRUE(zqlog::Enabled(2, 7));
    ZqLogUpdate(handle_, 2, 5, 10, "first", 1);
    errno = ENOENT;
    ZqLogUpdate(handle_, 2, 1, 11);  // "%m" is read now, not at the release
    errno = 0;
    ZqLogUpdate(handle_, 2, 7, 10, "too verbose", 3);
    // The hold covers only the thread that asked for it. This message is judged at once, and its
    // level 1 passes the verbosity of 1 still in force.
    std::thread other([this] { ZqLogUpdate(handle_, 2, 1, 10, "other thread", 4); });
    other.join();
    // Only the other thread's message is out before the release.
    ASSERT_EQ(Lines().size(), 1u);
    EXPECT_EQ(TextOf(Lines()[0]), "Proxy: plain other thread 4");

    ZqLogSetVerbosity(2, 5);  // what the held messages' own logging lines asked for
    // The held messages are now judged by verbosity 5: levels 5 and 1 go out and level 7 is
    // dropped. With the other thread's line before them and "after" behind them, that makes four.
    zqlog::ReleaseThreadMessages();
    ZqLogUpdate(handle_, 2, 5, 10, "after", 5);
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(TextOf(lines[1]), "Proxy: plain first 1");
    EXPECT_EQ(TextOf(lines[2]), "Open failed: No such file or directory");
    EXPECT_EQ(TextOf(lines[3]), "Proxy: plain after 5");
    EXPECT_FALSE(zqlog::Enabled(2, 7));
}

TEST_F(ZqLogTest, FileLinesHaveTheDocumentedForm) {
    ZqLogUpdate(handle_, 2, 2, 10, "G", 71);
    const char* categories[] = {"security", "system", "misc"};
    const char* levels[] = {"fatal",   "error", "warning",    "info",
                            "verbose", "debug", "hyperdebug", "ludicrous"};
    // The remainder spreads the levels over the categories: 0 to 7 go to categories 0, 1, 2, 0, 1,
    // 2, 0, 1. Level 5 is therefore tagged misc.debug.
    for (int level = 0; level < 8; ++level) ZqLogUpdate(handle_, level % 3, level, 12, "x");

    auto lines = Lines();
    ASSERT_EQ(lines.size(), 9u);
    std::string pid = std::to_string(getpid());
    EXPECT_NE(lines[0].find(" sentryd-test[" + pid + "] misc.warning 10: Proxy: plain G 71"),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(TextOf(lines[0]), "Proxy: plain G 71");
    for (int level = 0; level < 8; ++level) {
        std::string tag = std::string(categories[level % 3]) + "." + levels[level] + " 12: ";
        EXPECT_NE(lines[level + 1].find(tag), std::string::npos) << lines[level + 1];
    }
}

TEST_F(ZqLogTest, VerbosityAndDestinationDecideWhatIsWritten) {
    std::vector<zqlog::Record> seen;
    zqlog::SetTestSink([&](const zqlog::Record& r) { seen.push_back(r); });
    ZqLogSetVerbosity(2, 3);
    // The limit itself passes: with verbosity 3, level 3 is written and level 4 is not.
    ZqLogUpdate(handle_, 2, 3, 10, "at", 3);
    ZqLogUpdate(handle_, 2, 4, 10, "below", 4);
    EXPECT_TRUE(zqlog::Enabled(2, 3));
    EXPECT_FALSE(zqlog::Enabled(2, 4));

    // Destination 0 writes the category nowhere, yet the sink still receives it. That is why seen
    // ends with two records while the file has one line.
    ZqLogSetDestination(1, 0);
    EXPECT_TRUE(zqlog::Enabled(1, 0)) << "a test sink still wants the message";
    ZqLogUpdate(handle_, 1, 0, 10, "nowhere", 0);

    auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(TextOf(lines[0]), "Proxy: plain at 3");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].handle, handle_);
    EXPECT_EQ(seen[1].category, 1);
    EXPECT_EQ(seen[1].level, 0);
    EXPECT_EQ(seen[1].id, 10);
    EXPECT_EQ(seen[1].text, "Proxy: plain nowhere 0");

    zqlog::SetTestSink({});
    // Without the sink nothing takes category 1 any more, so even a fatal message is reported as
    // disabled.
    EXPECT_FALSE(zqlog::Enabled(1, 0));
    // The setters answer -1 to numbers out of range, here verbosity 8 and category 3.
    EXPECT_EQ(ZqLogSetVerbosity(2, 8), -1);
    EXPECT_EQ(ZqLogSetDestination(3, 1), -1);
}

TEST_F(ZqLogTest, PercentMIsTheErrorAtEntryAndErrnoIsKept) {
    errno = ENOENT;
    ZqLogUpdate(handle_, 2, 1, 11);
    // Logging makes system calls that can change errno. A caller must be able to log a failure and
    // still examine its cause afterwards.
    EXPECT_EQ(errno, ENOENT);
    errno = EACCES;
    // The %m in the argument must stay as it is, while %%m in the format of entry 12 turns into a
    // plain %m.
    ZqLogUpdate(handle_, 2, 1, 12, "%m");
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(TextOf(lines[0]), std::string("Open failed: ") + std::strerror(ENOENT));
    EXPECT_EQ(TextOf(lines[1]), "literal %m, then %m") << "arguments are not formats";
}

TEST_F(ZqLogTest, ControlCharactersCannotForgeLines) {
    // The line break, carriage return, tab and escape character each become a question mark, so a
    // name supplied by a user cannot start a line of its own. The three marks after "forged" stand
    // for the last three of them.
    ZqLogUpdate(handle_, 0, 1, 10,
                "user\n2026-12-21 07:15:43 sentryd[1] security.info 1: forged\r\t\x1b[0m", 1);
    // The line break at the end of the format itself is dropped and not turned into a question
    // mark, and the message still takes one line.
    ZqLogUpdate(handle_, 0, 1, 13);
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(TextOf(lines[0]),
              "Proxy: plain user?2026-12-21 07:15:43 sentryd[1] security.info 1: forged???[0m 1");
    EXPECT_EQ(TextOf(lines[1]), "ends in a line break");
}

TEST_F(ZqLogTest, UnknownIdsAndHandlesStillLogTheirNumber) {
    // Without a format the arguments cannot be interpreted, so only the id is logged.
    ZqLogUpdate(handle_, 2, 1, 999, "ignored");
    // Handle 0 has no catalogue until a default is set. Three lines below, the same id on the same
    // handle finds its format.
    ZqLogUpdate(0, 2, 1, 10, "x", 1);
    ZqLogUpdate(4000, 2, 1, 10, "x", 1);
    zqlog::SetDefaultCatalogue(&kCatalogue);
    ZqLogUpdate(0, 2, 1, 10, "zero", 0);
    EXPECT_EQ(ZqLogClose(handle_), 0);
    // A second close is refused, and the closed handle then behaves like one that was never
    // opened.
    EXPECT_EQ(ZqLogClose(handle_), -1);
    ZqLogUpdate(handle_, 2, 1, 10, "closed", 0);
    // This gives TearDown an open handle to close again. The next line shows that 0 is what a
    // failed open returns.
    handle_ = ZqLogOpen(&kCatalogue);
    EXPECT_EQ(ZqLogOpen(nullptr), 0u);

    auto lines = Lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(TextOf(lines[0]), "message 999");
    EXPECT_EQ(TextOf(lines[1]), "message 10");
    EXPECT_EQ(TextOf(lines[2]), "message 10");
    EXPECT_EQ(TextOf(lines[3]), "Proxy: plain zero 0");
    EXPECT_EQ(TextOf(lines[4]), "message 10");
}

TEST_F(ZqLogTest, ZlogGetsOneDatagramPerMessageAndNobodyListeningIsFine) {
    // Destination 4 is the socket alone, so the log file must still be empty at the end.
    for (int c = 0; c < 3; ++c) ZqLogSetDestination(c, 4);
    ZqLogUpdate(handle_, 2, 1, 10, "unheard", 0);  // no socket yet: dropped, no error

    // A datagram socket keeps message boundaries, so each recv below returns one whole log line.
    // Datagrams wait in the socket, which lets one thread first log and then read.
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = env_.RunDir() + "/zlog.sock";
    // The address was zeroed and at most one byte less than the array is copied, so the path
    // always ends in a NUL.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
    ZqLogUpdate(handle_, 2, 2, 10, "heard", 1);
    ZqLogUpdate(handle_, 0, 0, 10, "second", 2);

    std::vector<std::string> got;
    for (int i = 0; i < 2; ++i) {
        pollfd p{s, POLLIN, 0};
        // The wait is limited to 5 seconds, so a datagram that never comes fails the test and does
        // not hang it.
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        char buf[8192];
        ssize_t n = recv(s, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        got.emplace_back(buf, static_cast<size_t>(n));
    }
    close(s);
    // The first datagram is "heard", which shows that "unheard" was not kept for later delivery.
    EXPECT_EQ(TextOf(got[0]), "Proxy: plain heard 1");
    EXPECT_NE(got[0].find("misc.warning 10: "), std::string::npos);
    EXPECT_NE(got[1].find("security.fatal 10: "), std::string::npos);
    EXPECT_TRUE(Lines().empty());
}

TEST_F(ZqLogTest, DebugModeWritesTheSameLineToStandardError) {
    // This takes the category away from the log file, so the line looked for below comes from
    // debug mode.
    ZqLogSetDestination(2, 1);
    zqlog::SetDebugMode(true);
    std::string errPath = env_.Root() + "/stderr";
    // The redirection is done on descriptor 2 itself, so it catches output whether it is written
    // through stdio or directly. The duplicate is what brings the real standard error back.
    int saved = dup(2);
    FILE* f = std::fopen(errPath.c_str(), "w");
    ASSERT_NE(f, nullptr);
    dup2(fileno(f), 2);
    ZqLogUpdate(handle_, 2, 1, 10, "console", 7);
    dup2(saved, 2);
    close(saved);
    std::fclose(f);
    zqlog::SetDebugMode(false);
    std::string text = testsupport::ReadFile(errPath);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    // TextOf takes a line without its line break, the way Lines hands them out.
    text.pop_back();
    EXPECT_EQ(TextOf(text), "Proxy: plain console 7");
}

TEST_F(ZqLogTest, ThreadsLoggingAtOnceLeaveWholeLines) {
    constexpr int kThreads = 8, kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run. The
        // other captures outlive the threads, which are joined before the test ends.
        threads.emplace_back([&, t] {
            // Each thread has its own letter and its own length, from 100 times 'a' to 107 times
            // 'h', so a line mixed from two writers shows up as a run of the wrong length.
            std::string word(100 + t, static_cast<char>('a' + t));
            for (int i = 0; i < kEach; ++i) ZqLogUpdate(handle_, 2, 3, 10, word.c_str(), i);
        });
    }
    for (auto& t : threads) t.join();
    auto lines = Lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
    for (const auto& line : lines) {
        std::string text = TextOf(line);
        ASSERT_EQ(text.rfind("Proxy: plain ", 0), 0u) << line;
        // "Proxy: plain " is 13 characters long, so this is the first letter of the word.
        char c = text[13];
        ASSERT_TRUE(c >= 'a' && c < 'a' + kThreads) << line;
        size_t run = text.find_first_not_of(c, 13);
        // For a line of 'c' the run has to end at 13 + 100 + 2 = 115.
        ASSERT_EQ(run, 13 + 100 + static_cast<size_t>(c - 'a')) << "torn line: " << line;
        ASSERT_EQ(text[run], ' ') << line;
    }
}

TEST(ServerCatalogueTest, HoldsTheServerAndProtocolRangesInOrder) {
    const zqlog::Catalogue* c = ServerCatalogue();
    ASSERT_NE(c, nullptr);
    ASSERT_GT(c->count, 300);
    for (int i = 0; i < c->count; ++i) {
        int id = c->entries[i].id;
        // 3300 up: the load balancer and metrics messages, which came later.
        EXPECT_TRUE((id >= 1000 && id <= 1331) || (id >= 3000 && id <= 3224) ||
                    (id >= 3300 && id <= 3349))
            << id;
        if (i > 0) {
            // The binary search further down works only on ascending ids, and the strict
            // comparison also rules out duplicates.
            EXPECT_LT(c->entries[i - 1].id, id) << "sorted and unique";
        }
        EXPECT_NE(c->entries[i].text[0], '\0') << id;
    }
    struct Known {
        int id;
        const char* text;
        int category, level;
    };
    for (const Known& k : {
             Known{1065, "Proxy: Looks like someone thinks we are an HTTP proxy: %c", 2, 2},
             Known{1000, "Accounting: Could not open connection log file: %s (%m)", 2, 1},
             Known{1047,
                   "Fatal error, unable to accept new connections. Pausing service to allow "
                   "existing connections to complete.",
                   1, 0},
             Known{1264, "Conf: Bad line (line number %d) in configuration file: auth methods", 2,
                   0},
             Known{3040, "Check: Checking %s: Anything is ok ", 2, 4},
             Known{3057, "Conf: Asked for file logging for `%s', but no file specified!", 1, 1},
         }) {
        SCOPED_TRACE(k.id);
        const zqlog::Catalogue::Entry* e =
            std::lower_bound(c->entries, c->entries + c->count, k.id,
                             [](const zqlog::Catalogue::Entry& x, int id) { return x.id < id; });
        // lower_bound gives the first entry that is not below the id, which may be the end or a
        // later message. The end is tested first because it must not be dereferenced.
        ASSERT_TRUE(e != c->entries + c->count && e->id == k.id);
        EXPECT_STREQ(e->text, k.text);
        // -1 is no valid category or level, so a lookup that reports success without filling them
        // in is noticed.
        int category = -1, level = -1;
        ASSERT_TRUE(ServerCatalogueClass(k.id, &category, &level));
        EXPECT_EQ(category, k.category);
        EXPECT_EQ(level, k.level);
    }
    int category, level;
    // 2000 lies in the gap between the id ranges checked above, so it has no category or level to
    // report.
    EXPECT_FALSE(ServerCatalogueClass(2000, &category, &level));
    // The generated constants carry the catalogue's id, category and level.
    for (const auto& [message, id] : {std::pair{msg::kProxyHttpRequest, 1065},
                                      {msg::kAccountingConnectionLogOpenFailed, 1000},
                                      {msg::kServiceSelfPause, 1047},
                                      {msg::kSocksAuthenticationFailed, 1051},
                                      {msg::kCheckAnything, 3040},
                                      {msg::kConfLoggingFileMissing, 3057}}) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(ServerCatalogueClass(id, &category, &level));
        EXPECT_EQ(message.id, id);
        EXPECT_EQ(message.category, category);
        EXPECT_EQ(message.level, level);
    }
}

}  // namespace
