// The controlling side: the service database in the registry store, starting a service
// detached, and sending controls to its socket.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/registry.h"
#include "platform/service/service_internal.h"

// Handed to systemctl unchanged, whereas a started service gets only the short list built by
// ServiceEnvironment.
extern char** environ;

namespace platform {

// One type serves both kinds of handle, told apart by the flag. A service handle holds just the
// name, with no open key or socket, so each call looks at the current database or socket; a handle
// to an entry deleted meanwhile makes the configuration calls fail with
// SVC_ERROR_SERVICE_DOES_NOT_EXIST.
struct ScHandleImpl {
    bool manager = false;
    std::string name;  // services only
};

namespace {

using namespace service_detail;
using Clock = std::chrono::steady_clock;

// Must remain the parent of the keys ServiceKeyPath builds: EnumServicesStatus lists the names
// under this one and opens each through that function.
constexpr const char kServicesKey[] = "SYSTEM\\CurrentControlSet\\Services";
constexpr int kControlTimeoutMs = 30000;
constexpr int kStartTimeoutMs = 30000;

// Translates a registry result into this layer's codes. A missing key is taken to mean a missing
// service; whatever is not listed becomes a general I/O error.
bool FailRegistry(LONG code) {
    if (code == ERROR_ACCESS_DENIED) return Fail(SVC_ERROR_ACCESS_DENIED);
    if (code == ERROR_FILE_NOT_FOUND) return Fail(SVC_ERROR_SERVICE_DOES_NOT_EXIST);
    return Fail(SVC_ERROR_IO, EIO);
}

// Existence is the presence of the key alone; its values are not looked at. A key that cannot be
// opened for another reason also counts as absent.
bool ServiceExists(const std::string& name) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, ServiceKeyPath(name).c_str(), &key) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(key);
    return true;
}

// Rejects null and manager handles. It cannot detect a handle that was already closed, because
// CloseServiceHandle frees the object.
bool IsService(SC_HANDLE h) {
    return h != nullptr && !h->manager;
}

// --- systemd unit, only for the machine's own store -----------------------------------------

// Where systemd is installed, running or not (a package installed into an image writes its
// unit too; systemctl enable works offline).
bool SystemdManaged() {
    // The store decides first: with SENTRYD_REGISTRY set, entries belong to a private database,
    // and writing units for them would change the machine's own systemd setup.
    const char* store = std::getenv("SENTRYD_REGISTRY");
    if (store != nullptr && *store != '\0') return false;  // a private store: never the machine's
    struct stat st {};
    if (lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode)) return true;
    return stat("/etc/systemd/system", &st) == 0 && S_ISDIR(st.st_mode) &&
           access("/usr/lib/systemd/systemd", X_OK) == 0;
}

std::string UnitPath(const std::string& name) {
    return "/etc/systemd/system/" + name + ".service";
}

// One ExecStart word: quoted, with the characters systemd treats specially escaped.
std::string UnitWord(const std::string& word) {
    // The backslash escapes quotes and backslashes, while % and $ are doubled because systemd
    // would otherwise expand them as specifiers and variables. The word 50%"x becomes "50%%\"x",
    // and the surrounding quotes keep a word with spaces as one argument.
    std::string out = "\"";
    for (char c : word) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '%') out += '%';
        if (c == '$') out += '$';
        out += c;
    }
    return out + "\"";
}

// An account name as systemd's User= takes it; anything else runs as root, as LocalSystem.
bool PlainAccount(const std::string& account) {
    // LocalSystem is excluded by name although its characters would pass, since it stands for root
    // and not for an entry in the user database.
    if (account.empty() || account.size() > 32 || account == "LocalSystem") return false;
    for (char c : account) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) {
            return false;
        }
    }
    return true;
}

