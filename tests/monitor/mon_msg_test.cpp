// The monitor frame: encoder layout, the 2048-byte variable area, and the decoder the monitor
// program and the fuzzer use.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "monitor_client/mon_msg.h"
#include "server/core/types/net_address.h"

namespace monitor {
namespace {

uint16_t Be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

std::vector<uint8_t> Frame(const MonitorRecord& r) {
    uint8_t frame[kFrameMax];
    size_t n = MonMsgEncodeFrame(r, frame);
    return {frame, frame + n};
}

void SetText(char* to, size_t cap, char c, size_t n) {
    std::memset(to, c, n);
    to[n < cap ? n : cap - 1] = '\0';
}

void SetAddress(uint8_t* to, uint32_t ip, uint16_t port) {
    core::NetAddress a{};
    a.SetInet(htonl(ip), htons(port));
    std::memcpy(to, &a, sizeof a);
}

// Three addresses (780) and five 255-character names fill 2055 bytes: the destination service
// no longer fits and is left out, a later failure text still fits, and data of 148 bytes ends
// the area at exactly 2048.
TEST(MonMsg, VariableAreaPast2048LosesOnlyTheFieldsThatDoNotFit) {
    static MonitorRecord r{};
    SetAddress(r.clientAddress, 0x0a000001, 1);
    SetAddress(r.destinationAddress, 0x0a000002, 2);
    SetAddress(r.nextProxyAddress, 0x0a000003, 3);
    SetText(r.clientHostName, kNameSize, 'c', 255);
    SetText(r.destinationHostName, kNameSize, 'd', 255);
    SetText(r.nextProxyName, kNameSize, 'n', 255);
    SetText(r.userName, kNameSize, 'u', 255);
    SetText(r.destinationService, kNameSize, 's', 255);
    SetText(r.failureText, kFailureTextSize, 'f', 100);
    r.dataLength = 148;
    std::memset(r.data, 'x', sizeof r.data);

    std::vector<uint8_t> f = Frame(r);
    ASSERT_EQ(f.size(), 2 + kMsgMax);
    EXPECT_EQ(Be16(f.data()), kMsgMax);
    const uint8_t* msg = f.data() + 2;
    struct Expected {
        int slot;
        uint16_t length, offset;
    } expected[] = {
        {kSlotClientAddress, 260, 0},
        {kSlotDestinationAddress, 260, 260},
        {kSlotNextProxyAddress, 260, 520},
        {kSlotClientHostName, 255, 780},
        {kSlotDestinationHostName, 255, 1035},
        {kSlotNextProxyName, 255, 1290},
        {kSlotUserName, 255, 1545},
        {kSlotDestinationService, 0, 0},
        {kSlotFailureText, 100, 1800},
        {kSlotData, 148, 1900},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.slot);
        EXPECT_EQ(Be16(msg + 53 + 4 * e.slot), e.length);
        EXPECT_EQ(Be16(msg + 55 + 4 * e.slot), e.offset);
    }
    EXPECT_EQ(msg[93 + 1800], 'f');
    EXPECT_EQ(msg[93 + 2047], 'x');

