/*
 * Turns the text of a values file into typed values and back, working on strings alone. Reading
 * goes line by line: the parser passes over blanks, comments and headers, hands the remaining line
 * to a value reader, and merges the result into a list whose names are unique ignoring case.
 * Parser and value reader share one line source, because a hex list can pull further lines from
 * it. Text stored as UTF-16 is held in memory as UTF-8 and converted again on writing, and the
 * data builders near the end give quoted and hex input the same memory layout.
 */
#include "platform/registry_values.h"

#include <cstdio>
#include <cstring>

namespace platform {
namespace {

// Changes ASCII letters alone, whatever the locale, so the bytes of a UTF-8 sequence pass through
// untouched.
char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The size test comes first, so a line shorter than the prefix is turned down before the
// comparison.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && RegNameEqual(s.substr(0, prefix.size()), prefix);
}

void SkipBlanks(std::string_view s, size_t* pos) {
    while (*pos < s.size() && (s[*pos] == ' ' || s[*pos] == '\t')) ++*pos;
}

bool OnlyBlanksLeft(std::string_view s, size_t pos) {
    SkipBlanks(s, &pos);
    return pos == s.size();
}

// Reads a quoted string starting at s[*pos] == '"'. Escapes: \\ \" \n \r; any other
// backslash is kept with the character after it.
bool ReadQuoted(std::string_view s, size_t* pos, std::string* out) {
    // On success *pos ends up just past the closing quote, where the caller reads on. On failure
    // *pos is unchanged, though *out may hold part of the text.
    if (*pos >= s.size() || s[*pos] != '"') return false;
    out->clear();
    for (size_t i = *pos + 1; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') {
            *pos = i + 1;
            return true;
        }
        // A backslash in the last position has nothing to escape; it is stored as it stands and
        // the string then ends unterminated.
        if (c == '\\' && i + 1 < s.size()) {
            char n = s[++i];
            switch (n) {
                case '\\':
                case '"':
                    out->push_back(n);
                    break;
                case 'n':
                    out->push_back('\n');
                    break;
                case 'r':
                    out->push_back('\r');
                    break;
                // For \d the result is the two characters backslash and d. AppendQuoted later
                // writes that backslash doubled, which reads back as the same text.
                default:
                    out->push_back('\\');
                    out->push_back(n);
            }
            continue;
        }
        out->push_back(c);
    }
    return false;  // unterminated
}

// Escapes the same four characters that ReadQuoted decodes, so the two must change together. A raw
// line feed would split the value over two lines for LineReader.
void AppendQuoted(std::string* out, std::string_view text) {
    out->push_back('"');
    for (char c : text) {
        switch (c) {
            case '\\':
                out->append("\\\\");
                break;
            case '"':
                out->append("\\\"");
                break;
            case '\n':
                out->append("\\n");
                break;
            case '\r':
                out->append("\\r");
                break;
            default:
                out->push_back(c);
        }
    }
    out->push_back('"');
}

