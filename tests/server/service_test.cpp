// The service manager layer: the database in the registry store, and a service dispatched
// in this process and controlled through its socket.
#include "platform/service/service.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "platform/sync.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform;

// Drives the service database and the control channel from the client side, with a fresh
// environment in each test. The handles returned by Create and Open stay owned by this class and
// are closed together at scope end. The database, unit and start tests use it alone, while
// DispatcherTest adds a thread that runs TestService::Main through the real dispatcher as the test
// thread sends controls and polls the status. Two static events gate the way from start pending to
// running to stopped, so a test decides how far the service gets. The environment is declared
// before the handles throughout, so it outlives them.
class Handles {
  public:
    Handles() : manager(OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)) {}
    ~Handles() {
        // Deleting a service does not remove its handle from this list, so a handle whose entry a
        // test deleted is still closed here.
        for (SC_HANDLE h : services) CloseServiceHandle(h);
        if (manager) CloseServiceHandle(manager);
    }
    // The image is the program followed by its arguments. On refusal the result is null and
    // nothing is stored, so the caller can go straight on to ServiceLastError().
    SC_HANDLE Create(const char* name, DWORD start = SERVICE_DEMAND_START,
                     std::vector<std::string> image = {"/bin/true", "-start"}) {
        SC_HANDLE h =
            CreateService(manager, name, "Display", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                          start, SERVICE_ERROR_NORMAL, image, nullptr);
        if (h) services.push_back(h);
        return h;
    }
    SC_HANDLE Open(const char* name) {
        SC_HANDLE h = OpenService(manager, name, SERVICE_ALL_ACCESS);
        if (h) services.push_back(h);
        return h;
    }
    SC_HANDLE manager;
    std::vector<SC_HANDLE> services;
};

