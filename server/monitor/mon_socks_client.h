// Monitor records of one connection: a tagged handle that keeps the connection's current
// record and sends it whole through the monitor channel at every put.
//
// Thread-safety: a handle belongs to one connection thread. Different handles may be used
// from different threads at the same time without any lock of the caller's: the channel
// underneath serialises what it shares.
#pragma once

#include <cstdint>

#include "monitor_client/mon_msg.h"
#include "server/core/types/connection_info.h"
#include "server/monitor/mon_fifo.h"

namespace monitor {

inline constexpr uint32_t kHandleOpenTag = 0xBADFACED;

struct MonHandle;
using MonHandleClose = int (*)(MonHandle*);

struct MonHandlePrivate {
    int mode;               // 1 pipe
    MonChannel* channel;    // the writer the records go through
    uint32_t processId;     // getpid() at open
    uint32_t threadHandle;  // the opening thread's id (a monitor can tell whether it still runs)
    uint16_t sequence;      // start records put through this handle
    uint64_t lastBytesIn;   // the connection's counters at the previous put
    uint64_t lastBytesOut;
    MonitorRecord record;
};

struct MonHandle {
    uint32_t tag;  // kHandleOpenTag while open, kClosedTag while built or after close
    void* open;
    MonHandleClose close;
    uintptr_t reserved[3];
    MonHandlePrivate priv;
};

// Opens a handle (name unused; mode 1). Returns 0 with *out set, or -1 with *out null (no
// channel: no "NamedPipe File" value, or out of memory).
int ZqSocksMonOpen(const char* name, int mode, MonHandle** out);

// Puts one record for the connection: flags 1 start, 2 update, 4 failure, 8 end; data (at most
// 512 bytes of it kept) and the failure flag and text as the record keeps them. Returns the
// channel's result (L or -1), 0 for an end record, -1 for a bad handle (logs 1000).
int ZqSocksMonPut(MonHandle* handle, int flags, const core::ConnectionInfo* conn, int dataLength,
                  const void* data, int failureFlag, const char* failureText);

// Closes and frees the handle. A null handle (a connection whose monitor never opened) is
// closed as empty and gives 0 without a message; a bad tag logs 1000 and gives -1.
int ZqSocksMonClose(MonHandle* handle);

// Installs these functions as the connection pipeline's monitor hooks. Server start-up calls
// it once, before the listener starts.
void InstallMonitorHooks();

}  // namespace monitor
