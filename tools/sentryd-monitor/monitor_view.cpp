#include "tools/sentryd-monitor/monitor_view.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace monitorview {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t Utf8Length(const std::string& s, size_t i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    size_t n;
    uint32_t cp;
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
        cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xc0) != 0x80) return 0;
        cp = cp << 6 | (byte(i + k) & 0x3f);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return n;
}

std::string Address(bool has, const std::array<uint8_t, monitor::kAddressSize>& a) {
    return has ? monitor::AddressText(a.data()) : "";
}

std::string Printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s) out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
    return out;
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

std::string Fit(std::string s, size_t width) {
    if (s.size() > width) s = s.substr(0, width > 0 ? width - 1 : 0) + (width > 0 ? "~" : "");
    s.resize(width, ' ');
    return s;
}

}  // namespace

std::string JsonEscape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        char buf[8];
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (size_t n = Utf8Length(s, i)) {
            out.append(s, i, n);
            i += n;
            continue;
        } else {
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        }
        ++i;
    }
    return out;
}

const char* EventName(uint32_t flags) {
    if (flags & monitor::kMonEnd) return "end";
    if (flags & monitor::kMonFailure) return "failure";
    if (flags & monitor::kMonUpdate) return "update";
    if (flags & monitor::kMonStart) return "start";
    return "unknown";
}

std::string RecordToJson(const monitor::DecodedRecord& r) {
    auto str = [](const char* key, const std::string& value) {
        return std::string("\"") + key + "\":\"" + JsonEscape(value) + "\"";
    };
    auto num = [](const char* key, uint64_t value) {
        return std::string("\"") + key + "\":" + std::to_string(value);
    };
    std::vector<std::string> fields = {
        str("event", EventName(r.flags)),
        num("pid", r.processId),
        num("thread", r.threadHandle),
        num("sequence", r.sequence),
        num("flags", r.flags),
        num("start_time", r.startTime),
        num("update_time", r.lastUpdateTime),
        num("end_time", r.endTime),
        num("bytes_in", r.bytesIn),
        num("bytes_out", r.bytesOut),
        num("failure_flag", r.failureFlag),
        str("failure", r.failureText),
        num("command", r.command),
        num("method", r.authMethod),
        str("client", Address(r.hasClientAddress, r.clientAddress)),
        str("destination", Address(r.hasDestinationAddress, r.destinationAddress)),
        str("next_proxy", Address(r.hasNextProxyAddress, r.nextProxyAddress)),
        str("client_host", r.clientHostName),
        str("destination_host", r.destinationHostName),
        str("next_proxy_name", r.nextProxyName),
        str("user", r.userName),
        str("service", r.destinationService),
    };
    std::string out = "{";
    for (size_t i = 0; i < fields.size(); ++i) out += (i ? "," : "") + fields[i];
    return out + "}";
}

void ConnectionTable::Apply(const monitor::DecodedRecord& r, Clock::time_point now) {
    Key key{r.processId, r.threadHandle, r.sequence};
    auto [it, fresh] = rows_.try_emplace(key);
    Row& row = it->second;
    if (fresh) {
        row.firstSeen = now;
        row.rateSince = now;
        row.bytesIn = r.bytesIn;
        row.bytesOut = r.bytesOut;
        row.rateBytes = row.bytesIn + row.bytesOut;
    } else {
        // 32-bit counters: add what they moved since the last record, across a wrap.
        row.bytesIn += static_cast<uint32_t>(r.bytesIn - row.last.bytesIn);
        row.bytesOut += static_cast<uint32_t>(r.bytesOut - row.last.bytesOut);
    }
    row.last = r;
    row.lastSeen = now;
    if (r.flags & monitor::kMonEnd) row.ended = true;
    if (r.flags & monitor::kMonFailure) row.failed = true;
    double dt = std::chrono::duration<double>(now - row.rateSince).count();
    if (dt >= 1.0) {
        uint64_t total = row.bytesIn + row.bytesOut;
        row.rate = static_cast<double>(total - row.rateBytes) / dt;
        row.rateBytes = total;
        row.rateSince = now;
    }
}