// Runs systemctl without a shell, with its output discarded, and waits for it, so consecutive
// calls take effect in order. The exit status is not passed on, and a machine without the command
// simply skips the step.
void RunSystemctl(const std::vector<std::string>& args) {
    std::vector<std::string> words{"systemctl"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings held by words, so words must not be changed or destroyed until
    // the spawn is done.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "systemctl", &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    posix_spawn_file_actions_destroy(&actions);
}

// Best effort: the database entry is what counts; a unit that cannot be written only loses
// systemd's view of the service. Enabled (started at boot) only for automatic start.
void InstallUnit(const std::string& name, bool enable) {
    std::string text = ServiceUnitText(name);
    if (text.empty()) return;
    std::string path = UnitPath(name);
    // The text goes to a neighbouring file that is then renamed over the unit, so systemd finds
    // either the old unit or the complete new one. The inner block closes the stream before the
    // rename, and a failed write or rename removes the temporary file.
    std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::trunc);
        out << text;
        if (!out.flush()) {
            unlink(temp.c_str());
            return;
        }
    }
    if (rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        return;
    }
    // systemd has to reread its unit files before it acts on the new one. For a start type other
    // than automatic the unit stays available for manual use but is disabled, which also undoes an
    // earlier enable.
    RunSystemctl({"daemon-reload"});
    RunSystemctl({enable ? "enable" : "disable", name + ".service"});
}

void RemoveUnit(const std::string& name) {
    std::string path = UnitPath(name);
    if (access(path.c_str(), F_OK) != 0) return;
    // Disabling comes first, while the unit file is still there to tell systemctl which links to
    // remove; the final reload makes systemd forget the deleted unit.
    RunSystemctl({"disable", name + ".service"});
    unlink(path.c_str());
    RunSystemctl({"daemon-reload"});
}

// --- starting --------------------------------------------------------------------------------

