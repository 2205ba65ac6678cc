// A module method that installs IO hooks, through the core's in-process pipeline: with the
// flag 1024 the request, the reply and the relayed bytes travel in its packets; without the
// flag the connection is refused (3128) and the hooks are released.
#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "resources/messages.h"
#include "server/core/evaluator.h"
#include "server/policy/modules/module_loader.h"
#include "tests/core/harness.h"

namespace {

using coretest::Bytes;
using coretest::RecvUpTo;
using coretest::SendAll;

// test_xor's packets: a 2-byte length, then the payload XORed with 0x5A.
std::string Frame(const std::string& plain) {
    std::string out = Bytes({int(plain.size() >> 8), int(plain.size() & 0xff)});
    for (char c : plain) out.push_back(char(c ^ 0x5A));
    return out;
}
std::string Unframe(const std::string& packet) {
    std::string out;
    for (size_t i = 2; i < packet.size(); ++i) out.push_back(char(packet[i] ^ 0x5A));
    return out;
}

// Reads packets until `size` plain bytes came (or the peer stopped sending); the relay may
// cut what it forwards into several packets.
std::string ReadPlain(int fd, size_t size) {
    std::string plain;
    while (plain.size() < size) {
        std::string head = RecvUpTo(fd, 2);
        if (head.size() < 2) break;
        size_t n = size_t(uint8_t(head[0])) << 8 | uint8_t(head[1]);
        plain += Unframe(head + RecvUpTo(fd, n));
    }
    return plain;
}

int Releases(const char* module) {
    std::string path = std::string(SENTRYD_TEST_MODULE_DIR) + "/" + module + ".so";
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) return -1;
    auto count =
        reinterpret_cast<int (*)()>(dlsym(library, (std::string(module) + "_releases").c_str()));
    int n = count ? count() : -1;
    dlclose(library);
    return n;
}

void Echo(int fd) {
    char buffer[4096];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0)
        if (!SendAll(fd, std::string(buffer, size_t(n)))) return;
}

class EncapsulationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        core::SetEvaluator(core::PermitAllEvaluator());
        proxy_ = std::make_unique<coretest::InProcessProxy>();
        policy::ModuleLoadOptions options;
        options.directory = SENTRYD_TEST_MODULE_DIR;
        ASSERT_EQ(policy::HandleModuleLine(1, "test_xor -", options), 0);
        ASSERT_EQ(policy::HandleModuleLine(2, "test_xor_unflagged -", options), 0);
    }
    void TearDown() override { proxy_.reset(); }

    coretest::LogCapture log_;
    std::unique_ptr<coretest::InProcessProxy> proxy_;
};

TEST_F(EncapsulationTest, FlaggedMethodCarriesRequestReplyAndRelay) {
    coretest::TcpServer echo(Echo);
    int before = Releases("test_xor");
    int fd = coretest::ConnectLoopback(proxy_->Port());
    ASSERT_GE(fd, 0);
    SendAll(fd, Bytes({5, 1, 134}));
    ASSERT_EQ(RecvUpTo(fd, 2), Bytes({5, 134}));
    SendAll(fd, Frame(Bytes({5, 1, 0, 1, 127, 0, 0, 1, echo.Port() >> 8, echo.Port() & 0xff})));
    std::string reply = ReadPlain(fd, 10);
    ASSERT_EQ(reply.substr(0, 4), Bytes({5, 0, 0, 1})) << coretest::Hex(reply);
    SendAll(fd, Frame("hello, hooks"));
    EXPECT_EQ(ReadPlain(fd, 12), "hello, hooks");
    close(fd);
    ASSERT_TRUE(proxy_->WaitFinished(1));
    EXPECT_EQ(Releases("test_xor"), before + 1);  // released with the client's IO context
}

TEST_F(EncapsulationTest, UnflaggedMethodThatInstallsHooksIsRefused) {
    int before = Releases("test_xor_unflagged");
    int fd = coretest::ConnectLoopback(proxy_->Port());
    ASSERT_GE(fd, 0);
    SendAll(fd, Bytes({5, 1, 135}));
    ASSERT_EQ(RecvUpTo(fd, 2), Bytes({5, 135}));
    EXPECT_TRUE(coretest::PeerClosesSilently(fd));
    close(fd);
    ASSERT_TRUE(proxy_->WaitFinished(1));
    EXPECT_TRUE(log_.Has(msg::kMethodNoBulkEncoding.id));
    EXPECT_EQ(Releases("test_xor_unflagged"), before + 1);
}

}  // namespace
