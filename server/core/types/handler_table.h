// Handler tables: six registries of 256 numbered slots through which negotiation, the
// pipeline, rule evaluation and upstream chaining find methods, filters and commands, and into
// which the built-in handlers (registered explicitly at start-up) and modules register.
//
// Thread-safety: every operation takes the table's own lock; entries are copied in and out,
// so a looked-up entry stays valid whatever later registrations do.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "server/core/types/connection_info.h"
#include "server/core/types/io_context.h"
#include "server/core/types/relay.h"

namespace core {

inline constexpr int kHandlerSlots = 256;
// Entry flag: the method may install encapsulation hooks on the IoContext.
inline constexpr uint32_t kHandlerMayEncapsulate = 0x400;

// A handler of any kind; cast it to the kind's signature below before calling.
using HandlerFn = void (*)();

struct HandlerEntry {
    uint32_t number;       // the slot index
    char name[kTextSize];  // non-empty
    void* context;         // passed back to the handler
    uint32_t flags;
    HandlerFn handler;  // may be null (a method without a handler)
};

// The kinds, by the module-kind bit that selects them.
enum class HandlerKind : uint32_t {
    kClientMethod = 1,   // client-side authentication methods (upstream negotiation)
    kServerMethod = 2,   // server-side authentication methods (negotiation, accounting)
    kFilter = 4,         // content filters (pipeline)
    kUnconsulted = 8,    // filled by modules, read by nobody
    kCommand = 16,       // commands (pipeline, accounting)
    kAuthorization = 32  // authorization modules (rule evaluation)
};

// Method handler results.
inline constexpr int kMethodDone = 0;
inline constexpr int kMethodAgainEither = 1;  // call again when readable or writable
inline constexpr int kMethodAgainWrite = 2;   // call again when writable
inline constexpr int kMethodAgainRead = 3;    // call again when readable
inline constexpr int kMethodFailed = -1;
inline constexpr int kMethodIoError = -2;

// Signatures by kind.
// Authentication method (either side): state starts at 0 and belongs to the handler; budget is
// in seconds; command is 0 on the server side; services is the module services table.
using MethodHandler = int (*)(void* context, IoContext* io, int* state, double* budget,
                              Credentials* credentials, int command, void* const* services);
// Command setup: 0 with ops filled, or a negative PipelineResult after answering the client
// and cleaning up.
using CommandSetupHandler = int (*)(void* context, IoContext* client, ConnectionInfo* conn,
                                    CommandOps* ops);
// Filter setup: fills ops; returns 0 or negative.
using FilterSetupHandler = int (*)(void* context, ConnectionInfo* conn, FilterOps* ops);
// Authorization module: 0 permits.
using AuthorizationHandler = int (*)(void* context, ConnectionInfo* conn);

template <typename F>
F HandlerAs(const HandlerEntry& entry) {
    return reinterpret_cast<F>(entry.handler);
}
template <typename F>
HandlerFn AsHandler(F f) {
    return reinterpret_cast<HandlerFn>(f);
}

class HandlerTable {
  public:
    HandlerTable() = default;
    HandlerTable(const HandlerTable&) = delete;
    HandlerTable& operator=(const HandlerTable&) = delete;

    // Empties every slot.
    void Clear();
    // Registers number 0..255 with a non-empty name (cut at 255 characters), replacing what the
    // slot held. Returns 0, or -1 for a bad number or empty name.
    int Register(int number, const char* name, void* context, uint32_t flags, HandlerFn handler);
    // Copies the entry out. -1 when the number is out of range or the slot empty.
    int Lookup(int number, HandlerEntry* out) const;
    // The non-empty slots in number order.
    std::vector<HandlerEntry> List() const;

  private:
    mutable std::mutex lock_;
    bool used_[kHandlerSlots] = {};
    HandlerEntry slots_[kHandlerSlots] = {};
};

// The process's six tables.
HandlerTable& Handlers(HandlerKind kind);

}  // namespace core
