// The load balancer header codec over byte literals: every valid header also fed split at
// every offset (always "need more") and with the client's first bytes behind it (not taken).
#include <arpa/inet.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/core/proxy_header.h"

namespace {

using proxyheader::Decode;
using proxyheader::Source;
using Bytes = std::vector<uint8_t>;

// Copies by iterator range, not as a C string, so a NUL inside the text survives. The "v1 NUL
// inside" row relies on this: its explicit length of 16 is 13 characters, the NUL, CR and LF.
Bytes Text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Signature, version-command, family, then the length and block given.
Bytes V2(uint8_t command, uint8_t family, std::initializer_list<int> block, int length = -1) {
    // A length of -1 declares the block's real size; zero or more is declared as given, whatever
    // the block holds. The "v2 unix stream" row declares 216 bytes over an empty block, so the
    // decoder has to refuse from the 16 fixed bytes alone instead of asking for more.
    size_t n = length < 0 ? block.size() : size_t(length);
    Bytes out;
    // The int casts give the braced list a single element type, without which the loop would not
    // compile. The length goes high byte first: 216 becomes 0x00 0xD8.
    for (int b : {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A,
                  int(command), int(family), int(n >> 8), int(n & 0xFF)})
        out.push_back(uint8_t(b));
    for (int b : block) out.push_back(uint8_t(b));
    return out;
}

// The defaults suit headers that decode without naming a client: kPeer, empty text and port 0.
// Rows expecting kMalformed never have these last three fields compared.
struct Case {
    const char* name;
    Bytes bytes;
    Decode expect;
    Source source = Source::kPeer;
    std::string address = "";  // the client, in text
    int port = 0;
};

// For a source other than kInet4 or kInet6 the text stays empty, which is what the default address
// in Case matches. The buffer is sized for the longer IPv6 form, so it fits both families.
std::string ClientText(const proxyheader::Header& h) {
    char text[INET6_ADDRSTRLEN] = "";
    if (h.source == Source::kInet4) inet_ntop(AF_INET, h.address, text, sizeof text);
    if (h.source == Source::kInet6) inet_ntop(AF_INET6, h.address, text, sizeof text);
    return text;
}

TEST(ProxyHeader, DecodesAndRefuses) {
    // The size limits are pinned at the byte. In version 1, "PROXY UNKNOWN " is 14 bytes, so 91
    // fillers plus CR LF make 107, which decodes, and 92 make 108, which does not; 107 bytes with
    // no line end are refused too. In version 2, a declared length of kMaxProxyHeader - 15 behind
    // 16 fixed bytes comes to one over the maximum.
    const Case cases[] = {
        {"v1 tcp4", Text("PROXY TCP4 127.0.0.2 127.0.0.1 40000 1080\r\n"), Decode::kOk,
         Source::kInet4, "127.0.0.2", 40000},
        {"v1 tcp4 port 0", Text("PROXY TCP4 10.0.0.1 10.0.0.2 0 65535\r\n"), Decode::kOk,
         Source::kInet4, "10.0.0.1", 0},
        {"v1 tcp6", Text("PROXY TCP6 2001:db8::7 2001:db8::1 5 6\r\n"), Decode::kOk, Source::kInet6,
         "2001:db8::7", 5},
        {"v1 unknown", Text("PROXY UNKNOWN\r\n"), Decode::kOk},
        {"v1 unknown with addresses", Text("PROXY UNKNOWN ::1 ::1 1 2\r\n"), Decode::kOk},
        {"v1 longest line", Text("PROXY UNKNOWN " + std::string(91, 'x') + "\r\n"), Decode::kOk},
        {"v1 one byte too long", Text("PROXY UNKNOWN " + std::string(92, 'x') + "\r\n"),
         Decode::kMalformed},
        {"v1 two spaces", Text("PROXY TCP4  127.0.0.2 127.0.0.1 1 2\r\n"), Decode::kMalformed},
        {"v1 trailing space", Text("PROXY TCP4 127.0.0.2 127.0.0.1 1 2 \r\n"), Decode::kMalformed},
        {"v1 missing port", Text("PROXY TCP4 127.0.0.2 127.0.0.1 1\r\n"), Decode::kMalformed},
        {"v1 port with leading zero", Text("PROXY TCP4 127.0.0.2 127.0.0.1 01 2\r\n"),
         Decode::kMalformed},
        {"v1 port too large", Text("PROXY TCP4 127.0.0.2 127.0.0.1 65536 2\r\n"),
         Decode::kMalformed},
        {"v1 address with leading zeros", Text("PROXY TCP4 127.000.0.2 127.0.0.1 1 2\r\n"),
         Decode::kMalformed},
        {"v1 IPv6 address as TCP4", Text("PROXY TCP4 ::1 ::1 1 2\r\n"), Decode::kMalformed},
        {"v1 lower-case protocol", Text("PROXY tcp4 127.0.0.2 127.0.0.1 1 2\r\n"),
         Decode::kMalformed},
        {"v1 LF without CR", Text("PROXY UNKNOWN\n"), Decode::kMalformed},
        {"v1 CR without LF", Text("PROXY UNKNOWN\rX"), Decode::kMalformed},
        {"v1 NUL inside", Text(std::string("PROXY UNKNOWN\0\r\n", 16)), Decode::kMalformed},
        {"v1 no line end within the limit", Text("PROXY " + std::string(101, '1')),
         Decode::kMalformed},
        {"SOCKS 5 offer", {0x05, 0x01, 0x00}, Decode::kMalformed},
        {"HTTP", Text("GET / HTTP/1.0\r\n"), Decode::kMalformed},
        {"v2 tcp4",
         V2(0x21, 0x11,
            {127, 0, 0, 2,  // source
             127, 0, 0, 1,  // destination
             0x9C, 0x40,    // source port 40000
             0x04, 0x38}),  // destination port 1080
         Decode::kOk, Source::kInet4, "127.0.0.2", 40000},
        {"v2 tcp4 with extensions",
         V2(0x21, 0x11,
            {10, 1, 2, 3, 10, 0, 0, 1, 0x01, 0xBB, 0x04, 0x38,  // addresses
             0x01, 0x00, 0x02, 'h', '2'}),                      // ALPN "h2"
         Decode::kOk, Source::kInet4, "10.1.2.3", 443},
        {"v2 tcp6",
         V2(0x21, 0x21, {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7,  // source
                         0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,  // dest
                         0x00, 0x05, 0x04, 0x38}),
         Decode::kOk, Source::kInet6, "2001:db8::7", 5},
        {"v2 local, no block", V2(0x20, 0x00, {}), Decode::kOk},
        {"v2 local with a block", V2(0x20, 0x11, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}),
         Decode::kOk},
        {"v2 proxy, unspecified family", V2(0x21, 0x00, {}), Decode::kOk},
        {"v2 version 1", V2(0x11, 0x11, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}),
         Decode::kMalformed},
        {"v2 command 2", V2(0x22, 0x11, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}),
         Decode::kMalformed},
        {"v2 udp over IPv4", V2(0x21, 0x12, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}),
         Decode::kMalformed},
        {"v2 unix stream", V2(0x21, 0x31, {}, 216), Decode::kMalformed},
        {"v2 block short of IPv4", V2(0x21, 0x11, {1, 2, 3, 4, 5, 6, 7, 8}), Decode::kMalformed},
        {"v2 longer than taken", V2(0x21, 0x11, {}, int(proxyheader::kMaxProxyHeader) - 15),
         Decode::kMalformed},
        {"v2 broken signature",
         Bytes{0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0B, 0x21, 0x00,
               0x00, 0x00},
         Decode::kMalformed},
    };
    const Bytes client = {0x05, 0x01, 0x00};  // what follows the header stays unread
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        proxyheader::Header h;
        ASSERT_EQ(proxyheader::DecodeProxyHeader(c.bytes.data(), c.bytes.size(), &h), c.expect);
        if (c.expect != Decode::kOk) continue;
        // The length covers the complete header, extensions included: "v2 tcp4 with extensions"
        // has 16 fixed bytes, 12 of addresses and ports and 5 of extension, 33 in all.
        EXPECT_EQ(h.length, c.bytes.size());
        EXPECT_EQ(h.version, c.bytes[0] == 'P' ? 1 : 2);
        EXPECT_EQ(h.source, c.source);
        EXPECT_EQ(ClientText(h), c.address);
        EXPECT_EQ(h.port, c.port);
        // Cut 0 is included, so empty input must ask for more as well. For the 15-byte "PROXY
        // UNKNOWN\r\n" the last cut is 14, which leaves the CR waiting for its LF; a CR followed
        // by some other byte is malformed instead.
        for (size_t cut = 0; cut < c.bytes.size(); ++cut) {
            proxyheader::Header part;
            EXPECT_EQ(proxyheader::DecodeProxyHeader(c.bytes.data(), cut, &part), Decode::kNeedMore)
                << "cut at " << cut;
        }
        Bytes more = c.bytes;
        more.insert(more.end(), client.begin(), client.end());
        proxyheader::Header followed;
        ASSERT_EQ(proxyheader::DecodeProxyHeader(more.data(), more.size(), &followed), Decode::kOk);
        // With 3 client bytes behind a 15-byte header the length must still be 15, not 18, so that
        // a caller can tell where the client's own data begins.
        EXPECT_EQ(followed.length, c.bytes.size());
    }
}

}  // namespace
