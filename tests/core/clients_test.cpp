// Real outside clients through the in-process proxy, and a large transfer in both directions
// at once with exact byte counts.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "resources/messages.h"
#include "server/core/evaluator.h"
#include "server/core/types/relay_timeout.h"
#include "tests/core/harness.h"
#include "tests/support/test_support.h"

#ifndef SENTRYD_BIG_TRANSFER_MB
// Size of each direction in MiB; a build may define a smaller one. The default moves 1 GiB each
// way at the same time.
#define SENTRYD_BIG_TRANSFER_MB 1024
#endif

namespace {

using coretest::RecvUpTo;
using coretest::SendAll;

// The test helper starts programs by full path.
const char kCurl[] = "/usr/bin/curl";

std::string SystemPython() {
    return "/usr/bin/python3";
}

// Gives each test its own proxy, log capture and page server. The order of the members matters:
// they are constructed from top to bottom, so the evaluator and timeout are in place before proxy_
// exists, and destroyed in reverse, so the proxy goes before the log capture and the temporary
// directory.
class ClientsTest : public ::testing::Test {
  protected:
    // Set before the proxy's threads start, so that they see it without a race.
    struct PermitAll {
        PermitAll() {
            core::SetEvaluator(core::PermitAllEvaluator());
            core::SetRelayTimeoutSeconds(core::kDefaultRelayTimeout);
        }
    } permitAll_;
    testsupport::TempEnvironment env_;
    coretest::LogCapture log_;
    coretest::InProcessProxy proxy_;
    coretest::TcpServer http_{coretest::ServeTestPage};
};

TEST_F(ClientsTest, CurlFetchesThePageByteIdentically) {
    if (testsupport::RunProgram({kCurl, "--version"}).status != 0) GTEST_SKIP() << "no curl";
    std::string proxy = "127.0.0.1:" + std::to_string(proxy_.Port());
    // curl resolves the host itself for --socks4 and --socks5, so those cases give an address.
    // --socks4a and --socks5-hostname send the name on, which makes the proxy resolve localhost.
    const struct {
        const char* option;
        const char* host;
    } cases[] = {
        {"--socks4", "127.0.0.1"},
        {"--socks4a", "localhost"},
        {"--socks5", "127.0.0.1"},
        {"--socks5-hostname", "localhost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        // Skipping the two dashes gives each case its own file, such as pagesocks4a, so a page
        // left by an earlier case cannot pass for this one.
        std::string out = env_.Root() + "/page" + std::string(c.option + 2);
        std::string url =
            std::string("http://") + c.host + ":" + std::to_string(http_.Port()) + "/f";
        auto r = testsupport::RunProgram(
            {kCurl, "-sS", "--max-time", "20", c.option, proxy, "-o", out, url});
        ASSERT_EQ(r.status, 0) << r.output;
        // Comparing inside EXPECT_TRUE keeps the page's bytes out of the failure message.
        EXPECT_TRUE(testsupport::ReadFile(out) == coretest::TestPage());
    }
}

TEST_F(ClientsTest, PySocksFetchesThePageByteIdentically) {
    std::string python = SystemPython();
    // Importing the module in a separate run tells a missing PySocks, which skips the test, from a
    // failure of the proxy.
    if (testsupport::RunProgram({python, "-c", "import socks"}).status != 0)
        GTEST_SKIP() << "PySocks is not installed";
    // With rdns 1 PySocks hands the host name to the proxy; with 0 it resolves the name locally.
    // The script reads until the connection ends, then writes what follows the first blank line,
    // so only the body is compared. An uncaught exception gives a non-zero exit status, which the
    // assertion below catches.
    const char* script = R"(
import socks, sys
kind, rdns, host, port, proxy, out = sys.argv[1:]
s = socks.socksocket()
s.set_proxy(getattr(socks, kind), '127.0.0.1', int(proxy), rdns=(rdns == '1'))
s.settimeout(20)
s.connect((host, int(port)))
s.sendall(b'GET /f HTTP/1.0\r\nHost: x\r\n\r\n')
data = b''
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
    data += chunk
open(out, 'wb').write(data.split(b'\r\n\r\n', 1)[1])
)";
    const struct {
        const char* kind;
        const char* rdns;
        const char* host;
    } cases[] = {
        {"SOCKS4", "0", "127.0.0.1"},
        {"SOCKS4", "1", "localhost"},
        {"SOCKS5", "0", "127.0.0.1"},
        {"SOCKS5", "1", "localhost"},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " rdns " + c.rdns);
        std::string out = env_.Root() + "/pysocks" + std::to_string(i++);
        auto r = testsupport::RunProgram({python, "-c", script, c.kind, c.rdns, c.host,
                                          std::to_string(http_.Port()),
                                          std::to_string(proxy_.Port()), out});
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_TRUE(testsupport::ReadFile(out) == coretest::TestPage());
    }
}