TEST(ServiceDatabaseTest, CreateQueryChangeListDelete) {
    testsupport::TempEnvironment env;
    Handles h;
    ASSERT_NE(h.manager, nullptr);
    SC_HANDLE s = h.Create("svc-a", SERVICE_AUTO_START);
    ASSERT_NE(s, nullptr);
    const std::string key = ServiceKeyPath("svc-a");
    EXPECT_EQ(RegGetMultiString(key, "ImagePath"),
              (std::vector<std::string>{"/bin/true", "-start"}));
    // The raw numbers pin the stored values: 2 is SERVICE_AUTO_START, passed above, 0x10 is
    // SERVICE_WIN32_OWN_PROCESS and 1 is SERVICE_ERROR_NORMAL.
    EXPECT_EQ(RegGetDword(key, "Start"), 2u);
    EXPECT_EQ(RegGetDword(key, "Type"), 0x10u);
    EXPECT_EQ(RegGetDword(key, "ErrorControl"), 1u);
    EXPECT_EQ(RegGetString(key, "ObjectName"), "LocalSystem");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The entry is expected to remember the directory its creator was in, so the test compares
    // with its own current directory.
    EXPECT_EQ(RegGetString(key, "WorkingDirectory"), std::string(cwd));

    EXPECT_EQ(h.Create("svc-a"), nullptr);
    EXPECT_EQ(ServiceLastError(), SVC_ERROR_SERVICE_EXISTS);
    EXPECT_EQ(errno, EEXIST);

    SERVICE_STATUS status;
    ASSERT_TRUE(QueryServiceStatus(s, &status));  // installed, not running: stopped
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(ServiceLastError(), SVC_ERROR_SERVICE_NOT_ACTIVE);

    // Only the start type gets a new value; the display name read back below must have survived
    // the change.
    ASSERT_TRUE(
        ChangeServiceConfig(s, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE, nullptr));
    QUERY_SERVICE_CONFIG config;
    ASSERT_TRUE(QueryServiceConfig(s, &config));
    EXPECT_EQ(config.dwStartType, SERVICE_DISABLED);
    EXPECT_EQ(config.displayName, "Display");
    // The specific error matters: a /bin/true that was really launched would end early and fail
    // too, but as SVC_ERROR_PROCESS_ABORTED.
    EXPECT_FALSE(StartService(s, 0, nullptr));
    EXPECT_EQ(ServiceLastError(), SVC_ERROR_SERVICE_DISABLED);

    // Keys that are not services (no image path) are not listed.
    RegSetString(ServiceKeyPath("Tcpip") + "\\Parameters", "Note", "x");
    ASSERT_NE(h.Create("svc-b"), nullptr);
    std::vector<ENUM_SERVICE_STATUS> list;
    ASSERT_TRUE(EnumServicesStatus(h.manager, &list));
    // Three keys now exist under the services, but Tcpip has only a Parameters subkey and no
    // ImagePath, which leaves two.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].serviceName, "svc-a");
    EXPECT_EQ(list[1].serviceName, "svc-b");
    EXPECT_EQ(list[0].status.dwCurrentState, SERVICE_STOPPED);

    ASSERT_TRUE(DeleteService(s));
    // The lookup by name must fail even though the handle s is still open.
    EXPECT_EQ(h.Open("svc-a"), nullptr);
    EXPECT_EQ(ServiceLastError(), SVC_ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_EQ(errno, ENOENT);
}

TEST(ServiceDatabaseTest, RefusesNamesThatWouldLeaveTheirDirectories) {
    testsupport::TempEnvironment env;
    Handles h;
    // A name becomes part of a registry key and of the socket path, RunDir/name.ctl, so "../x"
    // would put the socket one directory up. The others are empty, hold a slash or a backslash,
    // start with a dot or contain a space.
    for (const char* name : {"", "../x", "a/b", "a\\b", ".hidden", "sp ace"}) {
        EXPECT_EQ(h.Create(name), nullptr) << name;
        EXPECT_EQ(ServiceLastError(), SVC_ERROR_INVALID_PARAMETER) << name;
    }
    // The name is acceptable here; the refusal is for a program path that is not absolute.
    EXPECT_EQ(h.Create("rel", SERVICE_DEMAND_START, {"relative/prog"}), nullptr);
}

// The unit the layer writes for systemd: the account, reload and hardening of the entry.
TEST(ServiceUnitTest, RunsAsTheEntrysAccountReloadsWithConfigAndIsHardened) {
    testsupport::TempEnvironment env;
    Handles h;
    EXPECT_EQ(ServiceUnitText("sentryd"), "");  // no entry, no unit
    ASSERT_NE(h.Create("sentryd", SERVICE_DEMAND_START, {"/usr/sbin/sentryd", "-start"}), nullptr);
    std::string root = ServiceUnitText("sentryd");
    // Each expected text ends in a newline, so it must close its line: a second capability after
    // CAP_NET_BIND_SERVICE would make the last one fail.
    for (const char* line :
         {"ExecStart=\"/usr/sbin/sentryd\" \"-start\"\n",
          "ExecReload=\"/usr/sbin/sentryd\" \"config\"\n", "Restart=on-failure\n",
          "NoNewPrivileges=yes\n", "ProtectSystem=strict\n", "ProtectHome=yes\n",
          "PrivateTmp=yes\n", "RuntimeDirectory=sentryd\n", "LogsDirectory=sentryd\n",
          "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n"}) {
        EXPECT_NE(root.find(line), std::string::npos) << line << root;
    }
    // LocalSystem is root: no User=, and root needs no ambient capability.
    EXPECT_EQ(root.find("User="), std::string::npos);
    EXPECT_EQ(root.find("AmbientCapabilities="), std::string::npos);

    const std::string key = ServiceKeyPath("sentryd");
    // Writing the registry value is enough to change the account, because the unit text is
    // expected to follow the entry on the next call.
    ASSERT_EQ(RegSetString(key, "ObjectName", "sentryd"), ERROR_SUCCESS);
    std::string user = ServiceUnitText("sentryd");
    // The leading newline makes the match start at the beginning of a line, and the single string
    // also fixes Group= directly after User=.
    EXPECT_NE(user.find("\nUser=sentryd\nGroup=sentryd\n"), std::string::npos) << user;
    EXPECT_NE(user.find("\nAmbientCapabilities=CAP_NET_BIND_SERVICE\n"), std::string::npos);
    // An account systemd would read as something else falls back to root.
    ASSERT_EQ(RegSetString(key, "ObjectName", "a b\nExecStartPre=/bin/sh"), ERROR_SUCCESS);
    EXPECT_EQ(ServiceUnitText("sentryd").find("User="), std::string::npos);
    ASSERT_EQ(RegSetString(key, "DisplayName", "x\nExecStartPre=/bin/sh"), ERROR_SUCCESS);
    // The display name is free text, so its words may appear inside a line; what must not happen
    // is that its newline starts a directive of its own.
    EXPECT_EQ(ServiceUnitText("sentryd").find("\nExecStartPre"), std::string::npos);

    // systemd's own judgement of the unit, where systemd is installed: it must load, and its
    // exposure must stay below 4.5 (the threshold is in tenths).
    if (access("/usr/bin/systemd-analyze", X_OK) != 0) {
        GTEST_SKIP() << "systemd-analyze is not installed";
    }
    // Both texts were taken before the malformed account and display name were written, so these
    // are the two units a proper entry gives.
    for (const std::string& text : {root, user}) {
        std::string path = env.WriteFile("sentryd.service", text);
        testsupport::RunResult r =
            testsupport::RunProgram({"/usr/bin/systemd-analyze", "security", "--offline=true",
                                     "--no-pager", "--threshold=45", path});
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output.find("Failed"), std::string::npos) << r.output;
    }
}

