/*
 * Opens the monitor's listening Unix socket and gathers one record frame from each connection. A
 * Poll round reads the open connections, accepts new ones, then ends those past their deadline and
 * erases the ended entries. The bytes gathered so far are decoded again from the start after each
 * read, so no parser state is kept. A whole frame is held until the writer closes or its time runs
 * out, since more bytes could still follow.
 */
#include "monitor_client/monitor_socket.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace monitorview {
namespace {

constexpr size_t kMaxPending = 256;
constexpr auto kConnectionTime = std::chrono::seconds(5);

bool SomeoneListens(const sockaddr_un& addr) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool live =
        connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 || errno == EAGAIN;
    close(fd);
    return live;
}

}  // namespace

int OpenMonitorSocket(const std::string& path, std::string* error) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating NUL comes from the zeroed addr, so it needs one spare byte: with a 108-byte
    // sun_path, 107 characters fit and 108 do not.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        *error = "socket path is empty or longer than " + std::to_string(sizeof addr.sun_path - 1) +
                 " characters";
        return -1;
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    struct stat st;
    // lstat looks at a symbolic link itself, so a link here is refused even when it leads to a
    // socket.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *error = path + " exists and is not a socket";
            return -1;
        }
        if (SomeoneListens(addr)) {
            *error = "another monitor listens on " + path;
            return -1;
        }
        unlink(path.c_str());  // left behind by a monitor that ended
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + strerror(errno);
        return -1;
    }
    // Bind under a umask that leaves the socket 0600 from its first moment.
    mode_t old = umask(077);
    int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int e = errno;
    umask(old);
    if (rc != 0 || chmod(path.c_str(), 0600) != 0 || listen(fd, 128) != 0) {
        // When bind succeeded, the error is that of chmod or listen; it is taken before close can
        // change errno.
        if (rc == 0) e = errno;
        *error = path + ": " + strerror(e);
        close(fd);
        // Only a file that this bind created is removed.
        if (rc == 0) unlink(path.c_str());
        return -1;
    }
    return fd;
}

FrameCollector::~FrameCollector() {
    for (Pending& p : pending_) close(p.fd);
}

// Reports the outcome through one of the two callbacks; eof matters only while the frame is
// incomplete. The entry stays in pending_ with fd -1, because Poll is still walking the vector. A
// callback must not call Poll, which could move or erase p.
void FrameCollector::Finish(Pending& p, const OnRecord& onRecord, const OnRefused& onRefused,
                            bool eof) {
    monitor::DecodedRecord record;
    size_t used = 0;
    const char* reason = nullptr;
    auto status =
        monitor::MonMsgDecodeFrame(p.bytes.data(), p.bytes.size(), &record, &used, &reason);
    if (status == monitor::DecodeStatus::Ok && used == p.bytes.size())
        onRecord(record);  // whole, whether the writer closed already or not
    else if (status == monitor::DecodeStatus::Ok)
        onRefused("more than one frame on a connection");
    else if (status == monitor::DecodeStatus::Malformed)
        onRefused(std::string("malformed frame: ") + reason);
    else if (eof)
        onRefused(p.bytes.empty() ? "connection closed without a frame" : "truncated frame");
    else
        onRefused("no complete frame in time");
    close(p.fd);
    p.fd = -1;
}

void FrameCollector::Poll(int timeoutMs, const OnRecord& onRecord, const OnRefused& onRefused) {
    std::vector<pollfd> fds;
    fds.push_back({listenFd_, POLLIN, 0});
    for (const Pending& p : pending_) fds.push_back({p.fd, POLLIN, 0});
    int n = poll(fds.data(), fds.size(), timeoutMs);
    auto now = std::chrono::steady_clock::now();
    if (n > 0) {
        for (size_t i = 1; i < fds.size(); ++i) {
            // fds[0] is the listener, so fds[i] belongs to pending_[i - 1]. This holds because
            // entries are added and erased only after the loop.
            Pending& p = pending_[i - 1];
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            uint8_t buf[4096];
            ssize_t got = read(p.fd, buf, sizeof buf);
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (got <= 0) {
                Finish(p, onRecord, onRefused, true);  // the writer closed: one frame or none
                continue;
            }
            p.bytes.insert(p.bytes.end(), buf, buf + got);
            // Stop reading as soon as the bytes can no longer be one frame.
            monitor::DecodedRecord scratch;
            size_t used = 0;
            auto status = monitor::MonMsgDecodeFrame(p.bytes.data(), p.bytes.size(), &scratch,
                                                     &used, nullptr);
            // With L = 93 a frame takes 95 bytes: at 95 the connection stays open, at 96 it is
            // refused.
            if (status == monitor::DecodeStatus::Malformed ||
                (status == monitor::DecodeStatus::Ok && used < p.bytes.size()))
                Finish(p, onRecord, onRefused, false);
        }
        if (fds[0].revents & POLLIN) {
            // With as many connections open as we read at once, the rest wait in the listen
            // backlog for the next round: a busy server's records are late, not refused.
            while (pending_.size() < kMaxPending) {
                int c = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                // An empty backlog ends the loop, which needs listenFd_ to be non-blocking.
                if (c < 0) break;
                // The deadline counts from the accept; later bytes do not extend it.
                pending_.push_back({c, {}, now + kConnectionTime});
            }
        }
    }
    // Runs after a poll timeout too. Entries finished above have fd -1 and are skipped, so none is
    // reported twice.
    for (Pending& p : pending_)
        if (p.fd >= 0 && now >= p.deadline) Finish(p, onRecord, onRefused, false);
    std::erase_if(pending_, [](const Pending& p) { return p.fd < 0; });
}

}  // namespace monitorview
