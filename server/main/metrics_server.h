// The metrics endpoint: the server's counters (server/core/types/metrics.h) in the Prometheus
// text exposition format, served over HTTP on the "Metrics Address" by a thread of its own.
//
// It answers GET /metrics and nothing else (404 for another path, 405 for another method,
// 400 for anything that is not an HTTP/1.x request line), one connection at a time, each
// bounded: the request head must arrive whole within kRequestLimit bytes and the whole
// exchange within kExchangeSeconds, or the connection is closed. Never on the SOCKS port.
//
// Thread-safety: Start and Stop are called by the service-main thread around the accept loop;
// RenderMetrics may be called from any thread.
#pragma once

#include <cstddef>
#include <string>

namespace sentryd {

inline constexpr size_t kMetricsRequestLimit = 4096;
inline constexpr double kMetricsExchangeSeconds = 2.0;

// Starts serving on `address` ("a.b.c.d:port"). Empty: nothing, true. False (logged) when
// the address is not an IPv4 address and port, names the SOCKS port (host order), or cannot
// be bound; the server then runs without metrics.
bool StartMetricsServer(const std::string& address, int socksPort);
// Ends the thread and closes its socket; nothing when none runs.
void StopMetricsServer();
// The port being served (host order), or -1.
int MetricsPort();

// The exposition text of the counters now.
std::string RenderMetrics();

}  // namespace sentryd
