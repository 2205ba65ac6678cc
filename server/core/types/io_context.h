// IoContext: one socket's buffered-IO state and the encapsulation hooks an authentication
// method may install after it has run. The routines that use it are in server/core/io.h.
//
// Ownership: an IoContext has exactly one owner, which prepares and releases it; others may
// hold a pointer to it but never copy it (a copy would share the heap blocks below and free
// them twice). Thread-compatible: one thread at a time.
#pragma once

#include <cstdint>

namespace core {

// A byte block handed to and from the hooks. For an input, size == length; for an output
// the caller passes {nullptr, 0, 0} and the hook fills data (malloc'd; the caller frees it
// with free()) and length.
struct IoDescriptor {
    uint8_t* data;
    uint32_t length;
    uint32_t size;
};

// Operations of the encapsulation hook.
inline constexpr int kIoEncode = 1;
inline constexpr int kIoDecode = 2;
inline constexpr int kIoEncodeDatagram = 5;
inline constexpr int kIoDecodeDatagram = 6;

// (input, output, operation, module context) -> negative on failure.
using IoEncapsulationHook = int (*)(IoDescriptor* in, IoDescriptor* out, int operation,
                                    void* moduleContext);
// (raw bytes received so far, 2, module context) -> bytes still needed for a whole packet,
// 0 when the packet is complete, negative on failure.
using IoPacketSizeHook = int (*)(IoDescriptor* raw, int operation, void* moduleContext);
// (module context); called when the IoContext is released, and when encapsulation is refused.
using IoReleaseHook = void (*)(void* moduleContext);

struct IoContext {
    uint8_t* raw;  // malloc'd: bytes of an encapsulated packet received so far
    uint32_t rawCapacity;
    uint32_t rawLength;
    uint8_t* decoded;  // malloc'd: decoded bytes not yet handed to the caller
    uint32_t decodedLength;
    uint32_t decodedPosition;  // bytes of `decoded` already handed out
    void* moduleContext;       // passed to every hook
    IoEncapsulationHook encapsulate;
    IoPacketSizeHook packetSize;
    IoReleaseHook release;
    int socket;  // -1 when none

    // Bytes decoded but not yet read.
    uint32_t Pending() const { return decoded ? decodedLength - decodedPosition : 0; }
};

// Options word of ZqIORecv / ZqIOSend.
inline constexpr int kIoAll = 1;        // read-all / write-all
inline constexpr int kIoBudget = 2;     // spend the caller's time budget (seconds, double)
inline constexpr int kIoRestart = 4;    // retry when interrupted (EINTR)
inline constexpr int kIoOutOfBand = 8;  // receive only: out-of-band data
// Receive only: a peer's end of stream returns 0 instead of failing with ECONNRESET, so that a
// caller can tell a half-close from a reset.
inline constexpr int kIoEndOfStream = 16;

}  // namespace core
