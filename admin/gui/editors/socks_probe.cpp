#include "admin/gui/editors/socks_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ruleadm::net {
namespace {

thread_local int t_lastError = kNetOk;

bool Fail(int code) {
    t_lastError = code;
    return false;
}

bool Succeed() {
    t_lastError = kNetOk;
    return true;
}

// The name's first IPv4 address.
bool ResolveFirst(const std::string& name, in_addr* address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) return false;
    *address = reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr;
    freeaddrinfo(result);
    return true;
}

// A close-on-exec TCP socket, -1 when none can be created.
int NewSocket() {
    return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

// Connects within kConnectTimeoutMs; the socket is blocking again afterwards.
bool ConnectWithin(int fd, const sockaddr_in& to) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
    int rc = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (rc < 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        do rc = poll(&p, 1, kConnectTimeoutMs);
        while (rc < 0 && errno == EINTR);
        if (rc <= 0) return false;
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0 || error != 0) return false;
        rc = 0;
    }
    return rc == 0 && fcntl(fd, F_SETFL, flags) == 0;
}

// Sends one byte; a peer that has gone away must not raise SIGPIPE in the tool.
bool SendByte(int fd, uint8_t byte) {
    ssize_t n;
    do n = send(fd, &byte, 1, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n == 1;
}

// True when data (or the end of the stream) is there to read within `timeoutMs`.
bool Readable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    int rc;
    do rc = poll(&p, 1, timeoutMs);
    while (rc < 0 && errno == EINTR);
    return rc > 0;
}

class Socket {
  public:
    Socket() : fd_(NewSocket()) {}
    ~Socket() {
        if (fd_ >= 0) close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

}  // namespace

std::array<uint8_t, kProbeRequestSize> ProbeRequest(int version) {
    std::array<uint8_t, kProbeRequestSize> request{};
    request[0] = static_cast<uint8_t>(version);
    if (version == 4) {
        request[1] = 1;  // connect
        request[2] = 0;  // port 7, network byte order
        request[3] = 7;
    }
    return request;
}

bool JudgeReply(int version, const std::array<uint8_t, kProbeReplySize>& reply) {
    if (version == 4) return reply[0] == 4 || (reply[0] == 0 && reply[1] == 90) || reply[1] == 91;
    return reply[0] == 5 && reply[1] == 255;
}

bool ProbeVersion(int fd, int version) {
    const std::array<uint8_t, kProbeRequestSize> request = ProbeRequest(version);
    if (!SendByte(fd, request[0])) return false;
    for (size_t pass = 1;; ++pass) {
        const int waitMs = pass % 8 == 0 ? 1000 : 0;
        if (Readable(fd, waitMs)) {
            std::array<uint8_t, kProbeReplySize> reply{};
            ssize_t n;
            do n = recv(fd, reply.data(), reply.size(), 0);
            while (n < 0 && errno == EINTR);
            if (n == 0) return false;  // closed
            if (n < 0) reply.fill(0);  // a failed read judges as no answer
            return JudgeReply(version, reply);
        }
        if (pass >= kProbeRequestSize) return false;
        if (!SendByte(fd, request[pass])) return false;
    }
}

bool DetectSocksVersion(const std::string& host, int port, int* version) {
    if (host.empty() || port <= 0 || port > 65535 || version == nullptr) return Fail(kBadArgument);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_aton(host.c_str(), &to.sin_addr) == 0 && !ResolveFirst(host, &to.sin_addr))
        return Fail(kHostNotFound);

    int found = 0;
    {
        Socket s;
        if (s.fd() < 0) return Fail(kBadArgument);
        if (!ConnectWithin(s.fd(), to)) return Fail(kNoConnection);
        if (!ProbeVersion(s.fd(), 4)) return Fail(kNoSocksAnswer);
        found = 4;
    }
    {
        // A server that fails the second probe is still a version 4 server.
        Socket s;
        if (s.fd() < 0) return Fail(kBadArgument);
        if (ConnectWithin(s.fd(), to) && ProbeVersion(s.fd(), 5)) found = 5;
    }
    *version = found;
    return Succeed();
}

bool LookupAddress(const std::string& name, std::string* address) {
    if (name.empty() || address == nullptr) return Fail(kBadArgument);
    in_addr a{};
    if (!ResolveFirst(name, &a)) return Fail(kHostNotFound);
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &a, text, sizeof text) == nullptr) return Fail(kHostNotFound);
    *address = text;
    return Succeed();
}

bool LookupHostName(const std::string& dotted, std::string* name) {
    if (dotted.empty() || name == nullptr) return Fail(kBadArgument);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (inet_aton(dotted.c_str(), &from.sin_addr) == 0) return Fail(kHostNotFound);
    char host[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&from), sizeof from, host, sizeof host,
                    nullptr, 0, NI_NAMEREQD) != 0)
        return Fail(kHostNotFound);
    if (std::strlen(host) > kMaxHostText) return Fail(kHostNotFound);
    *name = host;
    return Succeed();
}

int LastNetError() {
    return t_lastError;
}

int NetErrorMessageId(int code) {
    if (code <= kNoLibrary && code >= kBadArgument) return 600 - code;
    return 609;
}

}  // namespace ruleadm::net
