// Monitor records through the real channel to a listener in the test, read back byte by byte.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry.h"
#include "platform/zqlog.h"
#include "server/core/types/monitor_hooks.h"
#include "server/monitor/mon_fifo.h"
#include "server/monitor/mon_socks_client.h"
#include "tests/monitor/listener.h"
#include "tests/support/test_support.h"

using core::ConnectionInfo;
using core::CurrentMonitorHooks;
using core::kFamilyName;
using core::kMonitorStart;
using core::MonitorHooks;
using core::SetMonitorHooks;

namespace monitor {
namespace {

using monitortest::TestListener;

uint16_t Be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t Be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
uint32_t Host32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The next record the listener receives, decoded; nullopt when none comes within timeoutMs.
std::optional<DecodedRecord> NextRecord(const TestListener& listener, int timeoutMs = 5000) {
    auto frame = listener.AcceptAll(timeoutMs);
    if (!frame) return std::nullopt;
    DecodedRecord r;
    if (MonMsgDecodeFrame(frame->data(), frame->size(), &r, nullptr, nullptr) != DecodeStatus::Ok) {
        ADD_FAILURE() << "a frame that does not decode";
        return std::nullopt;
    }
    return r;
}

class MonitorChannel : public ::testing::Test {
  protected:
    void SetUp() override {
        MonFifoResetForTest();
        path_ = env_.RunDir() + "/mon.sock";
        zqlog::SetTestSink([this](const zqlog::Record& r) {
            std::lock_guard<std::mutex> guard(logLock_);
            logged_.push_back(r.id);
            texts_.push_back(r.text);
        });
    }
    void TearDown() override {
        EXPECT_TRUE(MonFifoFlush(10));
        zqlog::SetTestSink({});
        MonFifoResetForTest();
    }
    void SetPipeName(const std::string& path) {
        ASSERT_EQ(platform::RegSetString(kMonitorKey, kPipeNameValue, path),
                  platform::ERROR_SUCCESS);
    }
    std::vector<int> Logged() {
        std::lock_guard<std::mutex> guard(logLock_);
        return logged_;
    }

    static ConnectionInfo Connection() {
        ConnectionInfo c{};
        std::strcpy(c.clientHost, "client.test");
        std::strcpy(c.destHost, "example.org");
        std::strcpy(c.userName, "alice");
        std::strcpy(c.destService, "80");
        std::strcpy(c.clientService, "5000");
        c.version = 5;
        c.command = 1;
        c.authMethod = 2;
        c.clientAddress.SetInet(htonl(0x0a010203), htons(5000));
        c.destAddress.SetName("example.org", 11, htons(80));
        return c;
    }

    testsupport::TempEnvironment env_;
    std::string path_;
    std::mutex logLock_;
    std::vector<int> logged_;
    std::vector<std::string> texts_;
};

// Reference reader: checks one frame of the test connection at fixed offsets, independently
// of the decoder.
void CheckFrame(const std::vector<uint8_t>& f, uint32_t flags, uint16_t sequence, uint32_t bytesIn,
                uint32_t bytesOut, const ConnectionInfo& c) {
    // Variable area: client address 0..259, destination address 260..519, then
    // "client.test" (11), "example.org" (11), "alice" (5), "80" (2).
    const size_t var = 260 + 260 + 11 + 11 + 5 + 2;
    ASSERT_EQ(f.size(), 2 + 93 + var);
    EXPECT_EQ(Be16(&f[0]), 93 + var);
    const uint8_t* m = f.data() + 2;
    EXPECT_EQ(m[0], 3);
    EXPECT_EQ(Host32(m + 1), static_cast<uint32_t>(getpid()));
    EXPECT_NE(Host32(m + 5), 0u);  // the opening thread
    uint16_t seq;
    std::memcpy(&seq, m + 9, 2);
    EXPECT_EQ(seq, sequence);
    for (int i = 11; i < 21; ++i) EXPECT_EQ(m[i], 0) << "link byte " << i;
    EXPECT_EQ(Be32(m + 21), flags);
    uint32_t start = Be32(m + 25), update = Be32(m + 29), end = Be32(m + 33);
    EXPECT_NE(start, 0u);
    EXPECT_GE(update, start);
    if (flags == kMonEnd)
        EXPECT_GE(end, update);
    else
        EXPECT_EQ(end, 0u);
    EXPECT_EQ(Be32(m + 37), bytesIn);
    EXPECT_EQ(Be32(m + 41), bytesOut);
    EXPECT_EQ(Be32(m + 45), 0u);  // failure flag
    EXPECT_EQ(Be16(m + 49), 1);   // command
    EXPECT_EQ(Be16(m + 51), 2);   // method
    const uint16_t descriptors[10][2] = {
        {260, 0},    // client address
        {0, 0},      // next proxy address: all zero, absent
        {260, 260},  // destination address
        {11, 520},   // client host name
        {11, 531},   // destination host name
        {0, 0},      // next proxy name: empty
        {5, 542},    // user name
        {2, 547},    // destination service
        {0, 0},      // failure text
        {0, 0},      // data
    };
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(Be16(m + 53 + 4 * i), descriptors[i][0]) << "descriptor " << i;
        EXPECT_EQ(Be16(m + 55 + 4 * i), descriptors[i][1]) << "descriptor " << i;
    }
    const uint8_t* v = m + 93;
    EXPECT_EQ(std::memcmp(v, &c.clientAddress, 260), 0);
    EXPECT_EQ(std::memcmp(v + 260, &c.destAddress, 260), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(v + 520), 29),
              "client.testexample.orgalice80");
}

