// The smaller operating-system layers: events, descriptor helpers, interfaces, child
// processes and library loading.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "platform/dynload.h"
#include "platform/interfaces.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "tests/support/test_support.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Exercises the thin operating-system wrappers against the real kernel: events with real threads,
// polling on a pipe, the interface list, child processes, and loading of shared libraries. Most
// expectations come from a second source, such as /proc, raw wait statuses or errno, and not from
// the wrappers themselves. Signal handlers and descriptors belong to the whole test process, so
// tests that change them put them back. The library tests work on a private copy whose file modes
// they can alter.
TEST(ManualResetEventTest, StaysSetForEveryWaiterUntilReset) {
    ManualResetEvent event;
    EXPECT_FALSE(event.wait_for(1ms));
    std::vector<std::thread> waiters;
    // Some threads may reach wait() only after set() has run. They must pass all the same, because
    // the event stays set; if it released only one waiter, a join below would hang.
    for (int i = 0; i < 3; ++i) waiters.emplace_back([&] { event.wait(); });
    event.set();
    for (auto& t : waiters) t.join();
    EXPECT_TRUE(event.wait_for(0ms));
    event.reset();
    EXPECT_FALSE(event.isSet());
    EXPECT_TRUE(ManualResetEvent(true).isSet());
}

// Does nothing, but has to exist: an ignored signal would not interrupt poll, and the default
// action of SIGUSR1 would end the process.
void NoteSignal(int) {}

