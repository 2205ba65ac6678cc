// sentryd-monitor: its table and JSON forms, its socket, and the real program fed by the
// server's own channel code.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "monitor_client/monitor_socket.h"
#include "platform/registry.h"
#include "server/monitor/mon_fifo.h"
#include "server/monitor/mon_socks_client.h"
#include "tests/monitor/program.h"
#include "tests/support/test_support.h"
#include "tools/sentryd-monitor/monitor_view.h"

namespace monitorview {
namespace {

// Checks the monitor from the inside outwards: escaping, table and JSON on records built in
// memory, then the rules for its listening socket, then the real program fed through the server's
// channel functions. The table test passes its times in as offsets from one starting point, so
// nothing has to sleep while rows age. In the program test the child must be listening before
// anything is sent, and its output is read in the order in which the events were put.
TEST(MonitorView, JsonEscapeKeepsOutputValid) {
    // Every invalid byte is escaped by itself: 0xc3 at the end of a string is a lead byte with
    // nothing after it, and ED A0 80 would decode to the surrogate U+D800. The last input is given
    // its length, 5, because it holds a zero byte.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"a\"b\\c", "a\\\"b\\\\c"},
        {"line\nbreak\ttab\x01", "line\\nbreak\\ttab\\u0001"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},             // valid UTF-8 passes
        {"bad\xff\xc3", "bad\\u00ff\\u00c3"},       // invalid bytes are escaped
        {"\xed\xa0\x80", "\\u00ed\\u00a0\\u0080"},  // an encoded surrogate is not valid
        {std::string("nul\0x", 5), "nul\\u0000x"},
    };
    for (const Case& c : cases) EXPECT_EQ(JsonEscape(c.in), c.out) << c.in;
}

// Process, thread and sequence are fixed, so records made here belong to the same connection and
// land in one table row unless a test changes one of them.
monitor::DecodedRecord Record(uint32_t flags, uint32_t in, uint32_t out) {
    monitor::DecodedRecord r;
    r.processId = 10;
    r.threadHandle = 20;
    r.sequence = 1;
    r.flags = flags;
    r.startTime = 1000;
    r.lastUpdateTime = 1000;
    r.bytesIn = in;
    r.bytesOut = out;
    r.command = 1;
    r.clientHostName = "client.test";
    r.destinationHostName = "example.org";
    r.destinationService = "80";
    r.userName = "alice";
    return r;
}

TEST(MonitorView, TableUnwrapsCountsAndKeepsFinishedRowsAWhile) {
    // Finished rows stay for 60 seconds, which the Prune calls below measure.
    ConnectionTable table{std::chrono::seconds(60)};
    auto t0 = Clock::now();
    table.Apply(Record(monitor::kMonStart, 0, 0), t0);
    table.Apply(Record(monitor::kMonUpdate, 0xfffffff0u, 10), t0 + std::chrono::seconds(1));
    table.Apply(Record(monitor::kMonUpdate, 0x10, 20), t0 + std::chrono::seconds(2));  // wrapped
    ASSERT_EQ(table.Rows().size(), 1u);
    const Row& row = table.Rows().begin()->second;
    // The record's counters have 32 bits. Going from 0xfffffff0 to 0x10 is a step backwards, so
    // the table takes it as one wrap and adds 2^32, giving 0x100000010, a growth of 32 bytes.
    EXPECT_EQ(row.bytesIn, 0x100000010ull);
    EXPECT_EQ(row.bytesOut, 20u);
    // The current time 1005 less the start time 1000 gives "5s", and 0x100000010 bytes are shown
    // as "4.0G". The width of 160 leaves room for the whole host names.
    std::string text = RenderTable(table, t0 + std::chrono::seconds(2), 1005, 160);
    EXPECT_NE(text.find("client.test"), std::string::npos) << text;
    EXPECT_NE(text.find("example.org:80"), std::string::npos) << text;
    EXPECT_NE(text.find("alice"), std::string::npos) << text;
    EXPECT_NE(text.find("connect"), std::string::npos) << text;
    EXPECT_NE(text.find("4.0G"), std::string::npos) << text;
    EXPECT_NE(text.find("5s"), std::string::npos) << text;
    EXPECT_NE(text.find("live"), std::string::npos) << text;

    auto end = Record(monitor::kMonEnd, 0x10, 20);
    end.endTime = 1010;
    table.Apply(end, t0 + std::chrono::seconds(3));
    // The row ended at t0 + 3 s. At t0 + 30 s it has been finished for 27 s and stays; at t0 + 64
    // s it has been finished for 61 s, so Prune removes it and returns true.
    EXPECT_FALSE(table.Prune(t0 + std::chrono::seconds(30)));
    EXPECT_NE(RenderTable(table, t0, 2000, 160).find("done"), std::string::npos);
    EXPECT_TRUE(table.Prune(t0 + std::chrono::seconds(64)));
    EXPECT_TRUE(table.Rows().empty());
}

TEST(MonitorView, JsonRecordCarriesEveryField) {
    // Record() gives names but no addresses, so "destination" is expected to be empty here while
    // the client's host name and the service have fields of their own.
    auto r = Record(monitor::kMonFailure, 5, 6);
    r.failureFlag = 1;
    r.failureText = "Authentication failed";
    std::string j = RecordToJson(r);
    for (const char* part :
         {"\"event\":\"failure\"", "\"pid\":10", "\"thread\":20", "\"sequence\":1",
          "\"bytes_in\":5", "\"bytes_out\":6", "\"failure_flag\":1",
          "\"failure\":\"Authentication failed\"", "\"user\":\"alice\"", "\"service\":\"80\"",
          "\"client_host\":\"client.test\"", "\"destination\":\"\""})
        EXPECT_NE(j.find(part), std::string::npos) << part << " in " << j;
}

// An IPv6 connection without host names: the table and the JSON show its endpoints as
// "[v6]:port", beside an IPv4 one shown as before.
TEST(MonitorView, Inet6EndpointsInTheTableAndTheJson) {
    // Copies the address in its raw memory form into the record's byte array, which is the form
    // the view reads it back from. The address must therefore be no larger than kAddressSize.
    auto put = [](std::array<uint8_t, monitor::kAddressSize>& to, const core::NetAddress& a) {
        std::memcpy(to.data(), &a, sizeof a);
    };
    using testsupport::IpEndpoint;
    const core::NetAddress v6Client = IpEndpoint("2001:db8::1", 40000);
    const core::NetAddress v6Dest = IpEndpoint("2001:db8:0:1::2a", 443);
    const core::NetAddress v4Client = IpEndpoint("127.0.0.1", 40001);
    const core::NetAddress v4Dest = IpEndpoint("93.184.216.34", 80);

    ConnectionTable table{std::chrono::seconds(60)};
    auto r = Record(monitor::kMonStart, 0, 0);
    // With the names blank the table has nothing but the addresses to show.
    r.clientHostName = r.destinationHostName = r.destinationService = "";
    r.hasClientAddress = r.hasDestinationAddress = true;
    put(r.clientAddress, v6Client);
    put(r.destinationAddress, v6Dest);
    table.Apply(r, Clock::now());
    const std::string json = RecordToJson(r);
    EXPECT_NE(json.find("\"client\":\"[2001:db8::1]:40000\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"destination\":\"[2001:db8:0:1::2a]:443\""), std::string::npos) << json;
    // A new sequence number makes this a second connection although process and thread are the
    // same. Without it the IPv4 record would update the IPv6 row, and the text could not show
    // both.
    r.sequence = 2;
    put(r.clientAddress, v4Client);
    put(r.destinationAddress, v4Dest);
    table.Apply(r, Clock::now());

    const std::string text = RenderTable(table, Clock::now(), 1005, 160);
    EXPECT_NE(text.find("[2001:db8::1]:40000"), std::string::npos) << text;
    EXPECT_NE(text.find("[2001:db8:0:1::2a]:443"), std::string::npos) << text;
    EXPECT_NE(text.find("127.0.0.1:40001"), std::string::npos) << text;
    EXPECT_NE(text.find("93.184.216.34:80"), std::string::npos) << text;

    // On 80 columns the client column has 11 characters: a long endpoint keeps its port.
    const std::string narrow = RenderTable(table, Clock::now(), 1005, 80);
    // "[200" and "~" and ":40000" are 4 + 1 + 6 = 11 characters, exactly the column, so the host
    // is cut and the port is not. The space after it proves that the column ends there.
    EXPECT_NE(narrow.find("[200~:40000 "), std::string::npos) << narrow;
    EXPECT_NE(narrow.find("127.~:40001 "), std::string::npos) << narrow;
}

class MonitorSocket : public ::testing::Test {
  protected:
    testsupport::TempEnvironment env_;
    std::string path_ = env_.RunDir() + "/mon.sock";
};

TEST_F(MonitorSocket, ModeStaleAndLiveSockets) {
    std::string error;
    int fd = OpenMonitorSocket(path_, &error);
    ASSERT_GE(fd, 0) << error;
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    // The mask 07777 drops the file type and keeps the permission bits: only the owner may read
    // and write, and so connect.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(OpenMonitorSocket(path_, &error), -1);  // a monitor listens already
    EXPECT_NE(error.find("another monitor"), std::string::npos) << error;
    close(fd);  // leaves a stale socket file behind
    // Closing a Unix socket does not remove its file. This open must notice that nobody listens
    // behind the file and take the path over.
    fd = OpenMonitorSocket(path_, &error);
    EXPECT_GE(fd, 0) << error;
    close(fd);
    unlink(path_.c_str());
    std::string file = env_.WriteFile("plain", "x");
    // An existing file that is not a socket is refused, unlike the stale socket above.
    EXPECT_EQ(OpenMonitorSocket(file, &error), -1);
}

// Sends the bytes over a connection of their own and closes it, which also marks where the input
// ends. A failed ASSERT leaves only this helper, not the test that called it.
void SendRaw(const std::string& path, const std::vector<uint8_t>& bytes) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    close(fd);
}

