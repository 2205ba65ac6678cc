/*
 * Keeps one row per monitored connection and turns its values into short display texts. Apply
 * finds the row by process, thread and sequence, adds the counter movement since the previous
 * record and samples a rate; Prune later drops finished rows. Callers pass in the current time, so
 * nothing here reads a clock, and a row's rate and age are worked out when asked for.
 */
#include "monitor_client/connection_table.h"

#include <cstdio>

namespace monitorview {

std::string AddressField(bool has, const std::array<uint8_t, monitor::kAddressSize>& a) {
    return has ? monitor::AddressText(a.data()) : "";
}

// Flags can be combined, so the most final event is tested first: a record with both start and end
// set reads "end".
const char* EventName(uint32_t flags) {
    if (flags & monitor::kMonEnd) return "end";
    if (flags & monitor::kMonFailure) return "failure";
    if (flags & monitor::kMonUpdate) return "update";
    if (flags & monitor::kMonStart) return "start";
    return "unknown";
}

std::string CommandName(uint16_t command) {
    switch (command) {
        case 1:
            return "connect";
        case 2:
            return "bind";
        case 3:
            return "udp";
        case 128:
            return "ping";
        case 129:
            return "traceroute";
        default:
            return std::to_string(command);
    }
}

std::string ClientText(const monitor::DecodedRecord& r) {
    return !r.clientHostName.empty() ? r.clientHostName
                                     : AddressField(r.hasClientAddress, r.clientAddress);
}

std::string DestinationText(const monitor::DecodedRecord& r) {
    if (!r.destinationHostName.empty())
        return r.destinationHostName +
               (r.destinationService.empty() ? std::string() : ":" + r.destinationService);
    return AddressField(r.hasDestinationAddress, r.destinationAddress);
}

// Apply alone updates the stored rate, so it would stay frozen once records stop; more than 3
// seconds of silence therefore reads as 0.
double Row::RateAt(Clock::time_point now) const {
    return Finished() || now - lastSeen > std::chrono::seconds(3) ? 0 : rate;
}

int64_t Row::AgeAt(uint32_t wallNow) const {
    // An ended row without an end time, or one that only failed, goes on ageing with wallNow.
    const uint32_t until = ended && last.endTime ? last.endTime : wallNow;
    // Signed 64-bit arithmetic lets a start time later than `until` come out negative and be
    // clamped to 0 instead of wrapping.
    const int64_t age = int64_t(until) - int64_t(last.startTime);
    return age < 0 ? 0 : age;
}

const Row& ConnectionTable::Apply(const monitor::DecodedRecord& r, Clock::time_point now) {
    Key key{r.processId, r.threadHandle, r.sequence};
    auto [it, fresh] = rows_.try_emplace(key);
    Row& row = it->second;
    if (fresh) {
        row.firstSeen = now;
        row.rateSince = now;
        row.bytesIn = r.bytesIn;
        row.bytesOut = r.bytesOut;
        // Bytes already counted in the first record are the baseline, so they do not show up as a
        // burst in the first rate.
        row.rateBytes = row.bytesIn + row.bytesOut;
    } else {
        // 32-bit counters: add what they moved since the last record, across a wrap.
        row.bytesIn += static_cast<uint32_t>(r.bytesIn - row.last.bytesIn);
        // From 4294967290 to 10 the 32-bit difference is 16. A second wrap between two records
        // would go unnoticed.
        row.bytesOut += static_cast<uint32_t>(r.bytesOut - row.last.bytesOut);
    }
    // Must follow the differences above, which read the previous counters from row.last.
    row.last = r;
    row.lastSeen = now;
    // Both marks stick: a later record without the flag does not clear them.
    if (r.flags & monitor::kMonEnd) row.ended = true;
    if (r.flags & monitor::kMonFailure) row.failed = true;
    double dt = std::chrono::duration<double>(now - row.rateSince).count();
    // Samples span at least a second, which also keeps dt away from zero: 3000 bytes in 1.5
    // seconds give 2000.
    if (dt >= 1.0) {
        uint64_t total = row.bytesIn + row.bytesOut;
        row.rate = static_cast<double>(total - row.rateBytes) / dt;
        row.rateBytes = total;
        row.rateSince = now;
    }
    return row;
}

bool ConnectionTable::Prune(Clock::time_point now) {
    bool removed = false;
    for (auto it = rows_.begin(); it != rows_.end();) {
        const Row& row = it->second;
        if (row.Finished() && now - row.lastSeen > keep_) {
            // erase returns the next row's iterator, so only the other branch advances.
            it = rows_.erase(it);
            removed = true;
        } else {
            ++it;
        }
    }
    return removed;
}

size_t ConnectionTable::LiveCount() const {
    size_t live = 0;
    for (const auto& [key, row] : rows_) live += !row.Finished();
    return live;
}

std::string HumanBytes(double bytes) {
    static const char* const units[] = {"K", "M", "G", "T", "P"};
    if (bytes < 1024) return std::to_string(static_cast<uint64_t>(bytes));
    int u = -1;
    // The limit on u stops at "P", the last unit; 1536 takes one division and gives "1.5K".
    while (bytes >= 1024 && u < 4) {
        bytes /= 1024;
        ++u;
    }
    char buf[32];
    snprintf(buf, sizeof buf, "%.1f%s", bytes, units[u]);
    return buf;
}

// Shows the two largest units and cuts off the rest: 3725 seconds give "1h02m".
std::string HumanAge(int64_t s) {
    char buf[32];
    if (s < 60)
        snprintf(buf, sizeof buf, "%llds", static_cast<long long>(s));
    else if (s < 3600)
        snprintf(buf, sizeof buf, "%lldm%02llds", static_cast<long long>(s / 60),
                 static_cast<long long>(s % 60));
    else if (s < 86400)
        snprintf(buf, sizeof buf, "%lldh%02lldm", static_cast<long long>(s / 3600),
                 static_cast<long long>(s / 60 % 60));
    else
        snprintf(buf, sizeof buf, "%lldd%02lldh", static_cast<long long>(s / 86400),
                 static_cast<long long>(s / 3600 % 24));
    return buf;
}

}  // namespace monitorview
