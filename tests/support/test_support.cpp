/*
 * Gives a test its own registry store and run directory through environment variables, and runs
 * child programs that inherit them with their output captured in files. The TempEnvironment must
 * exist before a ServerProcess starts, and outlive it, because Start writes the queued values into
 * the store and the log lies under the temporary root. Children are watched by polling waitpid
 * without blocking against a steady-clock deadline, and those that overrun are killed. An exit
 * status can be collected from the kernel only once, so ServerProcess keeps it in status_ and its
 * waiting and stopping methods consult that first.
 */
#include "tests/support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/registry.h"
#include "platform/service/service.h"

#ifndef SENTRYD_TEST_BIN_DIR
#error "SENTRYD_TEST_BIN_DIR must name the directory of the built programs"
#endif

extern char** environ;

namespace testsupport {
namespace {

constexpr const char kServerKey[] = "Software\\Quorvane\\Socks5\\Server";

using Clock = std::chrono::steady_clock;

// Folds both kinds of ending into one non-negative number: exit code 3 gives 3, death by SIGKILL
// (9) gives 137. Callers can therefore read a negative result as "has not ended".
int StatusOf(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

// Starts argv with standard output and error on `outPath` and standard input on /dev/null,
// in `directory` when one is given.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& outPath,
            const std::string& directory = "") {
    std::vector<char*> args;
    // The pointers refer to the strings in argv, which must stay unchanged until posix_spawn
    // returns. The cast is needed because its parameter is an array of non-const char pointers.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Appending keeps what an earlier program wrote to the same path. Descriptor 2 is then
    // duplicated from 1, so both streams share one file.
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // File actions run in the order added, so a relative outPath is opened from the test's
    // directory, before the child moves.
    if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    // The child starts with default signal handling whatever the test runner changed.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Without these flags the mask and the default set stored above would be ignored.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    // posix_spawn returns an error number instead of setting errno, and it does not search PATH,
    // so args[0] has to be a path. Passing environ hands the child the current SENTRYD_ variables.
    if (posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ) != 0) pid = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits up to timeoutMs for pid to end; returns its status or -1.
int WaitPid(pid_t pid, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int raw = 0;
        pid_t r = waitpid(pid, &raw, WNOHANG);
        // The process is checked before the clock, so even a timeout of 0 collects one that has
        // already ended.
        if (r == pid) return StatusOf(raw);
        if (r < 0 && errno != EINTR) return -1;
        // A timeout leaves the child running and unreaped, so the caller can kill it and wait for
        // the same pid again.
        if (Clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string MakeDir(const std::string& path) {
    // A directory that already exists is an error too, which guarantees that a test starts with an
    // empty one.
    if (mkdir(path.c_str(), 0700) != 0) throw std::runtime_error("mkdir " + path);
    return path;
}

// Shared by all ServerProcess objects, so two servers in one environment get separate log files.
std::atomic<int> gLogCounter{0};

}  // namespace

std::string ProgramPath(const std::string& name) {
    return std::string(SENTRYD_TEST_BIN_DIR) + "/" + name;
}

TempEnvironment::TempEnvironment() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/sentryd-test.XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so it needs a writable, null-terminated copy of the
    // pattern.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = buffer.data();
    registry_ = MakeDir(root_ + "/registry");
    runDir_ = MakeDir(root_ + "/run");
    // The old value is copied before setenv below can invalidate the pointer from getenv. The
    // separate flag distinguishes a variable that was unset from one that was set to an empty
    // text.
    if (const char* v = std::getenv("SENTRYD_REGISTRY")) hadRegistry_ = true, oldRegistry_ = v;
    if (const char* v = std::getenv("SENTRYD_RUNDIR")) hadRunDir_ = true, oldRunDir_ = v;
    setenv("SENTRYD_REGISTRY", registry_.c_str(), 1);
    setenv("SENTRYD_RUNDIR", runDir_.c_str(), 1);
}

// Restores what the constructor saved, so nested environments must end in the reverse order of
// their creation.
TempEnvironment::~TempEnvironment() {
    if (hadRegistry_) {
        setenv("SENTRYD_REGISTRY", oldRegistry_.c_str(), 1);
    } else {
        unsetenv("SENTRYD_REGISTRY");
    }
    if (hadRunDir_) {
        setenv("SENTRYD_RUNDIR", oldRunDir_.c_str(), 1);
    } else {
        unsetenv("SENTRYD_RUNDIR");
    }
    std::error_code ignored;
    // The overload with an error code is used because a destructor must not throw when part of the
    // tree cannot be removed.
    std::filesystem::remove_all(root_, ignored);
}

std::string TempEnvironment::WriteFile(const std::string& name, const std::string& text) const {
    std::string path = root_ + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return path;
}

namespace {

// True when a fresh TCP socket can bind (or connect to) address:port right now.
bool TcpTry(uint32_t address, int port, bool connectToIt) {
    // The address arrives in host byte order, as the INADDR_ constants are. The socket does not
    // set SO_REUSEADDR, so a port still held by lingering connections counts as busy.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(address);
    auto* sa = reinterpret_cast<sockaddr*>(&a);
    bool ok = (connectToIt ? connect(fd, sa, sizeof a) : bind(fd, sa, sizeof a)) == 0;
    close(fd);
    return ok;
}

// A port the kernel handed out free may be handed to the next test as well, and the server
// binds the wildcard address some moments later. So ports come from below the ephemeral range
// (the kernel never picks those for port-0 binds or outgoing connections), and each is claimed
// by a lock file held until this process exits: two test processes never share a port.
int ClaimPort() {
    const char* dir = "/tmp/sentryd-test-ports";
    // The umask is cleared so that the directory really gets mode 01777 and other users' test runs
    // can create locks in it. It is process-wide, so it is put back at once.
    mode_t old = umask(0);
    // The result is ignored because the directory usually exists already. If it cannot be created,
    // every open below fails and the function returns -1.
    mkdir(dir, 01777);
    umask(old);
    static std::atomic<unsigned> counter{0};
    // Process id, time and call counter are mixed so that parallel processes and successive calls
    // start their search at different ports.
    unsigned seed =
        static_cast<unsigned>(getpid()) * 2654435761u ^
        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (counter.fetch_add(1) * 40503u);
    for (int attempt = 0; attempt < 400; ++attempt) {
        seed = seed * 1103515245u + 12345u;
        // The remainder is 0 to 11999, so ports run from 20000 to 31999, below 32768 where Linux
        // starts its ephemeral range by default. The shift drops the low bits, which repeat
        // quickly in this kind of generator.
        int port = 20000 + static_cast<int>((seed >> 8) % 12000);
        std::string path = std::string(dir) + "/" + std::to_string(port);
        // O_CLOEXEC matters for the claim: a spawned server inheriting the descriptor would keep
        // the lock alive after the test process has gone.
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0) continue;
        // Each open has its own lock, so a port already claimed by this same process is refused as
        // well.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            continue;
        }
        if (TcpTry(INADDR_ANY, port, false) && TcpTry(INADDR_LOOPBACK, port, false)) {
            return port;  // the lock descriptor stays open on purpose: it holds the claim
        }
        // Another program is using the port, so closing the descriptor gives up the claim.
        close(fd);
    }
    return -1;
}

}  // namespace

