// The monitor record and its wire message: a pure encoder and decoder, no sockets or logs.
//
// One frame per monitor connection:
//   bytes 0-1   message length L, 16-bit, network order
//   bytes 2..   the message, L bytes, 93 <= L <= 2141
//
// Message layout (offsets from the start of the message):
//    0  1  kind, always 3
//    1  4  record process id          host order
//    5  4  record thread handle       host order
//    9  2  record sequence            host order
//   11 10  link (pid, thread, seq)    host order, zero from the server
//   21  4  flags (1 start, 2 update, 4 failure, 8 end)      network order
//   25  4  start time        29 4 last update time    33 4 end time      (network order)
//   37  4  bytes in          41 4 bytes out           45 4 failure flag  (network order)
//   49  2  command           51 2 authentication method                  (network order)
//   53 40  ten descriptors {length 16-bit, offset 16-bit}, network order, in this order:
//          client address, next proxy address, destination address, client host name,
//          destination host name, next proxy name, user name, destination service,
//          failure text, data
//   93  n  variable area, n <= 2048; a descriptor's offset counts from byte 93
//
// The encoder fills the variable area in a different order from the descriptor slots:
// client address, destination address, next proxy address, client host name, destination
// host name, next proxy name, user name, destination service, failure text, data. A field that
// would push the area past 2048 bytes is left out (descriptor {0, 0}) and later, smaller
// fields may still fit. Addresses travel as the whole 260-byte address value, texts without
// their NUL. Every byte not written is zero.
//
// IPv6 endpoints (address family 10). The frame layout stays as it is, so a reader that knows
// only families 2 and 255 keeps reading every frame. An IPv6 endpoint's slot carries a name
// address instead (family 255, the same port, the name "[2001:db8::1]"), which such a reader
// shows as "[2001:db8::1]:443"; the address itself travels in the data field, which the server
// leaves empty otherwise, as the IPv6 address block:
//    0  3  "ip6"
//    3  1  which endpoints follow: bit 0 client, bit 1 destination, bit 2 next proxy
//    4 28  per endpoint, in that order: the first 28 bytes of its family-10 address value
// It is written only when at least one endpoint is IPv6 and the record has no data block of
// its own, so IPv4 frames are unchanged byte for byte. The decoder puts the family-10 values
// back into the address fields and leaves the data empty.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace monitor {

inline constexpr size_t kAddressSize = 260;  // one NetAddress value
inline constexpr size_t kNameSize = 256;
inline constexpr size_t kFailureTextSize = 128;
inline constexpr size_t kDataSize = 512;

inline constexpr size_t kMsgHeaderSize = 93;
inline constexpr size_t kMsgVarMax = 2048;
inline constexpr size_t kMsgMax = kMsgHeaderSize + kMsgVarMax;  // 2141
inline constexpr size_t kFrameMax = 2 + kMsgMax;                // 2143
inline constexpr uint8_t kMsgKindRecord = 3;

// Address families of the address value.
inline constexpr uint16_t kAddressInet = 2;
inline constexpr uint16_t kAddressInet6 = 10;
inline constexpr uint16_t kAddressName = 255;
// The IPv6 address block (see above): its tag and the bytes of each endpoint's entry.
inline constexpr char kInet6BlockTag[3] = {'i', 'p', '6'};
inline constexpr size_t kInet6EntrySize = 28;

// Kinds of put, also the record's flags word.
enum : uint32_t { kMonStart = 1, kMonUpdate = 2, kMonFailure = 4, kMonEnd = 8 };

// Descriptor slot numbers, in the order the descriptors sit in the message.
enum DescriptorSlot : int {
    kSlotClientAddress = 0,
    kSlotNextProxyAddress,
    kSlotDestinationAddress,
    kSlotClientHostName,
    kSlotDestinationHostName,
    kSlotNextProxyName,
    kSlotUserName,
    kSlotDestinationService,
    kSlotFailureText,
    kSlotData,
    kSlotCount
};

