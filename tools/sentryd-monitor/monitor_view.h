// What sentryd-monitor shows: the live connections table and the JSON form of a record, over
// decoded records, with no terminal or socket inside. Single-threaded.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "server/monitor/mon_msg.h"

namespace monitorview {

using Clock = std::chrono::steady_clock;

// JSON string contents: quotes, backslashes and control characters escaped; bytes that are
// not valid UTF-8 become \u00XX (read as Latin-1), so the output is always valid JSON.
std::string JsonEscape(const std::string& bytes);

// One line of JSON (no newline) for a record.
std::string RecordToJson(const monitor::DecodedRecord& r);

// "start", "update", "failure", "end" or "unknown".
const char* EventName(uint32_t flags);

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
};

class ConnectionTable {
  public:
    // keep: how long finished connections stay in the table.
    explicit ConnectionTable(std::chrono::seconds keep) : keep_(keep) {}

    void Apply(const monitor::DecodedRecord& r, Clock::time_point now);
    // Drops finished connections older than `keep`; true when a row went.
    bool Prune(Clock::time_point now);
    // The table as text lines of at most `width` columns; wallNow (seconds since 1970) gives
    // the ages.
    std::string Render(Clock::time_point now, uint32_t wallNow, int width) const;

    using Key = std::tuple<uint32_t, uint32_t, uint16_t>;  // process, thread, sequence
    const std::map<Key, Row>& Rows() const { return rows_; }

  private:
    std::chrono::seconds keep_;
    std::map<Key, Row> rows_;
};

// "1.5K", "20.0M" and so on; plain digits below 1024.
std::string HumanBytes(double bytes);
// "12s", "5m03s", "1h02m", "3d04h".
std::string HumanAge(int64_t seconds);

}  // namespace monitorview
