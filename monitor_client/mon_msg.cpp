/*
 * Converts monitor records to and from a frame: a 2-byte length, a fixed header and a variable
 * area. The header holds the numbers and, per variable field, a descriptor with length and offset.
 * Encoding appends the fields one after another through a shared `used` count; decoding checks
 * each descriptor before it copies the field. An IPv6 endpoint travels as a bracketed name in its
 * address slot and, when the record has no data of its own, also in binary in a tagged block in
 * the data slot, from which the decoder restores the address.
 */
#include "monitor_client/mon_msg.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

namespace monitor {
namespace {

// Offsets of the fixed fields (see the layout in mon_msg.h).
enum : size_t {
    // The header is packed without padding, so most fields are unaligned (the process id starts at
    // 1) and must be reached by memcpy or byte by byte.
    kOffKind = 0,
    kOffProcessId = 1,
    kOffThread = 5,
    kOffSequence = 9,
    kOffLink = 11,
    kOffFlags = 21,
    kOffStartTime = 25,
    kOffUpdateTime = 29,
    kOffEndTime = 33,
    kOffBytesIn = 37,
    kOffBytesOut = 41,
    kOffFailureFlag = 45,
    kOffCommand = 49,
    kOffAuthMethod = 51,
    kOffDescriptors = 53,
};

void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void Put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

uint16_t Get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t Get32(const uint8_t* p) {
    // Each high byte is widened before its shift; as a plain int, a first byte of 0x80 or more
    // would be shifted into the sign bit.
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

bool AllZero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

uint8_t* Descriptor(uint8_t* msg, DescriptorSlot slot) {
    // A descriptor is 4 bytes, length then offset, so slot 2 starts at 53 + 8 = 61.
    return msg + kOffDescriptors + 4 * slot;
}

void PutText(const char* text, size_t capacity, uint8_t* msg, DescriptorSlot slot, size_t* used) {
    // Text without a NUL is cut at capacity - 1, the longest the decoder accepts. Empty text
    // writes nothing, and its zeroed descriptor means "absent".
    size_t n = strnlen(text, capacity - 1);
    if (n != 0) MonMsgPutVarLen(text, n, Descriptor(msg, slot), msg + kMsgHeaderSize, used);
}

uint16_t Family(const uint8_t* address) {
    uint16_t family;
    // The family is in host byte order, unlike the port after it, so it is copied rather than read
    // with Get16.
    std::memcpy(&family, address, 2);
    return family;
}

// Text of the 16 address bytes of a family-10 value (they start at byte 8), no brackets.
std::string Inet6Text(const uint8_t* address) {
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, address + 8, text, sizeof text);
    return text;
}

// The IPv6 address block as the encoder builds it: tag, endpoint bits, entries.
struct Inet6Block {
    // Room for all three endpoints; only the first `length` bytes are sent.
    uint8_t bytes[4 + 3 * kInet6EntrySize] = {kInet6BlockTag[0], kInet6BlockTag[1],
                                              kInet6BlockTag[2], 0};
    size_t length = 4;
};

// An address slot: the value itself, or for an IPv6 endpoint its name form, with the address
// added to the block (bit: the endpoint's bit in the block).
void PutAddress(const uint8_t* address, uint8_t* msg, DescriptorSlot slot, size_t* used,
                Inet6Block* block, uint8_t bit) {
    // An all-zero address means there is none, so the descriptor keeps length 0.
    if (AllZero(address, kAddressSize)) return;
    if (Family(address) != kAddressInet6) {
        MonMsgPutVarLen(address, kAddressSize, Descriptor(msg, slot), msg + kMsgHeaderSize, used);
        return;
    }
    // The name form keeps the port bytes as they are and holds the address as text, such as
    // "[::1]"; the zeroed array leaves the rest of the slot defined.
    uint8_t form[kAddressSize] = {};
    std::memcpy(form, &kAddressName, 2);
    std::memcpy(form + 2, address + 2, 2);
    std::snprintf(reinterpret_cast<char*>(form + 4), kAddressSize - 4, "[%s]",
                  Inet6Text(address).c_str());
    MonMsgPutVarLen(form, kAddressSize, Descriptor(msg, slot), msg + kMsgHeaderSize, used);
    block->bytes[3] |= bit;
    // Entries carry no label of their own. The decoder hands them out in ascending bit order, so
    // the calls must come in that order too.
    std::memcpy(block->bytes + block->length, address, kInet6EntrySize);
    block->length += kInet6EntrySize;
}

// Takes the record's data as an IPv6 address block when it is exactly one.
void TakeInet6Block(DecodedRecord& r) {
    const auto* d = reinterpret_cast<const uint8_t*>(r.data.data());
    const size_t n = r.data.size();
    // The size is tested first so that the tag and the bit byte can be read. Three endpoints allow
    // bit values 1 to 7; anything else stays ordinary data.
    if (n < 4 || std::memcmp(d, kInet6BlockTag, 3) != 0 || d[3] == 0 || d[3] > 7) return;
    struct Endpoint {
        std::array<uint8_t, kAddressSize>* address;
        bool* has;
    } endpoints[] = {{&r.clientAddress, &r.hasClientAddress},
                     {&r.destinationAddress, &r.hasDestinationAddress},
                     {&r.nextProxyAddress, &r.hasNextProxyAddress}};
    size_t entries = 0;
    for (int i = 0; i < 3; ++i) entries += (d[3] >> i) & 1;
    // The size must match the number of bits set: with bits 5 (client and next proxy) the block
    // holds exactly two entries after its 4-byte head.
    if (n != 4 + entries * kInet6EntrySize) return;
    // Every entry is checked before the first is copied, so a rejected block leaves the record
    // unchanged.
    for (size_t e = 0; e < entries; ++e)
        if (Family(d + 4 + e * kInet6EntrySize) != kAddressInet6) return;
    const uint8_t* entry = d + 4;
    for (int i = 0; i < 3; ++i) {
        if (!((d[3] >> i) & 1)) continue;
        // Clears the name form that came through the address slot, so none of its text remains
        // beyond the copied entry.
        endpoints[i].address->fill(0);
        std::memcpy(endpoints[i].address->data(), entry, kInet6EntrySize);
        *endpoints[i].has = true;
        entry += kInet6EntrySize;
    }
    // The block was transport only; readers must not see it as the record's data.
    r.data.clear();
}

}  // namespace

void MonMsgPutVarLen(const void* field, size_t length, uint8_t* descriptor, uint8_t* varArea,
                     size_t* used) {
    // A field that does not fit is dropped whole and its descriptor stays zero, so it reads as
    // absent; a shorter field later may still fit.
    if (*used + length > kMsgVarMax) return;
    std::memcpy(varArea + *used, field, length);
    Put16(descriptor, static_cast<uint16_t>(length));
    // Stores where the field starts, so it must come before `used` moves on.
    Put16(descriptor + 2, static_cast<uint16_t>(*used));
    *used += length;
}

size_t MonMsgEncode(const MonitorRecord& r, uint8_t (&msg)[kMsgMax]) {
    // The variable area is filled from its start without gaps, so zeroing the header leaves
    // no byte of the message unwritten; bytes past L are never sent.
    std::memset(msg, 0, kMsgHeaderSize);
    msg[kOffKind] = kMsgKindRecord;
    // These three numbers travel in host byte order, unlike the Put32 fields. The decoder copies
    // them back the same way, so both ends need the same byte order.
    std::memcpy(msg + kOffProcessId, &r.processId, 4);
    std::memcpy(msg + kOffThread, &r.threadHandle, 4);
    std::memcpy(msg + kOffSequence, &r.sequence, 2);
    std::memcpy(msg + kOffLink, r.link, sizeof r.link);
    Put32(msg + kOffFlags, r.flags);
    Put32(msg + kOffStartTime, r.startTime);
    Put32(msg + kOffUpdateTime, r.lastUpdateTime);
    Put32(msg + kOffEndTime, r.endTime);
    Put32(msg + kOffBytesIn, r.bytesIn);
    Put32(msg + kOffBytesOut, r.bytesOut);
    Put32(msg + kOffFailureFlag, r.failureFlag);
    Put16(msg + kOffCommand, r.command);
    Put16(msg + kOffAuthMethod, r.authMethod);

    size_t used = 0;
    Inet6Block block;
    // The bits 1, 2 and 4 follow the order of endpoints[] in TakeInet6Block; change both together.
    PutAddress(r.clientAddress, msg, kSlotClientAddress, &used, &block, 1);
    PutAddress(r.destinationAddress, msg, kSlotDestinationAddress, &used, &block, 2);
    PutAddress(r.nextProxyAddress, msg, kSlotNextProxyAddress, &used, &block, 4);
    PutText(r.clientHostName, kNameSize, msg, kSlotClientHostName, &used);
    PutText(r.destinationHostName, kNameSize, msg, kSlotDestinationHostName, &used);
    PutText(r.nextProxyName, kNameSize, msg, kSlotNextProxyName, &used);
    PutText(r.userName, kNameSize, msg, kSlotUserName, &used);
    PutText(r.destinationService, kNameSize, msg, kSlotDestinationService, &used);
    PutText(r.failureText, kFailureTextSize, msg, kSlotFailureText, &used);
    // The stored length is clamped when the block is stored; clamp again so that a record
    // built elsewhere can never make the encoder read past the 512-byte field.
    size_t dataLength = r.dataLength < kDataSize ? r.dataLength : kDataSize;
    // The record's own data has priority over the address block. When it is present, the reader
    // gets an IPv6 endpoint only in its name form.
    if (dataLength != 0)
        MonMsgPutVarLen(r.data, dataLength, Descriptor(msg, kSlotData), msg + kMsgHeaderSize,
                        &used);
    else if (block.bytes[3] != 0)
        MonMsgPutVarLen(block.bytes, block.length, Descriptor(msg, kSlotData), msg + kMsgHeaderSize,
                        &used);
    return kMsgHeaderSize + used;
}

size_t MonMsgEncodeFrame(const MonitorRecord& record, uint8_t (&frame)[kFrameMax]) {
    // The message is built in place behind the two length bytes, which saves a copy; the length
    // does not count those two bytes.
    uint8_t(&msg)[kMsgMax] = *reinterpret_cast<uint8_t(*)[kMsgMax]>(frame + 2);
    size_t length = MonMsgEncode(record, msg);
    Put16(frame, static_cast<uint16_t>(length));
    return 2 + length;
}

// NeedMore asks for another call with the same bytes plus more. `out` and `consumed` are written
// only on Ok, `reason` only on Malformed, and either of the last two may be null.
DecodeStatus MonMsgDecodeFrame(const uint8_t* bytes, size_t size, DecodedRecord* out,
                               size_t* consumed, const char** reason) {
    auto malformed = [reason](const char* why) {
        if (reason) *reason = why;
        return DecodeStatus::Malformed;
    };
    if (size < 2) return DecodeStatus::NeedMore;
    size_t length = Get16(bytes);
    // The length is judged before waiting for the body, so a bad prefix fails at once instead of
    // asking for bytes that may never come.
    if (length < kMsgHeaderSize) return malformed("message shorter than its header");
    if (length > kMsgMax) return malformed("message longer than 2141 bytes");
    // The kind is likewise checked as soon as its byte is there.
    if (size >= 3 && bytes[2] != kMsgKindRecord) return malformed("unknown message kind");
    if (size < 2 + length) return DecodeStatus::NeedMore;

    const uint8_t* msg = bytes + 2;
    const uint8_t* var = msg + kMsgHeaderSize;
    size_t varSize = length - kMsgHeaderSize;
    DecodedRecord r;
    std::memcpy(&r.processId, msg + kOffProcessId, 4);
    std::memcpy(&r.threadHandle, msg + kOffThread, 4);
    std::memcpy(&r.sequence, msg + kOffSequence, 2);
    r.flags = Get32(msg + kOffFlags);
    r.startTime = Get32(msg + kOffStartTime);
    r.lastUpdateTime = Get32(msg + kOffUpdateTime);
    r.endTime = Get32(msg + kOffEndTime);
    r.bytesIn = Get32(msg + kOffBytesIn);
    r.bytesOut = Get32(msg + kOffBytesOut);
    r.failureFlag = Get32(msg + kOffFailureFlag);
    r.command = Get16(msg + kOffCommand);
    r.authMethod = Get16(msg + kOffAuthMethod);

    for (int slot = 0; slot < kSlotCount; ++slot) {
        const uint8_t* d = msg + kOffDescriptors + 4 * slot;
        size_t n = Get16(d);
        size_t offset = Get16(d + 2);
        // Length 0 marks an absent field, whose offset is not looked at.
        if (n == 0) continue;
        // The offset is tested first so that the subtraction cannot wrap. With 100 bytes, offset
        // 90 and length 20, only 10 remain and the message is malformed.
        if (offset > varSize || n > varSize - offset)
            return malformed("field reaches past the variable area");
        const uint8_t* field = var + offset;
        auto address = [&](std::array<uint8_t, kAddressSize>& to, bool& has) {
            // Only the full size is accepted, because AddressText reads at fixed positions and
            // scans a name up to kAddressSize.
            if (n != kAddressSize) return false;
            std::memcpy(to.data(), field, n);
            has = true;
            return true;
        };
        auto text = [&](std::string& to, size_t max) {
            if (n > max) return false;
            to.assign(reinterpret_cast<const char*>(field), n);
            return true;
        };
        bool ok = true;
        switch (slot) {
            case kSlotClientAddress:
                ok = address(r.clientAddress, r.hasClientAddress);
                break;
            case kSlotNextProxyAddress:
                ok = address(r.nextProxyAddress, r.hasNextProxyAddress);
                break;
            case kSlotDestinationAddress:
                ok = address(r.destinationAddress, r.hasDestinationAddress);
                break;
            case kSlotClientHostName:
                ok = text(r.clientHostName, kNameSize - 1);
                break;
            case kSlotDestinationHostName:
                ok = text(r.destinationHostName, kNameSize - 1);
                break;
            case kSlotNextProxyName:
                ok = text(r.nextProxyName, kNameSize - 1);
                break;
            case kSlotUserName:
                ok = text(r.userName, kNameSize - 1);
                break;
            case kSlotDestinationService:
                ok = text(r.destinationService, kNameSize - 1);
                break;
            case kSlotFailureText:
                ok = text(r.failureText, kFailureTextSize - 1);
                break;
            case kSlotData:
                // Data is counted, not NUL-terminated, so it may fill the whole field, while texts
                // stop one byte short.
                ok = text(r.data, kDataSize);
                break;
        }
        if (!ok) return malformed("field length does not fit its kind");
    }
    // Must follow the loop: it needs the data slot, and the address slots would otherwise
    // overwrite the restored addresses.
    TakeInet6Block(r);
    *out = std::move(r);
    // Tells a caller with several frames in its buffer where the next one begins.
    if (consumed) *consumed = 2 + length;
    return DecodeStatus::Ok;
}

std::string AddressText(const uint8_t* address) {
    // NetAddress: 16-bit family in host order at 0, port in network order at 2, then the IPv4
    // address (family 2), the rest of a sockaddr_in6 (family 10) or a NUL-terminated host name
    // (family 255).
    const uint16_t family = Family(address);
    // The port is in network order: bytes 0x04 0x38 give 1080.
    unsigned port = Get16(address + 2);
    if (family == kAddressInet6) return "[" + Inet6Text(address) + "]:" + std::to_string(port);
    if (family == kAddressInet) {
        const uint8_t* a = address + 4;
        return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) +
               "." + std::to_string(a[3]) + ":" + std::to_string(port);
    }
    if (family == kAddressName) {
        const char* name = reinterpret_cast<const char*>(address + 4);
        // The name may fill its space without a NUL, hence the bound. An IPv6 endpoint in name
        // form gives "[::1]:1080", the same text as the binary form.
        return std::string(name, strnlen(name, kAddressSize - 4)) + ":" + std::to_string(port);
    }
    // Any other family, including 0 in an address never filled in, gives an empty text.
    return "";
}

}  // namespace monitor
