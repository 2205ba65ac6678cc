// The listener: the one listening TCP socket, the connection threads that accept on it and
// serve what they accept, the connection slot table, and the stop, pause, continue and
// port-change requests that close and re-create the listening socket.
//
// Descriptor ownership: the accept loop (the thread running AcceptLoop) alone creates, shuts
// down and closes the listening socket; idle connection threads block in accept on it, and
// the loop closes it only after shutdown() has ended every blocked accept and no thread is
// inside one. A connection's socket belongs to its thread, which closes it; the slot keeps its
// number and inode, and the accept loop shuts it down at stop (to make the connection's blocking
// calls fail) only while the number still names that socket. A tunnel thus holds two descriptors
// (client and destination).
//
// Thread-safety: the Request* functions may be called from any thread (the control and
// console handlers); AcceptLoop runs on one thread at a time.
#pragma once

#include <cstdint>

#include "server/core/types/net_address.h"

namespace sentryd {

// Runs until a stop request, then shuts down every connection's socket, waits up to 2 s for
// the connection threads and returns. Reports running once the listener has been made. A
// stop requested before the loop started makes it return at once.
void AcceptLoop();

// Forgets a stop request, so that AcceptLoop can run again (tests run it many times in one
// process).
void ClearStopRequest();

// Closes the listening socket (with restart: logs 1124 first), then makes one if none
// exists, on the port setting (65535 becomes 1080; 0 lets the system choose). 0, or -1
// with no socket (1126..1129 logged).
int MakeListener(bool restart);

// The backlog the listening socket gets: at least one per connection slot (a burst the server
// can serve must not lose SYNs to a full queue, each of which costs the client a one-second
// retransmit), capped by the system's ceiling; the "Backlog" setting is a lower bound.
int ListenBacklog(int backlogSetting, int maxConnections, int ceiling);

// How many connections one client host may have open that have not finished negotiating:
// the "Negotiating Per Host" setting, or a quarter of the slots (at least 1) for 0. A host
// at its limit has its next connections refused (message 1141) while other hosts are served.
int NegotiatingLimit(int setting, int slots);
// Called on a connection's thread once its negotiation is over: the connection no longer
// counts against its host's limit. Does nothing on other threads.
void ConnectionNegotiated();
// Called on a connection's thread when a load balancer's header has named its real client:
// the connection counts against that host from now on (a balancer's connections are not
// counted before). False (1141 logged) when the client is at its limit; the connection is
// then to be closed.
bool ClientIdentified(const core::NetAddress& client);
// Runs fn(arg) on a connection thread (a waiting one, else a new one). False when no thread
// can be had. The clean-up of tunnels the relay loops ended goes here: it may block.
bool PostCleanup(void (*fn)(void*), void* arg);

void RequestStop();
void RequestPause();
void RequestContinue();
// Restarts the listener when the port setting differs from the bound port (and the server
// is neither paused nor stopping).
void RequestListenerRestart();

// The port (network byte order) the listening socket was last bound to as configured.
uint16_t BoundPort();

// For tests and diagnostics: the port the listening socket really has (host order), or -1
// when there is none; the number of connection threads running; and the number of idle
// threads waiting in accept on the listening socket.
int ListeningPort();
int ConnectionThreadCount();
int AcceptingThreadCount();

// For tests: what connection threads run instead of RunConnection (null restores it). The
// function takes ownership of the client socket.
using ConnectionRunner = void (*)(int clientFd);
void SetConnectionRunner(ConnectionRunner runner);

}  // namespace sentryd