int FreeLoopbackPort() {
    if (int port = ClaimPort(); port > 0) return port;
    // No lock directory: fall back to a port the kernel says is free.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    // Binding port 0 lets the kernel choose, and getsockname tells which port it chose. The socket
    // is closed before returning, so this port is not reserved, and -1 is returned if a step
    // fails.
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    if (fd >= 0) close(fd);
    return port;
}

// This makes a real connection and closes it at once, so a listening server sees a client that
// sends nothing.
bool PortAccepts(int port) {
    return TcpTry(INADDR_LOOPBACK, port, true);
}

// The condition may be evaluated many times, so it must tolerate being repeated. The final call
// catches one that became true during the last sleep, and is the only call when timeoutMs is 0.
bool Eventually(const std::function<bool()>& done, int timeoutMs, int stepMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
    }
    return done();
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

RunResult RunProgram(const std::vector<std::string>& argv, int timeoutMs) {
    RunResult result;
    char path[] = "/tmp/sentryd-run.XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return result;
    // Only the name is needed from here on: Spawn opens the file again for the child, and ReadFile
    // reads it afterwards.
    close(fd);
    pid_t pid = Spawn(argv, path);
    if (pid > 0) {
        result.status = WaitPid(pid, timeoutMs);
        if (result.status < 0) {
            kill(pid, SIGKILL);
            // The second wait reaps the killed program, whose status then normally reads 128 + 9 =
            // 137.
            result.status = WaitPid(pid, 5000);
        }
    }
    result.output = ReadFile(path);
    unlink(path);
    return result;
}

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& argv,
                                     const std::string& outPath)
    : pid_(Spawn(argv, outPath)) {}

