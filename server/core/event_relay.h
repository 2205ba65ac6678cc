// The event-driven relay: a small pool of epoll loops that carry established CONNECT and BIND
// tunnels whose bytes nothing but the relay touches (no filter, no encapsulation), so that an
// open tunnel holds no thread. A loop moves each direction with splice(2) through a pipe it
// lends from a small per-loop pool (a pipe stays with a tunnel only while the far side is not
// taking its bytes), counts every byte, forwards urgent data as urgent data, passes a
// half-close on when asked to, ends a tunnel after the inactivity time-out (an ordered list
// of last activity: the time-out is the same for every tunnel, so the oldest is always first)
// and puts at most one monitor update per tunnel per 100 ms.
//
// A tunnel ends as the copying relay would end it, with the same messages; the loop then
// takes both sockets out of its set and calls the tunnel's `finished`, which hands the
// connection back for its clean-up. The sockets stay the connection's: the loop never closes
// them.
//
// Thread-safety: StartRelayLoops and StopRelayLoops run on one thread (start-up, tests);
// AdoptTunnel may be called from any thread, also while loops start or stop (it takes no
// global lock: it registers the sockets in the chosen loop's set itself).
#pragma once

#include <cstdint>

namespace core {

struct FlowWatch;

struct RelayTunnel {
    int client;          // the client's socket
    int dest;            // the destination side's socket
    uint64_t* bytesOut;  // from the client: raised here
    uint64_t* bytesIn;   // to the client: raised here
    int* status;         // the command's status word: -1 once the tunnel has ended
    // The command's watch: with halfClose, an end of stream is passed on (FlowEndOfStream)
    // instead of ending the tunnel.
    FlowWatch* watch;
    // Called on the loop's thread: a paced monitor update, and the end of the tunnel (after
    // which the loop no longer touches anything of it).
    void (*update)(void* owner);
    void (*finished)(void* owner);
    void* owner;
};

// Starts `loops` loops (0: one per core; never more than the relay's fixed maximum, 4). 0, or
// -1 when none could start. A new tunnel goes to the loop carrying the fewest, ties in turn.
int StartRelayLoops(int loops = 0);
// Ends every loop; tunnels still carried end as at a failure of both sides. For tests.
void StopRelayLoops();
// True while loops run.
bool RelayLoopsRunning();
// Hands a tunnel to a loop (its sockets are made non-blocking and added to the loop's set on
// the calling thread). False when no loop runs or the sockets cannot be watched: the caller
// then relays the tunnel itself.
bool AdoptTunnel(const RelayTunnel& tunnel);
// Tunnels the loops carry now, or loop number `loop` (from 0) alone (tests, diagnostics).
int CarriedTunnels(int loop = -1);

}  // namespace core