TEST_F(MonitorChannel, OneConnectionFromStartToEndByteByByte) {
    SetPipeName(path_);
    TestListener listener(path_);
    ASSERT_TRUE(listener.Ok());
    ConnectionInfo c = Connection();
    MonHandle* h = nullptr;
    ASSERT_EQ(ZqSocksMonOpen("Socks5 Monitor", 1, &h), 0);
    ASSERT_NE(h, nullptr);

    EXPECT_EQ(ZqSocksMonPut(h, kMonStart, &c, 0, nullptr, 0, nullptr), 93 + 549);
    struct Step {
        uint64_t in, out;
    } steps[] = {{100, 0}, {150, 0}, {150, 4000}, {150, 4000}};
    for (const Step& s : steps) {
        c.bytesIn = s.in;
        c.bytesOut = s.out;
        EXPECT_EQ(ZqSocksMonPut(h, kMonUpdate, &c, 0, nullptr, 0, nullptr), 93 + 549);
        ASSERT_TRUE(MonFifoFlush(10));  // one frame per put, so each can be checked
    }
    EXPECT_EQ(ZqSocksMonPut(h, kMonEnd, &c, 0, nullptr, 0, nullptr), 0);
    EXPECT_EQ(ZqSocksMonClose(h), 0);

    auto frame = listener.AcceptAll();
    ASSERT_TRUE(frame);
    CheckFrame(*frame, kMonStart, 1, 0, 0, c);
    for (const Step& s : steps) {
        frame = listener.AcceptAll();
        ASSERT_TRUE(frame);
        CheckFrame(*frame, kMonUpdate, 1, uint32_t(s.in), uint32_t(s.out), c);
    }
    frame = listener.AcceptAll();
    ASSERT_TRUE(frame);
    CheckFrame(*frame, kMonEnd, 1, 150, 4000, c);
    ASSERT_TRUE(MonFifoFlush(10));
    EXPECT_FALSE(listener.Pending());
    EXPECT_TRUE(Logged().empty());
}

TEST_F(MonitorChannel, FailureRecordSequenceAndDataBlock) {
    SetPipeName(path_);
    TestListener listener(path_);
    ConnectionInfo c = Connection();
    c.userName[0] = '\0';  // an empty user name has the descriptor {0, 0}
    MonHandle* h = nullptr;
    ASSERT_EQ(ZqSocksMonOpen("Socks5 Monitor", 1, &h), 0);
    ZqSocksMonPut(h, kMonStart, &c, 0, nullptr, 0, nullptr);
    std::string data(600, 'd');
    ZqSocksMonPut(h, kMonFailure, &c, int(data.size()), data.data(), 1, "Authentication failed");
    ZqSocksMonPut(h, kMonStart, &c, 0, nullptr, 0, nullptr);
    EXPECT_EQ(ZqSocksMonClose(h), 0);
    ASSERT_TRUE(MonFifoFlush(10));

    DecodedRecord first, failure, second;
    for (DecodedRecord* r : {&first, &failure, &second}) {
        auto got = NextRecord(listener);
        ASSERT_TRUE(got);
        *r = *got;
    }
    EXPECT_EQ(failure.flags, kMonFailure);
    EXPECT_EQ(failure.failureFlag, 1u);
    EXPECT_EQ(failure.failureText, "Authentication failed");
    EXPECT_EQ(failure.data, std::string(512, 'd'));
    EXPECT_TRUE(failure.userName.empty());
    EXPECT_EQ(first.sequence, 1);
    EXPECT_EQ(second.sequence, 2);
    EXPECT_TRUE(second.failureText.empty());  // a start begins a new record
}

