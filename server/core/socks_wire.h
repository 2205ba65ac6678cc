// The SOCKS messages on a socket: the server-side request reader, the common writer of
// requests and replies, the reader of an upstream server's replies, and the version-5 method
// exchange as a client toward an upstream server. Every read and write goes through ZqIORecv
// and ZqIOSend (read-all, retry on EINTR, time budget) and through the connection's IoContext,
// so an authentication method's encapsulation applies. Failures return -1 with errno set;
// the connection is then at an undefined position and the caller closes it.
#pragma once

#include <cstdint>

#include "server/core/types/connection_info.h"
#include "server/core/types/io_context.h"

namespace core {

// Reads a version-5 request (75 s for the whole request). No reply is sent on failure.
int lsReadClientRequest(int socket, IoContext* io, NetAddress* dest, uint8_t* version,
                        uint8_t* command, uint8_t* flags);

// Writes a request or reply of `version` (15 s): version 5 {5, code, flags, address};
// version 4 {4, code, port, IPv4} plus the user id and its NUL when one is given. A version-4
// reply (lsSendResponse) starts with 0 rather than 4: version-4 clients accept no other.
int lsSendRequest(int socket, IoContext* io, const NetAddress* address, int version, int code,
                  int flags, const char* userId);
int lsSendResponse(int socket, IoContext* io, const NetAddress* address, int version, int code,
                   int flags, const char* userId);

// Reads a reply of `version` from an upstream server (75 s) into *address, *code and (version
// 5) *flags. 0 for a good status; -1 with errno ECONNREFUSED, ENETUNREACH, EHOSTUNREACH or
// ETIMEDOUT as the reply code says.
int lsReadResponse(int socket, IoContext* io, NetAddress* address, int version, uint8_t* code,
                   uint8_t* flags);

// Client role toward the upstream server on `socket`: prepares `io` for it, negotiates the
// method (version 5) and sends the request for `dest` with the connection's command and
// flags. 0, or -1 with errno ECONNREFUSED.
int lsProtoExchg(int socket, IoContext* io, const NetAddress* dest, ConnectionInfo* conn);

}  // namespace core
