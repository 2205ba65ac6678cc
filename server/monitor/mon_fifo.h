// The monitor channel: writes each record as one frame over its own connection to the Unix
// stream socket named by the registry value "NamedPipe File" of
// "Software\Quorvane\Socks5\Traffic Monitor" (no default: without the value no channel opens).
//
// Delivery runs on one writer thread behind a bounded queue, so a put never waits on the
// monitor:
//   - while the socket path is known to be absent (checked at most once a second) a put fails
//     at once with -1 and no message;
//   - otherwise the frame is queued and the put returns its message length L. Start, failure
//     and end records are due at once and never replaced;
//   - updates are paced: a connection's update is held for kUpdateInterval, and a newer update
//     of the connection replaces the held one in its place, so a connection delivers at most
//     one update per interval. Relaying puts one per block, and each delivered record costs
//     a socket connection to the monitor; every record is a whole snapshot, so nothing but
//     intermediate counts is lost. A start, failure or end record of the connection makes
//     its held update due at once, so the order start, updates, end stays and the last
//     snapshot before an end goes first;
//   - the writer delivers the first due record in queue order, and sleeps until the earliest
//     due time while none is due;
//   - a record that cannot be delivered within kDeliveryBound seconds of its due time (queue
//     full, listener not accepting, listener not trusted) is dropped with message 1068; a
//     broken write is message 1069. Each is logged once per run of failures, not once per
//     record. Held updates take queue places like every other record.
//   - before writing, the listener's peer credentials must be root or our own effective user,
//     so that another local user squatting the path learns nothing.
//
// Thread-safety: every function is thread-safe; one channel handle may be used by one thread
// at a time. The process-wide state (pipe name, queue, writer thread) lives until the process
// ends, so no lock is ever created or destroyed while another thread may reach for it.
#pragma once

#include <cstdint>

#include "monitor_client/channel_name.h"
#include "monitor_client/mon_msg.h"

namespace monitor {

inline constexpr uint32_t kChannelOpenTag = 0xDEEDFADE;
inline constexpr uint32_t kClosedTag = 0xDEADBEEF;
inline constexpr double kDeliveryBound = 2.0;   // seconds
inline constexpr double kUpdateInterval = 0.1;  // seconds

struct MonChannel;
using MonChannelPut = int (*)(MonChannel*, const MonitorRecord*);
using MonChannelClose = int (*)(MonChannel*);

// A writer handle. The message is encoded on the caller's stack rather than in the handle,
// which keeps an open handle small (one per live connection).
struct MonChannel {
    uint32_t tag;
    void* open;  // unused for a writer; kept so the record reads like every other handle
    MonChannelClose close;
    MonChannelPut put;
    uintptr_t reserved;
    void* getNext;  // none for a writer
    int mode;       // 1 writer
};

// Opens a writer. name is not read; mode must be 0 or 1 (else 1014 and errno EINVAL). The pipe
// name is read from the registry at the first successful open and kept; a failed read (1076 or
// 1077, then 1071) is tried again at the next open. Returns 0 with *out set, or -1.
int ZqMonFifoOpen(const char* name, int mode, MonChannel** out);

// Tag-checked calls of the handle's own put and close; a bad handle logs 1000 and gives -1.
int ZqMonSendData(MonChannel* channel, const MonitorRecord* record);
int ZqMonClose(MonChannel* channel);

// Queues the record (see above). Returns L, or -1 (bad handle: 1000 and errno EINVAL; monitor
// absent: no message; queue full: 1068).
int MonFifoPut(MonChannel* channel, const MonitorRecord* record);

// Closes and frees the handle; queued records are still delivered. 0, or -1 for a bad handle.
int MonFifoClose(MonChannel* channel);

// Waits until every queued record, held updates included, has been delivered or dropped, at
// most `seconds`. True when the queue is empty. For orderly shutdown and tests.
bool MonFifoFlush(double seconds);

// Forgets the cached pipe name and what is known about the listener, and restores
// kUpdateInterval, as at process start. For tests, which change the registry between cases.
void MonFifoResetForTest();

// Sets how long updates are held from now on. For tests that need a held update to stay held
// (or to go out at once) whatever the machine's speed.
void MonFifoSetUpdateIntervalForTest(double seconds);

}  // namespace monitor
