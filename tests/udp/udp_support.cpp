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

int UdpSocket(const char* address, int port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = Ip(address);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    int size = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return fd;
}

int BoundPort(int fd) {
    return coretest::LocalPort(fd);
}

bool SendTo(int fd, const std::string& bytes, const char* address, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = Ip(address);
    return sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           ssize_t(bytes.size());
}

std::string RecvFrom(int fd, int timeoutMs, std::string* fromAddress, int* fromPort) {
    if (fromPort) *fromPort = 0;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return "";
    static thread_local char buffer[70000];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t n = recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return "";
    if (fromAddress) *fromAddress = Dotted(from.sin_addr.s_addr);
    if (fromPort) *fromPort = ntohs(from.sin_port);
    return std::string(buffer, size_t(n));
}

std::string Datagram(const char* address, int port, const std::string& data, int fragment) {
    std::string d = {0, 0, char(fragment), 1};
    uint32_t ip = Ip(address);
    d.append(reinterpret_cast<const char*>(&ip), 4);
    d += char(port >> 8);
    d += char(port & 0xFF);
    return d + data;
}

std::string Request(int command, int flags, const char* address, int port) {
    std::string r = {5, char(command), char(flags), 1};
    uint32_t ip = Ip(address);
    r.append(reinterpret_cast<const char*>(&ip), 4);
    r += char(port >> 8);
    r += char(port & 0xFF);
    return r;
}

int Associate(int proxyPort, const char* address, int port, int flags, std::string* reply) {
    int fd = coretest::ConnectLoopback(proxyPort);
    if (fd < 0) return -1;
    coretest::SendAll(fd, std::string{5, 1, 0});
    if (coretest::RecvUpTo(fd, 2) != std::string{5, 0}) {
        close(fd);
        return -1;
    }
    coretest::SendAll(fd, Request(3, flags, address, port));
    *reply = coretest::RecvUpTo(fd, 10);
    return fd;
}

int ReplyPort(const std::string& reply) {
    if (reply.size() != 10 || reply[1] != 0) return 0;
    return (uint8_t(reply[8]) << 8) | uint8_t(reply[9]);
}

UdpEcho::UdpEcho(const std::vector<std::string>& addresses) {
    for (const std::string& a : addresses) {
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
            if (poll(p.data(), p.size(), 30000) <= 0 || p.back().revents) return;
            for (size_t i = 0; i + 1 < p.size(); ++i) {
                if (!p[i].revents) continue;
                sockaddr_in from{};
                socklen_t length = sizeof from;
                ssize_t n = recvfrom(p[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &length);
                if (n < 0) continue;
                {
                    std::lock_guard<std::mutex> g(lock_);
                    senders_[i] =
                        Dotted(from.sin_addr.s_addr) + ":" + std::to_string(ntohs(from.sin_port));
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
        if (poll(&p, 1, 10000) <= 0) return;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        coretest::SendAll(fd, std::string(buffer, size_t(n)));
    }
}

}  // namespace udptest