BackgroundProgram::~BackgroundProgram() {
    // The guard is essential: kill with a pid of -1 would signal every process the test may
    // signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    ReapProcess(pid_, 5000);
}

void AdoptDetachedProcesses() {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
}

int ReapProcess(pid_t pid, int timeoutMs) {
    if (pid <= 0) return 0;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    bool killed = false;
    for (;;) {
        int raw = 0;
        pid_t r = waitpid(pid, &raw, WNOHANG);
        if (r == pid) return StatusOf(raw);
        // ECHILD means the pid is not a child of this process, so waitpid can never report it.
        // Signal 0 delivers nothing and only probes whether the pid can still be signalled.
        if (r < 0 && errno == ECHILD) {
            // Not ours: wait for it to go away all the same.
            if (kill(pid, 0) != 0) return 0;
        }
        // The first deadline sends SIGKILL and allows another 5 seconds, the second gives up with
        // -1. A call therefore lasts about timeoutMs + 5000 at most.
        if (Clock::now() >= deadline) {
            if (killed) return -1;
            kill(pid, SIGKILL);
            killed = true;
            deadline = Clock::now() + std::chrono::milliseconds(5000);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Handles are opened and closed within each call, so the answer is current. A failure at any step
// leaves pid at 0, the same answer as for a stopped service.
pid_t ServiceGuard::Pid() const {
    using namespace platform;
    SC_HANDLE manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = manager ? OpenService(manager, name_.c_str(), SERVICE_ALL_ACCESS) : nullptr;
    SERVICE_STATUS_PROCESS status;
    pid_t pid = 0;
    if (service != nullptr && QueryServiceStatusEx(service, &status)) {
        pid = static_cast<pid_t>(status.dwProcessId);
    }
    if (service != nullptr) CloseServiceHandle(service);
    if (manager != nullptr) CloseServiceHandle(manager);
    return pid;
}

ServiceGuard::~ServiceGuard() {
    using namespace platform;
    // The pid has to be fetched before the stop request, because a stopped service no longer
    // reports one and there would be nothing to wait for.
    pid_t pid = Pid();
    if (pid <= 0) return;
    SC_HANDLE manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = manager ? OpenService(manager, name_.c_str(), SERVICE_ALL_ACCESS) : nullptr;
    SERVICE_STATUS status;
    if (service != nullptr) ControlService(service, SERVICE_CONTROL_STOP, &status);
    if (service != nullptr) CloseServiceHandle(service);
    if (manager != nullptr) CloseServiceHandle(manager);
    ReapProcess(pid, 10000);
}

// Only a reference to the environment is kept, so it must outlive this object. Port 0 is replaced
// at once, so Port() is usable before Start.
ServerProcess::ServerProcess(const TempEnvironment& env, int port)
    : env_(env), port_(port != 0 ? port : FreeLoopbackPort()) {
    logPath_ = env_.Root() + "/server-" + std::to_string(++gLogCounter) + ".log";
    policyPath_ = env_.Root() + "/sentryd.conf";
}

ServerProcess::~ServerProcess() {
    Stop();
}

// The setters only queue values, which reach the registry at the next Start. Calling one while the
// server runs has no effect on it.
void ServerProcess::SetDword(const std::string& name, uint32_t value) {
    dwords_.emplace_back(name, value);
}

void ServerProcess::SetString(const std::string& name, const std::string& value) {
    strings_.emplace_back(name, value);
}

void ServerProcess::SetMultiString(const std::string& name,
                                   const std::vector<std::string>& values) {
    multiStrings_.emplace_back(name, values);
}

void ServerProcess::SetWorkingDirectory(const std::string& directory) {
    directory_ = directory;
}

void ServerProcess::SetPolicy(const std::string& text) {
    // The policy is written immediately, unlike the queued registry values, so a test can also
    // replace it under a running server.
    env_.WriteFile("sentryd.conf", text);
}

void ServerProcess::SetHostsFile(const std::string& path) {
    hostsFile_ = path;
}

bool ServerProcess::CanUseHostsFile() {
    if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0) return false;
    // Being root is not enough where mount namespaces are forbidden, so one is actually tried.
    return RunProgram({"/usr/bin/unshare", "-m", "/bin/true"}).status == 0;
}

bool ServerProcess::Start(const std::vector<std::string>& args, bool waitForPort, int timeoutMs) {
    platform::RegSetDword(kServerKey, "Port", static_cast<uint32_t>(port_));
    platform::RegSetString(kServerKey, "Configuration File", policyPath_);
    // Queued values are written after the two standard ones, so a test can override "Port" in the
    // registry. WaitForPort still probes port_, whatever was written.
    for (const auto& [name, value] : dwords_) platform::RegSetDword(kServerKey, name, value);
    for (const auto& [name, value] : strings_) platform::RegSetString(kServerKey, name, value);
    for (const auto& [name, values] : multiStrings_)
        platform::RegSetMultiString(kServerKey, name, values);
    std::vector<std::string> argv{ProgramPath("sentryd")};
    // After `sh -c script`, the next argument becomes $0, here the hosts file, and the rest become
    // "$@", beginning with the program path. Arguments appended below thus reach the server in
    // both forms.
    if (!hostsFile_.empty()) {
        // unshare and the shell exec in place: the pid stays the server's.
        argv = {"/usr/bin/unshare",
                "-m",
                "/bin/sh",
                "-c",
                "mount --bind \"$0\" /etc/hosts && exec \"$@\"",
                hostsFile_,
                ProgramPath("sentryd")};
    }
    argv.insert(argv.end(), args.begin(), args.end());
    // Forgetting the old status allows a restart on the same object. Stop the earlier process
    // first, because its pid is overwritten next.
    status_ = -1;
    pid_ = Spawn(argv, logPath_, directory_);
    if (pid_ <= 0) return false;
    return !waitForPort || WaitForPort(timeoutMs);
}

// Reaps the process as a side effect, and caches the status since a second waitpid could not
// return it; that is why status_ is mutable. A server that never started counts as exited.
bool ServerProcess::Exited() const {
    if (pid_ <= 0) return true;
    if (status_ >= 0) return true;
    int raw = 0;
    if (waitpid(pid_, &raw, WNOHANG) == pid_) {
        status_ = StatusOf(raw);
        return true;
    }
    return false;
}

bool ServerProcess::WaitForPort(int timeoutMs) const {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        if (PortAccepts(port_)) return true;
        // A server that dies during startup ends the wait at once instead of using up the timeout.
        if (Exited()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool ServerProcess::WaitForLog(const std::string& text, int timeoutMs) const {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // The log is searched before the clock is read, so a timeout of 0 still makes one check.
        if (Log().find(text) != std::string::npos) return true;
        if (Clock::now() >= deadline) return false;
        // One more look after the process ended: its last lines may have just landed.
        if (Exited()) return Log().find(text) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string ServerProcess::Log() const {
    return ReadFile(logPath_);
}

bool ServerProcess::Signal(int signo) const {
    // Exited comes first so that no signal goes to a pid already reaped, which the system may have
    // given to another process.
    return pid_ > 0 && !Exited() && kill(pid_, signo) == 0;
}

int ServerProcess::WaitExit(int timeoutMs) {
    if (pid_ <= 0) return status_;
    if (status_ >= 0) return status_;
    int s = WaitPid(pid_, timeoutMs);
    // A timeout is returned as -1 but not stored, so a later call can still collect the real
    // status.
    if (s >= 0) status_ = s;
    return s;
}

// Can be called repeatedly: once the process is reaped it just returns the stored status, as when
// the destructor follows an explicit Stop. Each of the two waits may take timeoutMs, so the whole
// call can take twice that.
int ServerProcess::Stop(int timeoutMs) {
    if (pid_ <= 0) return status_;
    if (!Exited()) {
        kill(pid_, SIGTERM);
        if (WaitExit(timeoutMs) < 0) {
            kill(pid_, SIGKILL);
            WaitExit(timeoutMs);
        }
    }
    return status_;
}

}  // namespace testsupport