// Started by root, a service runs as its entry's account, as its unit does.
TEST(ServiceStartTest, RootStartsTheServiceAsTheEntrysAccount) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start a service as another account";
    testsupport::TempEnvironment env;
    // The service runs as another user, who needs search permission on this directory to reach the
    // output directory by path.
    ASSERT_EQ(chmod(env.Root().c_str(), 0711), 0);
    std::string out = env.Root() + "/out";
    ASSERT_EQ(mkdir(out.c_str(), 0777), 0);
    // The mode given to mkdir is cut by the umask: with 022, 0777 becomes 0755 and the other
    // account could not write. chmod is not affected.
    ASSERT_EQ(chmod(out.c_str(), 0777), 0);
    Handles h;
    // The shell leaves its user and group ids in files and exits without ever connecting to a
    // dispatcher, so the files show the account although the start itself is reported as failed.
    SC_HANDLE s = h.Create("svc-as", SERVICE_DEMAND_START,
                           {"/bin/sh", "-c", "id -u >" + out + "/uid; id -G >" + out + "/groups"});
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(RegSetString(ServiceKeyPath("svc-as"), "ObjectName", "nobody"), ERROR_SUCCESS);
    EXPECT_FALSE(StartService(s, 0, nullptr));  // it ends without ever running
    EXPECT_EQ(ServiceLastError(), SVC_ERROR_PROCESS_ABORTED);
    EXPECT_EQ(testsupport::ReadFile(out + "/uid"), "65534\n");
    EXPECT_EQ(testsupport::ReadFile(out + "/groups"), "65534\n");  // root's groups are gone
    struct stat st {};
    ASSERT_EQ(stat(env.RunDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);  // the runtime directory is the account's to use

    // An account that does not exist must stop the start, not let the service run as root.
    ASSERT_EQ(RegSetString(ServiceKeyPath("svc-as"), "ObjectName", "no-such-account-zz"),
              ERROR_SUCCESS);
    EXPECT_FALSE(StartService(s, 0, nullptr));
    EXPECT_EQ(ServiceLastError(), SVC_ERROR_ACCESS_DENIED);
}