// UTF-16LE bytes to UTF-8; NUL units are kept (the caller splits at them). An unpaired
// surrogate becomes U+FFFD.
std::string Utf16LeToUtf8(std::string_view bytes) {
    std::string out;
    // Integer division drops an odd last byte, so unit() stays inside the data for any i below n.
    size_t n = bytes.size() / 2;
    auto unit = [&](size_t i) {
        return static_cast<unsigned>(static_cast<unsigned char>(bytes[2 * i])) |
               (static_cast<unsigned>(static_cast<unsigned char>(bytes[2 * i + 1])) << 8);
    };
    for (size_t i = 0; i < n; ++i) {
        unsigned cp = unit(i);
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && unit(i + 1) >= 0xDC00 &&
            unit(i + 1) <= 0xDFFF) {
            // Each half of a surrogate pair carries ten bits: D83D DE00 gives 0x10000 + (0x3D <<
            // 10) + 0x200 = 0x1F600. The extra ++i consumes the second half.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            // Six bits go into each continuation byte: 0x20AC splits into 2, 2 and 0x2C and comes
            // out as E2 82 AC.
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

// UTF-8 to UTF-16LE; a byte that does not start a valid sequence becomes U+FFFD.
std::string Utf8ToUtf16Le(std::string_view s) {
    std::string out;
    auto put = [&](unsigned u) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    };
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // These defaults describe a bad byte: one byte is consumed and U+FFFD written, so decoding
        // resumes at the very next byte. C3 28 gives U+FFFD followed by an opening parenthesis.
        unsigned cp = 0xFFFD;
        size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else {
            // The lead byte fixes the sequence length. 80 to C1 give 0, being continuation bytes
            // or leads of overlong two-byte forms. F5 and above come out as 3 here and are turned
            // down by the c < 0xF5 test that follows.
            size_t need = (c >= 0xF0 && c < 0xF5) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC2) ? 2 : 0;
            if (need && c < 0xF5 && i + need <= s.size()) {
                // The mask keeps the payload of the lead byte: 0x1F, 0x0F or 0x07 for a length of
                // 2, 3 or 4. E2 82 AC starts as 2 and grows six bits at a time, through 0x82 to
                // 0x20AC.
                unsigned v = c & (0x7F >> need);
                bool ok = true;
                for (size_t k = 1; k < need; ++k) {
                    unsigned char cc = static_cast<unsigned char>(s[i + k]);
                    if ((cc & 0xC0) != 0x80) ok = false;
                    v = (v << 6) | (cc & 0x3F);
                }
                if (ok) {
                    cp = v;
                    len = need;
                }
            }
        }
        i += len;
        if (cp >= 0x10000) {
            // Code points above U+FFFF need two units: 0x1F600 less 0x10000 is 0xF600, whose upper
            // part 0x3D and lower ten bits 0x200 give D83D DE00.
            cp -= 0x10000;
            put(0xD800 + (cp >> 10));
            put(0xDC00 + (cp & 0x3FF));
        } else {
            put(cp);
        }
    }
    return out;
}

// Picks the types whose hex form is UTF-16LE in the file but UTF-8 in memory. Reader and writer
// both ask here, which keeps the two conversions paired.
bool IsUtf16Text(DWORD type) {
    return type == 1 || type == 2 || type == REG_MULTI_SZ;
}

// Hands out lines as views into the caller's text, which must outlive them. One instance serves a
// whole parse, so a line taken as a hex continuation is not offered again as a value line.
class LineReader {
  public:
    explicit LineReader(std::string_view text) : text_(text) {}
    bool Next(std::string_view* line) {
        if (pos_ >= text_.size()) return false;
        size_t end = text_.find('\n', pos_);
        if (end == std::string_view::npos) end = text_.size();
        *line = text_.substr(pos_, end - pos_);
        // This may land one past the end when the last line has no line feed, hence the >= test
        // above. Text ending in a line feed yields no extra empty line.
        pos_ = end + 1;
        while (!line->empty() && (line->back() == '\r')) line->remove_suffix(1);
        return true;
    }

  private:
    std::string_view text_;
    size_t pos_ = 0;
};