TEST_F(MonitorSocket, JsonProgramShowsAConnectionAndSurvivesBadFrames) {
    monitortest::MonitorProgram program({"--json", "--socket", path_});
    ASSERT_TRUE(monitortest::WaitForSocket(path_));
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Garbage first: a wrong kind, a header cut short, two frames on one connection.
    SendRaw(path_, {0x00, 0x5d, 0x07});
    SendRaw(path_, {0x00, 0x5d, 0x03, 0x00});
    // A frame here is 95 bytes: a two-byte length with the high byte first, holding 93, and then
    // 93 bytes that begin with the kind, 3. The second frame starts at offset 95, so its length is
    // at 96 and its kind at 97.
    std::vector<uint8_t> two(2 * 95, 0);
    two[1] = 93;
    two[2] = 3;
    two[96] = 93;
    two[97] = 3;
    SendRaw(path_, two);

    // The channel's state belongs to the process and outlives a test, so it is reset before use
    // and again at the end.
    monitor::MonFifoResetForTest();
    ASSERT_EQ(platform::RegSetString(monitor::kMonitorKey, monitor::kPipeNameValue, path_), 0);
    core::ConnectionInfo c{};
    std::strcpy(c.clientHost, "client.test");
    std::strcpy(c.destHost, "example.org");
    std::strcpy(c.destService, "80");
    // The quote in the name checks the escaping on the whole way through: the JSON line must show
    // it as \".
    std::strcpy(c.userName, "al\"ice");
    c.command = 1;
    c.clientAddress.SetInet(htonl(0x7f000001), htons(40000));
    monitor::MonHandle* h = nullptr;
    ASSERT_EQ(monitor::ZqSocksMonOpen("Socks5 Monitor", 1, &h), 0);
    monitor::ZqSocksMonPut(h, monitor::kMonStart, &c, 0, nullptr, 0, nullptr);
    // Each event is flushed before the counters in c change and the next one is put. The lines are
    // read back below in this same order.
    ASSERT_TRUE(monitor::MonFifoFlush(10));
    c.bytesIn = 1234;
    c.bytesOut = 56;
    monitor::ZqSocksMonPut(h, monitor::kMonUpdate, &c, 0, nullptr, 0, nullptr);
    ASSERT_TRUE(monitor::MonFifoFlush(10));
    monitor::ZqSocksMonPut(h, monitor::kMonEnd, &c, 0, nullptr, 0, nullptr);
    monitor::ZqSocksMonClose(h);
    ASSERT_TRUE(monitor::MonFifoFlush(10));

    // An IPv6 client, through the same channel: its start record shows it bracketed.
    core::ConnectionInfo c6 = c;
    c6.clientAddress = testsupport::IpEndpoint("2001:db8::7", 40002);
    ASSERT_EQ(monitor::ZqSocksMonOpen("Socks5 Monitor", 1, &h), 0);
    monitor::ZqSocksMonPut(h, monitor::kMonStart, &c6, 0, nullptr, 0, nullptr);
    monitor::ZqSocksMonClose(h);
    ASSERT_TRUE(monitor::MonFifoFlush(10));

    // Declarators are initialised from left to right, so the names match the order of the events.
    // Had one of the bad frames produced a line, it would be taken for the start and the checks
    // would fail.
    std::string start = program.Line(), update = program.Line(), end = program.Line();
    std::string start6 = program.Line();
    EXPECT_NE(start6.find("\"client\":\"[2001:db8::7]:40002\""), std::string::npos) << start6;
    EXPECT_NE(start.find("\"event\":\"start\""), std::string::npos) << start;
    EXPECT_NE(start.find("\"client\":\"127.0.0.1:40000\""), std::string::npos) << start;
    EXPECT_NE(start.find("\"user\":\"al\\\"ice\""), std::string::npos) << start;
    EXPECT_NE(update.find("\"event\":\"update\""), std::string::npos) << update;
    EXPECT_NE(update.find("\"bytes_in\":1234,\"bytes_out\":56"), std::string::npos) << update;
    EXPECT_NE(end.find("\"event\":\"end\""), std::string::npos) << end;
    // SIGTERM has to end the program by way of a normal exit with status 0; a death by the signal
    // would give 128 + 15 = 143.
    EXPECT_EQ(program.Stop(), 0);
    EXPECT_NE(stat(path_.c_str(), &st), 0);  // the socket goes with the program
    monitor::MonFifoResetForTest();
}

}  // namespace
}  // namespace monitorview