TEST(NetTest, PollOneWaitsOutInterruptionsAndTimesOut) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_EQ(SetCloexec(fds[0]), 0);
    EXPECT_TRUE(fcntl(fds[0], F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(SetNonBlocking(fds[0]), 0);
    EXPECT_TRUE(fcntl(fds[0], F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(SetNonBlocking(fds[0], false), 0);
    EXPECT_FALSE(fcntl(fds[0], F_GETFL) & O_NONBLOCK);

    // The pipe is still empty, so a zero timeout returns 0 at once.
    EXPECT_EQ(PollOne(fds[0], POLLIN, 0), 0);

    // A signal without SA_RESTART interrupts poll; the wait must go on until the data comes.
    struct sigaction sa {
    }, old{};
    sa.sa_handler = NoteSignal;
    sigaction(SIGUSR1, &sa, &old);
    // The signal is aimed at this thread, which sits in poll. One sent to the whole process could
    // be delivered to the poker thread and interrupt nothing.
    pthread_t self = pthread_self();
    std::thread poker([&] {
        // The first pause gives the main thread time to enter poll, and the second puts the data
        // clearly after the interruption.
        std::this_thread::sleep_for(20ms);
        pthread_kill(self, SIGUSR1);
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(WriteAll(fds[1], std::string("x")), 1);
    });
    EXPECT_EQ(PollOne(fds[0], POLLIN, 10000) & POLLIN, POLLIN);
    poker.join();
    sigaction(SIGUSR1, &old, nullptr);
    close(fds[0]);
    close(fds[1]);
    // A closed descriptor is reported through the POLLNVAL bit in the result and not as a timeout.
    EXPECT_EQ(PollOne(fds[0], POLLIN, 0) & POLLNVAL, POLLNVAL);
}

TEST(NetTest, ErrnoNames) {
    EXPECT_EQ(ErrnoName(ECONNRESET), "ECONNRESET");
    EXPECT_EQ(ErrnoName(EAGAIN), "EAGAIN");
    // A number without a known name becomes "E" followed by the number.
    EXPECT_EQ(ErrnoName(99999), "E99999");
}

TEST(InterfacesTest, ListsLoopbackAndLooksItUpAgain) {
    auto list = ListInterfaces();
    const NetInterface* lo = nullptr;
    for (const auto& i : list) {
        // Linux allows 16 bytes for an interface name with its terminating zero, which leaves 15
        // characters.
        EXPECT_LE(i.name.size(), 15u);
        EXPECT_TRUE(i.kind == kInterfaceFixed || i.kind == kInterfaceDialUp);
        if (i.name == "lo") lo = &i;
    }
    ASSERT_NE(lo, nullptr);
    EXPECT_TRUE(lo->hasAddress);
    // The address is kept in network byte order, so the constant has to be converted before the
    // comparison.
    EXPECT_EQ(lo->address, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(lo->kind, kInterfaceFixed);
    NetInterface again{};
    EXPECT_TRUE(LookupInterface("lo", &again));
    EXPECT_EQ(again.address, lo->address);
    EXPECT_FALSE(LookupInterface("no-such-if0", &again));
    EXPECT_FALSE(LookupInterface("LO", &again)) << "names compare exactly";
}

// IPv6 addresses come with each interface, link-local ones left out: the kernel's own list
// (/proc/net/if_inet6) says what there is to find.
TEST(InterfacesTest, ListsTheIpv6AddressesButLinkLocalOnes) {
    std::vector<NetInterface> list = ListInterfaces();
    // This check needs no kernel list, so it runs before the test can skip.
    for (const NetInterface& i : list) {
        for (const in6_addr& a : i.addresses6) EXPECT_FALSE(IN6_IS_ADDR_LINKLOCAL(&a)) << i.name;
    }
    FILE* f = std::fopen("/proc/net/if_inet6", "r");
    if (f == nullptr) GTEST_SKIP() << "no /proc/net/if_inet6: IPv6 is off in this kernel";
    // 32 hex digits and a terminating zero; the widths in the fscanf format keep within both
    // arrays.
    char hex[33], name[32];
    unsigned index, prefix, scope, flags;
    int checked = 0;
    while (std::fscanf(f, "%32s %x %x %x %x %31s", hex, &index, &prefix, &scope, &flags, name) ==
           6) {
        in6_addr a{};
        // The kernel writes the address as 32 digits without colons, two for each byte. For ::1
        // that is 31 zeros and a 1, so byte 15 becomes 1 and the others 0.
        for (int b = 0; b < 16; ++b) {
            unsigned byte;
            std::sscanf(hex + 2 * b, "%2x", &byte);
            a.s6_addr[b] = static_cast<uint8_t>(byte);
        }
        if (IN6_IS_ADDR_LINKLOCAL(&a)) continue;
        for (const NetInterface& i : list) {
            if (i.name != name) continue;
            bool found = false;
            for (const in6_addr& listed : i.addresses6)
                found = found || IN6_ARE_ADDR_EQUAL(&a, &listed);
            EXPECT_TRUE(found) << name << " " << hex;
            // Counts the addresses that were really compared. Entries for interfaces absent from
            // the list are passed over, and with no comparison at all the test skips instead of
            // passing on nothing.
            ++checked;
        }
    }
    std::fclose(f);
    if (checked == 0) GTEST_SKIP() << "no IPv6 address other than link-local ones here";
}

TEST(ProcessTest, CapturesOutputAndStatusWithAClosedWorld) {
    IgnoreSigpipe();  // as the server does; the child must still get default dispositions
    int leaked = open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
    // Numbers 0 to 2 are the child's standard streams, so a lower number could not show whether
    // the descriptor leaked.
    ASSERT_GE(leaked, 3);
    // The script reports on its own process: where standard input leads, whether the open
    // descriptor came along, and whether SIGPIPE is ignored. SIGPIPE is signal 13 and so bit 12 of
    // the SigIgn mask: a mask of 0x1000 shifted right by 12 would give 1.
    std::string script =
        "echo out; echo err >&2; readlink /proc/$$/fd/0; "
        "[ -e /proc/$$/fd/" +
        std::to_string(leaked) +
        " ] && echo leaked; "
        "ign=$(awk '/^SigIgn/ {print $2}' /proc/$$/status); "
        "echo sigpipe ignored: $(( (0x$ign >> (13 - 1)) & 1 )); exit 3";
    std::string output;
    int status = -1;
    EXPECT_EQ(Process::Run({"sh", "-c", script}, 10000, &output, &status), 1);
    close(leaked);
    // Standard output and standard error arrive in one string in the order written, standard input
    // is /dev/null, and the word "leaked" must not appear.
    EXPECT_EQ(output, "out\nerr\n/dev/null\nsigpipe ignored: 0\n");
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);

    // Arguments reach the program as they are: no shell sees them.
    output.clear();
    EXPECT_EQ(Process::Run({"echo", "$HOME;", "`id`", "a b"}, 10000, &output, &status), 1);
    EXPECT_EQ(output, "$HOME; `id` a b\n");
}

TEST(ProcessTest, MissingProgramFailsToStart) {
    Process p;
    errno = 0;
    // The failed exec is reported by Start itself, with its errno, and not as an exit status of
    // the child. errno is cleared beforehand so that ENOENT can only come from this call.
    EXPECT_EQ(p.Start({"/nonexistent/program"}), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(p.Start({}), -1);
    EXPECT_EQ(p.Wait(0), -1);
    EXPECT_EQ(Process::Run({"no-such-program-anywhere"}, 1000, nullptr, nullptr), -1);
}

TEST(ProcessTest, WaitTimesOutThenKillReaps) {
    Process p;
    ASSERT_EQ(p.Start({"sleep", "30"}), 0);
    EXPECT_TRUE(p.Running());
    // A timeout gives 0 and leaves the process running, so Kill below still has something to end.
    EXPECT_EQ(p.Wait(20), 0);
    EXPECT_EQ(p.Kill(), 0);
    EXPECT_FALSE(p.Running());
    int status = 0;
    // Kill has already reaped the process, yet Wait can still give its status.
    EXPECT_EQ(p.Wait(0, &status), 1);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(p.Signal(SIGTERM), -1) << "never signal a reaped pid";

    std::string output;
    // Run also returns 0 on a timeout, but by then it has ended the child, as the status shows.
    EXPECT_EQ(Process::Run({"sleep", "30"}, 50, &output, &status), 0);
    EXPECT_TRUE(WIFSIGNALED(status));
}

TEST(ProcessTest, DestroyingARunningProcessKillsAndReapsIt) {
    pid_t pid;
    {
        Process p;
        ASSERT_EQ(p.Start({"sleep", "30"}), 0);
        pid = p.pid();
        // The move leaves p with pid -1, so only moved ends the process when the block closes.
        Process moved = std::move(p);
        EXPECT_EQ(p.pid(), -1);
        EXPECT_EQ(moved.pid(), pid);
    }
    errno = 0;
    // Signal 0 merely tests whether the pid exists, and that succeeds for a zombie too. ESRCH
    // therefore shows that the process was reaped as well as killed.
    EXPECT_EQ(kill(pid, 0), -1) << "still there, or a zombie";
    EXPECT_EQ(errno, ESRCH);
}

TEST(ProcessTest, ACopyAnswersOnItsPipeAndCannotTakeTheCallerDown) {
    std::string answer;
    int status = -1;
    // Runs in a copy of this process. What it writes to fd is the answer; the printed line is
    // flushed to show that standard output stays out of it.
    auto answers = [](int fd) {
        std::printf("a library's chatter\n");
        std::fflush(stdout);
        if (write(fd, "answer", 6) != 6) _exit(1);
    };
    EXPECT_EQ(Process::RunCopy(answers, 10000, 4096, &answer, &status), 1);
    EXPECT_EQ(answer, "answer") << "standard output is not the answer";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    auto crashes = [](int) {
        // Restores the default action first, so that the raised signal is certain to end the copy
        // whatever handler it inherited.
        signal(SIGTERM, SIG_DFL);
        raise(SIGTERM);
    };
    EXPECT_EQ(Process::RunCopy(crashes, 10000, 4096, nullptr, &status), 1);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);

    auto hangs = [](int) {
        for (;;) pause();
    };
    EXPECT_EQ(Process::RunCopy(hangs, 50, 4096, nullptr, &status), 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    // A copy that writes without end is read no further than the limit and then ended.
    auto floods = [](int fd) {
        std::string block(4096, 'x');
        while (write(fd, block.data(), block.size()) > 0) {
        }
    };
    answer.clear();
    // The limit is 100 bytes but the writer sends blocks of 4096, so the check allows for one
    // whole block having been read.
    EXPECT_EQ(Process::RunCopy(floods, 10000, 100, &answer, &status), 1);
    EXPECT_LE(answer.size(), 4096u);
}

class DynloadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = env_.Root() + "/modules";
        std::filesystem::create_directory(dir_);
        // chmod sets the exact mode, whereas the mode given at creation is narrowed by the umask.
        // The refusal tests need to start from known modes.
        chmod(dir_.c_str(), 0755);
        lib_ = dir_ + "/libtest.so";
        std::filesystem::copy_file(PLATFORM_TEST_LIBRARY, lib_);
        chmod(lib_.c_str(), 0755);
    }
    testsupport::TempEnvironment env_;
    std::string dir_, lib_;
};

TEST_F(DynloadTest, LoadsATrustedLibraryAndFindsItsSymbols) {
    std::string error;
    void* lib = LoadLibrary(lib_, &error);
    ASSERT_NE(lib, nullptr) << error;
    auto answer = reinterpret_cast<int (*)()>(FindSymbol(lib, "platform_test_answer", &error));
    ASSERT_NE(answer, nullptr) << error;
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(FindSymbol(lib, "no_such_symbol", &error), nullptr);
    EXPECT_NE(error.find("no_such_symbol"), std::string::npos) << error;
    // Comes last because answer points into the library and must not be called once it is
    // unloaded.
    EXPECT_EQ(FreeLibrary(lib), 0);
}

TEST_F(DynloadTest, RefusesWhatOthersCouldHaveWritten) {
    std::string error;
    std::string link = env_.Root() + "/link.so";
    std::filesystem::create_symlink(lib_, link);
    // A symbolic link to an acceptable library is accepted, so the link as such is no ground for
    // refusal in the checks below.
    EXPECT_TRUE(CheckLibraryFile(link, &error)) << error;

    EXPECT_FALSE(CheckLibraryFile("libtest.so", &error)) << "never searched for";
    EXPECT_FALSE(CheckLibraryFile(dir_ + "/missing.so", &error));
    EXPECT_FALSE(CheckLibraryFile(dir_, &error)) << "a directory is no library";

    chmod(lib_.c_str(), 0775);
    EXPECT_EQ(LoadLibrary(lib_, &error), nullptr);
    EXPECT_NE(error.find("writable by group or others"), std::string::npos) << error;
    // Each mode is put back before the next check, so that every refusal has a single cause.
    chmod(lib_.c_str(), 0755);

    // Write permission for others on the directory would let them replace the file, whatever the
    // mode of the file itself.
    chmod(dir_.c_str(), 0757);
    EXPECT_FALSE(CheckLibraryFile(lib_, &error));
    EXPECT_FALSE(CheckLibraryFile(link, &error)) << "the link's target directory counts too";
    chmod(dir_.c_str(), 0755);

    std::string junk = dir_ + "/junk.so";
    FILE* f = std::fopen(junk.c_str(), "w");
    std::fputs("not a library\n", f);
    std::fclose(f);
    // Mode 0644 passes the permission rules, so the refusal has to come from the loader, which
    // finds no library in the file.
    chmod(junk.c_str(), 0644);
    EXPECT_EQ(LoadLibrary(junk, &error), nullptr);
    EXPECT_NE(error.find("junk.so"), std::string::npos) << "dlerror's text: " << error;
}

}  // namespace
}  // namespace platform
