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
};

// Makes sure `buffer` has free space (allocating or growing by the BufferSize setting). 0 or
// -1 after logging 1019.
int FlowSetup(RelayBuffer* buffer);

// Waits (at most the inactivity time-out) for data on the sides *direction selects (2 client,
// 1 destination, 3 both) and reads it. Returns bytes read (> 0) with *direction set to 2 (from
// the client) or 1 (from the destination side); 1 after relaying urgent data or a false
// urgent signal; 0 when a read returned 0; -1 on failure, close or time-out.
int FlowRecv(FlowWatch* watch, IoContext* client, IoContext* dest, RelayBuffer* buffer,
             int* direction);

// Writes all of `buffer` toward `direction` (1 client, 2 destination side) and lowers its
// length by what was written. Returns bytes written, 1 for an empty buffer, 0 when the write
// returned 0, -1 on failure (1035 for a bad direction).
int FlowSend(IoContext* client, IoContext* dest, RelayBuffer* buffer, int direction);
