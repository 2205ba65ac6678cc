// The SOCKS codecs over byte literals: every valid message also fed split at every offset, and
// each encoder checked against the bytes the decoder takes.
#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/core/socks_codec.h"

using core::kEndpointTextSize;
using core::kFamilyInet;
using core::kFamilyInet6;
using core::kFamilyName;
using core::kHostNameSize;
using core::NetAddress;
using core::NetAddressPort;
using core::NetAddressText;
using core::NetEndpointText;

using socks::Decode;
using Bytes = std::vector<uint8_t>;

namespace {

// Taking ints lets a list mix hex, decimal and character literals such as 'G' without casts; each
// value is cut to its low eight bits.
Bytes B(std::initializer_list<int> v) {
    Bytes out;
    for (int x : v) out.push_back(uint8_t(x));
    return out;
}

// The first argument is taken by value, so a shared prefix such as the SOCKS4 header below stays
// unchanged for the next row.
Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Adds no terminating NUL; where the wire format needs one, the test appends it with B({0}).
Bytes Text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// One row serves requests and replies, as both have the same layout; code is then the command or
// the reply code. When expect is not kOk, the loop reads just name, bytes and expect.
struct V5Case {
    const char* name;
    Bytes bytes;
    Decode expect;
    uint8_t code;
    uint16_t family;
    std::string address;  // dotted or name
    int port;
};

// The std::string result copies the text out of the local buffer before that buffer goes away.
std::string AddressOf(const NetAddress& a) {
    char text[kHostNameSize];
    return NetAddressText(a, text, sizeof text);
}

TEST(Socks5Codec, DecodesRequestsAndReplies) {
    const V5Case cases[] = {
        {"connect IPv4",
         B({0x05, 0x01, 0x00, 0x01,  // ver, CONNECT, flags, IPv4
            127, 0, 0, 1,            // address
            0x1F, 0x90}),            // port 8080
         Decode::kOk, 1, kFamilyInet, "127.0.0.1", 8080},
        {"bind with flags", B({0x05, 0x02, 0x7E, 0x01, 10, 1, 2, 3, 0x00, 0x50}), Decode::kOk, 2,
         kFamilyInet, "10.1.2.3", 80},
        {"connect by name",
         Cat(Cat(B({0x05, 0x01, 0x00, 0x03, 11}), Text("example.org")), B({0x01, 0xBB})),
         Decode::kOk, 1, kFamilyName, "example.org", 443},
        {"empty name", B({0x05, 0x01, 0x00, 0x03, 0x00, 0x00, 0x15}), Decode::kOk, 1, kFamilyName,
         "", 21},
        {"reply code 9", B({0x05, 0x09, 0x00, 0x01, 0, 0, 0, 0, 0, 0}), Decode::kOk, 9, kFamilyInet,
         "0.0.0.0", 0},
        {"connect IPv6", B({0x05, 0x01, 0x00, 0x04,  // ver, CONNECT, flags, IPv6
                            0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0,  // 2001:db8::1
                            0,    0,    0,    1,                             //
                            0x01, 0xBB}),                                    // port 443
         Decode::kOk, 1, kFamilyInet6, "2001:db8::1", 443},
        {"reply IPv6 loopback",
         B({0x05, 0x00, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1F, 0x90}),
         Decode::kOk, 0, kFamilyInet6, "::1", 8080},
        {"unknown type", B({0x05, 0x01, 0x00, 0x07, 0}), Decode::kMalformed, 0, 0, "", 0},
    };
    for (const V5Case& c : cases) {
        SCOPED_TRACE(c.name);
        socks::Socks5Message m{};
        size_t used = 0;
        ASSERT_EQ(socks::DecodeSocks5(c.bytes.data(), c.bytes.size(), &m, &used), c.expect);
        // A malformed row has no decoded fields to compare and no address to encode again.
        if (c.expect != Decode::kOk) continue;
        // The name row shows the sum: 4 header bytes, 1 length byte, 11 name bytes and 2 port
        // bytes make 18, and its port bytes 01 BB are 443.
        EXPECT_EQ(used, c.bytes.size());
        EXPECT_EQ(m.code, c.code);
        EXPECT_EQ(m.address.family, c.family);
        EXPECT_EQ(AddressOf(m.address), c.address);
        EXPECT_EQ(NetAddressPort(m.address), c.port);
        // Every proper prefix needs more, never decodes and never reads past its end.
        for (size_t cut = 0; cut < c.bytes.size(); ++cut) {
            // The prefix gets a vector of its own, so a read beyond it leaves that vector and a
            // memory checker can notice. Passing c.bytes with a shorter length would hide such a
            // read.
            Bytes prefix(c.bytes.begin(), c.bytes.begin() + long(cut));
            EXPECT_EQ(socks::DecodeSocks5(prefix.data(), prefix.size(), &m, &used),
                      Decode::kNeedMore)
                << "cut at " << cut;
        }
        // Re-encoding gives the same bytes.
        socks::WireBuffer out;
        // m went through the prefix loop as well, so this also requires that a kNeedMore result
        // leaves the address of the full decode in place. The third byte comes from the input
        // because it need not be zero: the bind row carries 0x7E there.
        ASSERT_TRUE(socks::EncodeSocks5(&out, c.bytes[1], c.bytes[2], m.address));
        EXPECT_EQ(Bytes(out.data, out.data + out.length), c.bytes);
    }
}

// The fifth byte settles the length for names, where it counts the name: 4 + 1 + 200 + 2 = 207.
// For the other types it is already address data and the length is fixed: 4 + 4 + 2 = 10 for IPv4
// and 4 + 16 + 2 = 22 for IPv6.
TEST(Socks5Codec, LengthIsKnownFromFiveBytes) {
    size_t total = 0;
    Bytes name = B({5, 1, 0, 3, 200});
    EXPECT_EQ(socks::Socks5Length(name.data(), 5, &total), Decode::kOk);
    EXPECT_EQ(total, 207u);
    Bytes v4 = B({5, 1, 0, 1, 9});
    EXPECT_EQ(socks::Socks5Length(v4.data(), 5, &total), Decode::kOk);
    EXPECT_EQ(total, 10u);
    // Four bytes already show type 1, yet the function still asks for the fifth, so callers have
    // one minimum for all types.
    EXPECT_EQ(socks::Socks5Length(v4.data(), 4, &total), Decode::kNeedMore);
    Bytes v6 = B({5, 0, 0, 4, 0x20});
    EXPECT_EQ(socks::Socks5Length(v6.data(), 5, &total), Decode::kOk);
    EXPECT_EQ(total, 22u);
}

// A v4-mapped address in type 4 is the IPv4 host it names: it decodes as family 2 and is
// answered as type 1, so the rules and the records see one form of every IPv4 host.
TEST(Socks5Codec, MappedIpv6DestinationIsTheIpv4Host) {
    // Ten zero bytes and FF FF form the mapped prefix; the last four address bytes are the IPv4
    // host.
    Bytes mapped = B({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 7, 0, 80});
    socks::Socks5Message m{};
    size_t used = 0;
    ASSERT_EQ(socks::DecodeSocks5(mapped.data(), mapped.size(), &m, &used), Decode::kOk);
    // used counts the bytes taken from the wire, 22 here, and not the 10 of the IPv4 form. A
    // caller that skips used bytes thus lands on the next message.
    EXPECT_EQ(used, 22u);
    EXPECT_EQ(m.address.family, kFamilyInet);
    EXPECT_EQ(AddressOf(m.address), "192.0.2.7");
    socks::WireBuffer out;
    ASSERT_TRUE(socks::EncodeSocks5(&out, 0, 0, m.address));
    EXPECT_EQ(Bytes(out.data, out.data + out.length), B({5, 0, 0, 1, 192, 0, 2, 7, 0, 80}));
}

// A refused encode must leave length at 0, so a caller that sends length bytes sends nothing.
TEST(Socks5Codec, EncoderRefusesAddressesItCannotCarry) {
    NetAddress none{};
    socks::WireBuffer out;
    EXPECT_FALSE(socks::EncodeSocks5(&out, 0, 0, none));
    EXPECT_EQ(out.length, 0u);
    NetAddress name{};
    // SetName takes the length without a NUL and the port in network order.
    name.SetName("host", 4, htons(1));
    // The SOCKS4 address field is four bytes wide, which leaves no room for a name.
    EXPECT_FALSE(socks::EncodeSocks4(&out, 4, socks::kSocks4Granted, name, nullptr));
    EXPECT_EQ(out.length, 0u);
}

// userId is the text the message keeps, while userIdBytes counts the id bytes read from the wire;
// the two differ once the id exceeds the field. used can be smaller than bytes.size() when data
// follows the request.
struct V4Case {
    const char* name;
    Bytes bytes;
    size_t used;
    std::string userId;
    size_t userIdBytes;
    bool terminated;
};

TEST(Socks4Codec, DecodesRequestsWithBoundedUserId) {
    Bytes header = B({0x04, 0x01,     // ver, CONNECT
                      0x00, 0x50,     // port 80
                      10, 0, 0, 1});  // address
    // Longer than the 519 id bytes a request may take: used is 8 + 519 = 527, and the other 73 or
    // more bytes of the input stay unread.
    std::string longId(600, 'u');
    const V4Case cases[] = {
        {"empty id", Cat(header, B({0})), 9, "", 0, true},
        {"five characters", Cat(header, Cat(Text("alice"), B({0}))), 14, "alice", 5, true},
        {"trailing data stays", Cat(header, Cat(Text("bob"), B({0, 'G', 'E'}))), 12, "bob", 3,
         true},
        // 600 bytes without a NUL: the request ends after 519 of them; the field keeps 255.
        {"cut at the limit", Cat(header, Text(longId)), 8 + 519, std::string(255, 'u'), 519, false},
    };
    for (const V4Case& c : cases) {
        SCOPED_TRACE(c.name);
        socks::Socks4Message m{};
        size_t used = 0;
        ASSERT_EQ(socks::DecodeSocks4Request(c.bytes.data(), c.bytes.size(), &m, &used),
                  Decode::kOk);
        EXPECT_EQ(used, c.used);
        EXPECT_EQ(m.code, 1);
        EXPECT_EQ(AddressOf(m.address), "10.0.0.1");
        EXPECT_EQ(NetAddressPort(m.address), 80);
        // Building the string stops at the first NUL, so the row with 255 kept characters also
        // checks that the field is terminated right after them.
        EXPECT_EQ(std::string(m.userId), c.userId);
        EXPECT_EQ(m.userIdBytes, c.userIdBytes);
        EXPECT_EQ(m.userIdTerminated, c.terminated);
        // Cuts stop below c.used, not the input size, because from there on the request is
        // complete. In the limit row the last cut, 526 bytes, holds 518 id bytes and must still
        // ask for more.
        for (size_t cut = 0; cut < c.used; ++cut) {
            EXPECT_EQ(socks::DecodeSocks4Request(c.bytes.data(), cut, &m, &used), Decode::kNeedMore)
                << "cut at " << cut;
        }
    }
}

// The length is 8 header bytes, 5 characters and the NUL, 14 in all. A null user id drops the NUL
// too, which leaves the 8 bytes of a reply.
TEST(Socks4Codec, RequestWithUserIdEncodesToItsLength) {
    NetAddress a{};
    // Both arguments are in network order; 0x0A000001 is 10.0.0.1.
    a.SetInet(htonl(0x0A000001), htons(80));
    socks::WireBuffer out;
    ASSERT_TRUE(socks::EncodeSocks4(&out, 4, 1, a, "alice"));
    EXPECT_EQ(out.length, 14u);
    EXPECT_EQ(Bytes(out.data, out.data + out.length),
              Cat(B({4, 1, 0, 80, 10, 0, 0, 1}), Cat(Text("alice"), B({0}))));
    // A reply: version byte 4, no user id.
    socks::WireBuffer reply;
    ASSERT_TRUE(socks::EncodeSocks4(&reply, 4, socks::kSocks4Granted, a, nullptr));
    EXPECT_EQ(Bytes(reply.data, reply.data + reply.length), B({4, 90, 0, 80, 10, 0, 0, 1}));
}

// An offer is a version byte, a count and that many methods, so {5, 3, 2, 0, 255} takes 2 + 3
// bytes. A count of zero decodes as a complete offer, and the methods keep their order.
TEST(MethodOfferCodec, DecodesOffersOfEveryLength) {
    const struct {
        Bytes bytes;
        Bytes methods;
    } cases[] = {
        {B({5, 0}), B({})},
        {B({5, 1, 0}), B({0})},
        {B({5, 3, 2, 0, 255}), B({2, 0, 255})},
    };
    for (const auto& c : cases) {
        socks::MethodOffer m{};
        size_t used = 0;
        ASSERT_EQ(socks::DecodeMethodOffer(c.bytes.data(), c.bytes.size(), &m, &used), Decode::kOk);
        EXPECT_EQ(used, c.bytes.size());
        EXPECT_EQ(Bytes(m.methods, m.methods + m.count), c.methods);
        for (size_t cut = 0; cut < c.bytes.size(); ++cut)
            EXPECT_EQ(socks::DecodeMethodOffer(c.bytes.data(), cut, &m, &used), Decode::kNeedMore);
        socks::WireBuffer out;
        // In the empty row data() may be null, so the encoder has to accept that together with a
        // count of 0.
        ASSERT_TRUE(socks::EncodeMethodOffer(&out, c.methods.data(), c.methods.size()));
        EXPECT_EQ(Bytes(out.data, out.data + out.length), c.bytes);
    }
}

}  // namespace

