// The accept loop run in-process: ports, the slot table, pause, continue, restart and stop.
#include "server/main/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/net.h"
#include "platform/sync.h"
#include "resources/messages.h"
#include "server/main/status.h"
#include "server/policy/settings/settings.h"
#include "tests/server/log_recorder.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::Eventually;
using testsupport::FreeLoopbackPort;
using testsupport::PortAccepts;

// Connects to 127.0.0.1:port, from the loopback address `from` when given; -1 on failure.
int Connect(int port, const char* from = nullptr) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from != nullptr) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from, &local.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// True when the peer closes `fd` within the bound (EOF or reset).
bool ClosedByPeer(int fd, int timeoutMs = 10000) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char byte;
    return recv(fd, &byte, 1, 0) <= 0;
}

// A connection runner that holds its client until released, then closes it. It also
// records whether it saw its client socket fail while held (as a stop makes it).
platform::ManualResetEvent gRelease;
std::atomic<int> gSawEof{0};

void HoldingRunner(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!gRelease.isSet()) {
        if (poll(&p, 1, 20) > 0) {
            char byte;
            if (recv(fd, &byte, 1, 0) <= 0) {
                ++gSawEof;
                break;
            }
        }
    }
    close(fd);
}

// Like HoldingRunner, but its client negotiates first: once three bytes (a greeting) have
// come, the connection stops counting against its host.
void NegotiatingRunner(int fd) {
    char greeting[3];
    size_t got = 0;
    pollfd p{fd, POLLIN, 0};
    while (got < sizeof greeting && !gRelease.isSet()) {
        if (poll(&p, 1, 20) <= 0) continue;
        ssize_t r = recv(fd, greeting + got, sizeof greeting - got, 0);
        if (r <= 0) break;
        got += size_t(r);
    }
    if (got == sizeof greeting) sentryd::ConnectionNegotiated();
    HoldingRunner(fd);
}

std::atomic<int> gDeepRuns{0};

// Uses a megabyte of stack, as a module calling into PAM or a name service may.
void DeepStackRunner(int fd) {
    volatile char buffer[1u << 20];
    for (size_t i = 0; i < sizeof buffer; i += 4096) buffer[i] = 1;
    close(fd);
    ++gDeepRuns;
}

// The backlog of the socket listening on `port`, as the kernel reports it (the Send-Q column
// of a listening socket), or -1.
int KernelBacklog(int port) {
    std::string command = "ss -Hltn 'sport = :" + std::to_string(port) + "' 2>/dev/null";
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return -1;
    char state[32] = "";
    int queued = 0, backlog = -1;
    if (std::fscanf(p, "%31s %d %d", state, &queued, &backlog) != 3) backlog = -1;
    pclose(p);
    return backlog;
}

class ListenerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sentryd::SetDebugFlag(true);  // no service manager behind these tests
        sentryd::ClearStopRequest();
        gRelease.reset();
        gSawEof = 0;
        sentryd::SetConnectionRunner(HoldingRunner);
    }
    void TearDown() override {
        gRelease.set();
        Stop();
        sentryd::SetConnectionRunner(nullptr);
        policy::PublishSettings(policy::DefaultSettings());
    }

    void Publish(int port, int maxConnections = 64, int backlog = 20) {
        policy::ServerSettings s = policy::DefaultSettings();
        s.port = htons(static_cast<uint16_t>(port));
        s.maxConnections = maxConnections;
        s.backlog = backlog;
        policy::PublishSettings(s);
    }
    void Start() {
        done_ = false;
        loop_ = std::thread([this] {
            sentryd::AcceptLoop();
            done_ = true;
        });
    }
    bool Listening() {
        return Eventually([] { return sentryd::ListeningPort() > 0; });
    }
    void Stop() {
        if (!loop_.joinable()) return;
        sentryd::RequestStop();
        loop_.join();
    }

    LogRecorder log_;
    std::thread loop_;
    std::atomic<bool> done_{false};
};

TEST_F(ListenerTest, PortZeroListensOnASystemPortWithoutAnnouncingIt) {
    Publish(0);
    Start();
    ASSERT_TRUE(Listening());
    EXPECT_TRUE(PortAccepts(sentryd::ListeningPort()));
    EXPECT_EQ(sentryd::BoundPort(), 0);
    EXPECT_EQ(log_.Count(msg::kListenerPort.id), 0);
}

