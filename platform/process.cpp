/*
 * Starts a child by posix_spawnp or by fork, with its output on a pipe, and follows it until it is
 * reaped. Both ways of starting end in Started, which stores the pid, the pipe's read end and a
 * pidfd. Wait is the one place that calls waitpid, and it records the result through Reaped.
 * Signals go out only while reaped_ is false, since a reaped pid may belong to another process.
 * Run and RunCopy use a local Process and let Collect empty the pipe before it waits.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/net.h"

extern char** environ;

namespace platform {
namespace {

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

void CloseFd(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

}  // namespace

Process::~Process() {
    Kill();
    CloseOutput();
    CloseFd(&pidfd_);
}

// The default member values describe "no child", so the clean-up at the start of the assignment
// finds nothing to do.
Process::Process(Process&& other) noexcept {
    *this = std::move(other);
}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        // The child held so far must be reaped before its pid is overwritten; afterwards nothing
        // here could reach it.
        Kill();
        CloseOutput();
        CloseFd(&pidfd_);
        pid_ = other.pid_;
        output_ = other.output_;
        pidfd_ = other.pidfd_;
        reaped_ = other.reaped_;
        status_ = other.status_;
        // The source now looks as if it had no child, so its destructor neither kills the process
        // nor closes descriptors that belong to this object.
        other.pid_ = -1;
        other.output_ = -1;
        other.pidfd_ = -1;
        other.reaped_ = true;
    }
    return *this;
}

int Process::Start(const std::vector<std::string>& argv) {
    // reaped_ is true before the first start and again after a reap, so this refuses only while a
    // child is outstanding.
    if (argv.empty() || argv[0].empty() || !reaped_) {
        errno = EINVAL;
        return -1;
    }
    CloseOutput();
    CloseFd(&pidfd_);
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    // A descriptor made by dup2 is not close-on-exec, so 1 and 2 survive the exec although the
    // pipe was opened with O_CLOEXEC.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    // Everything else is close-on-exec already; this also covers descriptors some library
    // opened without it.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);  // SIGPIPE is ignored in the server
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // While the parent held its own write end, reading the pipe would never reach end of file.
    close(pipeFds[1]);
    if (rc != 0) {
        close(pipeFds[0]);
        // posix_spawnp returns its error number instead of setting errno.
        errno = rc;
        return -1;
    }
    Started(pid, pipeFds[0]);
    return 0;
}

int Process::StartCopy(const std::function<void(int answerFd)>& body) {
    if (!reaped_) {
        errno = EINVAL;
        return -1;
    }
    CloseOutput();
    CloseFd(&pidfd_);
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    std::fflush(nullptr);  // what is buffered now would otherwise be the copy's too
    pid_t pid = fork();
    if (pid < 0) {
        int saved = errno;
        close(pipeFds[0]);
        close(pipeFds[1]);
        errno = saved;
        return -1;
    }
    if (pid == 0) {
        close(pipeFds[0]);
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) dup2(null, STDOUT_FILENO);
        body(pipeFds[1]);
        _exit(0);
    }
    close(pipeFds[1]);
    Started(pid, pipeFds[0]);
    return 0;
}

void Process::Started(pid_t pid, int outputFd) {
    pid_ = pid;
    output_ = outputFd;
    reaped_ = false;
    pidfd_ = PidfdOpen(pid);
}

void Process::CloseOutput() {
    CloseFd(&output_);
}

void Process::Reaped(int status) {
    reaped_ = true;
    status_ = status;
    CloseFd(&pidfd_);
}

int Process::Wait(int timeoutMs, int* status) {
    if (pid_ < 0) {
        errno = ECHILD;
        return -1;
    }
    // A child reaped earlier, by Running for instance, still gives 1 and its stored status, so
    // Wait can be repeated.
    if (!reaped_) {
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            int st;
            // Asked before the clock is checked, so a time-out of 0 still reaps a child that has
            // already ended.
            pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                Reaped(st);
                break;
            }
            if (r < 0 && errno != EINTR) return -1;
            int left = timeoutMs;
            if (timeoutMs >= 0) {
                auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
                if (ms.count() <= 0) return 0;
                left = static_cast<int>(ms.count());
            }
            if (pidfd_ >= 0) {
                // A pidfd becomes readable when the process ends. Whether that happened or the
                // time ran out, the next round decides by waitpid and the deadline.
                if (PollOne(pidfd_, POLLIN, left) < 0) return -1;
            } else {  // no pidfd: look again in short steps
                // With 25 ms left the sleeps are about 10, 10 and 5 ms.
                std::this_thread::sleep_for(
                    std::chrono::milliseconds(left < 0 || left > 10 ? 10 : left));
            }
        }
    }
    if (status) *status = status_;
    return 1;
}

bool Process::Running() {
    return pid_ >= 0 && !reaped_ && Wait(0) == 0;
}

int Process::Signal(int sig) {
    if (pid_ < 0 || reaped_) {
        errno = ESRCH;
        return -1;
    }
    return kill(pid_, sig);
}

int Process::Kill() {
    if (pid_ < 0 || reaped_) return -1;
    kill(pid_, SIGKILL);
    // No limit is needed because SIGKILL cannot be caught, blocked or ignored.
    return Wait(-1) == 1 ? 0 : -1;
}

int Process::Run(const std::vector<std::string>& argv, int timeoutMs, std::string* output,
                 int* status) {
    Process p;
    if (p.Start(argv) != 0) return -1;
    return p.Collect(timeoutMs, SIZE_MAX, output, status);
}

int Process::RunCopy(const std::function<void(int answerFd)>& body, int timeoutMs,
                     size_t outputLimit, std::string* output, int* status) {
    Process p;
    if (p.StartCopy(body) != 0) return -1;
    return p.Collect(timeoutMs, outputLimit, output, status);
}

// Reads the output until it ends or `outputLimit` bytes came, then waits for the child; kills
// it at the time-out. 1 when it ended by itself, 0 when it was killed.
int Process::Collect(int timeoutMs, size_t outputLimit, std::string* output, int* status) {
    using Clock = std::chrono::steady_clock;
    // One deadline covers both reading and waiting. Unlike in Wait, a negative time-out does not
    // mean "no limit": at 0 or below the loop ends before reading and the child is killed.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[4096];
    size_t received = 0;
    for (;;) {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (ms.count() <= 0) break;
        int ready = PollOne(output_, POLLIN, static_cast<int>(ms.count()));
        if (ready <= 0) break;
        ssize_t n = read(output_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0 && output) output->append(buf, static_cast<size_t>(n));
        if (n > 0) received += static_cast<size_t>(n);
        // The chunk that crosses the limit is kept whole: with a limit of 5000 and two full reads
        // of 4096, the output ends at 8192 bytes.
        if (n <= 0 || received > outputLimit) {  // end of output: the child is ending
            // With the read end closed, a child that is still writing gets SIGPIPE or EPIPE
            // instead of blocking on a full pipe.
            CloseOutput();
            int left = static_cast<int>(
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count());
            if (Wait(left > 0 ? left : 0, status) == 1) return 1;
            break;
        }
    }
    Kill();
    if (status) *status = status_;
    return 0;
}

}  // namespace platform
