// Log rotation under load: the shipped logrotate file renames the logging and accounting
// files while clients come and go, its postrotate reloads the server, and every record
// must be found exactly once and whole in one of the files.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/core/harness.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using coretest::Bytes;

// One version-5 CONNECT to 127.0.0.1:destPort and one echoed message; true when granted.
bool ConnectAndEcho(int serverPort, int destPort) {
    int fd = coretest::ConnectLoopback(serverPort);
    if (fd < 0) return false;
    bool granted = false;
    if (coretest::SendAll(fd, Bytes({5, 1, 0})) && coretest::RecvUpTo(fd, 2).size() == 2 &&
        coretest::SendAll(fd, Bytes({5, 1, 0, 1, 127, 0, 0, 1, destPort >> 8, destPort & 0xFF}))) {
        std::string reply = coretest::RecvUpTo(fd, 10);
        granted = reply.size() == 10 && reply[1] == 0 && coretest::SendAll(fd, "ping") &&
                  coretest::RecvUpTo(fd, 4) == "ping";
    }
    close(fd);
    return granted;
}

// Lines of every file whose name starts with `stem` (the live file and its rotations).
std::vector<std::string> LinesOf(const std::string& dir, const std::string& stem) {
    std::vector<std::string> lines;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename().string().rfind(stem, 0) != 0) continue;
        std::string text = testsupport::ReadFile(entry.path());
        size_t start = 0;
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            lines.push_back(text.substr(start, end - start));
        }
        if (start < text.size()) lines.push_back(text.substr(start));  // a torn last line
    }
    return lines;
}

size_t CountFiles(const std::string& dir, const std::string& stem) {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        n += entry.path().filename().string().rfind(stem, 0) == 0;
    }
    return n;
}

