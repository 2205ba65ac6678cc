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
    NetAddress a{};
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
