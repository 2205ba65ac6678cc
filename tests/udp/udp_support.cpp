/*
 * Speaks SOCKS 5 and UDP over real sockets, as the client, the datagram peer or the upstream
 * server. Address text and port go through SocketAddress, so the text alone decides between IPv4
 * and IPv6. Associate comes first in a relay exchange: ReplyPort takes the relay port from its
 * reply, and Datagram builds what SendTo then sends there. UdpEcho answers on its own thread and
 * shares the last senders with its callers under a mutex. Socket failures are reported as -1,
 * false or an empty string.
 */
#include "tests/udp/udp_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "tests/core/harness.h"

namespace udptest {

uint32_t Ip(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

std::string Dotted(uint32_t networkOrder) {
    in_addr a{};
    a.s_addr = networkOrder;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// IPv6 is tried first, and text that does not parse as IPv6 is taken as IPv4. The returned length
// is that of the family chosen, which bind, connect and sendto need, not the size of the storage.
socklen_t SocketAddress(const char* address, int port, sockaddr_storage* out) {
    std::memset(out, 0, sizeof *out);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
    if (inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(uint16_t(port));
        return sizeof *v6;
    }
    auto* v4 = reinterpret_cast<sockaddr_in*>(out);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(uint16_t(port));
    v4->sin_addr.s_addr = Ip(address);
    return sizeof *v4;
}

namespace {

// "a.b.c.d:port" or "[v6]:port" of a socket address.
std::string EndpointOf(const sockaddr_storage& a, int* port = nullptr,
                       std::string* host = nullptr) {
    char text[INET6_ADDRSTRLEN] = "";
    int p;
    std::string endpoint;
    if (a.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        p = ntohs(v6.sin6_port);
        endpoint = std::string("[") + text + "]";
    } else {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        p = ntohs(v4.sin_port);
        endpoint = text;
    }
    if (port) *port = p;
    if (host) *host = text;
    return endpoint + ":" + std::to_string(p);
}

// The SOCKS 5 address {atyp address port}: type 4 for an IPv6 text, else type 1.
std::string AddressBytes(const char* address, int port) {
    sockaddr_storage a;
    SocketAddress(address, port, &a);
    std::string bytes;
    if (a.ss_family == AF_INET6) {
        bytes = char(4);
        bytes.append(reinterpret_cast<const char*>(&reinterpret_cast<sockaddr_in6&>(a).sin6_addr),
                     16);
    } else {
        bytes = char(1);
        bytes.append(reinterpret_cast<const char*>(&reinterpret_cast<sockaddr_in&>(a).sin_addr), 4);
    }
    // The port goes high byte first: 4321 is 0x10E1, so the bytes are 10 E1.
    bytes += char(port >> 8);
    bytes += char(port & 0xFF);
    return bytes;
}

}  // namespace

int UdpSocket(const char* address, int port) {
    sockaddr_storage a;
    socklen_t length = SocketAddress(address, port, &a);
    int fd = socket(a.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), length) < 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    // Asks for a 1 MiB receive buffer so that a burst can queue until the test reads it. The
    // result is not checked, because the socket works with a smaller buffer too.
    int size = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return fd;
}

int BoundPort(int fd) {
    return coretest::LocalPort(fd);
}

bool SendTo(int fd, const std::string& bytes, const char* address, int port) {
    sockaddr_storage a;
    socklen_t length = SocketAddress(address, port, &a);
    return sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), length) ==
           ssize_t(bytes.size());
}

// An empty datagram also returns "", so only *fromPort tells it from a timeout: the sender's port
// against 0. The buffer exceeds the largest UDP payload, so no datagram is cut short.
std::string RecvFrom(int fd, int timeoutMs, std::string* fromAddress, int* fromPort) {
    if (fromPort) *fromPort = 0;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return "";
    static thread_local char buffer[70000];
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    // MSG_DONTWAIT keeps the wait bounded if the datagram poll announced is gone by now.
    ssize_t n = recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return "";
    EndpointOf(from, fromPort, fromAddress);
    return std::string(buffer, size_t(n));
}

std::string Datagram(const char* address, int port, const std::string& data, int fragment) {
    // The braces choose the initializer-list constructor, so the zeros become real bytes of the
    // string.
    return std::string{0, 0, char(fragment)} + AddressBytes(address, port) + data;
}

std::string Request(int command, int flags, const char* address, int port) {
    // ServeSocks5Opening builds its reply here too, as a reply has the same layout with the status
    // in place of the command.
    return std::string{5, char(command), char(flags)} + AddressBytes(address, port);
}