std::vector<std::string> ServiceEnvironment() {
    // Builds the whole environment from a fixed list, so nothing else the caller has set reaches
    // the service. An unset variable is left out, while one set to nothing is passed on as NAME=.
    // Only PATH has a fallback.
    std::vector<std::string> env;
    const char* path = std::getenv("PATH");
    env.push_back(std::string("PATH=") +
                  (path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"));
    for (const char* name : {"SENTRYD_REGISTRY", "SENTRYD_RUNDIR", "LANG", "LC_ALL", "TZ",
                             "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    return env;
}

// A pidfd becomes readable when its process ends, and this works for a process that is not a
// child, which the doubly forked service is not. Returns -1 where the call is not available, and
// ProcessEnded and StartService then fall back to the pid.
int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// Checks without blocking. With a pidfd the answer comes from poll; without one, from signal 0,
// where only ESRCH means the process is gone, since a permission error shows that it still exists.
bool ProcessEnded(pid_t pid, int pidfd) {
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }
    if (kill(pid, 0) != 0) return errno == ESRCH;
    // A zombie awaiting its reaper has ended too.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state letter follows the command name, which is in parentheses and may contain some
    // itself, hence the search from the end. In "42 (a) b) Z 1" the last parenthesis is at index 8
    // and the state at index 10.
    size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Reads exactly n bytes within timeoutMs; false on EOF, error or time-out.
bool ReadFully(int fd, void* data, size_t n, int timeoutMs) {
    auto* bytes = static_cast<char*>(data);
    size_t got = 0;
    // One deadline covers all the reads, so data that trickles in cannot stretch the wait beyond
    // timeoutMs.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got < n) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, left);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        ssize_t k = read(fd, bytes + got, n - got);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        got += static_cast<size_t>(k);
    }
    return true;
}

// Who the service process becomes: nobody else (switch false) for LocalSystem, for the
// caller's own account, or for a caller that is not root.
struct Account {
    // The defaults mean that no identity calls are made. The ids and groups count only when change
    // is true, so the zeros here never select root by themselves.
    bool change = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

// The entry's "ObjectName" as the service's account. Root starts the service as that
// account, as the unit does; another user may start only a service of its own account or
// of LocalSystem (which then runs as that user, as before). False with the error recorded.
bool ResolveAccount(const std::string& name, Account* account) {
    // LocalSystem and names that are not plain accounts leave the structure untouched, and the
    // service keeps the caller's identity.
    if (!PlainAccount(name)) return true;
    // getpwnam_r places the strings that pw points to in this buffer. The lookup is done here,
    // before any fork, because it is not async-signal-safe and so cannot run in the child.
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwnam_r(name.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        return Fail(SVC_ERROR_ACCESS_DENIED, ENOENT);
    }
    // Compared before the root check, so a user may start a service registered under their own
    // account without any privilege. After this line only root can go on, as only root can switch
    // to another user.
    if (pw.pw_uid == geteuid()) return true;
    if (geteuid() != 0) return Fail(SVC_ERROR_ACCESS_DENIED);
    int count = 64;
    account->groups.resize(static_cast<size_t>(count));
    // When the array is too small, getgrouplist fails and stores the needed size in count. An
    // account in 70 groups fails with 64, the array grows to 70 and the second call fills it; one
    // in 3 groups succeeds at once and the array is cut to 3 below.
    if (getgrouplist(name.c_str(), pw.pw_gid, account->groups.data(), &count) < 0) {
        account->groups.resize(static_cast<size_t>(count));
        getgrouplist(name.c_str(), pw.pw_gid, account->groups.data(), &count);
    }
    account->groups.resize(static_cast<size_t>(count));
    account->change = true;
    account->uid = pw.pw_uid;
    account->gid = pw.pw_gid;
    return true;
}

// Starts argv detached (double fork, new session), as `account`. Returns the service's pid,
// or -1 with errno set (an exec failure's errno comes back through a close-on-exec pipe).
pid_t SpawnDetached(const std::vector<std::string>& image, const std::string& dir,
                    const Account& account) {
    // Everything that allocates memory happens before the fork. In a program with several threads
    // another thread may hold the allocator's lock at that moment, and the child would wait for it
    // forever.
    std::vector<std::string> env = ServiceEnvironment();
    std::vector<std::string> words = image;
    std::vector<char*> argv, envp;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const char* directory = dir.empty() ? "/" : dir.c_str();

    // pidPipe carries the service's pid from the middle process, errPipe an errno from the service
    // itself. Both are close-on-exec, so a successful exec closes the service's write end and the
    // parent reads end of file, which is how it recognises success.
    int pidPipe[2], errPipe[2];
    if (pipe2(pidPipe, O_CLOEXEC) != 0) return -1;
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        int e = errno;
        close(pidPipe[0]);
        close(pidPipe[1]);
        errno = e;
        return -1;
    }
    pid_t middle = fork();
    if (middle < 0) {
        int e = errno;
        for (int fd : {pidPipe[0], pidPipe[1], errPipe[0], errPipe[1]}) close(fd);
        errno = e;
        return -1;
    }
    if (middle == 0) {
        // Only async-signal-safe calls from here on.
        setsid();
        // The middle process leads the new session and exits, so the service is not a session
        // leader and cannot acquire a controlling terminal by opening one. It is also reparented,
        // which spares the caller from having to reap it.
        pid_t service = fork();
        if (service == 0) {
            // The signal mask and ignored signals survive an exec, so both are reset to keep the
            // caller's settings out of the service. sigaction fails for signals that cannot be
            // changed, such as SIGKILL, and that result is ignored.
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);
            int null = open("/dev/null", O_RDWR);
            int err = 0;
            // The order of the branches matters. Groups and gid are set before the uid, because
            // after setuid the process lacks the privilege to change them. The directory is
            // entered last, so the check for access to it is made as the service's account.
            if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) {
                err = errno;
            } else if (account.change &&
                       (setgroups(account.groups.size(), account.groups.data()) != 0 ||
                        setgid(account.gid) != 0 || setuid(account.uid) != 0)) {
                err = errno;
            } else if (chdir(directory) != 0) {
                err = errno;
            } else {
                if (null > 2) close(null);
#ifdef CLOSE_RANGE_CLOEXEC
                // Marks the descriptors from 3 up close-on-exec instead of closing them, so that
                // files the caller had open do not leak into the service while the error pipe
                // still works if execve fails.
                syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
#endif
                execve(argv[0], argv.data(), envp.data());
                err = errno;
            }
            // Reached only when a step above failed, since a successful execve does not return.
            // _exit skips the exit handlers and stream buffers copied from the parent.
            ssize_t ignored = write(errPipe[1], &err, sizeof err);
            (void)ignored;
            _exit(127);
        }
        // A failed second fork sends -1 through the pipe, which the parent recognises by service
        // <= 0.
        int32_t value = service;
        ssize_t ignored = write(pidPipe[1], &value, sizeof value);
        (void)ignored;
        _exit(0);
    }
    // The parent must drop its own copies of the write ends; otherwise errPipe would never reach
    // end of file and each successful start would wait out the full 10 seconds.
    close(pidPipe[1]);
    close(errPipe[1]);
    int32_t service = -1;
    bool havePid = ReadFully(pidPipe[0], &service, sizeof service, 10000);
    close(pidPipe[0]);
    int status = 0;
    // Reaps the middle process, which exits right after writing the pid, so that no zombie is left
    // in the caller.
    while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    int execError = 0;
    // A complete integer on errPipe means that the service could not be executed. ReadFully
    // returning false is the good case here: the pipe was closed without data, or nothing was
    // reported within 10 seconds.
    bool failed =
        havePid && service > 0 && ReadFully(errPipe[0], &execError, sizeof execError, 10000);
    close(errPipe[0]);
    if (!havePid || service <= 0) {
        // No single errno describes a second fork that failed or a pid that never arrived, so a
        // general "try again" is reported.
        errno = EAGAIN;
        return -1;
    }
    if (failed) {
        errno = execError != 0 ? execError : ENOEXEC;
        return -1;
    }
    return service;
}

}  // namespace

