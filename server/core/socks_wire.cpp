/*
 * Reads and writes whole SOCKS messages on a socket, leaving the byte layouts to the codec.
 * Readers take a few leading bytes, work out the length from them and then read exactly the rest,
 * so that nothing belonging to the traffic after the message is consumed. Both senders go through
 * SendMessage, and reply codes become errno values in JudgeSocks5 and JudgeSocks4. lsProtoExchg
 * ties these to authentication: method offer, chosen method, handler, then the request; the
 * upstream server's reply is left to lsReadResponse.
 */
#include "server/core/socks_wire.h"

#include <cerrno>
#include <cstdio>

#include "resources/messages.h"
#include "server/core/evaluator.h"
#include "server/core/io.h"
#include "server/core/log.h"
#include "server/core/negotiate.h"
#include "server/core/socks_codec.h"
#include "server/core/types/handler_table.h"

namespace core {

using socks::Decode;

namespace {

constexpr int kWireOptions = kIoAll | kIoRestart | kIoBudget;

// The budget is passed by pointer so that successive calls can draw on one allowance;
// lsReadClientRequest spends a single 75 s on both of its reads.
int Recv(int socket, IoContext* io, void* buffer, int size, double* budget) {
    return ZqIORecv(socket, io, buffer, size, 0, kWireOptions, budget);
}

int Send(int socket, IoContext* io, const void* data, int size, double* budget) {
    return ZqIOSend(socket, io, data, size, kWireOptions, budget);
}

// v4Byte: the first byte of a version-4 message: 4 in a request, 0 in a reply, as version-4
// clients require.
int SendMessage(const char* who, uint8_t v4Byte, int socket, IoContext* io,
                const NetAddress* address, int version, int code, int flags, const char* userId) {
    socks::WireBuffer out;
    // Anything but version 5 is encoded as version 4; v4Byte and userId have no effect on version
    // 5.
    bool ok = version == 5 ? socks::EncodeSocks5(&out, uint8_t(code), uint8_t(flags), *address)
                           : socks::EncodeSocks4(&out, v4Byte, uint8_t(code), *address, userId);
    if (!ok) {
        errno = EINVAL;
        Log(msg::kIoNetworkFailure, who);
        return -1;
    }
    double budget = 15;
    int n = Send(socket, io, out.data, int(out.length), &budget);
    // A short count is a failure as well as -1: part of a message leaves the peer out of step.
    if (n < int(out.length)) {
        Log(msg::kIoNetworkFailure, who);
        return -1;
    }
    return 0;
}

// Judges a version-5 reply code: 0, or -1 with errno set.
int JudgeSocks5(int code) {
    struct Row {
        zqlog::MessageId message;
        int error;
    };
    // Indexed by reply code, so the order must follow Socks5Reply. Row 0 holds the place; code 0
    // returns before the lookup.
    static const Row rows[] = {
        {msg::kResponseGood, 0},
        {msg::kSocks5ServerFailure, ECONNREFUSED},
        {msg::kSocks5ServerDenied, ECONNREFUSED},
        {msg::kSocks5ServerNetUnreachable, ENETUNREACH},
        {msg::kSocks5ServerHostUnreachable, EHOSTUNREACH},
        {msg::kSocks5ServerConnectionFailed, ECONNREFUSED},
        {msg::kSocks5ServerTimedOut, ETIMEDOUT},
        {msg::kSocks5ServerBadCommand, ECONNREFUSED},
        {msg::kSocks5ServerBadAddressType, ECONNREFUSED},
    };
    if (code == 0) {
        Log(msg::kResponseGood);
        return 0;
    }
    // Nine rows cover codes 0 to 8. Code 4 gives EHOSTUNREACH, and 9 or above falls to
    // ECONNREFUSED with the code logged.
    if (code < 9) {
        Log(rows[code].message);
        errno = rows[code].error;
    } else {
        Log(msg::kSocks5ServerUnknownReply, code);
        errno = ECONNREFUSED;
    }
    return -1;
}

// The version-4 statuses name no network reasons, so each refusal gives the same errno and differs
// in its log record.
int JudgeSocks4(int status) {
    switch (status) {
        case 0:
        case socks::kSocks4Granted:
            return 0;
        case socks::kSocks4Rejected:
            Log(msg::kSocks4ServerDenied);
            break;
        case socks::kSocks4NoIdentd:
            Log(msg::kSocks4ServerNoIdent);
            break;
        case socks::kSocks4UserDenied:
            Log(msg::kSocks4ServerUserDenied);
            break;
        default:
            Log(msg::kSocks4ServerUnknownReply, status);
            break;
    }
    errno = ECONNREFUSED;
    return -1;
}

// The length of the version-5 message whose first 5 bytes are at p: address type 4 (IPv6)
// counts only with the IPv6 setting on; without it the message is malformed, as before.
Decode Socks5LengthInForce(const uint8_t* p, size_t* total) {
    if (p[3] == socks::kAtypInet6 && !core::CurrentEvaluator().settings().ipv6)
        return Decode::kMalformed;
    return socks::Socks5Length(p, 5, total);
}

}  // namespace

// The outputs are written after the whole message has decoded, so a failure leaves them as they
// were.
int lsReadClientRequest(int socket, IoContext* io, NetAddress* dest, uint8_t* version,
                        uint8_t* command, uint8_t* flags) {
    double budget = 75;
    uint8_t buf[socks::kMaxMessageSize];
    if (Recv(socket, io, buf, 5, &budget) != 5) {
        Log(msg::kSocks5ReadRequestFailed);
        return -1;
    }
    Log(msg::kSocks5ReadInitial);
    size_t total;
    if (Socks5LengthInForce(buf, &total) != Decode::kOk) {
        Log(msg::kSocks5AddressLengthUnknown);
        errno = EINVAL;
        return -1;
    }
    // A name of 11 bytes makes total 18, leaving 13 to read; the largest total, 255 + 7 = 262,
    // fits buf.
    if (Recv(socket, io, buf + 5, int(total - 5), &budget) != int(total - 5)) {
        Log(msg::kSocks5ReadRequestFailed);
        return -1;
    }
    Log(msg::kSocks5ReadAddress);
    socks::Socks5Message m;
    size_t used;
    if (socks::DecodeSocks5(buf, total, &m, &used) != Decode::kOk) {
        Log(msg::kSocks5InvalidAddress);
        errno = EINVAL;
        return -1;
    }
    *dest = m.address;
    *version = m.version;
    *command = m.code;
    *flags = m.flags;
    return 0;
}

int lsSendRequest(int socket, IoContext* io, const NetAddress* address, int version, int code,
                  int flags, const char* userId) {
    return SendMessage("lsSendRequest", 4, socket, io, address, version, code, flags, userId);
}

int lsSendResponse(int socket, IoContext* io, const NetAddress* address, int version, int code,
                   int flags, const char* userId) {
    // A version-4 reply has no name form: a name (a 4a request's) is answered as 0.0.0.0:0.
    NetAddress reply = *address;
    // The test is on the family, so an IPv6 address is replaced as well. EncodeSocks4 would refuse
    // it, and the client would get no reply.
    if (version == 4 && !reply.IsInet()) reply.SetInet(0, 0);
    return SendMessage("lsSendResponse", 0, socket, io, &reply, version, code, flags, userId);
}

int lsReadResponse(int socket, IoContext* io, NetAddress* address, int version, uint8_t* code,
                   uint8_t* flags) {
    if (version != 4 && version != 5) {
        Log(msg::kResponseBadVersion, version);
        errno = ECONNREFUSED;
        return -1;
    }
    Log(msg::kResponseReading, version);
    double budget = 75;
    uint8_t buf[socks::kMaxMessageSize];
    // Version 4 needs no length lookup: total stays 8, read as 2 and 6 bytes. Version 5 takes the
    // 5 bytes that settle its length.
    int first = version == 4 ? 2 : 5;
    if (Recv(socket, io, buf, first, &budget) != first) {
        Log(msg::kIoNetworkFailure, "lsReadResponse");
        errno = ECONNREFUSED;
        return -1;
    }
    size_t total = socks::kV4HeaderSize;
    if (version == 5 && Socks5LengthInForce(buf, &total) != Decode::kOk) {
        Log(msg::kUnknownAddressType, int(buf[3]));
        errno = ECONNREFUSED;
        return -1;
    }
    int rest = int(total) - first;
    if (Recv(socket, io, buf + first, rest, &budget) != rest) {
        Log(msg::kResponseAddressReadFailed);
        errno = ECONNREFUSED;
        return -1;
    }
    Log(msg::kResponseRead);
    uint8_t status;
    if (version == 5) {
        socks::Socks5Message m;
        size_t used;
        if (socks::DecodeSocks5(buf, total, &m, &used) != Decode::kOk) {
            Log(msg::kResponseBadAddress);
            errno = ECONNREFUSED;
            return -1;
        }
        *address = m.address;
        status = m.code;
        if (flags) *flags = m.flags;
    } else {
        socks::Socks4Message m;
        socks::DecodeSocks4Header(buf, total, &m);
        *address = m.address;
        status = m.code;
    }
    if (zqlog::Enabled(core::kMisc, core::kDebug)) {
        char text[kHostNameSize];
        Log(msg::kResponseAddress, int(address->family), NetHostText(*address, text, sizeof text),
            NetAddressPort(*address));
    }
    // *address and *code are set before the verdict, so they are filled in even when a refusal
    // returns -1; a caller that needs its old address must keep a copy.
    if (code) *code = status;
    return version == 5 ? JudgeSocks5(status) : JudgeSocks4(status);
}

int lsProtoExchg(int socket, IoContext* io, const NetAddress* dest, ConnectionInfo* conn) {
    int version = conn->nextProxyVersion;
    IoPrepare(io);
    io->socket = socket;
    // Version 4 has no method exchange: the credentials' name travels in the request as the user
    // id.
    if (version == 4) {
        if (lsSendRequest(socket, io, dest, 4, conn->command, conn->requestFlags,
                          conn->credentials.name) < 0) {
            Log(msg::kIoNetworkFailure, "lsProtoExchg");
            errno = ECONNREFUSED;
            return -1;
        }
        return 0;
    }
    uint8_t methods[kHandlerSlots];
    size_t count = 0;
    for (const HandlerEntry& e : Handlers(HandlerKind::kClientMethod).List())
        methods[count++] = uint8_t(e.number);
    // With no client method registered, method 0 (no authentication) is offered, as an empty list
    // would leave the server nothing to choose.
    if (count == 0) methods[count++] = 0;
    socks::WireBuffer offer;
    socks::EncodeMethodOffer(&offer, methods, count);
    double budget = 15;
    uint8_t answer[2];
    // The receive runs once the whole offer is out, and the comma expression gives it a fresh 15 s
    // rather than what the send left over.
    if (Send(socket, io, offer.data, int(offer.length), &budget) != int(offer.length) ||
        (budget = 15, Recv(socket, io, answer, 2, &budget)) != 2) {
        Log(msg::kIoNetworkFailure, "lsProtoExchg");
        errno = ECONNREFUSED;
        return -1;
    }
    if (answer[0] != 5) {
        Log(msg::kExchangeSocks5ToSocks4);
        errno = ECONNREFUSED;
        return -1;
    }
    Log(msg::kExchangeMethodAsked, int(answer[1]));
    // 255 is the server's answer that no offered method suits it, so no handler runs.
    int r = answer[1] == 255 ? -1 : lsHandleAuthentication(io, conn, answer[1], kClientSide);
    Log(r == 0 ? msg::kExchangeAuthOk : msg::kExchangeAuthFailed);
    if (r != 0) {
        errno = ECONNREFUSED;
        return -1;
    }
    // Sent through the same io, so encapsulation set up by the authentication step covers the
    // request.
    if (lsSendRequest(socket, io, dest, 5, conn->command, conn->requestFlags, nullptr) < 0) {
        Log(msg::kIoNetworkFailure, "lsProtoExchg");
        errno = ECONNREFUSED;
        return -1;
    }
    Log(msg::kExchangeDone);
    return 0;
}

}  // namespace core
