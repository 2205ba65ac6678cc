// The server's counters for the metrics endpoint: process-wide atomics, each touched once or
// twice per connection (never per relayed block), with relaxed ordering since each is read
// alone. Bytes are added when a connection ends, from the counts it keeps anyway.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace metrics {

// How a connection ended: its pipeline result, or kRejected for the early ends (banned,
// wrong route, no version byte, no valid load balancer header), which are accounted with
// result 0 but served nothing.
enum Outcome : int {
    kSucceeded,      // 0
    kFailed,         // -1
    kAuthFailed,     // -2
    kNetworkFailed,  // -3
    kDenied,         // -4
    kRejected,
    kOutcomes,
};

// Which rule refused a client.
enum Refusal : int { kRefusedBan, kRefusedWrongRoute, kRefusedAccess, kRefusals };

// Upper bounds (seconds) of the setup latency histogram's buckets; +Inf follows.
inline constexpr double kSetupBounds[] = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                          0.1,    0.25,  0.5,    1,     2.5,  5,     10};
inline constexpr size_t kSetupBuckets = sizeof kSetupBounds / sizeof kSetupBounds[0] + 1;

struct Counters {
    std::atomic<uint64_t> connections[256][kOutcomes] = {};  // by command number
    std::atomic<int64_t> activeConnections{0};
    std::atomic<int64_t> activeTunnels{0};
    std::atomic<uint64_t> bytesIn{0};               // destination side to client
    std::atomic<uint64_t> bytesOut{0};              // client to destination side
    std::atomic<uint64_t> authSucceeded[256] = {};  // by method number
    std::atomic<uint64_t> authFailed[256] = {};     // 255: no acceptable method
    std::atomic<uint64_t> refusals[kRefusals] = {};
    std::atomic<uint64_t> reloads{0};
    std::atomic<uint64_t> reloadsFailed{0};
    std::atomic<uint64_t> monitorDropped{0};
    std::atomic<uint64_t> acceptFailures{0};
    std::atomic<uint64_t> overLimit{0};  // closed at once: every connection slot taken
    std::atomic<uint64_t> setupBuckets[kSetupBuckets] = {};  // not cumulative
    std::atomic<uint64_t> setupMicros{0};
};

Counters& Get();

inline void Add(std::atomic<uint64_t>& counter, uint64_t n = 1) {
    counter.fetch_add(n, std::memory_order_relaxed);
}

// Pipeline result (PipelineResult, 0..-4) or an early end, as an Outcome.
inline Outcome OutcomeOf(int result, bool rejectedEarly) {
    if (rejectedEarly) return kRejected;
    return result <= 0 && result >= -4 ? Outcome(-result) : kFailed;
}

// A connection's setup took `seconds`, from its thread's start to its relay.
void ObserveSetup(double seconds);

}  // namespace metrics