TEST(LogRotationTest, RotatingUnderLoadLosesAndSplitsNoRecord) {
    if (access("/usr/sbin/logrotate", X_OK) != 0) GTEST_SKIP() << "logrotate is not installed";
    testsupport::TempEnvironment env;
    const std::string logs = env.Root() + "/log";
    const std::string audit = logs + "/accounting";
    fs::create_directories(logs);
    coretest::TcpServer echo([](int fd) {
        char buffer[256];
        for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) {
            if (!coretest::SendAll(fd, std::string(buffer, size_t(n)))) return;
        }
    });
    const int refusedPort = testsupport::FreeLoopbackPort();  // denied: a security record
    testsupport::ServerProcess server(env);
    server.SetDword("Maximum Connections", 256);
    server.SetPolicy("set SOCKS5_AUDIT_ROOT " + audit + "\nlogging misc debug file " + logs +
                     "/misc.log\nauth 127.0.0.0/255.0.0.0 - null\n"
                     "deny - - - - - " +
                     std::to_string(refusedPort) + "\npermit - - - - - -\n");
    ASSERT_TRUE(server.Start()) << server.Log();

    // The shipped file, pointed at this test's directory and process.
    std::string conf = testsupport::ReadFile(SENTRYD_SOURCE_DIR "/resources/package/logrotate");
    ASSERT_NE(conf.find("/usr/sbin/sentryd config"), std::string::npos);
    conf = std::regex_replace(conf, std::regex("/var/log/sentryd"), logs);
    conf = std::regex_replace(conf, std::regex("/usr/sbin/sentryd config"),
                              "kill -HUP " + std::to_string(server.Pid()));
    // Compressed rotations would only need unpacking to be counted.
    conf = std::regex_replace(conf, std::regex("\n *(delay)?compress\n"), "\n");
    conf = std::regex_replace(conf, std::regex("\n *(delay)?compress\n"), "\n");
    std::string confPath = env.WriteFile("logrotate.conf", conf);

    // Clients come and go until the last rotation is over; between two rotations some of
    // their connections must have ended.
    constexpr int kClients = 8, kRotations = 5;
    std::atomic<int> granted{0}, refused{0}, attempts{0};
    std::atomic<bool> stop{false};
    struct Clients : std::vector<std::thread> {
        std::atomic<bool>& stop;
        explicit Clients(std::atomic<bool>& s) : stop(s) {}
        ~Clients() { Join(); }
        void Join() {
            stop = true;
            for (std::thread& t : *this) {
                if (t.joinable()) t.join();
            }
        }
    } clients(stop);
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            for (int i = 0; !stop.load(); ++i) {
                bool deny = (i + c) % 4 == 0;
                bool ok = ConnectAndEcho(server.Port(), deny ? refusedPort : echo.Port());
                if (deny) {
                    refused += !ok;
                } else {
                    granted += ok;
                }
                ++attempts;
            }
        });
    }
    for (int rotation = 0; rotation < kRotations; ++rotation) {
        int before = attempts.load();
        ASSERT_TRUE(testsupport::Eventually([&] { return attempts.load() >= before + 20; }));
        testsupport::RunResult r = testsupport::RunProgram(
            {"/usr/sbin/logrotate", "-f", "-s", env.Root() + "/logrotate.state", confPath});
        ASSERT_EQ(r.status, 0) << r.output;
    }
    clients.Join();
    EXPECT_EQ(granted.load() + refused.load(), attempts.load());

    // Records of the last connections may still be on their way after the clients' close.
    const std::regex connection(
        R"(127\.0\.0\.1:\d+ null "-" "\d\d \w{3} \d{4} \d\d:\d\d:\d\d" v5 connect 127\.0\.0\.1:\d+ 0 4 4 \d+)");
    const std::regex failure(
        R"(127\.0\.0\.1:\d+ 127\.0\.0\.1:\d+ null "-" "\d\d \w{3} \d{4} \d\d:\d\d:\d\d" "Denied due to access control violation")");
    const std::regex logLine(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [^[]+\[\d+\] misc\.\w+ \d+: .*)");
    auto countConnects = [&] {
        size_t n = 0;
        for (const std::string& line : LinesOf(audit, "accounting")) {
            n += line.find(" v5 connect ") != std::string::npos;
        }
        return n;
    };
    auto done = [&] {
        return countConnects() >= size_t(granted.load()) &&
               LinesOf(audit, "security").size() >= size_t(refused.load());
    };
    ASSERT_TRUE(testsupport::Eventually(done)) << server.Log();
    // The start-up's port probe connected and sent nothing: one record of version 0.
    const std::regex probe(
        R"(127\.0\.0\.1:\d+ null "-" "\d\d \w{3} \d{4} \d\d:\d\d:\d\d" v0 \?\?\? : 0 0 0 \d+)");
    size_t connects = 0;
    for (const std::string& line : LinesOf(audit, "accounting")) {
        bool isConnect = std::regex_match(line, connection);
        EXPECT_TRUE(isConnect || std::regex_match(line, probe)) << line;
        connects += isConnect;
    }
    EXPECT_EQ(connects, size_t(granted.load()));
    std::vector<std::string> failures = LinesOf(audit, "security");
    EXPECT_EQ(failures.size(), size_t(refused.load()));
    for (const std::string& line : failures) EXPECT_TRUE(std::regex_match(line, failure)) << line;
    // Each rotation left a file behind: the server let go of the renamed one every time.
    EXPECT_GE(CountFiles(audit, "accounting"), 3u);

    // One request line per CONNECT, whole lines only, across every rotation.
    size_t requests = 0;
    for (const std::string& line : LinesOf(logs, "misc.log")) {
        EXPECT_TRUE(std::regex_match(line, logLine)) << line;
        requests += line.find(" misc.debug 1069: Proxy: vers:5 cmnd:1 ") != std::string::npos;
    }
    EXPECT_EQ(requests, size_t(attempts.load()));
    EXPECT_GE(CountFiles(logs, "misc.log"), 3u);
}

}  // namespace
