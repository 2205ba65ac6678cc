// The connection pipeline's window on the traffic monitor. The monitor layer installs its
// operations at start-up with SetMonitorHooks; until then (and in tests that install none)
// opening fails and connections run without monitor records.
//
// The pipeline calls these without holding any lock of its own; the implementation
// serialises calls into the monitor channel (the monitor lock).
#pragma once

#include "server/core/types/connection_info.h"

namespace core {

// Flags of a put.
inline constexpr int kMonitorStart = 1;
inline constexpr int kMonitorUpdate = 2;
inline constexpr int kMonitorFailure = 4;
inline constexpr int kMonitorEnd = 8;

struct MonitorHooks {
    // Opens a connection's handle. Returns 0 with *handle set, or -1 with *handle null.
    int (*open)(const char* name, int mode, void** handle);
    // Puts one record for `conn`. failureFlag and failureText are used with kMonitorFailure.
    int (*put)(void* handle, int flags, const ConnectionInfo* conn, int dataLength,
               const void* data, int failureFlag, const char* failureText);
    // Closes a handle; a null handle is closed as empty (returns 0).
    int (*close)(void* handle);
};

// Installs the hooks (copied); null restores the do-nothing defaults. Call before the listener
// starts; not meant to change while connections run.
void SetMonitorHooks(const MonitorHooks* hooks);
// The hooks in force; never null and every member set.
const MonitorHooks& CurrentMonitorHooks();

}  // namespace core