SC_HANDLE OpenSCManager(const char* machine, const char* database, DWORD /*access*/) {
    // Only the local, active database exists, so naming a machine or a database is refused rather
    // than ignored.
    if (machine != nullptr || database != nullptr) {
        Fail(SVC_ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    ClearError();
    auto* h = new ScHandleImpl;
    h->manager = true;
    return h;
}

SC_HANDLE OpenService(SC_HANDLE manager, const char* name, DWORD /*access*/) {
    if (manager == nullptr || !manager->manager) {
        Fail(SVC_ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // The name is checked before it is used to build a key path; the handle then carries a checked
    // name into the later calls that form socket and unit paths.
    if (name == nullptr || !ValidServiceName(name)) {
        Fail(SVC_ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!ServiceExists(name)) {
        Fail(SVC_ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    ClearError();
    auto* h = new ScHandleImpl;
    h->name = name;
    return h;
}

SC_HANDLE CreateService(SC_HANDLE manager, const char* name, const char* displayName,
                        DWORD /*access*/, DWORD serviceType, DWORD startType, DWORD errorControl,
                        const std::vector<std::string>& imagePath, const char* account) {
    if (manager == nullptr || !manager->manager) {
        Fail(SVC_ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // The program must be an absolute path, because execve does no PATH search and the service
    // runs in a directory of its own. Start types 2 to 4 are accepted, so 1 and 5 are refused.
    if (name == nullptr || !ValidServiceName(name) || imagePath.empty() || imagePath[0].empty() ||
        imagePath[0][0] != '/' || startType < SERVICE_AUTO_START || startType > SERVICE_DISABLED) {
        Fail(SVC_ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (ServiceExists(name)) {
        Fail(SVC_ERROR_SERVICE_EXISTS);
        return nullptr;
    }
    std::string key = ServiceKeyPath(name);
    char cwd[PATH_MAX];
    std::string directory = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
    LONG r = RegSetString(key, "DisplayName", displayName != nullptr ? displayName : name);
    // Each write runs only if the ones before succeeded, so r keeps the first error. The value
    // names are those QueryServiceConfig and ServiceUnitText read back.
    if (r == ERROR_SUCCESS) r = RegSetMultiString(key, "ImagePath", imagePath);
    if (r == ERROR_SUCCESS) r = RegSetString(key, "WorkingDirectory", directory);
    if (r == ERROR_SUCCESS) r = RegSetDword(key, "Start", startType);
    if (r == ERROR_SUCCESS) r = RegSetDword(key, "Type", serviceType);
    if (r == ERROR_SUCCESS) r = RegSetDword(key, "ErrorControl", errorControl);
    if (r == ERROR_SUCCESS) {
        r = RegSetString(key, "ObjectName", account != nullptr ? account : "LocalSystem");
    }
    if (r != ERROR_SUCCESS) {
        // Removes the partly written entry, which would otherwise make the next attempt fail with
        // SVC_ERROR_SERVICE_EXISTS. The existence check above keeps this from hitting an entry
        // that was there before the call.
        RegDeleteKey(HKEY_LOCAL_MACHINE, key.c_str());
        FailRegistry(r);
        return nullptr;
    }
    // Must follow the registry writes, since InstallUnit makes the unit text from the stored
    // entry. Its outcome does not affect the result of the call.
    if (SystemdManaged()) InstallUnit(name, startType == SERVICE_AUTO_START);
    ClearError();
    auto* h = new ScHandleImpl;
    h->name = name;
    return h;
}

bool CloseServiceHandle(SC_HANDLE handle) {
    if (handle == nullptr) return Fail(SVC_ERROR_INVALID_HANDLE);
    delete handle;
    ClearError();
    return true;
}

bool DeleteService(SC_HANDLE service) {
    if (!IsService(service)) return Fail(SVC_ERROR_INVALID_HANDLE);
    if (!ServiceExists(service->name)) return Fail(SVC_ERROR_SERVICE_DOES_NOT_EXIST);
    if (SystemdManaged()) RemoveUnit(service->name);
    LONG r = RegDeleteKey(HKEY_LOCAL_MACHINE, ServiceKeyPath(service->name).c_str());
    if (r != ERROR_SUCCESS) return FailRegistry(r);
    ClearError();
    return true;
}

bool QueryServiceConfig(SC_HANDLE service, QUERY_SERVICE_CONFIG* config) {
    if (!IsService(service) || config == nullptr) return Fail(SVC_ERROR_INVALID_HANDLE);
    std::string key = ServiceKeyPath(service->name);
    if (!ServiceExists(service->name)) return Fail(SVC_ERROR_SERVICE_DOES_NOT_EXIST);
    QUERY_SERVICE_CONFIG c;
    // A missing value gets a default instead of failing the query, so an incomplete entry can
    // still be read: without Start it counts as manual, and without DisplayName the service name
    // is shown.
    c.dwServiceType = RegGetDword(key, "Type").value_or(SERVICE_WIN32_OWN_PROCESS);
    c.dwStartType = RegGetDword(key, "Start").value_or(SERVICE_DEMAND_START);
    c.dwErrorControl = RegGetDword(key, "ErrorControl").value_or(SERVICE_ERROR_NORMAL);
    c.imagePath = RegGetMultiString(key, "ImagePath").value_or(std::vector<std::string>{});
    c.workingDirectory = RegGetString(key, "WorkingDirectory").value_or("");
    c.displayName = RegGetString(key, "DisplayName").value_or(service->name);
    c.serviceStartName = RegGetString(key, "ObjectName").value_or("LocalSystem");
    *config = std::move(c);
    ClearError();
    return true;
}

bool ChangeServiceConfig(SC_HANDLE service, DWORD serviceType, DWORD startType, DWORD errorControl,
                         const char* displayName) {
    if (!IsService(service)) return Fail(SVC_ERROR_INVALID_HANDLE);
    if (!ServiceExists(service->name)) return Fail(SVC_ERROR_SERVICE_DOES_NOT_EXIST);
    // The start type is checked before the first write, so a bad one leaves the entry as it was.
    // SERVICE_NO_CHANGE lies outside the range and has to be let through separately.
    if (startType != SERVICE_NO_CHANGE &&
        (startType < SERVICE_AUTO_START || startType > SERVICE_DISABLED)) {
        return Fail(SVC_ERROR_INVALID_PARAMETER);
    }
    std::string key = ServiceKeyPath(service->name);
    LONG r = ERROR_SUCCESS;
    if (serviceType != SERVICE_NO_CHANGE) r = RegSetDword(key, "Type", serviceType);
    if (r == ERROR_SUCCESS && startType != SERVICE_NO_CHANGE) {
        r = RegSetDword(key, "Start", startType);
    }
    if (r == ERROR_SUCCESS && errorControl != SERVICE_NO_CHANGE) {
        r = RegSetDword(key, "ErrorControl", errorControl);
    }
    if (r == ERROR_SUCCESS && displayName != nullptr)
        r = RegSetString(key, "DisplayName", displayName);
    if (r != ERROR_SUCCESS) return FailRegistry(r);
    // Only a change of start type rewrites the unit and enables or disables it: going from
    // automatic (2) to manual (3) disables it at boot.
    if (startType != SERVICE_NO_CHANGE && SystemdManaged()) {
        InstallUnit(service->name, startType == SERVICE_AUTO_START);
    }
    ClearError();
    return true;
}

bool QueryServiceStatusEx(SC_HANDLE service, SERVICE_STATUS_PROCESS* status) {
    if (!IsService(service) || status == nullptr) return Fail(SVC_ERROR_INVALID_HANDLE);
    Reply reply{};
    if (!Exchange(service->name, SERVICE_CONTROL_QUERY, &reply, kControlTimeoutMs)) {
        // Only "not active" is turned into a successful stopped status with pid 0. A time-out or a
        // refused connection leaves the state unknown, so it stays a failure and *status is not
        // touched.
        if (ServiceLastError() != SVC_ERROR_SERVICE_NOT_ACTIVE) return false;
        *status = SERVICE_STATUS_PROCESS{};  // no answer: stopped
        ClearError();
        return true;
    }
    if (reply.result != 0) return Fail(reply.result);  // refused by the credential check
    status->status = StatusFromReply(reply);
    status->dwProcessId = reply.pid;
    ClearError();
    return true;
}

bool QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
    // Reads into a local structure first, so the caller's status changes only on success.
    SERVICE_STATUS_PROCESS full;
    if (status == nullptr) return Fail(SVC_ERROR_INVALID_PARAMETER);
    if (!QueryServiceStatusEx(service, &full)) return false;
    *status = full.status;
    return true;
}

bool ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
    if (!IsService(service) || status == nullptr) return Fail(SVC_ERROR_INVALID_HANDLE);
    // Code 0 belongs to this layer and would return the stored status without reaching the
    // handler; callers use QueryServiceStatus for that.
    if (control == SERVICE_CONTROL_QUERY) return Fail(SVC_ERROR_INVALID_SERVICE_CONTROL);
    Reply reply{};
    if (!Exchange(service->name, control, &reply, kControlTimeoutMs)) {
        *status = SERVICE_STATUS{};
        return false;
    }
    *status = StatusFromReply(reply);
    // The status is filled in before this check, so a caller whose control was refused still sees
    // what the service answered, for example the pending state that kept it from accepting the
    // control.
    if (reply.result != 0) return Fail(reply.result);
    ClearError();
    return true;
}

bool StartService(SC_HANDLE service, DWORD /*argc*/, const char** /*argv*/) {
    QUERY_SERVICE_CONFIG config;
    // Also validates the handle and the entry's existence, and leaves the matching error code when
    // it fails.
    if (!QueryServiceConfig(service, &config)) return false;
    if (config.dwStartType == SERVICE_DISABLED) return Fail(SVC_ERROR_SERVICE_DISABLED);
    if (config.imagePath.empty() || config.imagePath[0].empty()) {
        return Fail(SVC_ERROR_INVALID_PARAMETER);
    }
    Reply reply{};
    // Any complete reply counts as a running instance, whatever state it reports. The query does
    // not call the service's handler.
    if (Exchange(service->name, SERVICE_CONTROL_QUERY, &reply, kControlTimeoutMs)) {
        return Fail(SVC_ERROR_SERVICE_ALREADY_RUNNING);
    }
    Account account;
    if (!ResolveAccount(config.serviceStartName, &account)) return false;
    if (account.change) {
        // The account cannot make the runtime directory under /run itself.
        std::string run = ServiceRunDir();
        struct stat st {};
        // An existing directory is accepted through EEXIST. lstat does not follow a symbolic link,
        // so one in this place fails the directory test, and ownership is changed only when it is
        // not the account's already.
        if ((mkdir(run.c_str(), 0755) != 0 && errno != EEXIST) || lstat(run.c_str(), &st) != 0 ||
            !S_ISDIR(st.st_mode) ||
            (st.st_uid != account.uid && chown(run.c_str(), account.uid, account.gid) != 0)) {
            return Fail(SVC_ERROR_IO, errno != 0 ? errno : ENOTDIR);
        }
    }
    pid_t pid = SpawnDetached(config.imagePath, config.workingDirectory, account);
    if (pid < 0) return Fail(SVC_ERROR_IO, errno);
    int pidfd = PidfdOpen(pid);
    auto deadline = Clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
    bool result = false;
    bool decided = false;
    while (!decided) {
        // Each round samples the process first and then the socket, and looks at the reply before
        // the end of the process. The wait ends with a usable status, the end of the process or
        // the deadline, whichever is found first.
        bool ended = ProcessEnded(pid, pidfd);
        // Ask after learning whether it ended, so that a status written just before the end
        // is still seen.
        if (Exchange(service->name, SERVICE_CONTROL_QUERY, &reply, 2000) &&
            reply.pid == static_cast<DWORD>(pid) && reply.status[1] != SERVICE_START_PENDING) {
            result = true;
            decided = true;
        } else if (ended) {
            Fail(SVC_ERROR_PROCESS_ABORTED);
            decided = true;
        } else if (Clock::now() >= deadline) {
            Fail(SVC_ERROR_SERVICE_REQUEST_TIMEOUT);
            decided = true;
        } else if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            // Waits up to 50 ms between attempts, but wakes at once if the process ends; without a
            // pidfd a plain sleep takes its place.
            poll(&p, 1, 50);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    if (pidfd >= 0) close(pidfd);
    if (result) ClearError();
    return result;
}

bool EnumServicesStatus(SC_HANDLE manager, std::vector<ENUM_SERVICE_STATUS>* services) {
    if (manager == nullptr || !manager->manager || services == nullptr) {
        return Fail(SVC_ERROR_INVALID_HANDLE);
    }
    services->clear();
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kServicesKey, &key) != ERROR_SUCCESS) {
        ClearError();  // no database yet: no services
        return true;
    }
    std::vector<std::string> names;
    std::string name;
    // The names are collected and the key closed before the services are queried, because each
    // query may wait for a slow service and the key should not stay open that long.
    for (DWORD i = 0; RegEnumKeyEx(key, i, &name) == ERROR_SUCCESS; ++i) names.push_back(name);
    RegCloseKey(key);
    for (const std::string& n : names) {
        // Other keys may live here (interface parameters): a service has an image path.
        if (!ValidServiceName(n) || !RegGetMultiString(ServiceKeyPath(n), "ImagePath")) continue;
        // A temporary handle on the stack is enough, since the status call uses only its name; it
        // must not go to CloseServiceHandle, which would delete it.
        ScHandleImpl handle;
        handle.name = n;
        ENUM_SERVICE_STATUS entry;
        entry.serviceName = n;
        entry.displayName = RegGetString(ServiceKeyPath(n), "DisplayName").value_or(n);
        // One service that cannot be queried does not fail the whole list; its entry gets the
        // default status.
        if (!QueryServiceStatus(&handle, &entry.status)) entry.status = SERVICE_STATUS{};
        services->push_back(std::move(entry));
    }
    ClearError();
    return true;
}

std::string ServiceUnitText(const std::string& name) {
    if (!ValidServiceName(name) || !ServiceExists(name)) return {};
    std::string key = ServiceKeyPath(name);
    auto image = RegGetMultiString(key, "ImagePath").value_or(std::vector<std::string>{});
    if (image.empty() || image[0].empty()) return {};
    std::string display = RegGetString(key, "DisplayName").value_or(name);
    std::string dir = RegGetString(key, "WorkingDirectory").value_or("/");
    std::string account = RegGetString(key, "ObjectName").value_or("LocalSystem");
    // A line break in the display name would end the Description line and turn the rest into a
    // unit line of its own.
    for (char& c : display) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    std::string exec;
    // Each word is quoted separately, so the image {/opt/app, run} gives "/opt/app" "run" and
    // systemd passes on exactly the stored arguments.
    for (const std::string& w : image) exec += (exec.empty() ? "" : " ") + UnitWord(w);
    std::string text = "[Unit]\nDescription=" + display +
                       "\nAfter=network-online.target\nWants=network-online.target\n\n"
                       "[Service]\nType=simple\nExecStart=" +
                       exec + "\n";
    // The `config` switch sends control 128 and returns once the server has handled it, so
    // `systemctl reload` reports a reload that failed.
    text += "ExecReload=" + UnitWord(image[0]) + " \"config\"\n";
    // A path setting takes no quotes (a quoted one is a fatal unit error); only its
    // specifiers need escaping.
    std::string workDir;
    // Doubles the percent signs, so /srv/50% is written as /srv/50%%. A relative path, an empty
    // one or one with a line break falls back to the root directory, as systemd wants an absolute
    // path on one line.
    for (char c : dir) workDir += c == '%' ? std::string("%%") : std::string(1, c);
    if (workDir.empty() || workDir[0] != '/' || workDir.find('\n') != std::string::npos) {
        workDir = "/";
    }
    text += "WorkingDirectory=" + workDir +
            "\nKillSignal=SIGTERM\nRestart=on-failure\nRestartSec=2s\n"
            // Four descriptors a connection for a few thousand connections; the server raises
            // its soft limit to this itself.
            "LimitNOFILE=65536\nUMask=0027\n";
    // Without these lines systemd runs the unit as root, which is what LocalSystem stands for.
    if (PlainAccount(account)) text += "User=" + account + "\nGroup=" + account + "\n";
    // Writable: the runtime directory (control socket), /var/log/<name> (logging and
    // accounting files); everything else of the system is read-only.
    text +=
        "RuntimeDirectory=sentryd\nRuntimeDirectoryMode=0755\nRuntimeDirectoryPreserve=yes\n"
        "LogsDirectory=" +
        name +
        "\nLogsDirectoryMode=0750\n"
        "ProtectSystem=strict\nProtectHome=yes\nPrivateTmp=yes\nPrivateDevices=yes\n"
        "NoNewPrivileges=yes\n"
        // Ports below 1024: a listening port, and the reserved source ports of clients
        // that connect from one. PAM needs no capability (docs/operations.md).
        "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n";
    // A process that is not root loses its capabilities on exec unless they are ambient, so a
    // named account needs this line to bind low ports. A root service gets the capability from the
    // bounding set alone.
    if (PlainAccount(account)) text += "AmbientCapabilities=CAP_NET_BIND_SERVICE\n";
    text +=
        "ProtectKernelTunables=yes\nProtectKernelModules=yes\nProtectKernelLogs=yes\n"
        "ProtectControlGroups=yes\nProtectClock=yes\nProtectHostname=yes\n"
        "RestrictNamespaces=yes\nRestrictRealtime=yes\nRestrictSUIDSGID=yes\n"
        "LockPersonality=yes\nSystemCallArchitectures=native\n"
        // Netlink: the interface list (getifaddrs).
        "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
        "\n[Install]\nWantedBy=multi-user.target\n";
    return text;
}

}  // namespace platform
