/*
 * Keeps one running record per connection and hands the whole of it to the monitor channel at
 * every put. The pipeline gets here through three hook functions that turn its untyped handle back
 * into a MonHandle. A start put has to come first, since only it fills in the process, thread and
 * start time. What a later put leaves empty keeps its earlier value until the next start clears
 * the record.
 */
#include "server/monitor/mon_socks_client.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <new>

#include "server/core/types/monitor_hooks.h"
#include "server/monitor/mon_log.h"

namespace monitor {
namespace {

// CopyAddress copies a NetAddress byte for byte into the record, so both sizes must agree.
static_assert(sizeof(core::NetAddress) == kAddressSize);
static_assert(core::kTextSize == static_cast<int>(kNameSize));

uint32_t Now() {
    return static_cast<uint32_t>(time(nullptr));
}

// An empty source leaves the target alone, so a name learnt at one put survives later puts that
// lack it.
void CopyText(char (&to)[kNameSize], const char* from) {
    size_t n = strnlen(from, kNameSize - 1);
    if (n == 0) return;
    std::memcpy(to, from, n);
    to[n] = '\0';
}

// An address whose bytes are all zero counts as not known yet and leaves the recorded one in
// place; one nonzero byte is enough to copy the whole address.
void CopyAddress(uint8_t (&to)[kAddressSize], const core::NetAddress& from) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&from);
    for (size_t i = 0; i < kAddressSize; ++i) {
        if (bytes[i] != 0) {
            std::memcpy(to, bytes, kAddressSize);
            return;
        }
    }
}

int HandleClose(MonHandle* handle) {
    return ZqSocksMonClose(handle);
}

int HookOpen(const char* name, int mode, void** handle) {
    MonHandle* h = nullptr;
    int rc = ZqSocksMonOpen(name, mode, &h);
    *handle = h;
    return rc;
}

int HookPut(void* handle, int flags, const core::ConnectionInfo* conn, int dataLength,
            const void* data, int failureFlag, const char* failureText) {
    return ZqSocksMonPut(static_cast<MonHandle*>(handle), flags, conn, dataLength, data,
                         failureFlag, failureText);
}

int HookClose(void* handle) {
    return ZqSocksMonClose(static_cast<MonHandle*>(handle));
}

}  // namespace

int ZqSocksMonOpen(const char* /*name*/, int mode, MonHandle** out) {
    *out = nullptr;
    // The channel first: without a monitor configured, every connection comes here, and
    // failing before the record is allocated keeps that cheap.
    MonChannel* channel = nullptr;
    if (ZqMonFifoOpen("\\\\.\\PIPE\\mon.pip", 1, &channel) != 0) return -1;
    // The braces zero the byte counters, the sequence number and the record.
    auto* handle = new (std::nothrow) MonHandle{};
    if (!handle) {
        MonLog(kMsgNoMemory, "ZqSocksMonOpen");
        ZqMonClose(channel);
        return -1;
    }
    handle->tag = kClosedTag;
    handle->close = HandleClose;
    handle->priv.mode = mode;
    handle->priv.channel = channel;
    handle->priv.processId = static_cast<uint32_t>(getpid());
    // The thread's id: a monitor on this machine can check whether that thread still runs
    // (/proc/<pid>/task/<tid>); there is no handle to duplicate and nothing that can fail.
    handle->priv.threadHandle = static_cast<uint32_t>(syscall(SYS_gettid));
    // Set last, so that put and close accept the handle only once its fields are filled.
    handle->tag = kHandleOpenTag;
    *out = handle;
    return 0;
}

int ZqSocksMonPut(MonHandle* handle, int flags, const core::ConnectionInfo* conn, int dataLength,
                  const void* data, int failureFlag, const char* failureText) {
    if (!handle || handle->tag != kHandleOpenTag) {
        MonLog(kMsgBadHandle, "ZqSocksMonPut", static_cast<void*>(handle));
        return -1;
    }
    MonHandlePrivate& p = handle->priv;
    MonitorRecord& r = p.record;
    uint32_t now = Now();
    if (flags & kMonStart) {
        std::memset(&r, 0, sizeof r);
        p.lastBytesIn = 0;
        p.lastBytesOut = 0;
        r.startTime = now;
        r.lastUpdateTime = now;
        // Not cleared by the start, so it tells apart the start records of one handle; 16 bits
        // wide, it wraps from 65535 to 0.
        ++p.sequence;
        r.processId = p.processId;
        r.threadHandle = p.threadHandle;
        r.sequence = p.sequence;
    }
    // The record's 32-bit counters carry the connection's counts modulo 2^32.
    r.bytesIn += static_cast<uint32_t>(conn->bytesIn - p.lastBytesIn);
    // Only the growth since the previous put is added. With 0xFFFFFFF0 recorded and the connection
    // now at 0x100000010, the growth is 0x20 and the field becomes 0x10.
    r.bytesOut += static_cast<uint32_t>(conn->bytesOut - p.lastBytesOut);
    p.lastBytesIn = conn->bytesIn;
    p.lastBytesOut = conn->bytesOut;

    r.flags = static_cast<uint32_t>(flags);
    r.command = conn->command;
    r.authMethod = conn->authMethod;
    CopyText(r.clientHostName, conn->clientHost);
    CopyText(r.destinationHostName, conn->destHost);
    CopyText(r.nextProxyName, conn->nextProxyName);
    CopyText(r.userName, conn->userName);
    CopyText(r.destinationService, conn->destService);
    CopyAddress(r.clientAddress, conn->clientAddress);
    CopyAddress(r.destinationAddress, conn->destAddress);
    CopyAddress(r.nextProxyAddress, conn->nextProxyAddress);

    if (flags & (kMonUpdate | kMonFailure)) r.lastUpdateTime = now;
    // Puts without this flag leave the failure fields alone, so a failure stays in the following
    // records, the end record included.
    if (flags & kMonFailure) {
        r.failureFlag = static_cast<uint32_t>(failureFlag);
        if (failureText && failureText[0] != '\0') {
            size_t n = strnlen(failureText, kFailureTextSize - 1);
            std::memcpy(r.failureText, failureText, n);
            r.failureText[n] = '\0';
        }
    }
    if (data && dataLength > 0) {
        // The stored length is the stored bytes' length, so the encoder never reads past the
        // 512-byte field.
        size_t n = static_cast<size_t>(dataLength) < kDataSize ? dataLength : kDataSize;
        std::memcpy(r.data, data, n);
        r.dataLength = static_cast<uint16_t>(n);
    }
    // Records other than the end record pass the channel's result on to the caller.
    if (!(flags & kMonEnd)) return ZqMonSendData(p.channel, &r);
    r.endTime = now;
    r.flags |= kMonEnd;
    ZqMonSendData(p.channel, &r);
    return 0;
}

int ZqSocksMonClose(MonHandle* handle) {
    if (!handle) return 0;
    if (handle->tag != kHandleOpenTag) {
        MonLog(kMsgBadHandle, "ZqSocksMonClose", static_cast<void*>(handle));
        return -1;
    }
    handle->tag = kClosedTag;
    // The handle is freed even if the channel reports an error, so after this point the pointer is
    // gone whatever the result.
    int rc = ZqMonClose(handle->priv.channel) == 0 ? 0 : -1;
    delete handle;
    return rc;
}

void InstallMonitorHooks() {
    static const core::MonitorHooks hooks = {HookOpen, HookPut, HookClose};
    core::SetMonitorHooks(&hooks);
}

}  // namespace monitor
