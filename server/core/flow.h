// Stream relay between a client socket and a destination-side socket: the receive side waits
// until either has data and reads it (urgent data is forwarded at once, as urgent data), the
// send side writes it to the other. The pipeline's relay loop alternates the two.
#pragma once

#include <cstdint>

#include "server/core/types/io_context.h"
#include "server/core/types/relay.h"

namespace core {

// The zero-copy state of one relay: a kernel pipe that a Flow Recv may move a block of
// ordinary data into with splice(2) instead of into the buffer (the buffer's length still
// grows by the count, up to its free space), and that the Flow Send that follows empties into
// the other side. Counts, blocks, results and messages are those of the copying relay; only
// the bytes never enter user memory. A relay starts copying and turns to the pipe once a read
// fills the buffer, so that short exchanges and idle tunnels hold no pipe. The relay owns it
// and lends it to the command's watch (FlowWatch::pipe) while it runs, only when no filter
// reads the bytes; its end closes the pipe.
struct FlowPipe {
    FlowPipe() = default;
    FlowPipe(const FlowPipe&) = delete;
    FlowPipe& operator=(const FlowPipe&) = delete;
    ~FlowPipe() { Release(); }

    // Opens the pipe, sized like the buffer as far as the system allows, and makes both
    // sockets non-blocking; on failure the relay copies from then on (broken).
    void Engage(int clientSocket, int destSocket, uint32_t bufferSize);
    // Closes the pipe; the bytes of a block still in it are dropped.
    void Release();

    bool engaged = false;            // a read filled the buffer: blocks now go through the pipe
    bool broken = false;             // splice refused: copy for the rest of the relay
    int fds[2] = {-1, -1};           // read end, write end
    uint32_t capacity = 0;           // bytes the pipe holds
    uint32_t held = 0;               // bytes of the current block in the pipe
    const uint8_t* owner = nullptr;  // the buffer whose length counts them
    int streak = -1;                 // side whose last block filled the pipe, or -1
    int run = 0;                     // blocks taken from it without a wait in between
};

// Which conditions Flow Recv watches, kept by the command between calls.
struct FlowWatch {
    bool readable[2];  // [0] client, [1] destination side
    bool urgent[2];
    // Set by a command whose received bytes only ever go on through Flow Send (CONNECT and
    // BIND): such a relay may move them through a kernel pipe.
    bool zeroCopy;
    // The relay's pipe while it lends one (with zeroCopy set), else null.
    FlowPipe* pipe;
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

// Makes `fd` non-blocking (both relays move bytes with calls that must not wait). False on
// failure, errno set.
bool FlowNonBlocking(int fd);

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
// length by what was written; a block a Flow Recv left in `pipe` goes on from there. Returns
// bytes written, 1 for an empty buffer, 0 when the write returned 0, -1 on failure (1035 for
// a bad direction).
int FlowSend(IoContext* client, IoContext* dest, RelayBuffer* buffer, int direction,
             FlowPipe* pipe = nullptr);

}  // namespace core