int Associate(int proxyPort, const char* address, int port, int flags, std::string* reply,
              const char* proxyHost) {
    sockaddr_storage proxy;
    socklen_t length = SocketAddress(proxyHost, proxyPort, &proxy);
    int fd = socket(proxy.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&proxy), length) < 0) {
        close(fd);
        return -1;
    }
    coretest::SendAll(fd, std::string{5, 1, 0});
    if (coretest::RecvUpTo(fd, 2) != std::string{5, 0}) {
        close(fd);
        return -1;
    }
    coretest::SendAll(fd, Request(3, flags, address, port));
    *reply = coretest::RecvUpTo(fd, 4);
    // The fourth byte is the address type: 16 + 2 more bytes for type 4, otherwise 4 + 2, giving
    // 22 or 10 in all. A refused or short reply still returns the socket, which the caller must
    // close.
    if (reply->size() == 4) *reply += coretest::RecvUpTo(fd, (*reply)[3] == 4 ? 18 : 6);
    return fd;
}

int ReplyPort(const std::string& reply) {
    if ((reply.size() != 10 && reply.size() != 22) || reply[1] != 0) return 0;
    // Without the casts, a byte such as E1 could be sign-extended and spoil the port.
    return (uint8_t(reply[reply.size() - 2]) << 8) | uint8_t(reply.back());
}

UdpEcho::UdpEcho(const std::vector<std::string>& addresses) {
    for (const std::string& a : addresses) {
        // A failed address keeps its slot with fd -1 and port 0, so indexes still match the list
        // passed in. poll skips negative descriptors.
        int fd = UdpSocket(a.c_str(), 0);
        fds_.push_back(fd);
        ports_.push_back(fd >= 0 ? BoundPort(fd) : 0);
        senders_.emplace_back();
    }
    if (pipe2(stop_, O_CLOEXEC) < 0) stop_[0] = stop_[1] = -1;
    thread_ = std::thread([this] {
        std::vector<pollfd> p;
        for (int fd : fds_) p.push_back(pollfd{fd, POLLIN, 0});
        p.push_back(pollfd{stop_[0], POLLIN, 0});
        std::vector<char> buffer(70000);
        for (;;) {
            // The stop pipe is the last entry, and any event on it ends the thread. So do 30
            // seconds without a datagram.
            if (poll(p.data(), p.size(), 30000) <= 0 || p.back().revents) return;
            for (size_t i = 0; i + 1 < p.size(); ++i) {
                if (!p[i].revents) continue;
                sockaddr_storage from{};
                socklen_t length = sizeof from;
                ssize_t n = recvfrom(p[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &length);
                if (n < 0) continue;
                {
                    // Sender and count are stored before the echo goes out, so a client holding
                    // its echo already finds both updated.
                    std::lock_guard<std::mutex> g(lock_);
                    senders_[i] = EndpointOf(from);
                }
                ++count_;
                sendto(p[i].fd, buffer.data(), size_t(n), 0, reinterpret_cast<sockaddr*>(&from),
                       length);
            }
        }
    });
}

UdpEcho::~UdpEcho() {
    if (stop_[1] >= 0) {
        char c = 0;
        (void)!write(stop_[1], &c, 1);
    }
    // Joining before the closes keeps the thread from polling a descriptor that is closed or
    // already reused.
    thread_.join();
    for (int fd : fds_)
        if (fd >= 0) close(fd);
    if (stop_[0] >= 0) close(stop_[0]);
    if (stop_[1] >= 0) close(stop_[1]);
}

std::string UdpEcho::LastSender(size_t i) const {
    std::lock_guard<std::mutex> g(lock_);
    return senders_[i];
}

bool ServeSocks5Opening(int fd, uint8_t method, std::string* request) {
    std::string offer = coretest::RecvUpTo(fd, 2);
    if (offer.size() != 2) return false;
    coretest::RecvUpTo(fd, uint8_t(offer[1]));
    coretest::SendAll(fd, std::string{5, char(method)});
    std::string head = coretest::RecvUpTo(fd, 5);
    if (head.size() != 5) return false;
    // head already holds the first address byte. IPv4 therefore lacks 3 + 2 bytes; for a name that
    // byte is its length, so "localhost" needs 9 + 2.
    size_t rest = head[3] == 1 ? 5 : head[3] == 3 ? size_t(uint8_t(head[4])) + 2 : 0;
    std::string r = head + coretest::RecvUpTo(fd, rest);
    if (request) *request = r;
    return coretest::SendAll(fd, Request(0, 0, "127.0.0.1", 4321));
}

void ServeSocks5Echo(int fd, uint8_t method, std::string* request) {
    if (!ServeSocks5Opening(fd, method, request)) return;
    char buffer[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // Ten quiet seconds end the echo just as a close does. The descriptor stays open for the
        // caller.
        if (poll(&p, 1, 10000) <= 0) return;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        coretest::SendAll(fd, std::string(buffer, size_t(n)));
    }
}

}  // namespace udptest
