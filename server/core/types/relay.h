// The records a command and a filter fill for the connection pipeline, the relay buffer they
// move data through, the direction word and the pipeline's result codes.
#pragma once

#include <cstdint>

namespace core {

struct ConnectionInfo;
struct RelayBuffer;

// Results of the pipeline and of its stages (read by accounting and the metrics). The stages
// return them as int, as their handler signatures do; compare against these names.
enum PipelineResult : int {
    kPipelineOk = 0,               // success, or an early rejection
    kPipelineFailure = -1,         // generic failure
    kPipelineAuthFailed = -2,      // authentication failure
    kPipelineNetworkFailure = -3,  // network failure during setup (the client went away)
    kPipelineDenied = -4,          // denied by access control
};

// Direction word: where the data of a relay cycle came from.
inline constexpr int kDirToClient = 1;  // from the destination side to the client
inline constexpr int kDirToServer = 2;  // from the client to the destination side
inline constexpr int kDirEither = 3;    // set before each receive: watch both sides

// Relay loop states a filter may choose.
inline constexpr int kRelayRecvFresh = 1;   // empty the received buffer, then receive
inline constexpr int kRelayRecvAppend = 2;  // receive, appending
inline constexpr int kRelaySend = 3;        // send, then start over
inline constexpr int kRelaySendFilter = 4;  // send, then back to the filter
inline constexpr int kRelayEnd = 5;

// A block of relayed data. `data` is malloc'd and belongs to the handler that allocated it.
struct RelayBuffer {
    uint8_t* data;
    uint32_t capacity;
    uint32_t length;
};

// Receive handler: fills `buffer` (appending at data + length) and sets *direction to where
// the data came from. Returns bytes received (> 0); 0 or negative ends the relay.
using CommandRecvFn = int (*)(RelayBuffer* buffer, ConnectionInfo* conn, void* commandContext,
                              int* direction);
// Send handler: writes `buffer` toward `direction` and lowers its length by what it wrote.
// Returns bytes sent (> 0); 0 or negative ends the relay.
using CommandSendFn = int (*)(RelayBuffer* buffer, ConnectionInfo* conn, void* commandContext,
                              int direction);
// Close handler: writes the command's termination record and frees the command context.
using CommandCloseFn = int (*)(ConnectionInfo* conn, void* commandContext);

struct CommandOps {
    void* context;
    CommandSendFn send;
    CommandRecvFn recv;
    CommandCloseFn close;
};

// Filter function: returns 0 when it has chosen *state itself (and filled toSend as needed),
// non-zero to let the loop send the received data unchanged.
using FilterFn = int (*)(RelayBuffer* received, RelayBuffer* toSend, ConnectionInfo* conn,
                         void* filterContext, int* direction, int* state);
using FilterReleaseFn = void (*)(void* filterContext);

struct FilterOps {
    void* context;
    FilterFn filter;
    FilterReleaseFn release;
};

}  // namespace core
