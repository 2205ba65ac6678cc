// A monitor listener for tests: binds a Unix stream socket and reads whole connections with
// bounded waits. Single-threaded.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace monitortest {

class TestListener {
  public:
    explicit TestListener(const std::string& path, int backlog = 16) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        unlink(path.c_str());
        ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              listen(fd_, backlog) == 0;
    }
    ~TestListener() {
        if (fd_ >= 0) close(fd_);
        unlink(path_.c_str());
    }
    TestListener(const TestListener&) = delete;
    TestListener& operator=(const TestListener&) = delete;

    bool Ok() const { return ok_; }

    // True when a connection waits to be accepted (no wait).
    bool Pending() const {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }

    // Accepts one connection and reads it to its end; nullopt when none comes within
    // timeoutMs or the peer does not finish within it.
    std::optional<std::vector<uint8_t>> AcceptAll(int timeoutMs = 5000) const {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1) return std::nullopt;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return std::nullopt;
        std::vector<uint8_t> bytes;
        for (;;) {
            pollfd q{c, POLLIN, 0};
            if (poll(&q, 1, timeoutMs) != 1) break;
            uint8_t buf[4096];
            ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0) {
                close(c);
                return bytes;
            }
            bytes.insert(bytes.end(), buf, buf + n);
        }
        close(c);
        return std::nullopt;
    }

  private:
    std::string path_;
    int fd_ = -1;
    bool ok_ = false;
};

}  // namespace monitortest
