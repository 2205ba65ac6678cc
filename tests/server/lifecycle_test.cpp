// sentryd and sentryd-svc as a person or script runs them: the switches, the service
// lifecycle, debug mode and its signals, a listener that cannot bind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "platform/service/service.h"
#include "resources/messages.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::Eventually;
using testsupport::PortAccepts;
using testsupport::ProgramPath;
using testsupport::RunProgram;
using testsupport::RunResult;

// Holds the server's own settings. SetUp writes the port and policy path here before any program
// runs, and later tests change "Port" here to make the listener move.
const std::string kServerKey = "Software\\Quorvane\\Socks5\\Server";
// The service's registration. The tests take the service as installed exactly when this key has an
// "ImagePath".
const std::string kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\sentryd";

// The arguments come by value so that the program's path can be put in front of them. An empty
// list runs sentryd with no switch at all, which asks for the service to be started.
RunResult Sentryd(std::vector<std::string> args) {
    args.insert(args.begin(), ProgramPath("sentryd"));
    return RunProgram(args);
}

RunResult Svc(std::vector<std::string> args) {
    args.insert(args.begin(), ProgramPath("sentryd-svc"));
    return RunProgram(args);
}

// Returns the whole output with its newline, so callers compare with "4 running\n". The exit
// status is dropped; tests that expect a query to fail call Svc directly.
std::string State() {
    return Svc({"query", "sentryd"}).output;
}

std::string Link(const std::string& path) {
    // With an error code, read_symlink does not throw: a link that cannot be read gives an empty
    // string, and the caller's comparison fails instead of the test aborting.
    std::error_code error;
    return std::filesystem::read_symlink(path, error).string();
}

// True when the process ignores `signo` (the SigIgn mask of /proc/<pid>/status).
bool Ignores(pid_t pid, int signo) {
    std::string status = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("SigIgn:");
    if (at == std::string::npos) return false;
    // The offset 7 skips "SigIgn:", and stoull passes over the blank that follows and stops at the
    // end of the line.
    unsigned long long mask = std::stoull(status.substr(at + 7), nullptr, 16);
    // Signal n is bit n - 1 of the mask. SIGPIPE is 13, so a mask of 0x1000 shifted right by 12
    // leaves 1.
    return (mask >> (signo - 1)) & 1;
}

bool Installed() {
    return platform::RegGetMultiString(kServiceKey, "ImagePath").has_value();
}

// A socket listening on every address at `port`, as another program holding the port.
int HoldPort(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
        close(fd);
        return -1;
    }
    // The caller owns the descriptor, and closing it is what frees the port again.
    return fd;
}

// gtest builds a new fixture for each test, so each starts with its own environment, its own port
// and an empty policy.
class LifecycleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Comes before any service is started, because the tests later collect the detached
        // service's exit status with ReapProcess.
        testsupport::AdoptDetachedProcesses();
        port_ = testsupport::FreeLoopbackPort();
        platform::RegSetDword(kServerKey, "Port", static_cast<uint32_t>(port_));
        platform::RegSetString(kServerKey, "Configuration File",
                               env_.WriteFile("sentryd.conf", "# empty policy\n"));
    }

    // Built before SetUp runs and destroyed after the test body, so it outlives the ServiceGuard
    // and ServerProcess objects that the tests create as locals.
    testsupport::TempEnvironment env_;
    int port_ = 0;
};

// The ids of the "<category>.<level> <id>: " lines of a log text, in order, keeping those
// in `filter`.
std::vector<int> LoggedIds(const std::string& text, const std::vector<int>& filter) {
    std::vector<int> ids;
    // Tries the text after each space, up to the next ": ". In "misc.info 1124: Quorvane" the
    // space after "misc.info" gives "1124", which is an id; pieces holding anything but digits are
    // skipped.
    for (size_t at = text.find(' '); at != std::string::npos; at = text.find(' ', at + 1)) {
        size_t colon = text.find(": ", at + 1);
        // With no ": " further on, no later space can begin an id either, so the scan ends.
        if (colon == std::string::npos) break;
        std::string word = text.substr(at + 1, colon - at - 1);
        if (word.empty() || word.find_first_not_of("0123456789") != std::string::npos) continue;
        int id = std::stoi(word);
        // Other numbers in message text that happen to stand before ": " are dropped here, unless
        // they equal a wanted id. An id listed twice in the filter would be recorded twice.
        for (int f : filter) {
            if (f == id) ids.push_back(id);
        }
    }
    return ids;
}