TEST_F(ListenerTest, Port65535ListensOn1080) {
    int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(1080);
    int on = 1;
    setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    bool free = bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(probe);
    if (!free) GTEST_SKIP() << "port 1080 is in use on this machine";
    Publish(65535);
    Start();
    ASSERT_TRUE(log_.WaitFor(msg::kListenerPort.id));
    EXPECT_EQ(log_.Text(msg::kListenerPort.id), "Attempting to run on port: 1080");
    ASSERT_TRUE(Listening());
    EXPECT_EQ(sentryd::ListeningPort(), 1080);
    // The setting never equals the bound port, so every reconfigure restarts the listener.
    sentryd::RequestListenerRestart();
    EXPECT_TRUE(log_.WaitFor(msg::kListenerRestarting.id));
}

TEST(ListenBacklog, FitsTheSlotsUnderTheSystemCeilingWithTheSettingAsALowerBound) {
    struct Case {
        int setting, maxConnections, ceiling, expected;
    } cases[] = {
        {20, 64, 4096, 64},       // the defaults: one per slot
        {20, 0, 4096, 2000},      // 0 connections means a table of 2000
        {20, 10000, 4096, 4096},  // never above the system's ceiling
        {20, 1, 4096, 20},        // the setting is a lower bound
        {1024, 64, 4096, 1024},   // an explicit larger setting is kept
        {8192, 64, 4096, 8192},   // (the kernel itself caps what it is given)
    };
    for (const Case& c : cases)
        EXPECT_EQ(sentryd::ListenBacklog(c.setting, c.maxConnections, c.ceiling), c.expected)
            << c.setting << " " << c.maxConnections << " " << c.ceiling;
}

TEST_F(ListenerTest, TheListeningSocketGetsTheBacklogOfItsSlots) {
    int port = FreeLoopbackPort();
    Publish(port, 300, 5);
    Start();
    ASSERT_TRUE(Listening());
    int backlog = KernelBacklog(port);
    if (backlog < 0) GTEST_SKIP() << "ss cannot report listening sockets here";
    EXPECT_EQ(backlog, std::min(300, platform::ListenBacklogCeiling()));
}

TEST(NegotiatingLimit, IsTheSettingOrAQuarterOfTheSlots) {
    EXPECT_EQ(sentryd::NegotiatingLimit(0, 64), 16);
    EXPECT_EQ(sentryd::NegotiatingLimit(0, 2000), 500);
    EXPECT_EQ(sentryd::NegotiatingLimit(0, 3), 1);  // never 0: every host may try once
    EXPECT_EQ(sentryd::NegotiatingLimit(5, 64), 5);
    EXPECT_EQ(sentryd::NegotiatingLimit(100, 64), 100);  // the slot table still bounds it
}

// Silent and slow-drip clients from 127.0.0.1 take that host's share of the slots (a quarter
// of 8); its next client is refused, naming it, while 127.0.0.2 is still served. A connection
// that has negotiated, or ended, gives its host's place back.
TEST_F(ListenerTest, ClientsThatDoNotNegotiateCannotHoardTheSlotsOfOtherHosts) {
    sentryd::SetConnectionRunner(NegotiatingRunner);
    int port = FreeLoopbackPort();
    Publish(port, 8);
    Start();
    ASSERT_TRUE(Listening());
    int silent = Connect(port, "127.0.0.1");
    int slow = Connect(port, "127.0.0.1");
    ASSERT_GE(silent, 0);
    ASSERT_GE(slow, 0);
    ASSERT_EQ(send(slow, "\x05", 1, 0), 1);  // one byte of three: still negotiating
    ASSERT_TRUE(Eventually([] { return sentryd::ConnectionThreadCount() == 2; }));

    int refused = Connect(port, "127.0.0.1");
    ASSERT_GE(refused, 0);
    EXPECT_TRUE(ClosedByPeer(refused));
    ASSERT_TRUE(log_.WaitFor(msg::kAcceptHostBusy.id));
    EXPECT_EQ(log_.Text(msg::kAcceptHostBusy.id),
              "Too many connections negotiating from 127.0.0.1 (2 out of 2) - refusing");

    int other = Connect(port, "127.0.0.2");
    if (other < 0) GTEST_SKIP() << "127.0.0.2 cannot be bound here";
    ASSERT_TRUE(Eventually([] { return sentryd::ConnectionThreadCount() == 3; }));
    EXPECT_FALSE(ClosedByPeer(other, 100));

    // The slow client finishes its greeting: 127.0.0.1 has room for one more.
    ASSERT_EQ(send(slow, "\x01\x00", 2, 0), 2);
    int next = -1;
    ASSERT_TRUE(Eventually([&] {
        if (next >= 0) close(next);
        next = Connect(port, "127.0.0.1");
        return sentryd::ConnectionThreadCount() == 4 && !ClosedByPeer(next, 100);
    }));
    int refusals = log_.Count(msg::kAcceptHostBusy.id);
    int again = Connect(port, "127.0.0.1");  // silent and next are negotiating
    EXPECT_TRUE(ClosedByPeer(again));
    EXPECT_TRUE(Eventually([&] { return log_.Count(msg::kAcceptHostBusy.id) == refusals + 1; }));

    // A client that goes away gives its place back too.
    close(silent);
    int last = -1;
    ASSERT_TRUE(Eventually([&] {
        if (last >= 0) close(last);
        last = Connect(port, "127.0.0.1");
        return !ClosedByPeer(last, 100);
    }));
    for (int fd : {slow, refused, other, next, again, last}) close(fd);
}