    // One more data byte no longer fits: the data is left out, the message shrinks.
    r.dataLength = 149;
    f = Frame(r);
    EXPECT_EQ(Be16(f.data() + 2 + 53 + 4 * kSlotData), 0);
    EXPECT_EQ(f.size(), 2 + 93 + 1900u);
}

// An address value as the frame carries it: the family in host order, the port, then the
// bytes that follow (the IPv4 address, a sockaddr_in6's tail, or a name), zero-padded to 260.
std::vector<uint8_t> Value(uint16_t family, uint16_t port, std::vector<uint8_t> rest) {
    std::vector<uint8_t> v(kAddressSize, 0);
    std::memcpy(v.data(), &family, 2);
    v[2] = static_cast<uint8_t>(port >> 8);
    v[3] = static_cast<uint8_t>(port);
    std::copy(rest.begin(), rest.end(), v.begin() + 4);
    return v;
}

std::vector<uint8_t> Bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

// The tail of a sockaddr_in6 after its port: flow info, the address, the scope id (host order).
std::vector<uint8_t> Inet6Tail(std::vector<uint8_t> address16, uint32_t scope) {
    std::vector<uint8_t> tail(4, 0);
    tail.insert(tail.end(), address16.begin(), address16.end());
    tail.resize(24);
    std::memcpy(&tail[20], &scope, 4);
    return tail;
}

// 2001:db8::1, and fe80::2 with scope id 3.
const std::vector<uint8_t> kV6Client =
    Inet6Tail({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0);
const std::vector<uint8_t> kV6Destination =
    Inet6Tail({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 3);

// A frame laid out by hand: a start record of connection (7, 8, 9) at time 0x5f000001,
// command 1, and the given variable fields placed in order.
std::vector<uint8_t> HandFrame(std::vector<std::pair<int, std::vector<uint8_t>>> fields) {
    std::vector<uint8_t> msg(93, 0);
    msg[0] = 3;
    uint32_t pid = 7, thread = 8;
    uint16_t seq = 9;
    std::memcpy(&msg[1], &pid, 4);
    std::memcpy(&msg[5], &thread, 4);
    std::memcpy(&msg[9], &seq, 2);
    msg[24] = 1;                                                   // flags: start
    for (size_t at : {25u, 29u}) msg[at] = 0x5f, msg[at + 3] = 1;  // start and update times
    msg[50] = 1;                                                   // command
    for (auto& [slot, bytes] : fields) {
        size_t used = msg.size() - 93;
        uint8_t* d = &msg[53 + 4 * slot];
        d[0] = static_cast<uint8_t>(bytes.size() >> 8);
        d[1] = static_cast<uint8_t>(bytes.size());
        d[2] = static_cast<uint8_t>(used >> 8);
        d[3] = static_cast<uint8_t>(used);
        msg.insert(msg.end(), bytes.begin(), bytes.end());
    }
    std::vector<uint8_t> frame = {static_cast<uint8_t>(msg.size() >> 8),
                                  static_cast<uint8_t>(msg.size())};
    frame.insert(frame.end(), msg.begin(), msg.end());
    return frame;
}

MonitorRecord& StartRecord() {
    static MonitorRecord r;
    r = MonitorRecord{};
    r.processId = 7;
    r.threadHandle = 8;
    r.sequence = 9;
    r.flags = kMonStart;
    r.startTime = r.lastUpdateTime = 0x5f000001;
    r.command = 1;
    std::strcpy(r.userName, "alice");
    return r;
}

void SetInet6(uint8_t* to, const std::vector<uint8_t>& tail, uint16_t port) {
    std::vector<uint8_t> v = Value(kAddressInet6, port, tail);
    std::memcpy(to, v.data(), v.size());
}

// IPv4 frames are what they always were: the address values as they are, no data field.
TEST(MonMsg, Inet4FrameIsByteForByteTheLayout) {
    MonitorRecord& r = StartRecord();
    SetAddress(r.clientAddress, 0x7f000001, 40000);
    SetAddress(r.destinationAddress, 0x5db8d822, 443);
    std::vector<uint8_t> expected =
        HandFrame({{kSlotClientAddress, Value(kAddressInet, 40000, {127, 0, 0, 1})},
                   {kSlotDestinationAddress, Value(kAddressInet, 443, {93, 184, 216, 34})},
                   {kSlotUserName, Bytes("alice")}});
    EXPECT_EQ(Frame(r), expected);
}

// An IPv6 endpoint's slot carries its name form and the data field the address block; an IPv4
// endpoint beside it is unchanged.
TEST(MonMsg, Inet6FrameCarriesNameFormsAndTheAddressBlock) {
    MonitorRecord& r = StartRecord();
    SetInet6(r.clientAddress, kV6Client, 40000);
    SetInet6(r.destinationAddress, kV6Destination, 443);
    SetAddress(r.nextProxyAddress, 0x0a000003, 1080);
    std::vector<uint8_t> block = {'i', 'p', '6', 3};
    for (const auto& v :
         {Value(kAddressInet6, 40000, kV6Client), Value(kAddressInet6, 443, kV6Destination)})
        block.insert(block.end(), v.begin(), v.begin() + 28);
    std::vector<uint8_t> expected =
        HandFrame({{kSlotClientAddress, Value(kAddressName, 40000, Bytes("[2001:db8::1]"))},
                   {kSlotDestinationAddress, Value(kAddressName, 443, Bytes("[fe80::2]"))},
                   {kSlotNextProxyAddress, Value(kAddressInet, 1080, {10, 0, 0, 3})},
                   {kSlotUserName, Bytes("alice")},
                   {kSlotData, block}});
    const std::vector<uint8_t> f = Frame(r);
    EXPECT_EQ(f, expected);

    // A reader that knows families 2 and 255 only: every descriptor is valid, the slots are
    // name addresses it prints as "[v6]:port", the data is an opaque block of 60 bytes.
    const uint8_t* msg = f.data() + 2;
    EXPECT_EQ(msg[0], 3);
    EXPECT_EQ(AddressText(msg + 93 + Be16(msg + 55)), "[2001:db8::1]:40000");
    EXPECT_EQ(AddressText(msg + 93 + Be16(msg + 63)), "[fe80::2]:443");
    EXPECT_EQ(Be16(msg + 89), 60);

    // This reader takes the block back: family-10 values, scope id included, and no data.
    DecodedRecord d;
    ASSERT_EQ(MonMsgDecodeFrame(f.data(), f.size(), &d, nullptr, nullptr), DecodeStatus::Ok);
    EXPECT_EQ(0, std::memcmp(d.clientAddress.data(), r.clientAddress, kAddressSize));
    EXPECT_EQ(0, std::memcmp(d.destinationAddress.data(), r.destinationAddress, kAddressSize));
    EXPECT_EQ(0, std::memcmp(d.nextProxyAddress.data(), r.nextProxyAddress, kAddressSize));
    EXPECT_EQ(AddressText(d.clientAddress.data()), "[2001:db8::1]:40000");
    EXPECT_EQ(AddressText(d.destinationAddress.data()), "[fe80::2]:443");
    EXPECT_TRUE(d.data.empty());
    EXPECT_EQ(d.userName, "alice");
}

// Where the block cannot go (a data block of the record's own, a full variable area), the name
// forms still show the endpoint; data that only resembles a block stays data.
TEST(MonMsg, Inet6WithoutTheBlockStillShowsTheEndpoint) {
    MonitorRecord& r = StartRecord();
    SetInet6(r.clientAddress, kV6Client, 40000);
    r.dataLength = 3;
    std::memcpy(r.data, "xyz", 3);
    DecodedRecord d;
    std::vector<uint8_t> f = Frame(r);
    ASSERT_EQ(MonMsgDecodeFrame(f.data(), f.size(), &d, nullptr, nullptr), DecodeStatus::Ok);
    EXPECT_EQ(d.data, "xyz");
    EXPECT_EQ(AddressText(d.clientAddress.data()), "[2001:db8::1]:40000");

    // Three addresses and names of 255, 255, 255, 255 and 248 fill the area to 2048.
    r.dataLength = 0;
    SetInet6(r.destinationAddress, kV6Destination, 443);
    SetAddress(r.nextProxyAddress, 0x0a000003, 1080);
    SetText(r.clientHostName, kNameSize, 'c', 255);
    SetText(r.destinationHostName, kNameSize, 'd', 255);
    SetText(r.nextProxyName, kNameSize, 'n', 255);
    SetText(r.userName, kNameSize, 'u', 255);
    SetText(r.destinationService, kNameSize, 's', 248);
    f = Frame(r);
    EXPECT_EQ(f.size(), 2 + kMsgMax);
    EXPECT_EQ(Be16(f.data() + 2 + 89), 0);
    ASSERT_EQ(MonMsgDecodeFrame(f.data(), f.size(), &d, nullptr, nullptr), DecodeStatus::Ok);
    EXPECT_EQ(AddressText(d.clientAddress.data()), "[2001:db8::1]:40000");
    EXPECT_EQ(AddressText(d.destinationAddress.data()), "[fe80::2]:443");

    auto looksLike = [](std::vector<uint8_t> data) {
        MonitorRecord& r = StartRecord();
        r.dataLength = static_cast<uint16_t>(data.size());
        std::memcpy(r.data, data.data(), data.size());
        return Frame(r);
    };
    std::vector<uint8_t> entry = Value(kAddressInet6, 1, kV6Client);
    entry.resize(28);
    std::vector<uint8_t> good = {'i', 'p', '6', 1};
    good.insert(good.end(), entry.begin(), entry.end());
    std::vector<uint8_t> shortBlock(good.begin(), good.end() - 1), twoBits = good, badBits = good,
                                                                   notInet6 = good;
    twoBits[3] = 3;
    badBits[3] = 9;
    notInet6[4] = kAddressInet;
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
    } cases[] = {{"short", shortBlock},
                 {"entry missing", twoBits},
                 {"unknown bit", badBits},
                 {"entry not family 10", notInet6},
                 {"tag only", {'i', 'p', '6'}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        f = looksLike(c.data);
        ASSERT_EQ(MonMsgDecodeFrame(f.data(), f.size(), &d, nullptr, nullptr), DecodeStatus::Ok);
        EXPECT_EQ(d.data.size(), c.data.size());
        EXPECT_FALSE(d.hasClientAddress);
    }
    f = looksLike(good);  // the block itself, even without a name form in the slot
    ASSERT_EQ(MonMsgDecodeFrame(f.data(), f.size(), &d, nullptr, nullptr), DecodeStatus::Ok);
    EXPECT_TRUE(d.data.empty());
    EXPECT_EQ(AddressText(d.clientAddress.data()), "[2001:db8::1]:1");
}

TEST(MonMsg, DataLengthBeyondTheFieldIsClampedNotOverread) {
    static MonitorRecord r{};
    r.dataLength = 600;  // a record built by hand; the put path never stores more than 512
    std::memset(r.data, 'y', sizeof r.data);
    DecodedRecord d;
    std::vector<uint8_t> f = Frame(r);
    size_t used = 0;
    ASSERT_EQ(MonMsgDecodeFrame(f.data(), f.size(), &d, &used, nullptr), DecodeStatus::Ok);
    EXPECT_EQ(d.data, std::string(512, 'y'));
}

TEST(MonMsg, DecodeRoundTripAndEverySplitNeedsMore) {
    static MonitorRecord r{};
    r.processId = 4242;
    r.threadHandle = 77;
    r.sequence = 3;
    r.flags = kMonFailure;
    r.startTime = 1000;
    r.lastUpdateTime = 1001;
    r.bytesIn = 0xfffffff0;
    r.bytesOut = 5;
    r.failureFlag = 1;
    r.command = 1;
    r.authMethod = 2;
    SetAddress(r.clientAddress, 0x7f000001, 5555);
    std::strcpy(r.userName, "bob \"x\"\n");
    std::strcpy(r.failureText, "Authentication failed");
    std::vector<uint8_t> f = Frame(r);

    DecodedRecord d;
    size_t used = 0;
    ASSERT_EQ(MonMsgDecodeFrame(f.data(), f.size(), &d, &used, nullptr), DecodeStatus::Ok);
    EXPECT_EQ(used, f.size());
    EXPECT_EQ(d.processId, 4242u);
    EXPECT_EQ(d.threadHandle, 77u);
    EXPECT_EQ(d.sequence, 3);
    EXPECT_EQ(d.flags, kMonFailure);
    EXPECT_EQ(d.startTime, 1000u);
    EXPECT_EQ(d.lastUpdateTime, 1001u);
    EXPECT_EQ(d.bytesIn, 0xfffffff0u);
    EXPECT_EQ(d.bytesOut, 5u);
    EXPECT_EQ(d.failureFlag, 1u);
    EXPECT_EQ(d.command, 1);
    EXPECT_EQ(d.authMethod, 2);
    EXPECT_TRUE(d.hasClientAddress);
    EXPECT_FALSE(d.hasDestinationAddress);
    EXPECT_EQ(AddressText(d.clientAddress.data()), "127.0.0.1:5555");
    EXPECT_EQ(d.userName, "bob \"x\"\n");
    EXPECT_EQ(d.failureText, "Authentication failed");
    EXPECT_TRUE(d.clientHostName.empty());

    for (size_t cut = 0; cut < f.size(); ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(MonMsgDecodeFrame(f.data(), cut, &d, &used, nullptr), DecodeStatus::NeedMore);
    }
}

TEST(MonMsg, MalformedFramesAreRefused) {
    static MonitorRecord r{};
    std::strcpy(r.userName, "alice");
    const std::vector<uint8_t> good = Frame(r);  // user name at offset 0, length 5
    auto withDescriptor = [&](int slot, uint16_t length, uint16_t offset, size_t var) {
        std::vector<uint8_t> f(2 + 93 + var, 0);
        f[0] = static_cast<uint8_t>((93 + var) >> 8);
        f[1] = static_cast<uint8_t>(93 + var);
        f[2] = 3;
        uint8_t* d = f.data() + 2 + 53 + 4 * slot;
        d[0] = static_cast<uint8_t>(length >> 8);
        d[1] = static_cast<uint8_t>(length);
        d[2] = static_cast<uint8_t>(offset >> 8);
        d[3] = static_cast<uint8_t>(offset);
        return f;
    };
    std::vector<uint8_t> shortLength = good;
    shortLength[0] = 0;
    shortLength[1] = 92;
    std::vector<uint8_t> longLength = good;
    longLength[0] = 0x08;
    longLength[1] = 0x5e;  // 2142
    std::vector<uint8_t> badKind = good;
    badKind[2] = 4;
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"length below the header", shortLength},
        {"length above 2141", longLength},
        {"kind other than 3", badKind},
        {"field past the area", withDescriptor(kSlotUserName, 6, 0, 5)},
        {"offset past the area", withDescriptor(kSlotUserName, 1, 6, 5)},
        {"short address", withDescriptor(kSlotClientAddress, 16, 0, 16)},
        {"name of 256", withDescriptor(kSlotClientHostName, 256, 0, 256)},
        {"failure text of 128", withDescriptor(kSlotFailureText, 128, 0, 128)},
        {"data of 513", withDescriptor(kSlotData, 513, 0, 513)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DecodedRecord d;
        const char* reason = nullptr;
        EXPECT_EQ(MonMsgDecodeFrame(c.bytes.data(), c.bytes.size(), &d, nullptr, &reason),
                  DecodeStatus::Malformed);
        EXPECT_NE(reason, nullptr);
    }
    // The limits themselves are accepted.
    DecodedRecord d;
    auto atLimit = withDescriptor(kSlotData, 512, 0, 512);
    EXPECT_EQ(MonMsgDecodeFrame(atLimit.data(), atLimit.size(), &d, nullptr, nullptr),
              DecodeStatus::Ok);
}

}  // namespace
}  // namespace monitor