TEST_F(LifecycleTest, InstallStartPauseContinueConfigureStopRemove) {
    // The service's messages go to a file, where the test can read them.
    std::string logFile = env_.Root() + "/service.log";
    // Replaces the empty policy from SetUp under the same name, so the path already stored in the
    // registry still leads to it. This must happen before the service starts and reads it.
    env_.WriteFile("sentryd.conf", "logging misc debug file " + logFile +
                                       "\nlogging system info file " + logFile + "\n");
    RunResult r = Sentryd({"-install"});
    ASSERT_EQ(r.status, 0) << r.output;
    // The path and the switch are separate strings of the multi-string value, so a path with
    // spaces needs no quoting.
    EXPECT_EQ(platform::RegGetMultiString(kServiceKey, "ImagePath"),
              (std::vector<std::string>{ProgramPath("sentryd"), "-start"}));
    EXPECT_EQ(State(), "1 stopped\n");

    testsupport::ServiceGuard guard("sentryd");
    r = Svc({"start", "sentryd"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(State(), "4 running\n");
    // Kept for the rest of the test: the signal, the /proc checks and the final reaping all need
    // it.
    pid_t pid = guard.Pid();
    ASSERT_GT(pid, 0);
    // The private store reached the service: it listens on the port written there.
    ASSERT_TRUE(Eventually([&] { return PortAccepts(port_); }));
    // Detached: its own session, in the installer's working directory, streams on /dev/null.
    EXPECT_NE(getsid(pid), getsid(0));
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(Link("/proc/" + std::to_string(pid) + "/cwd"), cwd);
    for (int fd = 0; fd <= 2; ++fd) {
        EXPECT_EQ(Link("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)), "/dev/null");
    }

    r = Sentryd({});  // asking to start it again fails, and says so
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("1109: Starting Quorvane Ferrowall failed - "), std::string::npos)
        << r.output;

    r = Svc({"pause", "sentryd"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "7 paused\n");
    // The printed state alone does not show that the socket is gone, so the port itself is probed
    // until it refuses.
    EXPECT_TRUE(Eventually([&] { return !PortAccepts(port_); }));
    EXPECT_EQ(State(), "7 paused\n");
    r = Svc({"continue", "sentryd"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "4 running\n");
    ASSERT_TRUE(Eventually([&] { return PortAccepts(port_); }));

    // Reconfigure with the port unchanged: the listener stays where it is.
    r = Sentryd({"config"});
    ASSERT_EQ(r.status, 0) << r.output;
    // Checked once, without waiting, because the listener should not have gone away. The log
    // sequence at the end confirms that this step caused no restart.
    EXPECT_TRUE(PortAccepts(port_));
    EXPECT_EQ(State(), "4 running\n");

    // With a new port the listener moves.
    int next = testsupport::FreeLoopbackPort();
    platform::RegSetDword(kServerKey, "Port", static_cast<uint32_t>(next));
    r = Sentryd({"/CONFIG"});
    ASSERT_EQ(r.status, 0) << r.output;
    // Both halves must hold at the same moment: the new port answers and the old one has been
    // given up.
    EXPECT_TRUE(Eventually([&] { return PortAccepts(next) && !PortAccepts(port_); }));

    // SIGHUP is the same reconfigure control.
    platform::RegSetDword(kServerKey, "Port", static_cast<uint32_t>(port_));
    ASSERT_EQ(kill(pid, SIGHUP), 0);
    EXPECT_TRUE(Eventually([&] { return PortAccepts(port_) && !PortAccepts(next); }));

    r = Svc({"stop", "sentryd"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "1 stopped\n");
    EXPECT_EQ(testsupport::ReapProcess(pid), 0);
    EXPECT_FALSE(PortAccepts(port_));
    // Pause and continue, then the two port changes: the same config without one is silent.
    std::string log = testsupport::ReadFile(logFile);
    // Of the three restarts expected, the first belongs to the continue, the second to the move to
    // the new port and the third to the SIGHUP that moves back. A fourth would mean that the
    // unchanged reconfigure restarted the listener too.
    EXPECT_EQ(LoggedIds(log, {msg::kServicePausing.id, msg::kServiceWaitContinue.id,
                              msg::kServiceResumed.id, msg::kListenerRestarting.id}),
              (std::vector<int>{msg::kServicePausing.id, msg::kServiceWaitContinue.id,
                                msg::kServiceResumed.id, msg::kListenerRestarting.id,
                                msg::kListenerRestarting.id, msg::kListenerRestarting.id}))
        << log;
    EXPECT_NE(log.find("misc.info 1124: Quorvane Zq Server restarting at "), std::string::npos);

    // The service is stopped but still installed, so the failure is 1107. Once it is removed, the
    // same switch fails earlier with 1105, as SwitchesReportFailedServiceCalls checks.
    r = Sentryd({"config"});  // nothing runs to reconfigure
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("1107: Configuring Quorvane Ferrowall failed - "), std::string::npos)
        << r.output;

    r = Sentryd({"remove"});  // stopped: no stop messages, just the removal
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(Installed());
    r = Svc({"query", "sentryd"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("does not exist"), std::string::npos) << r.output;
}

TEST_F(LifecycleTest, RemoveStopsARunningServiceButNotWithAnExtraArgument) {
    ASSERT_EQ(Sentryd({"-install"}).status, 0);
    testsupport::ServiceGuard guard("sentryd");
    ASSERT_EQ(Svc({"start", "sentryd"}).status, 0);
    pid_t pid = guard.Pid();
    ASSERT_GT(pid, 0);

    // An extra argument turns the removal into a silent no-op with status 0, so the status proves
    // nothing; the registry key and the state must be checked as well.
    RunResult r = Sentryd({"remove", "now"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "");
    EXPECT_TRUE(Installed());
    EXPECT_EQ(State(), "4 running\n");

    // A second dispatcher for the same service is refused while the first answers.
    r = Sentryd({"-start"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(State(), "4 running\n");

    r = Sentryd({"-remove"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(Installed());
    // Status 0 shows that the removal let the running process finish by itself and did not kill
    // it.
    EXPECT_EQ(testsupport::ReapProcess(pid), 0);
}

TEST_F(LifecycleTest, NoArgumentStartsTheServiceAndSigtermStopsIt) {
    ASSERT_EQ(Sentryd({"install"}).status, 0);
    testsupport::ServiceGuard guard("sentryd");
    RunResult r = Sentryd({});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(State(), "4 running\n");
    pid_t pid = guard.Pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(testsupport::ReapProcess(pid), 0);
    // Asked after the process is gone, so the stopped state has to be known without it.
    EXPECT_EQ(State(), "1 stopped\n");
}

TEST_F(LifecycleTest, SvcToolListsConfiguresAndRefuses) {
    ASSERT_EQ(Sentryd({"-install", "v"}).status, 0);
    RunResult r = Svc({"list"});
    EXPECT_EQ(r.status, 0);
    // The columns are service name, state number, state word and display name. The "v" given to
    // the install chose the display name.
    EXPECT_EQ(r.output, "sentryd 1 stopped Quorvane Tunnelgate\n");

    ASSERT_EQ(Svc({"config", "sentryd", "start", "disabled"}).status, 0);
    // Start types are stored as the numbers Windows uses: 4 is disabled and 3, checked below, is
    // manual.
    EXPECT_EQ(platform::RegGetDword(kServiceKey, "Start"), 4u);
    r = Svc({"start", "sentryd"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("disabled"), std::string::npos) << r.output;
    ASSERT_EQ(Svc({"config", "sentryd", "start", "manual"}).status, 0);
    EXPECT_EQ(platform::RegGetDword(kServiceKey, "Start"), 3u);

    // 128 is accepted as a control code, unlike the "x" below, so this refusal comes from the
    // service not running.
    r = Svc({"control", "sentryd", "128"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("has not been started"), std::string::npos) << r.output;
    // Malformed commands: none at all, an unknown verb, an unknown start type, a control code that
    // is not a number, and a missing service name. Just the exit status is checked.
    for (std::vector<std::string> bad :
         std::vector<std::vector<std::string>>{{},
                                               {"frobnicate", "sentryd"},
                                               {"config", "sentryd", "start", "sometimes"},
                                               {"control", "sentryd", "x"},
                                               {"query"}}) {
        EXPECT_EQ(Svc(bad).status, 1);
    }
    r = Svc({"query", "nosuch"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("does not exist"), std::string::npos) << r.output;
}

// The word may stand bare or after one arbitrary character, in either letter case, and must match
// to its end. That is why "--install", which leaves "-install", and "-installer" do nothing.
TEST_F(LifecycleTest, InstallSpellings) {
    struct Case {
        std::vector<std::string> args;
        const char* display;  // null: nothing is installed
    } cases[] = {
        {{"-install"}, "Quorvane Ferrowall"},
        {{"/INSTALL"}, "Quorvane Ferrowall"},
        {{"xinstall"}, "Quorvane Ferrowall"},  // whatever the first character is
        {{"install"}, "Quorvane Ferrowall"},
        {{"-install", "v"}, "Quorvane Tunnelgate"},
        {{"-install", "Version2"}, "Quorvane Tunnelgate"},
        {{"-install", "x"}, "Quorvane Ferrowall"},
        {{"-install", "x", "v"}, "Quorvane Ferrowall"},  // only the second argument counts
        {{"-installer"}, nullptr},
        {{"--install"}, nullptr},
    };
    for (const Case& c : cases) {
        // Shows at most two arguments, so the cases "x" and "x v" carry the same label in a
        // failure message.
        std::string label = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        RunResult r = Sentryd(c.args);
        // Unrecognised spellings exit with 0 as well, so only the registry tells whether anything
        // was installed.
        EXPECT_EQ(r.status, 0) << label << ": " << r.output;
        auto display = platform::RegGetString(kServiceKey, "DisplayName");
        if (c.display == nullptr) {
            EXPECT_FALSE(display.has_value()) << label;
        } else {
            // The "(none)" fallback turns a missing name into a readable mismatch.
            EXPECT_EQ(display.value_or("(none)"), c.display) << label;
        }
        // Clears the registration between cases. Otherwise the next install would fail because the
        // service exists, and the null cases would find the previous display name.
        platform::RegDeleteKey(platform::HKEY_LOCAL_MACHINE, kServiceKey.c_str());
    }
}

TEST_F(LifecycleTest, SwitchesReportFailedServiceCalls) {
    ASSERT_EQ(Sentryd({"-install"}).status, 0);
    RunResult r = Sentryd({"-install"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("1097: CreateService failed - File exists"), std::string::npos)
        << r.output;
    // From here on no service is installed, which is what makes each switch in the loop fail at
    // OpenService.
    ASSERT_EQ(Sentryd({"remove"}).status, 0);

    for (const char* sw : {"remove", "-Remove", "config", ""}) {
        std::vector<std::string> args;
        // The empty string stands for running without arguments, so it is left out and not passed
        // as an empty argument.
        if (*sw) args.push_back(sw);
        r = Sentryd(args);
        EXPECT_EQ(r.status, 1) << sw;
        EXPECT_NE(r.output.find("1105: OpenService failed - "), std::string::npos) << sw;
    }
    r = Sentryd({"bogus"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "");

    // The log name is the product name, which the Ferrowall key decides.
    EXPECT_NE(Sentryd({"remove"}).output.find(" Quorvane Tunnelgate["), std::string::npos);
    // The removal still fails after this. The failure is wanted, since its message line carries
    // the log name, found between a space and "[".
    platform::RegSetDword("SOFTWARE\\Quorvane\\Ferrowall", "Installed", 1);
    EXPECT_NE(Sentryd({"remove"}).output.find(" Quorvane Ferrowall["), std::string::npos);
}

TEST_F(LifecycleTest, InstallRecordsALongProgramPathWhole) {
    // Each step adds 29 characters, so a root of 20 grows to 426 after 14 steps. The total gets
    // long while each directory name stays short enough for the file system.
    std::string dir = env_.Root();
    while (dir.size() < 400) dir += "/a-rather-long-directory-name";
    std::filesystem::create_directories(dir);
    std::string copy = dir + "/sentryd";
    std::filesystem::copy_file(ProgramPath("sentryd"), copy);
    // Runs the copy directly, because Sentryd would run the program from its usual place and
    // record that path.
    RunResult r = RunProgram({copy, "-install"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(platform::RegGetMultiString(kServiceKey, "ImagePath"),
              (std::vector<std::string>{copy, "-start"}));
}

TEST_F(LifecycleTest, ServicePausesItselfWhenItsPortIsHeldUntilContinued) {
    // The port must be taken before the service starts, so that its first bind already fails.
    int blocker = HoldPort(port_);
    ASSERT_GE(blocker, 0);
    ASSERT_EQ(Sentryd({"-install"}).status, 0);
    testsupport::ServiceGuard guard("sentryd");
    // The start succeeds although the port is held. The pause follows on its own afterwards, hence
    // the polling for it.
    ASSERT_EQ(Svc({"start", "sentryd"}).status, 0);
    EXPECT_TRUE(Eventually([] { return State() == "7 paused\n"; }));
    // The port has to be free before the continue, or the service would meet the same bind failure
    // again.
    close(blocker);
    RunResult r = Svc({"continue", "sentryd"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(Eventually([&] { return PortAccepts(port_); }));
    EXPECT_EQ(State(), "4 running\n");
}

TEST_F(LifecycleTest, DebugModeFollowsSignals) {
    testsupport::ServerProcess server(env_, port_);
    // The messages looked for below are of the misc and system categories, so the policy sends
    // both to the system log before the server starts.
    server.SetPolicy("logging misc info system\nlogging system info system\n");
    ASSERT_TRUE(server.Start()) << server.Log();
    // A write to a vanished client must not end the server.
    EXPECT_TRUE(Ignores(server.Pid(), SIGPIPE));
    int next = testsupport::FreeLoopbackPort();
    platform::RegSetDword(kServerKey, "Port", static_cast<uint32_t>(next));
    ASSERT_TRUE(server.Signal(SIGHUP));
    EXPECT_TRUE(Eventually([&] { return PortAccepts(next) && !PortAccepts(port_); }))
        << server.Log();
    EXPECT_TRUE(server.WaitForLog("misc.info 1124: Quorvane Zq Server restarting at "));
    ASSERT_TRUE(server.Signal(SIGTERM));
    EXPECT_EQ(server.WaitExit(), 0) << server.Log();

    // The stored port is still the new one, so the second server is expected there. A separate
    // process also lets SIGINT be tested after SIGTERM has ended the first.
    testsupport::ServerProcess again(env_, next);
    ASSERT_TRUE(again.Start()) << again.Log();
    ASSERT_TRUE(again.Signal(SIGINT));  // Ctrl+C
    EXPECT_EQ(again.WaitExit(), 0) << again.Log();
    EXPECT_NE(again.Log().find("system.info 1099: Stopping Quorvane Tunnelgate"), std::string::npos)
        << again.Log();
}

TEST_F(LifecycleTest, DebugModeLogsTheBindFailureAndTheSelfPause) {
    int blocker = HoldPort(port_);
    ASSERT_GE(blocker, 0);
    testsupport::ServerProcess server(env_, port_);
    ASSERT_TRUE(server.Start({"debug"}, false));
    // Ends after the colon because the reason that follows is the system's own text, which the
    // test leaves open.
    std::string bind = "misc.error 1128: Bind failed for 0.0.0.0:" + std::to_string(port_) + ": ";
    EXPECT_TRUE(server.WaitForLog(bind)) << server.Log();
    EXPECT_TRUE(
        server.WaitForLog("system.fatal 1047: Fatal error, unable to accept new "
                          "connections. Pausing service to allow existing connections "
                          "to complete."))
        << server.Log();
    // A stop while paused ends the server.
    ASSERT_TRUE(server.Signal(SIGTERM));
    EXPECT_EQ(server.WaitExit(), 0) << server.Log();
    // Held until the server has exited, so the server cannot get the port at any time during the
    // test.
    close(blocker);
}

}  // namespace