// Reads "01,02,..." possibly continued over lines ending in a backslash.
bool ReadHexList(std::string_view line, size_t pos, LineReader* lines, std::string* out) {
    out->clear();
    for (;;) {
        SkipBlanks(line, &pos);
        if (pos == line.size()) return true;
        // A backslash continues the list only if nothing but blanks follows it. The next line then
        // replaces the current view and is read from its first column; with no line left, the list
        // fails.
        if (line[pos] == '\\' && OnlyBlanksLeft(line, pos + 1)) {
            if (!lines->Next(&line)) return false;
            pos = 0;
            continue;
        }
        if (pos + 1 >= line.size()) return false;
        int hi = HexDigit(line[pos]), lo = HexDigit(line[pos + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<char>(hi * 16 + lo));
        pos += 2;
        SkipBlanks(line, &pos);
        if (pos == line.size()) return true;
        if (line[pos] == ',') {
            ++pos;
            continue;
        }
        if (line[pos] == '\\' && OnlyBlanksLeft(line, pos + 1)) continue;
        return false;
    }
}

// Converts before looking for NULs, because the high byte of an ASCII character in UTF-16 is
// itself zero. Rebuilding through the shared helpers supplies a terminator that the hex data
// lacked.
std::string FromUtf16(DWORD type, std::string_view bytes) {
    std::string text = Utf16LeToUtf8(bytes);
    if (type != REG_MULTI_SZ) {
        size_t nul = text.find('\0');
        if (nul != std::string::npos) text.resize(nul);
        return RegSzData(text);
    }
    std::vector<std::string> strings;
    size_t start = 0;
    while (start < text.size()) {
        size_t nul = text.find('\0', start);
        if (nul == std::string::npos) nul = text.size();
        if (nul == start) break;  // the empty string ends the list
        strings.push_back(text.substr(start, nul - start));
        start = nul + 1;
    }
    return RegMultiSzData(strings);
}

// One value line; false when it is not a value line we can read.
bool ParseValueLine(std::string_view line, LineReader* lines, RegValue* value, bool* deleted) {
    size_t pos = 0;
    *deleted = false;
    // Needs a non-empty line, which ParseRegValues ensures by skipping blank ones.
    if (line[pos] == '@') {
        value->name.clear();
        ++pos;
    } else if (!ReadQuoted(line, &pos, &value->name)) {
        return false;
    }
    SkipBlanks(line, &pos);
    if (pos >= line.size() || line[pos] != '=') return false;
    ++pos;
    SkipBlanks(line, &pos);
    std::string_view rest = line.substr(pos);
    // A bare minus sign marks a deletion. Type and data stay unset, and the caller acts on the
    // name alone.
    if (!rest.empty() && rest[0] == '-' && OnlyBlanksLeft(rest, 1)) {
        *deleted = true;
        return true;
    }
    if (!rest.empty() && rest[0] == '"') {
        std::string text;
        size_t p = 0;
        if (!ReadQuoted(rest, &p, &text) || !OnlyBlanksLeft(rest, p)) return false;
        value->type = REG_SZ;
        value->data = RegSzData(text);
        return true;
    }
    if (StartsWithNoCase(rest, "dword:")) {
        size_t p = 6;
        uint32_t v = 0;
        int digits = 0;
        while (p < rest.size() && HexDigit(rest[p]) >= 0) {
            // The cap of eight digits keeps v within 32 bits. Fewer are accepted: dword:438 and
            // dword:00000438 both give 1080.
            if (++digits > 8) return false;
            v = v * 16 + static_cast<uint32_t>(HexDigit(rest[p++]));
        }
        if (digits == 0 || !OnlyBlanksLeft(rest, p)) return false;
        value->type = REG_DWORD;
        // Copies the integer's own memory, which yields the host order that FormatRegValues
        // expects when it copies the bytes back.
        value->data.assign(reinterpret_cast<const char*>(&v), sizeof v);
        return true;
    }
    if (StartsWithNoCase(rest, "multi_sz:")) {
        size_t p = 9;
        std::vector<std::string> strings;
        SkipBlanks(rest, &p);
        while (p < rest.size()) {
            std::string s;
            if (!ReadQuoted(rest, &p, &s)) return false;
            // An empty string is passed over, since in the stored layout it would end the list.
            if (!s.empty()) strings.push_back(std::move(s));
            SkipBlanks(rest, &p);
            if (p == rest.size()) break;
            if (rest[p] != ',') return false;
            ++p;
            SkipBlanks(rest, &p);
            if (p == rest.size()) return false;  // dangling comma
        }
        value->type = REG_MULTI_SZ;
        value->data = RegMultiSzData(strings);
        return true;
    }
    if (StartsWithNoCase(rest, "hex:")) {
        value->type = REG_BINARY;
        return ReadHexList(rest, 4, lines, &value->data);
    }
    if (StartsWithNoCase(rest, "hex(")) {
        size_t p = 4;
        uint32_t type = 0;
        int digits = 0;
        while (p < rest.size() && HexDigit(rest[p]) >= 0) {
            if (++digits > 8) return false;
            type = type * 16 + static_cast<uint32_t>(HexDigit(rest[p++]));
        }
        // Checking p + 1 against the size first keeps both character reads inside the line.
        if (digits == 0 || p + 1 >= rest.size() || rest[p] != ')' || rest[p + 1] != ':') {
            return false;
        }
        std::string bytes;
        if (!ReadHexList(rest, p + 2, lines, &bytes)) return false;
        value->type = type;
        // hex(1) and hex(7) become ordinary REG_SZ and REG_MULTI_SZ values here, so
        // FormatRegValues writes them back in quoted form.
        value->data = IsUtf16Text(type) ? FromUtf16(type, bytes) : bytes;
        return true;
    }
    return false;
}

void AppendHex(std::string* out, std::string_view bytes) {
    // Room for a comma, two digits and the NUL. The cast below matters: a negative char would
    // otherwise widen and print more than two digits.
    char buf[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%s%02x", i ? "," : "",
                      static_cast<unsigned char>(bytes[i]));
        out->append(buf);
    }
}

}  // namespace

