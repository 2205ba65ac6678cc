// Child processes started from an argument vector, never through a shell.
//
// The child gets standard input from /dev/null, standard output and standard error on one
// pipe whose read end the parent holds, default signal dispositions and an empty signal
// mask, and no other descriptor of the parent. A program name without a slash is looked up
// in PATH. A Process that is destroyed while its child runs kills (SIGKILL) and reaps it, so
// no child outlives its owner unreaped.
//
// StartCopy runs a function in a forked copy of this process instead, for work that must not
// take the caller down when it crashes or hangs (loading a foreign library, say).
//
// Thread-compatible: one Process is used from one thread at a time (the server's child-watch
// thread owns it); different Processes are independent.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace platform {

class Process {
  public:
    Process() = default;
    ~Process();
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Starts the program. 0, or -1 with errno set (ENOENT for a program not found; nothing
    // is left running). Only one child per Process.
    int Start(const std::vector<std::string>& argv);
    // Forks a copy of this process that runs `body` and ends with _exit(0) when it returns
    // (no exit handlers, no destructors). `body` writes its answer to the descriptor it is
    // given, the pipe's write end; the copy's standard output goes to /dev/null so that what a
    // library prints cannot garble the answer, standard error stays the caller's. The copy
    // holds every descriptor the caller had; in a threaded caller, `body` must not need locks
    // another thread may have held. 0, or -1 with errno set.
    int StartCopy(const std::function<void(int answerFd)>& body);

    pid_t pid() const { return pid_; }
    // Read end of the output pipe (close-on-exec, blocking); -1 once closed.
    int outputFd() const { return output_; }
    void CloseOutput();

    // Waits up to timeoutMs (negative: no limit) for the child to end and reaps it. Returns 1
    // when it ended (*status as waitpid gives it), 0 on time-out, -1 with errno set (ECHILD
    // when there is no child).
    int Wait(int timeoutMs, int* status = nullptr);
    // True while the child has not ended (it is reaped when it has).
    bool Running();
    // Sends a signal to the child (only while it has not been reaped). 0 or -1.
    int Signal(int sig);
    // SIGKILL and reap. 0, or -1 when there was no child.
    int Kill();

    // Runs a program to its end, collecting its output; killed after timeoutMs. Returns 1
    // when it ended by itself, 0 when it was killed for the time-out, -1 when it could not
    // start.
    static int Run(const std::vector<std::string>& argv, int timeoutMs, std::string* output,
                   int* status);
    // The same for a copy running `body` (StartCopy). Output beyond `outputLimit` bytes is not
    // read: the copy then has until the time-out to end.
    static int RunCopy(const std::function<void(int answerFd)>& body, int timeoutMs,
                       size_t outputLimit, std::string* output, int* status);

  private:
    void Reaped(int status);
    void Started(pid_t pid, int outputFd);
    int Collect(int timeoutMs, size_t outputLimit, std::string* output, int* status);

    pid_t pid_ = -1;
    int output_ = -1;
    int pidfd_ = -1;  // for bounded waits; -1 where the kernel has none
    bool reaped_ = true;
    int status_ = 0;
};

}  // namespace platform
