/*
 * Turns addresses into text for logs and records, and holds the process-wide state that
 * connections share. Handlers picks a table by kind; registering copies an entry into its numbered
 * slot and looking up copies it out, both under that table's lock. The time-out, policy generation
 * and metrics counters are atomics. The monitor hooks are a plain struct without a lock, so they
 * must be installed before other threads read them.
 */
#include <arpa/inet.h>

#include <atomic>

#include <cstdio>
#include <cstring>

#include "server/core/types/handler_table.h"
#include "server/core/types/metrics.h"
#include "server/core/types/monitor_hooks.h"
#include "server/core/types/net_address.h"
#include "server/core/types/relay_timeout.h"

namespace core {

char* NetAddressText(const NetAddress& address, char* text, size_t size) {
    if (size == 0) return text;
    text[0] = '\0';
    if (address.IsInet()) {
        in_addr a{};
        a.s_addr = address.Inet();
        char dotted[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &a, dotted, sizeof dotted);
        std::snprintf(text, size, "%s", dotted);
    } else if (address.IsInet6()) {
        char v6[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, address.Inet6(), v6, sizeof v6);
        std::snprintf(text, size, "%s", v6);
    } else if (address.IsName()) {
        // The precision stops the read at 255 bytes, even if the name field holds no NUL.
        std::snprintf(text, size, "%.*s", int(kHostNameSize - 1), address.Name());
    }
    return text;
}

char* NetEndpointText(const NetAddress& address, char* text, size_t size) {
    char host[kHostNameSize];
    NetAddressText(address, host, sizeof host);
    const char* open = address.IsInet6() ? "[" : "";
    const char* close = address.IsInet6() ? "]" : "";
    if (size > 0)
        std::snprintf(text, size, "%s%s%s:%d", open, host, close, NetAddressPort(address));
    return text;
}

char* NetHostText(const NetAddress& address, char* text, size_t size) {
    if (!address.IsInet6()) return NetAddressText(address, text, size);
    char v6[kAddressTextSize];
    if (size > 0) std::snprintf(text, size, "[%s]", NetAddressText(address, v6, sizeof v6));
    return text;
}

const char* EndpointHost(const char* host, char* text, size_t size) {
    in6_addr parsed;
    // IPv6 text always has a colon, so other hosts skip the parse. Text already in brackets fails
    // to parse and is not bracketed twice.
    if (size == 0 || std::strchr(host, ':') == nullptr || inet_pton(AF_INET6, host, &parsed) != 1)
        return host;
    std::snprintf(text, size, "[%s]", host);
    return text;
}

void HandlerTable::Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    for (int i = 0; i < kHandlerSlots; ++i) {
        used_[i] = false;
        slots_[i] = HandlerEntry{};
    }
}

// A second registration of a number replaces the first. An overlong name is cut to fit the entry,
// and a refused call leaves the table unchanged.
int HandlerTable::Register(int number, const char* name, void* context, uint32_t flags,
                           HandlerFn handler) {
    if (number < 0 || number >= kHandlerSlots || name == nullptr || name[0] == '\0') return -1;
    HandlerEntry e{};
    e.number = uint32_t(number);
    std::snprintf(e.name, sizeof e.name, "%s", name);
    e.context = context;
    e.flags = flags;
    e.handler = handler;
    std::lock_guard<std::mutex> guard(lock_);
    slots_[number] = e;
    used_[number] = true;
    return 0;
}

// Copies the entry out, so the caller uses it without the lock; *out is untouched on failure.
int HandlerTable::Lookup(int number, HandlerEntry* out) const {
    if (number < 0 || number >= kHandlerSlots) return -1;
    std::lock_guard<std::mutex> guard(lock_);
    if (!used_[number] || slots_[number].name[0] == '\0') return -1;
    *out = slots_[number];
    return 0;
}

std::vector<HandlerEntry> HandlerTable::List() const {
    std::vector<HandlerEntry> out;
    std::lock_guard<std::mutex> guard(lock_);
    for (int i = 0; i < kHandlerSlots; ++i)
        if (used_[i] && slots_[i].name[0] != '\0') out.push_back(slots_[i]);
    return out;
}

HandlerTable& Handlers(HandlerKind kind) {
    // Built on the first call, so registration does not depend on the initialisation order of
    // globals.
    static HandlerTable tables[6];
    switch (kind) {
        case HandlerKind::kClientMethod:
            return tables[0];
        case HandlerKind::kServerMethod:
            return tables[1];
        case HandlerKind::kFilter:
            return tables[2];
        case HandlerKind::kUnconsulted:
            return tables[3];
        case HandlerKind::kCommand:
            return tables[4];
        case HandlerKind::kAuthorization:
            break;
    }
    return tables[5];
}

namespace {

int NoOpen(const char*, int, void** handle) {
    *handle = nullptr;
    return -1;
}
int NoPut(void*, int, const ConnectionInfo*, int, const void*, int, const char*) {
    return -1;
}
int NoClose(void*) {
    return 0;
}

const MonitorHooks kNoMonitor{NoOpen, NoPut, NoClose};
MonitorHooks g_monitor = kNoMonitor;

}  // namespace

void SetMonitorHooks(const MonitorHooks* hooks) {
    // Starting from the defaults keeps a do-nothing function wherever the caller's struct has a
    // null member.
    g_monitor = kNoMonitor;
    if (hooks == nullptr) return;
    if (hooks->open) g_monitor.open = hooks->open;
    if (hooks->put) g_monitor.put = hooks->put;
    if (hooks->close) g_monitor.close = hooks->close;
}

const MonitorHooks& CurrentMonitorHooks() {
    return g_monitor;
}

namespace {
std::atomic<int> g_relayTimeout{kDefaultRelayTimeout};
}

int RelayTimeoutSeconds() {
    return g_relayTimeout.load(std::memory_order_relaxed);
}
void SetRelayTimeoutSeconds(int seconds) {
    g_relayTimeout.store(seconds, std::memory_order_relaxed);
}

std::atomic<uint64_t> g_policyGeneration{0};

uint64_t PolicyGeneration() {
    // Pairs with the release in AdvancePolicyGeneration: a thread that sees the new number also
    // sees what was written before the advance. So put the policy in place first, then advance.
    return g_policyGeneration.load(std::memory_order_acquire);
}
void AdvancePolicyGeneration() {
    g_policyGeneration.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace core

namespace metrics {

Counters& Get() {
    static Counters counters;
    return counters;
}

void ObserveSetup(double seconds) {
    // Bounds are inclusive: 0.001 s lands in bucket 1 and 0.003 s in bucket 3. Anything above 10 s
    // stops at bucket 14, which has no bound.
    size_t bucket = 0;
    while (bucket < kSetupBuckets - 1 && seconds > kSetupBounds[bucket]) ++bucket;
    Counters& c = Get();
    Add(c.setupBuckets[bucket]);
    // Converting a negative double to unsigned is undefined, so such a time adds 0.
    Add(c.setupMicros, seconds > 0 ? uint64_t(seconds * 1e6) : 0);
}

}  // namespace metrics