TEST(ServiceStartTest, AProcessThatEndsBeforeRunningIsAFailure) {
    testsupport::TempEnvironment env;
    testsupport::AdoptDetachedProcesses();
    Handles h;
    SC_HANDLE ends = h.Create("ends", SERVICE_DEMAND_START, {"/bin/false"});
    ASSERT_NE(ends, nullptr);
    EXPECT_FALSE(StartService(ends, 0, nullptr));
    EXPECT_EQ(ServiceLastError(), SVC_ERROR_PROCESS_ABORTED);
    SC_HANDLE missing = h.Create("missing", SERVICE_DEMAND_START, {"/nonexistent/program"});
    ASSERT_NE(missing, nullptr);
    // Unlike /bin/false, this program cannot be executed at all, and the reason must come back to
    // the caller in errno.
    EXPECT_FALSE(StartService(missing, 0, nullptr));
    EXPECT_EQ(errno, ENOENT);
    // Reaps whatever children have ended, without blocking. The loop stops at 0, when those left
    // are still running, and at -1, when there are none.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// A manual reset event stays set until reset() is called, so a set() that comes before the wait is
// not lost, and one left from an earlier test would let the service run on.
ManualResetEvent gRunning;
ManualResetEvent gStop;

// A service dispatched on a thread of this process.
struct TestService {
    static inline SERVICE_STATUS_HANDLE handle = nullptr;
    static inline ManualResetEvent& running = gRunning;
    static inline ManualResetEvent& stop = gStop;
    static inline std::mutex lock;
    // Written under the lock by the handler; the test reads it without the lock, but only after
    // joining the dispatcher thread.
    static inline std::vector<DWORD> controls;

    // While the start is pending no control is accepted, which is what makes an early stop fail;
    // every other state advertises stop and pause/continue.
    static void Report(DWORD state) {
        SERVICE_STATUS s;
        s.dwCurrentState = state;
        s.dwControlsAccepted = state == SERVICE_START_PENDING
                                   ? 0
                                   : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE;
        SetServiceStatus(handle, &s);
    }
    // The control is recorded before it is acted on, so those that change no state, such as 200 or
    // interrogate, leave a trace too.
    static void Handler(DWORD control) {
        {
            std::lock_guard<std::mutex> guard(lock);
            controls.push_back(control);
        }
        if (control == SERVICE_CONTROL_STOP) {
            // The pending state must be reported before the event is set. The other way round,
            // Main could report stopped first and have it overwritten by stop pending.
            Report(SERVICE_STOP_PENDING);
            stop.set();
        } else if (control == SERVICE_CONTROL_PAUSE) {
            Report(SERVICE_PAUSED);
        } else if (control == SERVICE_CONTROL_CONTINUE) {
            Report(SERVICE_RUNNING);
        }
    }
    static void Main(DWORD, char**) {
        // Registration comes first because Report needs the handle it returns.
        handle = RegisterServiceCtrlHandler("testsvc", Handler);
        if (handle == nullptr) return;
        Report(SERVICE_START_PENDING);
        running.wait();
        Report(SERVICE_RUNNING);
        stop.wait();
        Report(SERVICE_STOPPED);
    }
};

class DispatcherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The events and the list are static and outlive the fixture, so each test has to clear
        // what the one before left.
        TestService::running.reset();
        TestService::stop.reset();
        TestService::controls.clear();
        service_ = h_.Create("testsvc");
        ASSERT_NE(service_, nullptr);
        path_ = env_.RunDir() + "/testsvc.ctl";
    }
    // Main waits on running and then on stop, so both must be set or the join would hang for a
    // test that ended at start pending. The thread is not joinable if the test never dispatched or
    // has joined it already.
    void TearDown() override {
        TestService::running.set();
        TestService::stop.set();
        if (dispatcher_.joinable()) dispatcher_.join();
    }
    // The dispatcher call returns only when the service is over, so it gets its own thread. Its
    // result goes into dispatched_, which is meaningful after the join. The null entry ends the
    // table.
    void Dispatch() {
        dispatcher_ = std::thread([this] {
            SERVICE_TABLE_ENTRY table[] = {{"testsvc", TestService::Main}, {nullptr, nullptr}};
            dispatched_ = StartServiceCtrlDispatcher(table);
        });
    }
    DWORD State() {
        SERVICE_STATUS s;
        EXPECT_TRUE(QueryServiceStatus(service_, &s));
        return s.dwCurrentState;
    }
    // Polls 1000 times with 5 ms between, so it gives up after about 5 seconds. It suits states
    // the service stays in, since a brief one can pass between two polls.
    bool WaitState(DWORD state) {
        for (int i = 0; i < 1000; ++i) {
            if (State() == state) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    testsupport::TempEnvironment env_;
    Handles h_;
    SC_HANDLE service_ = nullptr;
    std::string path_;
    std::thread dispatcher_;
    std::atomic<bool> dispatched_{false};
};

TEST_F(DispatcherTest, ControlsReachTheHandlerOnlyWhenTheServiceCanTakeThem) {
    Dispatch();
    ASSERT_TRUE(WaitState(SERVICE_START_PENDING));
    struct stat st {};
    // The service stays at start pending until the test sets the running event, so there is time
    // to inspect the socket. lstat looks at the path itself and would not follow a link.
    ASSERT_EQ(lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    SERVICE_STATUS status;
    EXPECT_FALSE(ControlService(service_, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(ServiceLastError(), SVC_ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    SERVICE_STATUS_PROCESS full;
    ASSERT_TRUE(QueryServiceStatusEx(service_, &full));
    // The service is a thread of this process, so the process id it reports is the test's own.
    EXPECT_EQ(full.dwProcessId, static_cast<DWORD>(getpid()));

    TestService::running.set();
    ASSERT_TRUE(WaitState(SERVICE_RUNNING));
    // Service-defined controls run from 128 to 255, so 127 and 256 are the nearest values outside;
    // 5 is the shutdown control, which clients may not send. The 200 below lies inside.
    for (DWORD refused : {5u, 127u, 256u, 1000u}) {
        EXPECT_FALSE(ControlService(service_, refused, &status)) << refused;
        EXPECT_EQ(ServiceLastError(), SVC_ERROR_INVALID_SERVICE_CONTROL) << refused;
        EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
    }
    ASSERT_TRUE(ControlService(service_, 200, &status));
    ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_PAUSE, &status));
    // The reply must carry the state after the handler ran, so no polling is needed here.
    EXPECT_EQ(status.dwCurrentState, SERVICE_PAUSED);
    ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_INTERROGATE, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_PAUSED);
    ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_CONTINUE, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
    ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &status));
    // The service may already have reported stopped by the time the reply is made.
    EXPECT_TRUE(status.dwCurrentState == SERVICE_STOP_PENDING ||
                status.dwCurrentState == SERVICE_STOPPED);
    dispatcher_.join();
    EXPECT_TRUE(dispatched_);
    EXPECT_EQ(State(), SERVICE_STOPPED);
    EXPECT_NE(lstat(path_.c_str(), &st), 0);  // gone with the service
    // The exact list also proves that the stop sent during start-up and the four refused codes
    // never reached the handler.
    EXPECT_EQ(TestService::controls,
              (std::vector<DWORD>{200, SERVICE_CONTROL_PAUSE, SERVICE_CONTROL_INTERROGATE,
                                  SERVICE_CONTROL_CONTINUE, SERVICE_CONTROL_STOP}));
}

