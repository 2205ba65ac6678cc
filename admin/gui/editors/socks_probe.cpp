/*
 * Finds out over TCP which SOCKS version a server answers, and translates between host names and
 * addresses. A detection splits the host text, resolves it to socket addresses, connects to them
 * in turn and probes version 4 on the first that accepts; only a positive answer leads to a second
 * connection, to the same address, for version 5. The detection and both lookups end through Fail
 * or Succeed, which set one code per thread, so the code must be read on the calling thread before
 * its next operation overwrites it.
 */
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
#include <vector>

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

// One IPv4 or IPv6 socket address.
struct Target {
    // Large enough for either family, so one buffer serves both; length must fit the family, since
    // connect and getnameinfo are given it.
    sockaddr_storage address{};
    socklen_t length = 0;
    int Family() const { return address.ss_family; }
    const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&address); }
};

// An address literal: the standard dotted conversion (which takes "10.1" and the other short
// forms the address fields always took), else IPv6 text.
bool ParseLiteral(const std::string& text, Target* out) {
    *out = Target{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out->address);
    if (inet_aton(text.c_str(), &v4->sin_addr) != 0) {
        v4->sin_family = AF_INET;
        out->length = sizeof(sockaddr_in);
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out->address);
    if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        out->length = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

// The addresses `host` stands for, IPv4 and IPv6 in the resolver's order; a literal is itself.
std::vector<Target> Resolve(const std::string& host) {
    std::vector<Target> targets;
    if (Target literal; ParseLiteral(host, &literal)) {
        targets.push_back(literal);
        return targets;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver may list an address once per type; asking for streams
    // keeps such repeats out of the connect loop.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0) return targets;
    for (const addrinfo* a = result; a != nullptr; a = a->ai_next) {
        // The length check keeps the copy below inside Target's buffer.
        if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) ||
            a->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        Target t;
        std::memcpy(&t.address, a->ai_addr, a->ai_addrlen);
        t.length = a->ai_addrlen;
        targets.push_back(t);
    }
    freeaddrinfo(result);
    return targets;
}

void SetPort(Target& t, int port) {
    const uint16_t net = htons(static_cast<uint16_t>(port));
    if (t.Family() == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(&t.address)->sin6_port = net;
    else
        reinterpret_cast<sockaddr_in*>(&t.address)->sin_port = net;
}

// Connects within kConnectTimeoutMs; the socket is blocking again afterwards.
bool ConnectWithin(int fd, const Target& to) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
    int rc = connect(fd, to.Get(), to.length);
    // A non-blocking connect that cannot finish at once gives EINPROGRESS; poll then supplies the
    // time limit that a blocking connect lacks. Zero from poll is the timeout.
    if (rc < 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        do rc = poll(&p, 1, kConnectTimeoutMs);
        while (rc < 0 && errno == EINTR);
        if (rc <= 0) return false;
        // The socket also turns writable when the connection was refused, so SO_ERROR decides
        // whether it stands.
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0 || error != 0) return false;
        rc = 0;
    }
    // The old flags come back on success; after a failure the socket may still be non-blocking, so
    // it should be closed, as DetectSocksVersion does.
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

// A close-on-exec TCP socket of the family, -1 when none can be created.
class Socket {
  public:
    explicit Socket(int family) : fd_(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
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
    // The form of the answer counts, not its outcome: 0, 91 is a refused connect, yet it shows
    // that version 4 is spoken. For version 5 the refusal 255 is the expected answer, because the
    // greeting offered no methods.
    if (version == 4) return reply[0] == 4 || (reply[0] == 0 && reply[1] == 90) || reply[1] == 91;
    return reply[0] == 5 && reply[1] == 255;
}

bool ProbeVersion(int fd, int version) {
    const std::array<uint8_t, kProbeRequestSize> request = ProbeRequest(version);
    if (!SendByte(fd, request[0])) return false;
    for (size_t pass = 1;; ++pass) {
        // Passes 8, 16, 24, 32 and 40 wait up to a second each, the others just look. Byte 0 went
        // out before the loop and pass n sends byte n, so at pass 40 all 40 bytes are out and the
        // last wait is over before the probe gives up.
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

bool SplitEndpoint(const std::string& text, std::string* host, int* port) {
    *host = text;
    const auto setPort = [&](const std::string& digits) {
        // Five digits at most keep stoi from overflowing; 99999 still gets through and falls to
        // the range check. An empty text, as after "host:", is refused.
        if (digits.empty() || digits.size() > 5 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        const int value = std::stoi(digits);
        if (value < 1 || value > 65535) return false;
        *port = value;
        return true;
    };
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos) return false;
        *host = text.substr(1, close - 1);
        if (close + 1 == text.size()) return true;
        return text[close + 1] == ':' && setPort(text.substr(close + 2));
    }
    // One colon: "host:port". Two or more are an IPv6 address without brackets.
    const size_t colon = text.find(':');
    if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) return true;
    *host = text.substr(0, colon);
    return setPort(text.substr(colon + 1));
}

bool DetectSocksVersion(const std::string& hostText, int port, int* version) {
    std::string host;
    if (!SplitEndpoint(hostText, &host, &port) || host.empty() || port <= 0 || port > 65535 ||
        version == nullptr)
        return Fail(kBadArgument);
    std::vector<Target> targets = Resolve(host);
    if (targets.empty()) return Fail(kHostNotFound);

    // The first address that takes the connection is the server; the second probe goes there too.
    const Target* server = nullptr;
    bool answered = false;
    for (Target& to : targets) {
        SetPort(to, port);
        Socket s(to.Family());
        if (s.fd() < 0) continue;
        if (!ConnectWithin(s.fd(), to)) continue;
        // This points into targets, which must not be resized while server is in use.
        server = &to;
        answered = ProbeVersion(s.fd(), 4);
        break;
    }
    if (server == nullptr) return Fail(kNoConnection);
    if (!answered) return Fail(kNoSocksAnswer);
    int found = 4;
    {
        // A server that fails the second probe is still a version 4 server.
        Socket s(server->Family());
        if (s.fd() < 0) return Fail(kBadArgument);
        if (ConnectWithin(s.fd(), *server) && ProbeVersion(s.fd(), 5)) found = 5;
    }
    *version = found;
    return Succeed();
}

bool LookupAddress(const std::string& name, std::string* address) {
    if (name.empty() || address == nullptr) return Fail(kBadArgument);
    const std::vector<Target> targets = Resolve(name);
    // The first address is taken, then replaced once if it is IPv6 and an IPv4 one follows: for v6
    // A, v4 B, v4 C the choice goes from A to B and stays there.
    const Target* chosen = nullptr;
    for (const Target& t : targets)
        if (chosen == nullptr || (t.Family() == AF_INET && chosen->Family() != AF_INET))
            chosen = &t;
    if (chosen == nullptr) return Fail(kHostNotFound);
    char text[INET6_ADDRSTRLEN];
    const void* raw = chosen->Family() == AF_INET6
                          ? static_cast<const void*>(
                                &reinterpret_cast<const sockaddr_in6*>(chosen->Get())->sin6_addr)
                          : static_cast<const void*>(
                                &reinterpret_cast<const sockaddr_in*>(chosen->Get())->sin_addr);
    if (inet_ntop(chosen->Family(), raw, text, sizeof text) == nullptr) return Fail(kHostNotFound);
    *address = text;
    return Succeed();
}

bool LookupHostName(const std::string& address, std::string* name) {
    if (address.empty() || name == nullptr) return Fail(kBadArgument);
    Target from;
    if (!ParseLiteral(address, &from)) return Fail(kHostNotFound);
    char host[NI_MAXHOST];
    // NI_NAMEREQD makes an address without a name fail; otherwise getnameinfo would hand back the
    // digits as if they were a name.
    if (getnameinfo(from.Get(), from.length, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
        return Fail(kHostNotFound);
    if (std::strlen(host) > kMaxHostText) return Fail(kHostNotFound);
    *name = host;
    return Succeed();
}

int LastNetError() {
    return t_lastError;
}

str::Id NetErrorMessageId(int code) {
    static constexpr str::Id kMessages[] = {str::kNetLibraryMissing, str::kNetFunctionsMissing,
                                            str::kNetStartupFailed,  str::kNetWrongVersion,
                                            str::kNetNoConnection,   str::kNetProtocolFailed,
                                            str::kNetHostNotFound,   str::kNetBadHostOrPort};
    // Codes map by position: -1 is entry 0 and -8 is entry 7, so the table must follow the order
    // of NetError. Zero and -9 get the unknown message.
    if (code <= kNoLibrary && code >= kBadArgument) return kMessages[-code - 1];
    return str::kNetUnknownError;
}

}  // namespace ruleadm::net
