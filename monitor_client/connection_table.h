// The live connections as a monitor reader keeps them: one row per connection, built from
// decoded records, with 64-bit byte counts and a current rate. No terminal, socket or GUI
// inside; sentryd-monitor's table and ruleadm's traffic window both show this. Single-threaded.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "monitor_client/mon_msg.h"

namespace monitorview {

using Clock = std::chrono::steady_clock;

// "start", "update", "failure", "end" or "unknown".
const char* EventName(uint32_t flags);

// "connect", "bind", "udp", "ping", "traceroute", or the number.
std::string CommandName(uint16_t command);

// An address field's text ("" when the record has none).
std::string AddressField(bool has, const std::array<uint8_t, monitor::kAddressSize>& address);

// The record's client and destination as shown: the host name (with the service for the
// destination) when the server sent one, else the address text.
std::string ClientText(const monitor::DecodedRecord& r);
std::string DestinationText(const monitor::DecodedRecord& r);

// A connection as the table shows it. Byte counts are 64-bit: the record's 32-bit counters are
// unwrapped across records.
struct Row {
    monitor::DecodedRecord last;
    uint64_t bytesIn = 0;
    uint64_t bytesOut = 0;
    bool ended = false;
    bool failed = false;
    Clock::time_point firstSeen, lastSeen;
    Clock::time_point rateSince;  // start of the current rate sample
    uint64_t rateBytes = 0;       // bytes at rateSince
    double rate = 0;              // bytes per second over the last sample

    bool Finished() const { return ended || failed; }
    // The rate as of `now`: 0 once finished or silent for a few seconds.
    double RateAt(Clock::time_point now) const;
    // Seconds since the connection started, as of wallNow (seconds since 1970); an ended
    // connection's age stops at its end.
    int64_t AgeAt(uint32_t wallNow) const;
};

class ConnectionTable {
  public:
    // keep: how long finished connections stay in the table.
    explicit ConnectionTable(std::chrono::seconds keep) : keep_(keep) {}

    void SetKeep(std::chrono::seconds keep) { keep_ = keep; }
    // Returns the row the record went to.
    const Row& Apply(const monitor::DecodedRecord& r, Clock::time_point now);
    // Drops finished connections older than `keep`; true when a row went.
    bool Prune(Clock::time_point now);

    using Key = std::tuple<uint32_t, uint32_t, uint16_t>;  // process, thread, sequence
    const std::map<Key, Row>& Rows() const { return rows_; }
    size_t LiveCount() const;

  private:
    std::chrono::seconds keep_;
    std::map<Key, Row> rows_;
};

// "1.5K", "20.0M" and so on; plain digits below 1024.
std::string HumanBytes(double bytes);
// "12s", "5m03s", "1h02m", "3d04h".
std::string HumanAge(int64_t seconds);

}  // namespace monitorview