TEST_F(ListenerTest, ConnectionsHaveRoomForLibrariesWithLargeStackFrames) {
    sentryd::SetConnectionRunner(DeepStackRunner);
    Publish(FreeLoopbackPort());
    Start();
    ASSERT_TRUE(Listening());
    int fd = Connect(sentryd::ListeningPort());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(ClosedByPeer(fd));
    EXPECT_TRUE(Eventually([] { return gDeepRuns.load() == 1; }));
    close(fd);
}

TEST_F(ListenerTest, FullSlotTableRefusesTheNextClient) {
    Publish(FreeLoopbackPort(), 1);
    Start();
    ASSERT_TRUE(Listening());
    int port = sentryd::ListeningPort();
    int first = Connect(port);
    ASSERT_GE(first, 0);
    ASSERT_TRUE(Eventually([] { return sentryd::ConnectionThreadCount() == 1; }));
    int second = Connect(port);
    ASSERT_GE(second, 0);
    EXPECT_TRUE(ClosedByPeer(second));
    ASSERT_TRUE(log_.WaitFor(msg::kAcceptTooManyThreads.id));
    EXPECT_EQ(log_.Text(msg::kAcceptTooManyThreads.id), "Too many threads (1 out of 1) - ignoring");
    // Once the first connection ends, its slot serves the next client.
    gRelease.set();
    ASSERT_TRUE(ClosedByPeer(first));
    ASSERT_TRUE(Eventually([] { return sentryd::ConnectionThreadCount() == 0; }));
    gRelease.reset();
    int third = Connect(port);
    ASSERT_GE(third, 0);
    EXPECT_TRUE(Eventually([] { return sentryd::ConnectionThreadCount() == 1; }));
    EXPECT_EQ(log_.Count(msg::kAcceptTooManyThreads.id), 1);
    for (int fd : {first, second, third}) close(fd);
}

TEST_F(ListenerTest, HeldPortFailsToBindThenPausesTheServiceUntilContinued) {
    int port = FreeLoopbackPort();
    int blocker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(blocker, 1), 0);
    Publish(port);
    Start();
    ASSERT_TRUE(log_.WaitFor(msg::kServiceSelfPause.id));
    EXPECT_EQ(log_.Sequence({msg::kListenerBindFailed.id, msg::kListenerRestarting.id,
                             msg::kServiceSelfPause.id}),
              (std::vector<int>{msg::kListenerBindFailed.id, msg::kListenerRestarting.id,
                                msg::kListenerBindFailed.id, msg::kServiceSelfPause.id}));
    EXPECT_EQ(log_.Text(msg::kListenerBindFailed.id)
                  .rfind("Bind failed for 0.0.0.0:" + std::to_string(port) + ": ", 0),
              0u);
    EXPECT_EQ(sentryd::ListeningPort(), -1);
    // The administrator frees the port and continues: the listener comes back.
    close(blocker);
    sentryd::RequestContinue();
    ASSERT_TRUE(Listening());
    EXPECT_EQ(sentryd::ListeningPort(), port);
}

TEST_F(ListenerTest, PauseThenContinueListensAgainOnTheSamePort) {
    int port = FreeLoopbackPort();
    Publish(port);
    Start();
    ASSERT_TRUE(Listening());
    sentryd::RequestPause();
    ASSERT_TRUE(log_.WaitFor(msg::kServiceWaitContinue.id));
    EXPECT_FALSE(PortAccepts(port));
    sentryd::RequestPause();  // already paused: nothing more happens
    sentryd::RequestContinue();
    ASSERT_TRUE(log_.WaitFor(msg::kListenerRestarting.id));
    ASSERT_TRUE(Listening());
    EXPECT_EQ(sentryd::ListeningPort(), port);
    EXPECT_EQ(log_.Sequence({msg::kServicePausing.id, msg::kServiceWaitContinue.id,
                             msg::kServiceResumed.id, msg::kListenerRestarting.id}),
              (std::vector<int>{msg::kServicePausing.id, msg::kServiceWaitContinue.id,
                                msg::kServiceResumed.id, msg::kListenerRestarting.id}));
}