// The server's puts write the IPv6 address block for an IPv6 client only: the IPv4 record
// before it is the frame CheckFrame reads, the IPv6 one has the name form in the client slot
// and the block after the texts.
TEST_F(MonitorChannel, OnlyAnInet6ConnectionGetsTheAddressBlock) {
    SetPipeName(path_);
    TestListener listener(path_);
    ASSERT_TRUE(listener.Ok());
    ConnectionInfo c = Connection();
    ConnectionInfo c6 = c;
    c6.clientAddress = testsupport::IpEndpoint("2001:db8::5", 5000);
    MonHandle* h = nullptr;
    ASSERT_EQ(ZqSocksMonOpen("Socks5 Monitor", 1, &h), 0);
    EXPECT_EQ(ZqSocksMonPut(h, kMonStart, &c, 0, nullptr, 0, nullptr), 93 + 549);
    ASSERT_TRUE(MonFifoFlush(10));
    EXPECT_EQ(ZqSocksMonPut(h, kMonStart, &c6, 0, nullptr, 0, nullptr), 93 + 549 + 32);
    EXPECT_EQ(ZqSocksMonClose(h), 0);

    auto frame = listener.AcceptAll();
    ASSERT_TRUE(frame);
    CheckFrame(*frame, kMonStart, 1, 0, 0, c);
    frame = listener.AcceptAll();
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->size(), 2 + 93 + 549 + 32u);
    const uint8_t* m = frame->data() + 2;
    EXPECT_EQ(Be16(m + 89), 32);  // data: the block, after the texts
    EXPECT_EQ(Be16(m + 91), 549);
    const uint8_t* v = m + 93;
    uint16_t family;
    std::memcpy(&family, v, 2);
    EXPECT_EQ(family, kFamilyName);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(v + 4)), "[2001:db8::5]");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(v + 549), 4), std::string("ip6\x01", 4));
    EXPECT_EQ(std::memcmp(v + 549 + 4, &c6.clientAddress, 28), 0);
    EXPECT_TRUE(Logged().empty());
}

TEST_F(MonitorChannel, NoPipeNameValueLogsThenFailsEveryOpenQuietly) {
    struct Case {
        const char* name;
        bool makeKey;
        int first;
    } cases[] = {{"no key", false, 1076}, {"key without value", true, 1077}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        MonFifoResetForTest();
        {
            std::lock_guard<std::mutex> guard(logLock_);
            logged_.clear();
        }
        if (k.makeKey) {
            ASSERT_EQ(platform::RegSetString(kMonitorKey, "Other", "x"), 0);
        }
        MonHandle* h = reinterpret_cast<MonHandle*>(1);
        EXPECT_EQ(ZqSocksMonOpen("Socks5 Monitor", 1, &h), -1);
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(ZqSocksMonOpen("Socks5 Monitor", 1, &h), -1);  // the next connection
        EXPECT_EQ(Logged(), (std::vector<int>{k.first, 1071}));
        EXPECT_EQ(ZqSocksMonClose(nullptr), 0);  // a never-opened handle closes as empty
    }
}

TEST_F(MonitorChannel, NobodyListeningFailsWithoutAMessage) {
    SetPipeName(path_);
    ConnectionInfo c = Connection();
    MonHandle* h = nullptr;
    ASSERT_EQ(ZqSocksMonOpen("Socks5 Monitor", 1, &h), 0);
    EXPECT_EQ(ZqSocksMonPut(h, kMonStart, &c, 0, nullptr, 0, nullptr), -1);  // no socket file
    {
        TestListener stale(path_);  // a socket file left behind by a monitor that ended
    }
    {
        // A stale socket file: the path exists but nobody accepts.
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path_.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        close(fd);
    }
    MonFifoResetForTest();  // forget that the path was absent
    for (int i = 0; i < 3; ++i) ZqSocksMonPut(h, kMonUpdate, &c, 0, nullptr, 0, nullptr);
    EXPECT_EQ(ZqSocksMonClose(h), 0);
    ASSERT_TRUE(MonFifoFlush(10));
    EXPECT_TRUE(Logged().empty());
}

