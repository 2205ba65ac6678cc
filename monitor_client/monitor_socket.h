// The monitor's listening socket and the reader of one frame per connection.
// Single-threaded.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "monitor_client/mon_msg.h"

namespace monitorview {

// Creates the listening Unix stream socket at `path`, mode 0600 (only root and our own user
// may connect). A stale socket file that nobody accepts on is replaced; a file that is not a
// socket, or a socket someone listens on, is refused. Returns the descriptor (non-blocking,
// close-on-exec), or -1 with *error set.
int OpenMonitorSocket(const std::string& path, std::string* error);

// Reads one frame from each accepted connection: a connection that sends a malformed frame,
// more than one frame, ends early or stays silent past a few seconds is closed and reported.
class FrameCollector {
  public:
    using OnRecord = std::function<void(const monitor::DecodedRecord&)>;
    using OnRefused = std::function<void(const std::string& why)>;

    explicit FrameCollector(int listenFd) : listenFd_(listenFd) {}
    ~FrameCollector();
    FrameCollector(const FrameCollector&) = delete;
    FrameCollector& operator=(const FrameCollector&) = delete;

    // Waits at most timeoutMs for activity, then handles what is ready.
    void Poll(int timeoutMs, const OnRecord& onRecord, const OnRefused& onRefused);

  private:
    struct Pending {
        int fd;
        std::vector<uint8_t> bytes;
        std::chrono::steady_clock::time_point deadline;
    };
    void Finish(Pending& p, const OnRecord& onRecord, const OnRefused& onRefused, bool eof);

    int listenFd_;
    std::vector<Pending> pending_;
};

}  // namespace monitorview