// A connection's current record. Texts are NUL-terminated within their arrays; addresses are
// raw NetAddress bytes (all zero = absent). dataLength never exceeds kDataSize: whoever stores
// a data block stores its clamped length together with at most that many bytes.
struct MonitorRecord {
    uint32_t processId;
    uint32_t threadHandle;
    uint16_t sequence;
    uint8_t link[10];
    uint32_t flags;
    uint32_t startTime;
    uint32_t lastUpdateTime;
    uint32_t endTime;
    uint32_t bytesIn;   // destination -> client, modulo 2^32
    uint32_t bytesOut;  // client -> destination, modulo 2^32
    uint32_t failureFlag;
    uint16_t authMethod;
    uint16_t command;
    uint8_t clientAddress[kAddressSize];
    uint8_t destinationAddress[kAddressSize];
    uint8_t nextProxyAddress[kAddressSize];
    char clientHostName[kNameSize];
    char destinationHostName[kNameSize];
    char nextProxyName[kNameSize];
    char userName[kNameSize];
    char destinationService[kNameSize];
    char failureText[kFailureTextSize];
    uint16_t dataLength;
    uint8_t data[kDataSize];
};

// Places one variable field: when *used + length <= 2048 its bytes go to varArea + *used, the
// descriptor at `descriptor` (4 bytes) becomes {length, *used} in network order and *used
// grows by length; otherwise the descriptor is left as it is (zero) and nothing is copied.
void MonMsgPutVarLen(const void* field, size_t length, uint8_t* descriptor, uint8_t* varArea,
                     size_t* used);

// Encodes the record into msg; returns L (93..2141). Every byte of the message (msg[0..L))
// is written; bytes past L are left as they were.
size_t MonMsgEncode(const MonitorRecord& record, uint8_t (&msg)[kMsgMax]);

// Encodes the record as a whole frame (length prefix included); returns the frame's size.
size_t MonMsgEncodeFrame(const MonitorRecord& record, uint8_t (&frame)[kFrameMax]);

// A frame as the monitor program sees it. Strings hold the field's bytes as sent (they may
// contain any byte); present* tell whether the descriptor was non-empty.
struct DecodedRecord {
    uint32_t processId = 0;
    uint32_t threadHandle = 0;
    uint16_t sequence = 0;
    uint32_t flags = 0;
    uint32_t startTime = 0;
    uint32_t lastUpdateTime = 0;
    uint32_t endTime = 0;
    uint32_t bytesIn = 0;
    uint32_t bytesOut = 0;
    uint32_t failureFlag = 0;
    uint16_t command = 0;
    uint16_t authMethod = 0;
    std::array<uint8_t, kAddressSize> clientAddress{};
    std::array<uint8_t, kAddressSize> nextProxyAddress{};
    std::array<uint8_t, kAddressSize> destinationAddress{};
    bool hasClientAddress = false;
    bool hasNextProxyAddress = false;
    bool hasDestinationAddress = false;
    std::string clientHostName;
    std::string destinationHostName;
    std::string nextProxyName;
    std::string userName;
    std::string destinationService;
    std::string failureText;
    std::string data;
};

enum class DecodeStatus {
    Ok,         // *out filled; *consumed = 2 + L
    NeedMore,   // the bytes so far are a valid prefix of a frame
    Malformed,  // not a frame the server could have sent; the reason says why
};

// Decodes one frame from the start of `bytes`. Refuses: L below 93 or above 2141, a kind other
// than 3, a descriptor reaching past the variable area, an address field whose length is not
// 260, a text longer than its field (255, failure text 127), data longer than 512.
// Data that is exactly an IPv6 address block whose entries are all family 10 is taken as one:
// the entries become the address fields and the data is left empty. Any other data is data.
// Never reads past bytes + size.
DecodeStatus MonMsgDecodeFrame(const uint8_t* bytes, size_t size, DecodedRecord* out,
                               size_t* consumed, const char** reason);

// Display text of a raw address value: "a.b.c.d:port" for family 2, "[v6]:port" for family
// 10, "name:port" for a name address (family 255), "" for anything else.
std::string AddressText(const uint8_t* address);

}  // namespace monitor