bool RegNameEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i])) return false;
    }
    return true;
}

std::string RegSzData(std::string_view text) {
    // Text that already carries its NUL does not get a second one: abc with or without it gives
    // four bytes.
    std::string data(text.substr(0, strnlen(text.data(), text.size())));
    data.push_back('\0');
    return data;
}

// The strings a and b give a, NUL, b, NUL, NUL, five bytes in all; an empty list gives just the
// closing NUL.
std::string RegMultiSzData(const std::vector<std::string>& strings) {
    std::string data;
    for (const auto& s : strings) {
        size_t n = strnlen(s.data(), s.size());  // a string ends at its first NUL
        if (n == 0) continue;                    // an empty one would end the list early
        data.append(s.data(), n);
        data.push_back('\0');
    }
    data.push_back('\0');
    return data;
}

std::vector<std::string> RegMultiSzStrings(std::string_view data) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < data.size()) {
        size_t nul = data.find('\0', start);
        // Data without its final NUL still yields its last string.
        if (nul == std::string_view::npos) nul = data.size();
        if (nul == start) break;
        out.emplace_back(data.substr(start, nul - start));
        start = nul + 1;
    }
    return out;
}

std::vector<RegValue> ParseRegValues(std::string_view text, int* badLines) {
    std::vector<RegValue> values;
    int bad = 0;
    LineReader lines(text);
    std::string_view line;
    while (lines.Next(&line)) {
        size_t pos = 0;
        SkipBlanks(line, &pos);
        line.remove_prefix(pos);
        if (line.empty() || line[0] == ';' || line[0] == '[' || StartsWithNoCase(line, "REGEDIT") ||
            StartsWithNoCase(line, "Windows Registry Editor")) {
            continue;
        }
        RegValue value;
        bool deleted = false;
        // A hex list that fails counts as one bad line, however many continuation lines it had
        // already taken.
        if (!ParseValueLine(line, &lines, &value, &deleted)) {
            ++bad;
            continue;
        }
        auto it = values.begin();
        while (it != values.end() && !RegNameEqual(it->name, value.name)) ++it;
        if (deleted) {
            // Deleting an unknown name is no error, and a later line may add the name again, at
            // the end of the list.
            if (it != values.end()) values.erase(it);
        } else if (it != values.end()) {
            // Replacing in place keeps the position and spelling of the first line: "Port"
            // followed by "PORT" stays Port, with the newer data.
            it->type = value.type;
            it->data = std::move(value.data);
        } else {
            values.push_back(std::move(value));
        }
    }
    if (badLines) *badLines = bad;
    return values;
}

std::string FormatRegValues(const std::vector<RegValue>& values) {
    std::string out;
    for (const auto& v : values) {
        if (v.name.empty()) {
            out.push_back('@');
        } else {
            AppendQuoted(&out, v.name);
        }
        out.push_back('=');
        if (v.type == REG_SZ) {
            // The terminating NUL is left out of the file; RegSzData puts it back on reading.
            AppendQuoted(&out,
                         std::string_view(v.data.data(), strnlen(v.data.data(), v.data.size())));
        } else if (v.type == REG_DWORD && v.data.size() == 4) {
            // A REG_DWORD of another length falls to the last branch and is written as hex(4):,
            // which preserves its bytes.
            uint32_t d;
            std::memcpy(&d, v.data.data(), 4);
            char buf[16];
            std::snprintf(buf, sizeof buf, "dword:%08x", d);
            out.append(buf);
        } else if (v.type == REG_MULTI_SZ) {
            out.append("multi_sz:");
            bool first = true;
            for (const auto& s : RegMultiSzStrings(v.data)) {
                if (!first) out.push_back(',');
                first = false;
                AppendQuoted(&out, s);
            }
        } else if (v.type == REG_BINARY) {
            out.append("hex:");
            AppendHex(&out, v.data);
        } else {
            char buf[24];
            std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
            out.append(buf);
            // REG_SZ and REG_MULTI_SZ were dealt with above, so the conversion applies here to
            // type 2 alone.
            AppendHex(&out, IsUtf16Text(v.type) ? Utf8ToUtf16Le(v.data) : v.data);
        }
        out.push_back('\n');
    }
    return out;
}

}  // namespace platform