// What nc -N and upload tools do: send a request, end the sending direction, read the answer
// to its end. Every one of the answers must arrive.
TEST_F(ClientsTest, HalfClosingPySocksClientGetsEveryAnswer) {
    std::string python = SystemPython();
    if (testsupport::RunProgram({python, "-c", "import socks"}).status != 0)
        GTEST_SKIP() << "PySocks is not installed";
    // Each round uses a new connection and counts an answer only if it is the request reversed:
    // "request 3" must come back as "3 tseuqer". The answer is read after shutdown, so a proxy
    // that dropped the whole connection at the client's end of data would lower the count.
    const char* script = R"(
import socket, socks, sys
kind, port, proxy = sys.argv[1:]
answered = 0
for i in range(5):
    s = socks.socksocket()
    s.set_proxy(getattr(socks, kind), '127.0.0.1', int(proxy))
    s.settimeout(20)
    s.connect(('127.0.0.1', int(port)))
    s.sendall(b'request %d' % i)
    s.shutdown(socket.SHUT_WR)
    data = b''.join(iter(lambda: s.recv(65536), b''))
    s.close()
    answered += data == (b'request %d' % i)[::-1]
print(answered, 'of 5')
)";
    coretest::TcpServer dest(coretest::ServeAnswerAfterEnd);
    for (const char* kind : {"SOCKS4", "SOCKS5"}) {
        SCOPED_TRACE(kind);
        auto r = testsupport::RunProgram({python, "-c", script, kind, std::to_string(dest.Port()),
                                          std::to_string(proxy_.Port())});
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output, "5 of 5\n");
    }
}

// Position-dependent bytes, cheap to make and to check.
uint64_t Word(uint64_t index, uint64_t seed) {
    // Each word depends on its position and on the seed, so lost, repeated or shifted data shows
    // up as a mismatch, and so does data from the other direction.
    uint64_t z = index * 0x9E3779B97F4A7C15ull + seed;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    return z ^ (z >> 27);
}

constexpr size_t kChunk = 1 << 16;

void Produce(int fd, uint64_t total, uint64_t seed, bool* ok) {
    std::vector<uint64_t> block(kChunk / 8);
    for (uint64_t off = 0; off < total; off += kChunk) {
        // off / 8 + i is the word's index in the whole stream, which Consume computes the same
        // way; no state has to pass between the two sides.
        for (size_t i = 0; i < block.size(); ++i) block[i] = Word(off / 8 + i, seed);
        const char* p = reinterpret_cast<const char*>(block.data());
        size_t n = size_t(std::min<uint64_t>(kChunk, total - off));
        size_t sent = 0;
        while (sent < n) {
            // send may take only part of the block, hence the loop. MSG_NOSIGNAL turns a closed
            // peer into an error return instead of a SIGPIPE that would end the test program.
            ssize_t r = send(fd, p + sent, n - sent, MSG_NOSIGNAL);
            if (r <= 0) {
                *ok = false;
                return;
            }
            sent += size_t(r);
        }
    }
    *ok = true;
}

// Checks the stream that Produce makes for the same seed. It stops after exactly total bytes
// without waiting for the end of the stream, so the connection can stay open for the other
// direction.
void Consume(int fd, uint64_t total, uint64_t seed, bool* ok) {
    std::vector<uint64_t> block(kChunk / 8);
    for (uint64_t off = 0; off < total; off += kChunk) {
        size_t n = size_t(std::min<uint64_t>(kChunk, total - off));
        char* p = reinterpret_cast<char*>(block.data());
        size_t got = 0;
        // A read may end in the middle of a word, so the block is filled before any word is
        // compared.
        while (got < n) {
            ssize_t r = recv(fd, p + got, n - got, 0);
            if (r <= 0) {
                *ok = false;
                return;
            }
            got += size_t(r);
        }
        // Only whole words are compared. The total is a multiple of 1 MiB, so no bytes are left
        // over.
        for (size_t i = 0; i < n / 8; ++i) {
            if (block[i] != Word(off / 8 + i, seed)) {
                *ok = false;
                return;
            }
        }
    }
    *ok = true;
}

TEST_F(ClientsTest, LargeTransferBothWaysArrivesIntactWithExactCounts) {
    const uint64_t total = uint64_t(SENTRYD_BIG_TRANSFER_MB) << 20;
    bool destGot = false, destSent = false;
    std::atomic<bool> destDone{false};
    coretest::TcpServer dest([&](int fd) {
        // Sending needs its own thread: if both ends only sent first, the buffers would fill and
        // neither would get to read. Seed 2 marks this direction and seed 1 the client's, crossed
        // over in the calls below.
        std::thread out(Produce, fd, total, 2, &destSent);
        Consume(fd, total, 1, &destGot);
        out.join();
        // Set after the join, so a thread that sees it true also sees the final values of the two
        // plain bools.
        destDone = true;
        char c;
        recv(fd, &c, 1, 0);  // until the proxy closes this side
    });
    int fd = coretest::ConnectLoopback(proxy_.Port());
    ASSERT_GE(fd, 0);
    SendAll(fd, coretest::Bytes(
                    {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, dest.Port() >> 8, dest.Port() & 0xFF}));
    // The 12 reply bytes must be off the socket before Consume starts, or every word would be
    // compared out of step.
    ASSERT_EQ(RecvUpTo(fd, 12).size(), 12u);
    bool clientSent = false, clientGot = false;
    std::thread out(Produce, fd, total, 1, &clientSent);
    Consume(fd, total, 2, &clientGot);
    out.join();
    // Waits up to 60 seconds, 6000 steps of 10 ms, for the destination to finish before the client
    // closes its side.
    for (int i = 0; i < 6000 && !destDone; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    close(fd);
    // The counts are looked up in the log, so the session has to be finished first.
    ASSERT_TRUE(proxy_.WaitFinished(1, 60000));
    EXPECT_TRUE(clientSent && clientGot);
    // Stops the test before destSent and destGot are read while the server thread may still be
    // writing them.
    ASSERT_TRUE(destDone.load());
    EXPECT_TRUE(destSent && destGot);
    std::string counts =
        std::to_string(total) + " bytes out, " + std::to_string(total) + " bytes in";
    EXPECT_NE(log_.Text(msg::kTcpEndedNormally.id).find(counts), std::string::npos)
        << log_.Text(msg::kTcpEndedNormally.id);
}

}  // namespace
