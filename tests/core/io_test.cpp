// The buffered socket layer against socketpair()s: short reads, interruptions, peer close,
// spent budgets, MSG_PEEK, unread, and encapsulation hooks.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "resources/messages.h"
#include "server/core/io.h"
#include "tests/core/harness.h"

using core::IoContext;
using core::IoDescriptor;
using core::IoPrepare;
using core::IoRelease;
using core::kIoAll;
using core::kIoBudget;
using core::kIoDecode;
using core::kIoRestart;
using core::ZqBufFill;
using core::ZqBufUnread;
using core::ZqIORecv;
using core::ZqIOSend;

namespace {

using namespace std::chrono_literals;

// Each test gets a fresh connected pair of stream sockets. The end in fds_[0] is read and written
// through io_; the end in fds_[1] is the peer, which tests drive with raw calls. log_ lets a test
// check by id which message was written.
class IoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
        IoPrepare(&io_);
        // From here io_ owns fds_[0], so a test must not close that end itself.
        io_.socket = fds_[0];
    }
    void TearDown() override {
        IoRelease(&io_);  // closes fds_[0]
        if (fds_[1] >= 0) close(fds_[1]);
    }
    // The -1 keeps TearDown from closing the same number twice, when it might already belong to
    // another descriptor.
    void ClosePeer() {
        close(fds_[1]);
        fds_[1] = -1;
    }
    int Local() const { return fds_[0]; }
    int Peer() const { return fds_[1]; }

    int fds_[2] = {-1, -1};
    IoContext io_;
    coretest::LogCapture log_;
};

// The usual options: go on until the full count is there, retry after a signal, and stop when the
// budget is spent. Tests leave one out to show its effect.
constexpr int kAll = kIoAll | kIoRestart | kIoBudget;

TEST_F(IoTest, ReadAllGathersShortWrites) {
    std::thread writer([this] {
        write(Peer(), "abc", 3);
        // The pause lets the reader find "abc" alone first, so reaching 8 bytes (3 + 5) normally
        // takes more than one read.
        std::this_thread::sleep_for(20ms);
        write(Peer(), "defgh", 5);
    });
    char buf[8];
    double budget = 10;
    EXPECT_EQ(ZqIORecv(Local(), &io_, buf, 8, 0, kAll, &budget), 8);
    writer.join();
    EXPECT_EQ(std::string(buf, 8), "abcdefgh");
    EXPECT_GT(budget, 0);
    // Without read-all one call returns what is there.
    write(Peer(), "xy", 2);
    EXPECT_EQ(ZqIORecv(Local(), &io_, buf, 8, 0, kIoRestart | kIoBudget, &budget), 2);
}

TEST_F(IoTest, PeerCloseFailsAndKeepsWhatArrived) {
    write(Peer(), "12345", 5);
    ClosePeer();
    char buf[8];
    double budget = 10;
    EXPECT_EQ(ZqIORecv(Local(), &io_, buf, 8, 0, kAll, &budget), -1);
    EXPECT_TRUE(log_.Has(msg::kIoPeerClosed.id));
    // The five bytes were pushed back: nothing received is lost.
    char again[8];
    // ZqBufFill takes bytes held in the context, so getting 5 here shows that the failed read
    // handed them back instead of dropping them.
    EXPECT_EQ(ZqBufFill(&io_, again, 8, 0), 5);
    EXPECT_EQ(std::string(again, 5), "12345");
}