TEST_F(ListenerTest, StopWhilePausedEndsTheLoopWithoutANewListener) {
    Publish(FreeLoopbackPort());
    Start();
    ASSERT_TRUE(Listening());
    sentryd::RequestPause();
    ASSERT_TRUE(log_.WaitFor(msg::kServiceWaitContinue.id));
    sentryd::RequestStop();
    ASSERT_TRUE(Eventually([this] { return done_.load(); }));
    loop_.join();
    EXPECT_EQ(log_.Count(msg::kListenerRestarting.id), 0);
    EXPECT_EQ(sentryd::ListeningPort(), -1);
}

TEST_F(ListenerTest, AStopRequestedDuringStartUpIsKept) {
    Publish(FreeLoopbackPort());
    sentryd::RequestStop();  // for example SIGTERM while the policy is still being read
    Start();
    ASSERT_TRUE(Eventually([this] { return done_.load(); }));
    loop_.join();
    EXPECT_EQ(sentryd::ListeningPort(), -1);
}

TEST_F(ListenerTest, StopMakesRunningConnectionsFail) {
    Publish(FreeLoopbackPort());
    Start();
    ASSERT_TRUE(Listening());
    int a = Connect(sentryd::ListeningPort());
    int b = Connect(sentryd::ListeningPort());
    ASSERT_TRUE(Eventually([] { return sentryd::ConnectionThreadCount() == 2; }));
    // The runners are not released: only the stop can end them.
    sentryd::RequestStop();
    loop_.join();
    EXPECT_EQ(gSawEof.load(), 2);
    EXPECT_EQ(sentryd::ConnectionThreadCount(), 0);
    close(a);
    close(b);
}

// Connects `n` clients to `port` and waits until each has its connection thread.
std::vector<int> ConnectServed(int port, int n) {
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) fds.push_back(Connect(port));
    EXPECT_TRUE(Eventually([n] { return sentryd::ConnectionThreadCount() == n; }));
    return fds;
}

// Releases the held clients and waits until their threads are idle again.
void ReleaseServed(const std::vector<int>& fds) {
    gRelease.set();
    for (int fd : fds) close(fd);
    EXPECT_TRUE(Eventually([] { return sentryd::ConnectionThreadCount() == 0; }));
    gRelease.reset();
}

// Idle threads block in accept on the listening socket: a pause and a port change must end
// all of those accepts before the socket is closed, and the threads must come back to the
// new socket.
TEST_F(ListenerTest, ThreadsWaitingInAcceptFollowPauseContinueAndAPortChange) {
    int port = FreeLoopbackPort();
    Publish(port);
    Start();
    ASSERT_TRUE(Listening());
    ReleaseServed(ConnectServed(port, 6));
    ASSERT_TRUE(Eventually([] { return sentryd::AcceptingThreadCount() >= 2; }));

    sentryd::RequestPause();
    ASSERT_TRUE(log_.WaitFor(msg::kServiceWaitContinue.id));
    EXPECT_EQ(sentryd::AcceptingThreadCount(), 0);
    EXPECT_FALSE(PortAccepts(port));
    sentryd::RequestContinue();
    ASSERT_TRUE(Listening());
    ReleaseServed(ConnectServed(port, 6));
    ASSERT_TRUE(Eventually([] { return sentryd::AcceptingThreadCount() >= 2; }));

    int next = FreeLoopbackPort();
    Publish(next);
    sentryd::RequestListenerRestart();
    ASSERT_TRUE(Eventually([next] { return sentryd::ListeningPort() == next; }));
    EXPECT_FALSE(PortAccepts(port));
    ReleaseServed(ConnectServed(next, 6));
}

TEST_F(ListenerTest, ReconfigureRestartsOnlyForANewPort) {
    int port = FreeLoopbackPort();
    Publish(port);
    Start();
    ASSERT_TRUE(Listening());
    int client = Connect(port);
    ASSERT_TRUE(Eventually([] { return sentryd::ConnectionThreadCount() == 1; }));

    sentryd::RequestListenerRestart();  // same port: nothing to do
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(log_.Count(msg::kListenerRestarting.id), 0);
    EXPECT_EQ(sentryd::ListeningPort(), port);

    int next = FreeLoopbackPort();
    Publish(next);
    sentryd::RequestListenerRestart();
    ASSERT_TRUE(log_.WaitFor(msg::kListenerRestarting.id));
    ASSERT_TRUE(Eventually([next] { return sentryd::ListeningPort() == next; }));
    // The connection in progress was not touched by the restart.
    EXPECT_EQ(sentryd::ConnectionThreadCount(), 1);
    EXPECT_EQ(gSawEof.load(), 0);
    EXPECT_TRUE(PortAccepts(next));
    EXPECT_FALSE(PortAccepts(port));
    close(client);
}

}  // namespace