TEST_F(DispatcherTest, AStaleSocketIsReplacedAndASecondDispatcherRefused) {
    // A socket file nobody answers on, as a crashed service leaves it.
    int stale = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path_.c_str());
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Closing the descriptor does not remove the file, and nothing ever listened on it, so a
    // connect is refused. The query below must read that as stopped.
    close(stale);
    EXPECT_EQ(State(), SERVICE_STOPPED);
    Dispatch();
    // bind fails on a path that exists, so reaching this state shows that the stale file was
    // removed first.
    ASSERT_TRUE(WaitState(SERVICE_START_PENDING));

    // While it runs, a second dispatcher for the name is refused.
    SERVICE_TABLE_ENTRY table[] = {{"testsvc", TestService::Main}, {nullptr, nullptr}};
    // This runs on the test's own thread: a refusal returns at once, while an accepted dispatcher
    // would block here.
    EXPECT_FALSE(StartServiceCtrlDispatcher(table));
    EXPECT_EQ(ServiceLastError(), SVC_ERROR_SERVICE_ALREADY_RUNNING);
    // The name is not in the running dispatcher's table, so no handler can be registered for it.
    EXPECT_EQ(RegisterServiceCtrlHandler("othersvc", TestService::Handler), nullptr);
}

TEST_F(DispatcherTest, AClientThatSendsNothingDoesNotHoldTheDispatcher) {
    Dispatch();
    ASSERT_TRUE(WaitState(SERVICE_START_PENDING));
    int idle = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path_.c_str());
    ASSERT_EQ(connect(idle, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(State(), SERVICE_START_PENDING);  // answered after the idle client is dropped
    close(idle);
}

TEST_F(DispatcherTest, OtherUsersAreRefusedEvenWhenTheSocketIsOpenToThem) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    Dispatch();
    ASSERT_TRUE(WaitState(SERVICE_START_PENDING));
    ASSERT_EQ(chmod(path_.c_str(), 0666), 0);  // only the credential check is left
    // Opening the socket's mode is not enough: the other user also needs search permission on the
    // directories above it.
    ASSERT_EQ(chmod(env_.RunDir().c_str(), 0755), 0);
    ASSERT_EQ(chmod(env_.Root().c_str(), 0755), 0);
    // The child has only the forking thread, not the dispatcher, and talks to the parent's service
    // through the socket. It leaves by _exit so that no test framework or exit handlers run twice;
    // codes 2 to 5 tell which step failed.
    pid_t child = fork();
    if (child == 0) {
        // Exit 0 when the exchange was refused (access denied, no status), 1 otherwise.
        if (setuid(65534) != 0) _exit(2);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, path_.c_str());
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(3);
        DWORD code = SERVICE_CONTROL_QUERY;
        if (send(fd, &code, sizeof code, MSG_NOSIGNAL) != sizeof code) _exit(4);
        DWORD reply[9] = {};
        // The reply is nine words, 36 bytes for a 4-byte DWORD, and MSG_WAITALL waits for all of
        // them, so a shorter reply ends in code 5.
        if (recv(fd, reply, sizeof reply, MSG_WAITALL) != sizeof reply) _exit(5);
        _exit(reply[0] == SVC_ERROR_ACCESS_DENIED && reply[2] == 0 && reply[8] == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The exit code means something only after a normal exit; a child killed by a signal fails
    // here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
