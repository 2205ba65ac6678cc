// threadload: a second load client for the session rate, independent of socksload on purpose
// (no shared code), so that a fault of one client does not hide in both. Plain blocking
// sockets, one thread per client:
//   serve  an HTTP/1.0 responder: a fixed pool of threads blocking in accept on one listening
//          socket; each reads a request up to the blank line, answers a body of fixed size
//          with Content-Length and closes (the target closes first, so that no ephemeral port
//          of the client or the proxy lingers in TIME_WAIT);
//   rate   clients in a loop: connect, SOCKS 5 greeting (no authentication) and CONNECT to
//          the target's IPv4 address (or straight to the target), GET, read to end of file,
//          check the body, close. One JSON line of results.
#pragma once

#include <netinet/in.h>

#include <cstddef>

#include <string>
#include <utility>
#include <vector>

namespace threadload {

// --name value pairs after the mode; a flag without a value reads as "1".
struct Args {
    std::string mode;
    std::string Text(const char* name, const char* otherwise = "") const;
    long Number(const char* name, long otherwise) const;
    double Real(const char* name, double otherwise) const;
    bool Flag(const char* name) const;

    std::vector<std::pair<std::string, std::string>> given;  // in command-line order
};

// "a.b.c.d:port". False when it is not that.
bool ToAddress(const std::string& text, sockaddr_in* out);

// Sends all of data on a blocking socket. False on an error or the socket's time-out.
bool SendAll(int fd, const void* data, size_t size);

int Serve(const Args& args);
int Rate(const Args& args);

}  // namespace threadload
