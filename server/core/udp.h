// The UDP ASSOCIATE command (3, "udp"): UdpSetup opens the association's main UDP socket (the
// relay address the client sends its datagrams to) and answers the client; the relay loop
// then alternates UdpRecv, which waits for one datagram from the client, a destination or an
// upstream association and validates and unwraps it, and UdpSend, which wraps it and sends it
// on. The association ends when the client's TCP connection closes, an extension command on
// it fails, nothing arrives for the relay inactivity time-out (900 s by default), or a
// datagram is dropped inside UdpSend.
//
// Datagram header (both directions toward the client and toward an upstream association):
//   00 00 | fragment | atyp | address | port(2) | data...
// atyp 1 (IPv4), 3 (name) or, with the IPv6 setting, 4 (IPv6). The fragment byte is not
// examined: every datagram travels whole.
//
// With the IPv6 setting the client may be an IPv6 host: the relay address is in the family of
// the address it connected to. Out sockets are per family as well as per interface, so an
// association that reaches IPv4 and IPv6 destinations holds one of each, the second opened
// when it is first needed.
//
// Replies reach the client only from hosts it has sent to (and been permitted to). Every
// socket of an association (main, out sockets, the client's TCP connection) is watched with
// one poll(2), however many out sockets there are. All of an association's state belongs to
// its connection thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "server/core/types/connection_info.h"
#include "server/core/types/io_context.h"
#include "server/core/types/relay.h"

namespace core {

// Size of the datagram buffer, and of the reserve in front of it that takes a header put in
// front of the data in place (3 bytes, type, length, 255 name bytes, port: 262).
inline constexpr uint32_t kUdpDatagramSize = 131046;
inline constexpr uint32_t kUdpHeaderReserve = 262;

// Command setup of "udp". 0 with ops filled; -1, -3 (the reply to the client failed) or -4
// (denied). The client has been answered: code 8 for an address other than its own host,
// 0.0.0.0 or 127.0.0.1; 2 when the access rules refuse; 1 for other failures.
int UdpSetup(void* entryContext, IoContext* client, ConnectionInfo* conn, CommandOps* ops);

// The header of a datagram of `size` bytes from a client or an upstream association: its
// address into *address and the header's length (3 + the address bytes), or -1 when it is
// malformed, or has address type 4 (IPv6) while `ipv6` (the IPv6 setting) is off. A type-4
// header with a v4-mapped address gives that IPv4 address.
int UdpHeaderLength(const uint8_t* datagram, size_t size, bool ipv6, NetAddress* address);

// The relay handlers (the command table's contract). UdpRecv returns the data length with
// *direction 2 (from the client) or 1 (from a destination), or -1 at the end of the
// association (the RelayBuffer then emptied). UdpSend returns the bytes handed to sendto (a
// failed sendto still counts), or -1 when the datagram was dropped, which ends the relay.
int UdpRecv(RelayBuffer* buffer, ConnectionInfo* conn, void* context, int* direction);
int UdpSend(RelayBuffer* buffer, ConnectionInfo* conn, void* context, int direction);
// Closes every socket and upstream association, writes the termination record (1195) and
// frees the association. 0; -1 without a context.
int UdpClose(ConnectionInfo* conn, void* context);

// Where the use-client-port setting ("UDP Bind") comes from: the server's settings by default
// when the policy library is linked (else off). Tests install their own.
void SetUdpClientPortSetting(bool (*setting)());

// Registers command 3 "udp" and installs UpstreamConnect (chain.h) as the chained setups'
// upstream connect. Call at start-up after the tables are cleared.
void RegisterUdpAndChaining();

}  // namespace core