// A monitor that stops accepting: the backlog of one fills with the start record, the next
// records cannot connect, and each is given up after the bound (or refused when the queue is
// full) with one message for the run. The puts themselves return at once.
TEST_F(MonitorChannel, ListenerThatNeverAcceptsCostsThePutNothing) {
    SetPipeName(path_);
    TestListener listener(path_, 0);
    ConnectionInfo c = Connection();
    MonHandle* h = nullptr;
    ASSERT_EQ(ZqSocksMonOpen("Socks5 Monitor", 1, &h), 0);
    EXPECT_GT(ZqSocksMonPut(h, kMonStart, &c, 0, nullptr, 0, nullptr), 0);
    ASSERT_TRUE(MonFifoFlush(10));
    for (int i = 1; i <= 1000; ++i) {
        c.bytesIn = uint64_t(i);
        EXPECT_GT(ZqSocksMonPut(h, kMonUpdate, &c, 0, nullptr, 0, nullptr), 0);
    }
    // Start records never give way: past the queue's capacity they are refused at once.
    int refused = 0;
    for (int i = 0; i < 600; ++i)
        refused += ZqSocksMonPut(h, kMonStart, &c, 0, nullptr, 0, nullptr) == -1;
    EXPECT_GT(refused, 0);
    EXPECT_EQ(ZqSocksMonPut(h, kMonEnd, &c, 0, nullptr, 0, nullptr), 0);
    EXPECT_EQ(ZqSocksMonClose(h), 0);
    ASSERT_TRUE(MonFifoFlush(10));
    EXPECT_EQ(Logged(), std::vector<int>{1068});  // one message for the whole run
}

// While the writer is held up, queued updates of one connection collapse into the newest;
// the start and end records all arrive, in order.
TEST_F(MonitorChannel, BackedUpUpdatesGiveWayToNewerOnes) {
    SetPipeName(path_);
    TestListener listener(path_, 0);
    ConnectionInfo c = Connection();
    MonHandle* h = nullptr;
    ASSERT_EQ(ZqSocksMonOpen("Socks5 Monitor", 1, &h), 0);
    ZqSocksMonPut(h, kMonStart, &c, 0, nullptr, 0, nullptr);
    ASSERT_TRUE(MonFifoFlush(10));  // the start fills the backlog
    for (int i = 1; i <= 200; ++i) {
        c.bytesIn = uint64_t(i);
        ZqSocksMonPut(h, kMonUpdate, &c, 0, nullptr, 0, nullptr);
    }
    ZqSocksMonPut(h, kMonEnd, &c, 0, nullptr, 0, nullptr);
    EXPECT_EQ(ZqSocksMonClose(h), 0);

    std::vector<DecodedRecord> got;
    while (auto r = NextRecord(listener, 3000)) {
        got.push_back(*r);
        if (r->flags == kMonEnd) break;
    }
    ASSERT_GE(got.size(), 3u);
    EXPECT_LE(got.size(), 4u);  // start, at most two updates, end
    EXPECT_EQ(got.front().flags, kMonStart);
    EXPECT_EQ(got.back().flags, kMonEnd);
    EXPECT_EQ(got.back().bytesIn, 200u);
    EXPECT_EQ(got[got.size() - 2].bytesIn, 200u);  // the newest update arrived
    for (size_t i = 1; i < got.size(); ++i) EXPECT_GE(got[i].bytesIn, got[i - 1].bytesIn);
    EXPECT_TRUE(Logged().empty());
}

