// Upstream chaining: the server as a SOCKS client toward the upstream server SelectProxy
// chose for a destination. UpstreamConnect connects (trying the alternative servers in turn
// when one refuses, except for a UDP association), negotiates version 4 or 5 through
// lsProtoExchg, sends the request and reads the reply; UdpUpstreamCommand sends one UDP
// extension command (194 bind, 195 getsockname) on an upstream association's control
// connection.
//
// Both run on the connection's own thread and report failure as -1 with errno ECONNREFUSED;
// neither answers the client.
#pragma once

#include <cstdint>

#include "server/core/types/connection_info.h"
#include "server/core/types/io_context.h"

namespace core {

// Connects `upstream` (whose socket the caller created: TCP) to conn->nextProxyAddress or,
// failing that and unless conn->command is 3, to each further proxy candidate in turn (the
// socket is then replaced by a fresh one, and the connection's next proxy address and name
// follow the candidate). Then requests `dest` with the connection's command and flags, and
// reads the reply into *reply and conn->nextProxyFlags. The connection's credentials and
// user name are what they were before the call. 0 also when there is no upstream at all.
int UpstreamConnect(void* commandContext, IoContext* upstream, ConnectionInfo* conn, char* scratch,
                    const NetAddress* dest, NetAddress* reply);

// Sends {version, command, flags 0, conn->destAddress} on `socket` and reads the reply into
// conn->outboundAddress, *code and *flags. 0 for a good reply, else -1.
int UdpUpstreamCommand(int socket, IoContext* io, ConnectionInfo* conn, int version, int command,
                       uint8_t* code, uint8_t* flags);

}  // namespace core
