// Stream relay between a client socket and a destination-side socket: the receive side waits
// until either has data and reads it (urgent data is forwarded at once, as urgent data), the
// send side writes it to the other. The pipeline's relay loop alternates the two.
#pragma once

#include "server/core/types/io_context.h"
#include "server/core/types/relay.h"

// Which conditions Flow Recv watches, kept by the command between calls.
struct FlowWatch {
    bool readable[2];  // [0] client, [1] destination side
    bool urgent[2];
    // Set by a command whose received bytes only ever go on through Flow Send (CONNECT and
    // BIND): such a relay may move them through a kernel pipe, see FlowZeroCopy.
    bool zeroCopy;
    // Set by a command whose tunnel passes a half-close on (CONNECT and BIND), see
    // FlowEndOfStream; ended[i] records that side i has sent its end of stream.
    bool halfClose;
    bool ended[2];
};

// The half-close rule of a stream tunnel, in one place. With watch->halfClose on, an end of
// stream read from one side (0 client, 1 destination side) does not end the tunnel: it is
// passed on as shutdown(SHUT_WR) toward the other side, the ended side is no longer read, and
// the other direction keeps relaying until it ends too. Only then is the tunnel over, and its
// one termination record counts everything both sides sent. A failure on either side, a reset
// of a side that has already ended (poll reports POLLERR or POLLHUP for it; Flow Recv watches
// ended sides for exactly that) and the inactivity time-out still end the tunnel at once.
// Returns 1 while the other direction goes on, 0 once both sides have ended, -1 (after 1036)
// when the end could not be passed on because the other side is gone.
int FlowEndOfStream(FlowWatch* watch, int side, int otherSocket);

// Zero-copy relaying on the calling thread: while on, a Flow Recv whose watch allows it and
// whose sides have no encapsulation moves a block of ordinary data with splice(2) into a
// kernel pipe instead of the buffer (the buffer's length still grows by the count, up to its
// free space), and the Flow Send that follows moves it on to the other side. Counts, blocks,
// results and messages are those of the copying relay; only the bytes never enter user
// memory. A relay starts copying and turns to the pipe once a read fills the buffer (so that
// short exchanges and idle tunnels hold no pipe). The pipeline turns it on around a relay
// that no filter reads; turning it off releases the pipe.
void FlowZeroCopy(bool on);

// Makes sure `buffer` has free space (allocating or growing by the BufferSize setting). 0 or
// -1 after logging 1019.
int FlowSetup(RelayBuffer* buffer);

// Waits (at most the inactivity time-out) for data on the sides *direction selects (2 client,
// 1 destination, 3 both) and reads it. Returns bytes read (> 0) with *direction set to 2 (from
// the client) or 1 (from the destination side); 1 after relaying urgent data or a false
// urgent signal; 0 when a read returned 0; -1 on failure, close or time-out. With half-close
// on, a close is an end of stream (FlowEndOfStream): the call goes on waiting for the other
// side and returns 0 once both have ended.
int FlowRecv(FlowWatch* watch, IoContext* client, IoContext* dest, RelayBuffer* buffer,
             int* direction);

// Writes all of `buffer` toward `direction` (1 client, 2 destination side) and lowers its
// length by what was written. Returns bytes written, 1 for an empty buffer, 0 when the write
// returned 0, -1 on failure (1035 for a bad direction).
int FlowSend(IoContext* client, IoContext* dest, RelayBuffer* buffer, int direction);
