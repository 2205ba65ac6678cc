// socksload: load generator and destination for the proxy benchmarks. One process, several
// threads, each with its own epoll set; everything on loopback.
//
// The destination ("serve") speaks a tiny protocol after the tunnel is open: the client sends
// a 9-byte header {op, count as 64-bit big-endian} and the destination answers:
//   'U' reads count bytes, then writes the byte 'K';
//   'D' writes count bytes;
//   'B' does both at once and writes 'K' once it has read all;
//   'E' echoes count bytes;
//   'C' echoes count bytes and then closes the connection (the session ends from the far
//       side, so that no ephemeral port of the client or the proxy lingers in TIME_WAIT).
// The same port also echoes UDP datagrams.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <netinet/in.h>

namespace socksload {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Command-line options as given (--name value), with typed accessors.
struct Options {
    std::string mode;
    std::map<std::string, std::string> values;

    std::string Get(const std::string& name, const std::string& fallback = "") const;
    long long Int(const std::string& name, long long fallback) const;
    double Real(const std::string& name, double fallback) const;
    bool Has(const std::string& name) const { return values.count(name) != 0; }
};

// "host:port" (IPv4 numbers only). False when it does not parse.
bool ParseAddress(const std::string& text, sockaddr_in* out);

// CPU and memory of every process in one process group (a server and its children).
struct GroupSample {
    double cpuSeconds = 0;  // user + system, own and reaped children
    long rssKiB = 0;
    long pssKiB = 0;
    int processes = 0;
};
GroupSample SampleGroup(pid_t group, bool memory);

// CPU seconds this process has used.
double OwnCpuSeconds();

// Raises the descriptor limit to the hard limit; returns the new soft limit.
long RaiseDescriptorLimit();

// One result line: {"key": value, ...} on standard output.
class Report {
  public:
    void Add(const std::string& key, double value);
    void Add(const std::string& key, const std::string& value);
    void Print() const;

  private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

int Serve(const Options& options);
int Bulk(const Options& options);
int Rate(const Options& options);
int Idle(const Options& options);
int Udp(const Options& options);

}  // namespace socksload
