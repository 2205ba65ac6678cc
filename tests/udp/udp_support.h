// Helpers of the UDP relay and chaining tests: a raw SOCKS 5 client for associations and
// extension commands, UDP sockets with bounded receives, datagram headers, a UDP echo on any
// set of loopback addresses, and a scripted upstream SOCKS server. Every wait is bounded.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace udptest {

// IPv4 address in network order from dotted text.
uint32_t Ip(const char* dotted);
std::string Dotted(uint32_t networkOrder);

// The socket address of an IPv4 or IPv6 address text and a port; its length.
socklen_t SocketAddress(const char* address, int port, sockaddr_storage* out);

// Addresses below are IPv4 or IPv6 texts ("127.0.0.1", "::1"); senders are "a.b.c.d" or the
// IPv6 text, endpoints "a.b.c.d:port" or "[v6]:port".
// A UDP socket bound to address:port (port 0: any). -1 on failure.
int UdpSocket(const char* address, int port = 0);
int BoundPort(int fd);
bool SendTo(int fd, const std::string& bytes, const char* address, int port);
// One datagram within timeoutMs, or "" (and *fromPort 0). fromAddress/fromPort may be null.
std::string RecvFrom(int fd, int timeoutMs = 5000, std::string* fromAddress = nullptr,
                     int* fromPort = nullptr);

// The header {00 00 fragment atyp address port} in front of data (atyp 1, or 4 for IPv6).
std::string Datagram(const char* address, int port, const std::string& data, int fragment = 0);

// A SOCKS 5 request {05 cmd flags atyp address port}.
std::string Request(int command, int flags, const char* address, int port);

// Opens a TCP connection to the proxy, negotiates method 0 and sends a UDP ASSOCIATE for
// address:port with `flags`. *reply gets the reply (10 bytes, 22 for type 4; or what came).
// The socket, or -1.
int Associate(int proxyPort, const char* address, int port, int flags, std::string* reply,
              const char* proxyHost = "127.0.0.1");
// Relay port of a successful 10- or 22-byte reply, or 0.
int ReplyPort(const std::string& reply);

// Echoes every datagram back to its sender, on one socket per address (same port for all
// when they can share one, else each its own). Records the sender of the last datagram.
class UdpEcho {
  public:
    explicit UdpEcho(const std::vector<std::string>& addresses = {"127.0.0.1"});
    ~UdpEcho();
    int Port(size_t i = 0) const { return ports_[i]; }
    // "address:port" of the last sender seen on socket i, "" when none.
    std::string LastSender(size_t i = 0) const;
    int Count() const { return count_; }

  private:
    std::vector<int> fds_;
    std::vector<int> ports_;
    std::vector<std::string> senders_;
    mutable std::mutex lock_;
    std::atomic<int> count_{0};
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

// A minimal version-5 upstream's opening: reads the method offer and answers {05, method};
// reads the request; answers {05 00 00 01 127.0.0.1 port 4321}. *request (if given) receives
// the request bytes. False when the client stopped short.
bool ServeSocks5Opening(int fd, uint8_t method = 0, std::string* request = nullptr);
// The opening, then echoes the stream until it closes.
void ServeSocks5Echo(int fd, uint8_t method = 0, std::string* request = nullptr);

}  // namespace udptest