// A connection relaying at full speed puts an update per block; at most one per interval goes
// out, the newest, and flush waits for the one still held.
TEST_F(MonitorChannel, BurstOfUpdatesIsPacedToTheNewest) {
    SetPipeName(path_);
    TestListener listener(path_);
    ConnectionInfo c = Connection();
    MonHandle* h = nullptr;
    ASSERT_EQ(ZqSocksMonOpen("Socks5 Monitor", 1, &h), 0);
    ZqSocksMonPut(h, kMonStart, &c, 0, nullptr, 0, nullptr);
    ASSERT_TRUE(MonFifoFlush(10));
    ASSERT_TRUE(NextRecord(listener));

    auto began = std::chrono::steady_clock::now();
    for (int i = 1; i <= 2000; ++i) {
        c.bytesIn = uint64_t(i);
        EXPECT_GT(ZqSocksMonPut(h, kMonUpdate, &c, 0, nullptr, 0, nullptr), 0);
    }
    auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(MonFifoFlush(10));
    std::vector<uint32_t> counts;
    while (listener.Pending()) {  // everything flushed is there already
        auto r = NextRecord(listener);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->flags, kMonUpdate);
        counts.push_back(r->bytesIn);
    }
    ASSERT_FALSE(counts.empty());
    EXPECT_EQ(counts.back(), 2000u);
    // One per interval of the time the puts took, and one for the interval begun last.
    auto intervals = took / std::chrono::duration<double>(kUpdateInterval);
    EXPECT_LE(double(counts.size()), intervals + 2) << "puts took " << took.count() << " ns";
    for (size_t i = 1; i < counts.size(); ++i) EXPECT_GT(counts[i], counts[i - 1]);

    ZqSocksMonPut(h, kMonEnd, &c, 0, nullptr, 0, nullptr);
    EXPECT_EQ(ZqSocksMonClose(h), 0);
    EXPECT_TRUE(NextRecord(listener));
    EXPECT_TRUE(Logged().empty());
}

// With an interval far longer than the test, a held update goes out only through its own
// connection's end: another connection queued behind it is delivered meanwhile, its end
// releasing its own newest update first, and flush does not count a held update as sent.
TEST_F(MonitorChannel, HeldUpdateWaitsForItsOwnConnectionOnly) {
    SetPipeName(path_);
    TestListener listener(path_);
    MonFifoSetUpdateIntervalForTest(3600);
    ConnectionInfo a = Connection(), b = Connection();
    MonHandle* ha = nullptr;
    MonHandle* hb = nullptr;
    ASSERT_EQ(ZqSocksMonOpen("Socks5 Monitor", 1, &ha), 0);
    // The record's identity includes the opening thread, as for connections of the server.
    std::thread([&] { ASSERT_EQ(ZqSocksMonOpen("Socks5 Monitor", 1, &hb), 0); }).join();
    ASSERT_NE(hb, nullptr);
    const uint32_t threadA = ha->priv.threadHandle;
    auto seen = [&](const std::optional<DecodedRecord>& r) {
        if (!r) return std::string("nothing");
        const char* event = r->flags == kMonStart    ? "start"
                            : r->flags == kMonUpdate ? "update"
                            : r->flags == kMonEnd    ? "end"
                                                     : "other";
        return std::string(r->threadHandle == threadA ? "A " : "B ") + event + " " +
               std::to_string(r->bytesIn);
    };

    ZqSocksMonPut(hb, kMonStart, &b, 0, nullptr, 0, nullptr);
    for (int i = 1; i <= 50; ++i) {
        b.bytesIn = uint64_t(i);
        ZqSocksMonPut(hb, kMonUpdate, &b, 0, nullptr, 0, nullptr);
    }
    ZqSocksMonPut(ha, kMonStart, &a, 0, nullptr, 0, nullptr);
    for (int i = 1; i <= 50; ++i) {
        a.bytesIn = uint64_t(1000 + i);
        ZqSocksMonPut(ha, kMonUpdate, &a, 0, nullptr, 0, nullptr);
    }
    ZqSocksMonPut(ha, kMonEnd, &a, 0, nullptr, 0, nullptr);

    std::vector<std::string> got;
    for (int i = 0; i < 4; ++i) got.push_back(seen(NextRecord(listener)));
    EXPECT_EQ(got,
              (std::vector<std::string>{"B start 0", "A start 0", "A update 1050", "A end 1050"}));
    EXPECT_FALSE(MonFifoFlush(0.2));  // B's update is still held
    EXPECT_FALSE(listener.Pending());

    ZqSocksMonPut(hb, kMonEnd, &b, 0, nullptr, 0, nullptr);
    got.clear();
    for (int i = 0; i < 2; ++i) got.push_back(seen(NextRecord(listener)));
    EXPECT_EQ(got, (std::vector<std::string>{"B update 50", "B end 50"}));
    EXPECT_TRUE(MonFifoFlush(10));
    EXPECT_EQ(ZqSocksMonClose(ha), 0);
    EXPECT_EQ(ZqSocksMonClose(hb), 0);
    EXPECT_TRUE(Logged().empty());
}

