/*
 * Turns decoded records into one-line JSON and a connection table into fixed-width text, returning
 * strings and keeping no state between calls. The JSON path escapes each text value and joins the
 * fields in a fixed order. The table path first replaces control characters in text that came with
 * the records, then cuts or pads each cell to its column and finally trims the whole line to the
 * given width. Cell and line widths are counted in bytes.
 */
#include "tools/sentryd-monitor/monitor_view.h"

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
    // The ranges leave out 0xc0 and 0xc1, which could only start overlong forms, and 0xf5 upwards,
    // which would exceed U+10FFFF. For the bytes c3 a9, n is 2 and cp starts as 3; the loop below
    // makes it 3 << 6 | 0x29, which is 0xe9.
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
    // Must come before the loop, which reads up to byte i + n - 1; a sequence cut off by the end
    // of the string counts as invalid.
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xc0) != 0x80) return 0;
        cp = cp << 6 | (byte(i + k) & 0x3f);
    }
    // Well-formed bytes can still encode a forbidden value: e0 80 80 is an overlong zero, and ed
    // a0 80 gives the surrogate 0xd800.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return n;
}

// Keeps a control byte in a host or user name from moving the cursor or breaking the row. One byte
// replaces one byte, so the length is unchanged; bytes from 0x80 up pass through.
std::string Printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s) out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
    return out;
}

// Returns exactly width bytes. At width 8, "destination" becomes "destina~", the mark taking the
// last place, and "done" gets four blanks. Width 0 gives an empty string.
std::string Fit(std::string s, size_t width) {
    if (s.size() > width) s = s.substr(0, width > 0 ? width - 1 : 0) + (width > 0 ? "~" : "");
    s.resize(width, ' ');
    return s;
}

// An endpoint ("host:port") cut short keeps its port: the host loses its end instead (at least
// three of its characters stay), so a long IPv6 address or name still shows which port it is.
std::string FitEndpoint(const std::string& s, size_t width) {
    const size_t colon = s.rfind(':');
    // s.size() - colon is the length of the port with its colon; the 4 stands for three host
    // characters and the "~". When even that does not fit, the text is cut at its end like other
    // cells.
    if (s.size() <= width || colon == std::string::npos || s.size() - colon + 4 > width)
        return Fit(s, width);
    // At width 20, "a-very-long-name.example:8080" has a 5-byte port part, so 20 - 5 - 1 = 14 host
    // bytes stay: "a-very-long-na~:8080".
    return Fit(s.substr(0, width - (s.size() - colon) - 1) + "~" + s.substr(colon), width);
}

}  // namespace

std::string JsonEscape(const std::string& s) {
    std::string out;
    // The loop header does not advance i: a valid multi-byte sequence is copied whole and skips n
    // bytes, while the other branches reach the single step at the bottom.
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

std::string RecordToJson(const monitor::DecodedRecord& r) {
    auto str = [](const char* key, const std::string& value) {
        return std::string("\"") + key + "\":\"" + JsonEscape(value) + "\"";
    };
    // Written as full decimal integers without quotes. A reader that stores numbers as doubles
    // loses exactness above 2^53.
    auto num = [](const char* key, uint64_t value) {
        return std::string("\"") + key + "\":" + std::to_string(value);
    };
    // The order here is the order in the output. Keys are not escaped, so a new one must need no
    // escaping.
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
        str("client", AddressField(r.hasClientAddress, r.clientAddress)),
        str("destination", AddressField(r.hasDestinationAddress, r.destinationAddress)),
        str("next_proxy", AddressField(r.hasNextProxyAddress, r.nextProxyAddress)),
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

std::string RenderTable(const ConnectionTable& table, Clock::time_point now, uint32_t wallNow,
                        int width) {
    // Column widths; client and destination share what the fixed columns and the state
    // leave, one blank between columns.
    const size_t user = 10, cmd = 8, num = 8, age = 7, state = 20;
    // The 8 is for the blanks between nine columns, which makes fixed 77. At width 120, flex is
    // 43, client 17 and dest 26. Up to width 107, flex stays at 30 and the line is cut on the
    // right instead.
    const size_t fixed = user + cmd + 3 * num + age + state + 8;
    size_t flex = width > int(fixed + 30) ? size_t(width) - fixed : 30;
    size_t client = flex * 2 / 5, dest = flex - client;
    auto line = [&](const std::string& c, const std::string& u, const std::string& m,
                    const std::string& d, const std::string& in, const std::string& out,
                    const std::string& rate, const std::string& a, const std::string& st) {
        std::string s = FitEndpoint(c, client - 1) + " " + Fit(u, user) + " " + Fit(m, cmd) + " " +
                        FitEndpoint(d, dest - 1) + " " + Fit(in, num) + " " + Fit(out, num) + " " +
                        Fit(rate, num) + " " + Fit(a, age) + " " + st;
        // The state is the one cell not fitted to its column, so a long failure text may use the
        // rest of the line and is cut here. A width of 0 or less means no cut.
        if (width > 0 && s.size() > size_t(width)) s.resize(size_t(width));
        while (!s.empty() && s.back() == ' ') s.pop_back();
        return s + "\n";
    };
    const size_t live = table.LiveCount();
    std::string out = "sentryd-monitor: " + std::to_string(live) + " live, " +
                      std::to_string(table.Rows().size() - live) + " finished\n\n";
    out += line("CLIENT", "USER", "COMMAND", "DESTINATION", "IN", "OUT", "RATE/s", "AGE", "STATE");
    for (const auto& [key, row] : table.Rows()) {
        const monitor::DecodedRecord& r = row.last;
        // Failure is tested first, so a connection that both failed and ended shows its reason,
        // not "done".
        std::string st = row.failed ? "failed: " + r.failureText : row.ended ? "done" : "live";
        // Cleaning happens before fitting, inside these arguments. A finished row shows "-" as its
        // rate, and an empty user name becomes "-" so that the column is visibly filled.
        out += line(Printable(ClientText(r)), Printable(r.userName.empty() ? "-" : r.userName),
                    CommandName(r.command), Printable(DestinationText(r)),
                    HumanBytes(double(row.bytesIn)), HumanBytes(double(row.bytesOut)),
                    row.Finished() ? "-" : HumanBytes(row.RateAt(now)),
                    HumanAge(row.AgeAt(wallNow)), Printable(st));
    }
    return out;
}

}  // namespace monitorview