bool ConnectionTable::Prune(Clock::time_point now) {
    bool removed = false;
    for (auto it = rows_.begin(); it != rows_.end();) {
        const Row& row = it->second;
        bool finished = row.ended || row.failed;
        if (finished && now - row.lastSeen > keep_) {
            it = rows_.erase(it);
            removed = true;
        } else {
            ++it;
        }
    }
    return removed;
}

std::string ConnectionTable::Render(Clock::time_point now, uint32_t wallNow, int width) const {
    // Column widths; client and destination share what the fixed columns and the state
    // leave, one blank between columns.
    const size_t user = 10, cmd = 8, num = 8, age = 7, state = 20;
    const size_t fixed = user + cmd + 3 * num + age + state + 8;
    size_t flex = width > int(fixed + 30) ? size_t(width) - fixed : 30;
    size_t client = flex * 2 / 5, dest = flex - client;
    auto line = [&](const std::string& c, const std::string& u, const std::string& m,
                    const std::string& d, const std::string& in, const std::string& out,
                    const std::string& rate, const std::string& a, const std::string& st) {
        std::string s = Fit(c, client - 1) + " " + Fit(u, user) + " " + Fit(m, cmd) + " " +
                        Fit(d, dest - 1) + " " + Fit(in, num) + " " + Fit(out, num) + " " +
                        Fit(rate, num) + " " + Fit(a, age) + " " + st;
        if (width > 0 && s.size() > size_t(width)) s.resize(size_t(width));
        while (!s.empty() && s.back() == ' ') s.pop_back();
        return s + "\n";
    };
    size_t live = 0;
    for (const auto& [key, row] : rows_) live += !(row.ended || row.failed);
    std::string out = "sentryd-monitor: " + std::to_string(live) + " live, " +
                      std::to_string(rows_.size() - live) + " finished\n\n";
    out += line("CLIENT", "USER", "COMMAND", "DESTINATION", "IN", "OUT", "RATE/s", "AGE", "STATE");
    for (const auto& [key, row] : rows_) {
        const monitor::DecodedRecord& r = row.last;
        std::string c = !r.clientHostName.empty() ? r.clientHostName
                                                  : Address(r.hasClientAddress, r.clientAddress);
        std::string d;
        if (!r.destinationHostName.empty())
            d = r.destinationHostName +
                (r.destinationService.empty() ? std::string() : ":" + r.destinationService);
        else
            d = Address(r.hasDestinationAddress, r.destinationAddress);
        bool finished = row.ended || row.failed;
        uint32_t until = row.ended && r.endTime ? r.endTime : wallNow;
        int64_t ageSeconds = int64_t(until) - int64_t(r.startTime);
        double rate = finished || now - row.lastSeen > std::chrono::seconds(3) ? 0 : row.rate;
        std::string st = row.failed ? "failed: " + r.failureText : row.ended ? "done" : "live";
        out += line(Printable(c), Printable(r.userName.empty() ? "-" : r.userName),
                    CommandName(r.command), Printable(d), HumanBytes(double(row.bytesIn)),
                    HumanBytes(double(row.bytesOut)), finished ? "-" : HumanBytes(rate),
                    HumanAge(ageSeconds < 0 ? 0 : ageSeconds), Printable(st));
    }
    return out;
}

std::string HumanBytes(double bytes) {
    static const char* const units[] = {"K", "M", "G", "T", "P"};
    if (bytes < 1024) return std::to_string(static_cast<uint64_t>(bytes));
    int u = -1;
    while (bytes >= 1024 && u < 4) {
        bytes /= 1024;
        ++u;
    }
    char buf[32];
    snprintf(buf, sizeof buf, "%.1f%s", bytes, units[u]);
    return buf;
}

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