namespace {

// The IPv6 form of the address value: socket-address round trips, the single form of an IPv4
// peer seen through a dual-stack socket, and the texts records use.
TEST(NetAddressTest, Ipv6FormsAndTexts) {
    // Zeroing matters for the memcmp below, which also compares the flow and scope fields that are
    // not set here.
    sockaddr_in6 s{};
    s.sin6_family = AF_INET6;
    s.sin6_port = htons(443);
    inet_pton(AF_INET6, "2001:db8::1", &s.sin6_addr);
    NetAddress a = NetAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&s), sizeof s);
    ASSERT_TRUE(a.IsInet6());
    EXPECT_EQ(a.SocketLength(), int(sizeof(sockaddr_in6)));
    char text[kEndpointTextSize];
    EXPECT_STREQ(NetAddressText(a, text, sizeof text), "2001:db8::1");
    EXPECT_STREQ(NetEndpointText(a, text, sizeof text), "[2001:db8::1]:443");
    // Left uninitialized, so the comparison passes reliably only if ToSockaddrStorage writes each
    // byte of the sockaddr_in6.
    sockaddr_storage back;
    ASSERT_EQ(a.ToSockaddrStorage(&back), sizeof(sockaddr_in6));
    EXPECT_EQ(std::memcmp(&back, &s, sizeof s), 0);

    // Only the address changes; family and port 443 stay from above.
    inet_pton(AF_INET6, "::ffff:192.0.2.7", &s.sin6_addr);
    NetAddress mapped = NetAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&s), sizeof s);
    ASSERT_TRUE(mapped.IsInet());
    EXPECT_STREQ(NetEndpointText(mapped, text, sizeof text), "192.0.2.7:443");
    EXPECT_EQ(mapped.SocketLength(), 16);

    // The family says IPv6 but 16 bytes are too short for a sockaddr_in6, so the result must not
    // count as an IP address.
    EXPECT_FALSE(NetAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&s), 16).IsIp());
    NetAddress name{};
    name.SetName("ip6-localhost", 13, htons(80));
    // Brackets belong to IPv6 literals, whose colons would run into the port; a name gets none.
    EXPECT_STREQ(NetEndpointText(name, text, sizeof text), "ip6-localhost:80");
    // A name has no socket address until it is resolved, which is reported as length 0.
    EXPECT_EQ(name.ToSockaddrStorage(&back), 0u);
}

}  // namespace