// Another local user who creates the socket path first must not learn anything.
TEST_F(MonitorChannel, SquattedSocketOfAnotherUserGetsNoRecord) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the squatter as another user";
    passwd* nobody = getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user nobody";
    std::string dir = env_.Root() + "/squat";
    ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    ASSERT_EQ(chmod(env_.Root().c_str(), 0755), 0);
    std::string path = dir + "/mon.sock";
    SetPipeName(path);

    int ready[2], done[2], result[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    ASSERT_EQ(pipe(result), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        close(done[1]);
        close(result[0]);
        if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(2);
        TestListener squatter(path);
        char ok = squatter.Ok() ? 1 : 0;
        if (write(ready[1], &ok, 1) != 1) _exit(3);
        // Read whatever arrives until the parent says it is done.
        uint32_t received = 0;
        for (;;) {
            if (squatter.Pending()) {
                auto bytes = squatter.AcceptAll(2000);
                if (bytes) received += uint32_t(bytes->size());
                continue;
            }
            pollfd q{done[0], POLLIN, 0};
            if (poll(&q, 1, 50) != 0) {
                while (squatter.Pending()) {  // what arrived before the parent finished
                    auto bytes = squatter.AcceptAll(2000);
                    if (bytes) received += uint32_t(bytes->size());
                }
                break;
            }
        }
        if (write(result[1], &received, sizeof received) != sizeof received) _exit(4);
        _exit(0);
    }
    close(ready[1]);
    close(done[0]);
    close(result[1]);
    // Ends the squatter whatever happens below; it is our own child.
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reaper{child};
    auto readBounded = [](int fd, void* to, size_t n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) return ssize_t(-1);
        return read(fd, to, n);
    };
    char ok = 0;
    ASSERT_EQ(readBounded(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 1);

    ConnectionInfo c = Connection();
    MonHandle* h = nullptr;
    ASSERT_EQ(ZqSocksMonOpen("Socks5 Monitor", 1, &h), 0);
    ZqSocksMonPut(h, kMonStart, &c, 0, nullptr, 0, nullptr);
    ZqSocksMonPut(h, kMonEnd, &c, 0, nullptr, 0, nullptr);
    ZqSocksMonClose(h);
    ASSERT_TRUE(MonFifoFlush(10));
    close(done[1]);
    uint32_t received = 99;
    EXPECT_EQ(readBounded(result[0], &received, sizeof received), ssize_t(sizeof received));
    EXPECT_EQ(received, 0u);
    EXPECT_EQ(Logged(), std::vector<int>{1068});
    close(ready[0]);
    close(result[0]);
}

TEST_F(MonitorChannel, BadHandlesAndModesAreRefused) {
    ConnectionInfo c = Connection();
    MonHandle building{};  // tag 0: never opened
    building.tag = kClosedTag;
    EXPECT_EQ(ZqSocksMonPut(nullptr, kMonStart, &c, 0, nullptr, 0, nullptr), -1);
    EXPECT_EQ(ZqSocksMonPut(&building, kMonStart, &c, 0, nullptr, 0, nullptr), -1);
    EXPECT_EQ(ZqSocksMonClose(&building), -1);
    MonChannel channel{};
    channel.tag = kClosedTag;
    EXPECT_EQ(ZqMonSendData(&channel, nullptr), -1);
    EXPECT_EQ(ZqMonClose(&channel), -1);
    MonChannel* out = nullptr;
    errno = 0;
    EXPECT_EQ(ZqMonFifoOpen("x", 2, &out), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(Logged(), (std::vector<int>{1000, 1000, 1000, 1000, 1000, 1014}));
    std::lock_guard<std::mutex> guard(logLock_);
    EXPECT_NE(texts_[0].find("ZqSocksMonPut"), std::string::npos) << texts_[0];
    EXPECT_NE(texts_[5].find("ZqMonFifoOpen"), std::string::npos) << texts_[5];
}

TEST_F(MonitorChannel, HooksReachTheMonitor) {
    SetPipeName(path_);
    TestListener listener(path_);
    InstallMonitorHooks();
    const MonitorHooks& hooks = CurrentMonitorHooks();
    ConnectionInfo c = Connection();
    void* h = nullptr;
    ASSERT_EQ(hooks.open("Socks5 Monitor", 1, &h), 0);
    EXPECT_GT(hooks.put(h, kMonitorStart, &c, 0, nullptr, 0, nullptr), 0);
    EXPECT_EQ(hooks.close(h), 0);
    SetMonitorHooks(nullptr);
    EXPECT_TRUE(listener.AcceptAll());
}

}  // namespace
}  // namespace monitor