TEST_F(IoTest, BudgetIsSpentByTheClock) {
    char buf[1];
    // Nobody writes to the peer end, so only the clock can end this wait. The budget is counted
    // down in the caller's variable and may end slightly below zero.
    double budget = 0.3;
    EXPECT_EQ(ZqIORecv(Local(), &io_, buf, 1, 0, kAll, &budget), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_LE(budget, 0);
    EXPECT_TRUE(log_.Has(msg::kIoTimedOut.id));
    // A budget option without a budget fails at once.
    EXPECT_EQ(ZqIORecv(Local(), &io_, buf, 1, 0, kAll, nullptr), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(ZqIOSend(Local(), &io_, "x", 1, kAll, nullptr), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
}

TEST_F(IoTest, PartialBudgetKeepsTheRest) {
    // Data that arrives after a short wait costs only that wait.
    std::thread writer([this] {
        std::this_thread::sleep_for(50ms);
        write(Peer(), "z", 1);
    });
    char c;
    double budget = 30;
    EXPECT_EQ(ZqIORecv(Local(), &io_, &c, 1, 0, kAll, &budget), 1);
    writer.join();
    // A wait of about 0.05 seconds should leave roughly 29.95. The lower bound of 20 leaves room
    // for a slow machine.
    EXPECT_LT(budget, 30);
    EXPECT_GT(budget, 20);
}

// The body is empty because only the interruption matters. Without a handler SIGUSR1 would end the
// process, and an ignored signal would not interrupt the wait.
void OnSignal(int) {}

TEST_F(IoTest, InterruptedWaitsRetryOnlyWhenAsked) {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;  // no SA_RESTART: poll returns EINTR
    struct sigaction old {};
    sigaction(SIGUSR1, &sa, &old);
    // The signals must hit the thread that waits in ZqIORecv. One sent to the whole process could
    // be taken by a helper thread and leave the wait undisturbed.
    pthread_t self = pthread_self();
    std::atomic<bool> done{false};

    // Without retry the interruption ends the call.
    std::thread pest([&] {
        // The signal is repeated until the call has returned, because a single one could arrive
        // before the wait begins and have no effect on it.
        while (!done) {
            pthread_kill(self, SIGUSR1);
            std::this_thread::sleep_for(10ms);
        }
    });
    char c;
    double budget = 20;
    EXPECT_EQ(ZqIORecv(Local(), &io_, &c, 1, 0, kIoAll | kIoBudget, &budget), -1);
    EXPECT_EQ(errno, EINTR);
    done = true;
    pest.join();

    // With retry it waits on until the data comes.
    done = false;
    std::thread late([&] {
        // Five signals 10 ms apart interrupt the wait before the byte is written, so success needs
        // a retry after each interruption. The budget is what the first call left over.
        for (int i = 0; i < 5; ++i) {
            pthread_kill(self, SIGUSR1);
            std::this_thread::sleep_for(10ms);
        }
        write(Peer(), "!", 1);
    });
    EXPECT_EQ(ZqIORecv(Local(), &io_, &c, 1, 0, kAll, &budget), 1);
    EXPECT_EQ(c, '!');
    late.join();
    // Both signalling threads are joined by now, so no further SIGUSR1 can meet the restored
    // action.
    sigaction(SIGUSR1, &old, nullptr);
}

TEST_F(IoTest, PeekLeavesTheByteInTheSocket) {
    write(Peer(), "5x", 2);
    char c = 0;
    double budget = 5;
    EXPECT_EQ(ZqIORecv(Local(), &io_, &c, 1, MSG_PEEK, kAll, &budget), 1);
    EXPECT_EQ(c, '5');
    char two[2];
    // Had the peek consumed the byte, only "x" would be left and this read would wait for a second
    // byte until its budget ran out.
    EXPECT_EQ(ZqIORecv(Local(), &io_, two, 2, 0, kAll, &budget), 2);
    EXPECT_EQ(std::string(two, 2), "5x");
}

TEST_F(IoTest, UnreadBytesComeBackFirst) {
    // This context is given no socket, so ZqBufFill can only return bytes that ZqBufUnread put
    // there. Once they are gone it returns 0, not an error.
    IoContext empty;
    IoPrepare(&empty);
    ASSERT_EQ(ZqBufUnread(&empty, "abc", 3), 0);
    char buf[8];
    EXPECT_EQ(ZqBufFill(&empty, buf, 8, 0), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(ZqBufFill(&empty, buf, 8, 0), 0);
    EXPECT_EQ(ZqBufUnread(nullptr, "abc", 3), -1);
    EXPECT_TRUE(log_.Has(msg::kBufUnreadNoInfo.id));

    // In front of bytes still held, with and without room before them.
    ASSERT_EQ(ZqBufUnread(&empty, "world", 5), 0);
    EXPECT_EQ(ZqBufFill(&empty, buf, 2, 0), 2);  // "wo" out, "rld" held
    ASSERT_EQ(ZqBufUnread(&empty, "wo", 2), 0);  // fits in front
    // With "world" whole again there is no room left in front, so the six bytes need space made
    // for them. Now 6 + 5 = 11 bytes are held, exactly the count read below.
    ASSERT_EQ(ZqBufUnread(&empty, "hello ", 6), 0);
    // ZqIORecv hands out held bytes before reading the socket.
    char all[11];
    double budget = 1;
    EXPECT_EQ(ZqIORecv(Local(), &empty, all, 11, 0, kAll, &budget), 11);
    EXPECT_EQ(std::string(all, 11), "hello world");
    IoRelease(&empty);
}

TEST_F(IoTest, WriteAllSendsLargeBlocksWhole) {
    // 4 MiB is far more than a socket buffer usually holds, so the send needs many rounds and a
    // reader that runs at the same time.
    std::string data(4 << 20, '\0');
    // The pattern repeats every 256 bytes (byte 37 is 259 mod 256 = 3), so misplaced bytes can
    // show where a block of zeros would hide them.
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7);
    std::string got;
    std::thread reader([&] { got = coretest::RecvUpTo(Peer(), data.size(), 20000); });
    double budget = 20;
    EXPECT_EQ(ZqIOSend(Local(), &io_, data.data(), int(data.size()), kAll, &budget),
              int(data.size()));
    reader.join();
    EXPECT_TRUE(got == data);
}

// Packets of the test encapsulation: one length byte, then the payload XOR 0x5A.
int releases = 0;
// The hooks ignore their context argument, so the test steers and observes them through these two
// variables and resets both before use.
bool failDecode = false;

// Either direction fills out with a new malloc block that the hook never frees itself. A result of
// 0 means success, -1 a packet that cannot be decoded.
int Xor(IoDescriptor* in, IoDescriptor* out, int op, void*) {
    if (op == kIoDecode) {
        if (failDecode) return -1;
        // The length byte is counted in in->length, so at least 1 is required: with 0 the unsigned
        // subtraction would wrap.
        uint32_t n = in->length - 1;
        // malloc(0) may return null, so an empty payload still gets one byte.
        out->data = static_cast<uint8_t*>(std::malloc(n ? n : 1));
        for (uint32_t i = 0; i < n; ++i) out->data[i] = in->data[1 + i] ^ 0x5A;
        out->length = n;
        return 0;
    }
    out->data = static_cast<uint8_t*>(std::malloc(in->length + 1));
    // The length travels in a single byte, which limits one packet to 255 bytes of payload.
    out->data[0] = uint8_t(in->length);
    for (uint32_t i = 0; i < in->length; ++i) out->data[1 + i] = in->data[i] ^ 0x5A;
    out->length = in->length + 1;
    return 0;
}

// Returns how many bytes the packet still lacks. With nothing read it asks for the length byte;
// with 3 bytes of a six-letter packet it returns 1 + 6 - 3 = 4; a whole packet gives 0.
int PacketSize(IoDescriptor* raw, int, void*) {
    if (raw->length < 1) return 1;
    return int(1 + raw->data[0]) - int(raw->length);
}

void Release(void*) {
    ++releases;
}

// Builds the expected wire form without calling Xor: "bad" becomes 03 38 3B 3E.
std::string Packet(const std::string& payload) {
    std::string p(1, char(payload.size()));
    for (char c : payload) p.push_back(char(c ^ 0x5A));
    return p;
}

TEST_F(IoTest, EncapsulationWrapsBothDirections) {
    io_.encapsulate = Xor;
    io_.packetSize = PacketSize;
    io_.release = Release;
    releases = 0;
    failDecode = false;
    double budget = 10;
    // The result counts payload, 5, although 6 bytes go over the wire.
    ASSERT_EQ(ZqIOSend(Local(), &io_, "hello", 5, kAll, &budget), 5);
    EXPECT_EQ(coretest::RecvUpTo(Peer(), 6, 2000), Packet("hello"));

    // A read-all spanning two packets, the second arriving in pieces.
    std::string second = Packet("world!");
    std::thread writer([&] {
        coretest::SendAll(Peer(), Packet("big "));
        // Only the length byte and two letters arrive at first, so the reader must keep this part
        // until the other 4 bytes come.
        coretest::SendAll(Peer(), second.substr(0, 3));
        std::this_thread::sleep_for(30ms);
        coretest::SendAll(Peer(), second.substr(3));
    });
    char buf[10];
    EXPECT_EQ(ZqIORecv(Local(), &io_, buf, 10, 0, kAll, &budget), 10);
    writer.join();
    EXPECT_EQ(std::string(buf, 10), "big world!");

    // A packet larger than the read leaves the rest for the next one.
    coretest::SendAll(Peer(), Packet("0123456789"));
    EXPECT_EQ(ZqIORecv(Local(), &io_, buf, 4, 0, kAll, &budget), 4);
    // The whole packet was decoded at once, and the 10 - 4 = 6 bytes not asked for stay in the
    // context as plain payload.
    EXPECT_EQ(io_.Pending(), 6u);
    EXPECT_EQ(ZqIORecv(Local(), &io_, buf, 6, 0, kAll, &budget), 6);
    EXPECT_EQ(std::string(buf, 6), "456789");

    // A packet the hook cannot decode fails with EBADF.
    failDecode = true;
    coretest::SendAll(Peer(), Packet("bad"));
    EXPECT_EQ(ZqIORecv(Local(), &io_, buf, 3, 0, kAll, &budget), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_TRUE(log_.Has(msg::kBufDecodeFailed.id));

    // TearDown calls IoRelease again, on a context that this call has already reset.
    IoRelease(&io_);
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(io_.socket, -1);
    EXPECT_EQ(io_.encapsulate, nullptr);
}

}  // namespace
