// The real sentryd-monitor as a child of the test, its standard output read line by line.
// Every wait is bounded; the destructor stops and reaps the child.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace monitortest {

// A child running the real program, its standard output read line by line.
class MonitorProgram {
  public:
    explicit MonitorProgram(const std::vector<std::string>& args) {
        int out[2];
        // Without a pipe no child is started. pid_ and out_ stay -1, so Stop() and the destructor
        // have nothing to do.
        if (pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            // The duplicate made by dup2 does not carry close-on-exec, while both original pipe
            // ends do, so the program keeps only its standard output.
            dup2(out[1], STDOUT_FILENO);
            std::vector<char*> argv;
            std::string program = testsupport::ProgramPath("sentryd-monitor");
            argv.push_back(program.data());
            // execv wants writable char pointers, so they point into copies that live until the
            // call.
            std::vector<std::string> copy = args;
            for (std::string& a : copy) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only when execv fails. _exit skips the exit handlers and buffered output
            // that were copied from the test process.
            _exit(127);
        }
        // While the parent held a write end, read would never report the end of the child's
        // output.
        close(out[1]);
        out_ = out[0];
    }
    ~MonitorProgram() {
        Stop();
        if (out_ >= 0) close(out_);
    }
    // Next line of output, or "" after timeoutMs.
    std::string Line(int timeoutMs = 10000) {
        // Text after the newline stays in buffer_ for later calls. The timeout counts for each
        // wait, so a line arriving in pieces may take longer in total. The end of the output also
        // gives "".
        for (;;) {
            size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) != 1) return "";
            char buf[4096];
            ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) return "";
            buffer_.append(buf, size_t(n));
        }
    }
    // Waits up to 500 times 10 ms, 5 s, for the child to obey SIGTERM, then kills it and reports
    // 137, that is 128 + 9. Later calls, such as the destructor's, find pid_ at -1 and return the
    // stored status.
    int Stop() {
        if (pid_ <= 0) return status_;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 500; ++i) {
            int st;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return status_ = 137;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    int status_ = -1;
    std::string buffer_;
};

// Looks up to 1000 times, 10 ms apart, so it gives up after about 10 s. Another kind of file at
// the path does not count.
inline bool WaitForSocket(const std::string& path) {
    for (int i = 0; i < 1000; ++i) {
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace monitortest
