/*
 * Takes a client from its first bytes to a parsed request and runs the authentication methods
 * found in the handler tables. Version 4 goes straight to method 0 and then reads the header and
 * the texts after it; version 5 reads an offer, answers with a choice, runs that method and then
 * reads the request. Both rely on lsHandleAuthentication, which calls a handler repeatedly and
 * waits on the socket between calls until it finishes or its time is spent. Method 0 has to be in
 * the server-side table before a version-4 client can get through. The services pointer and the
 * method budget are shared by all runs.
 */
#include "server/core/negotiate.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "resources/messages.h"
#include "server/core/evaluator.h"
#include "server/core/io.h"
#include "server/core/log.h"
#include "server/core/socks_codec.h"
#include "server/core/socks_wire.h"
#include "server/core/types/handler_table.h"

namespace core {

namespace {

// Used for sends as well as reads. Callers compare the result with the full count they asked for
// and treat a shorter one as failure.
constexpr int kReadOptions = kIoAll | kIoRestart | kIoBudget;

void* const* g_services = nullptr;
// Atomic, so it can be changed while other threads start methods. A run copies it once into a
// local budget, so a change affects later runs and not one already under way.
std::atomic<double> g_methodBudget{30};

// The ident hook of the null method: performs no query.
int IdentHook(int /*socket*/) {
    return 0;
}

// A null io is passed on as socket -1. Returning 0 at once finishes the method without entering
// the wait loop of lsHandleAuthentication.
int NullServer(void*, IoContext* io, int*, double*, Credentials*, int, void* const*) {
    int identFailed = IdentHook(io ? io->socket : -1) != 0;
    return identFailed && core::CurrentEvaluator().settings().demandIdent ? -1 : 0;
}

int NullClient(void*, IoContext*, int*, double*, Credentials*, int, void* const*) {
    return 0;
}

// Sends a fixed version-4 failure reply on the raw socket: `ok` when the 8 bytes left.
bool SendSocks4Failure(int socket, uint8_t status) {
    // Byte 0 is the reply version, which is 0 and not 4, and byte 1 the status. The port and
    // address have no meaning in a refusal and are filled with 0xFF.
    uint8_t reply[8] = {0, status, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // A budget of its own, so a refusal can still be sent when the caller's negotiation time is
    // used up.
    double budget = 15;
    return ZqIOSend(socket, nullptr, reply, 8, kReadOptions, &budget) == 8;
}

// Reads the user id of a version-4 request: through the NUL, or kV4UserIdLimit bytes. Peeks
// what has arrived, then consumes exactly up to the NUL, so the request's trailing bytes stay
// in the socket; usually one peek and one read. Returns bytes stored (without the NUL), or -1.
int ReadUserId(int socket, IoContext* io, char* field, size_t fieldSize, double* budget) {
    uint8_t buf[socks::kV4UserIdLimit];
    size_t got = 0;
    // Without a NUL the loop stops at kV4UserIdLimit bytes, and whatever follows stays in the
    // socket.
    while (got < socks::kV4UserIdLimit) {
        int want = int(socks::kV4UserIdLimit - got);
        // kIoAll is left out here on purpose of the peek: a short id must be seen as soon as it
        // arrives, not after the whole limit has come in.
        int n = ZqIORecv(socket, io, buf + got, want, MSG_PEEK, kIoRestart | kIoBudget, budget);
        if (n <= 0) return -1;
        const void* nul = std::memchr(buf + got, 0, size_t(n));
        // Example: if the peek shows "ann", NUL, "host", NUL (9 bytes), the first NUL is at index
        // 3, so take is 4. The 5 bytes of "host" and its NUL stay in the socket for the second
        // call that reads a 4a name.
        int take = nul ? int(static_cast<const uint8_t*>(nul) - (buf + got)) + 1 : n;
        if (ZqIORecv(socket, io, buf + got, take, 0, kReadOptions, budget) != take) return -1;
        got += size_t(take);
        if (nul) {
            --got;  // the NUL is not part of the id
            break;
        }
    }
    // Cuts the id to fit, leaving room for the terminator, so fieldSize must be at least 1. The
    // result is still got, the length read, which is larger than the stored text when the id was
    // cut.
    size_t keep = std::min(got, fieldSize - 1);
    std::memcpy(field, buf, keep);
    field[keep] = '\0';
    return int(got);
}

}  // namespace

void SetMethodServices(void* const* services) {
    g_services = services;
}
void* const* MethodServices() {
    return g_services;
}

void RegisterBuiltinMethods() {
    Handlers(HandlerKind::kServerMethod).Register(0, "null", nullptr, 0, AsHandler(NullServer));
    Handlers(HandlerKind::kClientMethod).Register(0, "null", nullptr, 0, AsHandler(NullClient));
}

// Handler results steer the loop: 0 is success, negative is failure, and 1 or more asks for a wait
// and another call. A result of 2 waits for writing, 3 for reading, and other positive values for
// either.
int lsHandleAuthentication(IoContext* io, ConnectionInfo* conn, int method, int side) {
    HandlerEntry entry;
    HandlerTable& table =
        Handlers(side == kClientSide ? HandlerKind::kClientMethod : HandlerKind::kServerMethod);
    if (table.Lookup(method, &entry) < 0) return -1;
    Log(side == kClientSide ? msg::kMethodClientSide : msg::kMethodServerSide, entry.name);
    // Leaves before the user name is set. Both negotiators take the 1 as a failure, since they
    // accept 0 alone.
    if (entry.handler == nullptr) return 1;
    MethodHandler handler = HandlerAs<MethodHandler>(entry);
    double budget = g_methodBudget;
    // Kept here and passed by address, so the handler finds its place again on the next call.
    int state = 0;
    // The server side runs before the client's request has been parsed, so there is no command to
    // hand over yet and the handler gets 0.
    int command = side == kClientSide ? conn->command : 0;
    int r = handler(entry.context, io, &state, &budget, &conn->credentials, command, g_services);
    while (r >= 1) {
        if (budget <= 0) {
            r = -1;
            break;
        }
        short events = r == 2 ? POLLOUT : r == 3 ? POLLIN : short(POLLIN | POLLOUT);
        pollfd p{io->socket, events, 0};
        auto start = std::chrono::steady_clock::now();
        // Rounds up to whole milliseconds: 0.0102 s becomes int(10.2 + 0.999) = 11. The floor of 1
        // keeps a tiny remainder from turning into a poll that does not wait.
        int ms = std::max(1, int(budget * 1000.0 + 0.999));
        int w = poll(&p, 1, ms);
        std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
        // Charged before the result of poll is looked at, so interrupted waits cost time too and a
        // stream of signals cannot stretch the run.
        budget -= spent.count();
        // r is unchanged, so the loop tests the budget again and repeats the same wait without
        // calling the handler.
        if (w < 0 && errno == EINTR) continue;
        // 0 is a timeout, negative a poll error; both end the run as a failure.
        if (w <= 0) {
            r = -1;
            break;
        }
        r = handler(entry.context, io, &state, &budget, &conn->credentials, command, g_services);
    }
    // -2 from a handler means an I/O error. It is logged and folded into -1, so callers do not
    // mistake it for a code of their own.
    if (r == -2) {
        Log(msg::kMethodIoError, entry.name);
        r = -1;
    }
    // The name is set after a failed run as well. A module that supplies its own credentials hook
    // writes it directly, and the last byte is then forced to zero so the text is terminated
    // whatever the hook wrote.
    if (conn->credentials.handler) {
        conn->credentials.handler(kCredentialsUserName, conn->userName,
                                  conn->credentials.moduleContext);
        conn->userName[kTextSize - 1] = '\0';
    } else {
        std::snprintf(conn->userName, kTextSize, "%s", conn->credentials.name);
    }
    // A method may leave encapsulation hooks on the connection only if its entry carries the flag.
    // Otherwise the module's release runs first, while its context is still set, and the hooks are
    // cleared so that later I/O does not call them.
    if (io && io->encapsulate && !(entry.flags & kHandlerMayEncapsulate)) {
        Log(msg::kMethodNoBulkEncoding, entry.name);
        if (io->release) io->release(io->moduleContext);
        io->release = nullptr;
        io->encapsulate = nullptr;
        io->packetSize = nullptr;
        return -1;
    }
    return r;
}

int Socks4Negotiate(ConnectionInfo* conn, IoContext* client, const policy::MethodList& methods,
                    double* budget) {
    int socket = client->socket;
    Log(msg::kProxyActingAsSocks4);
    // Version 4 has no method offer, so a non-empty list must contain 0. An empty list places no
    // restriction.
    if (!methods.numbers.empty() &&
        std::find(methods.numbers.begin(), methods.numbers.end(), 0) == methods.numbers.end()) {
        Log(msg::kSocksNoAcceptableMethod, 4);
        // The authentication result is returned when the refusal reached the socket, the general
        // failure when it could not be sent.
        return SendSocks4Failure(socket, socks::kSocks4Rejected) ? kPipelineAuthFailed
                                                                 : kPipelineFailure;
    }
    if (lsHandleAuthentication(client, conn, 0, kServerSide) != 0) {
        Log(msg::kSocksAuthenticationFailed, 4, 0);
        return SendSocks4Failure(socket, socks::kSocks4UserDenied) ? kPipelineAuthFailed
                                                                   : kPipelineFailure;
    }
    uint8_t header[socks::kV4HeaderSize];
    if (ZqIORecv(socket, nullptr, header, 8, 0, kReadOptions, budget) != 8) {
        Log(msg::kSocks4ReadFailed);
        return -1;
    }
    socks::Socks4Message m;
    socks::DecodeSocks4Header(header, sizeof header, &m);
    conn->version = m.version;
    conn->command = m.code;
    conn->authMethod = 0;
    conn->destAddress = m.address;
    char userId[kTextSize];
    if (ReadUserId(socket, client, userId, sizeof userId, budget) < 0) {
        Log(msg::kSocks4ReadFailed);
        return -1;
    }
    Log(msg::kSocks4ReadUser, userId);
    // A name supplied by the method wins over the id in the request. userIdClaimed records that
    // the name is merely what the client stated.
    if (conn->credentials.name[0] == '\0') {
        std::snprintf(conn->credentials.name, kTextSize, "%s", userId);
        conn->userIdClaimed = 1;
        // The method ran before the id was read: account the connection to the id as well.
        if (conn->credentials.handler == nullptr)
            std::snprintf(conn->userName, kTextSize, "%s", userId);
    }
    // 0.0.0.x (x not 0) is no usable destination: it announces a host name after the user id
    // (the 4a form), read with the same bounds and resolved as a version-5 name is.
    if (socks::IsSocks4aMarker(m.address)) {
        // One byte more than the read limit, so the name is not cut before its length is checked
        // below.
        char name[socks::kV4UserIdLimit + 1];
        int length = ReadUserId(socket, client, name, sizeof name, budget);
        if (length < 0) {
            Log(msg::kSocks4ReadFailed);
            return -1;
        }
        if (length == 0 || length >= int(kHostNameSize)) {
            Log(msg::kSocksInvalidCommand, 4, int(conn->command));
            SendSocks4Failure(socket, socks::kSocks4Rejected);
            return -1;
        }
        // The name replaces the marker address, while the port still comes from the header.
        conn->destAddress.SetName(name, size_t(length), m.address.port);
    }
    // 1 is CONNECT and 2 is BIND. Other commands get a rejection reply and end the negotiation.
    if (conn->command == 1 || conn->command == 2) {
        Log(msg::kSocks4InitDone);
        return 0;
    }
    Log(msg::kSocksInvalidCommand, 4, int(conn->command));
    SendSocks4Failure(socket, socks::kSocks4Rejected);
    return -1;
}

int Socks5Negotiate(ConnectionInfo* conn, IoContext* client, const policy::MethodList& methods,
                    double* budget) {
    int socket = client->socket;
    // The method count is a single byte, so the largest offer is 2 + 255 bytes and fits.
    uint8_t offer[2 + 255];
    if (ZqIORecv(socket, client, offer, 2, 0, kReadOptions, budget) != 2 ||
        ZqIORecv(socket, client, offer + 2, offer[1], 0, kReadOptions, budget) != offer[1]) {
        Log(msg::kSocks5ReadFailed);
        return -1;
    }
    HandlerTable& table = Handlers(HandlerKind::kServerMethod);
    HandlerEntry entry;
    // An offer of 5, 2, 0, 2 gives the list {0, 2}. The callback leaves out methods without a
    // server-side entry, so a method that cannot be run is not chosen.
    int method = policy::ChooseMethod(methods, std::vector<int>(offer + 2, offer + 2 + offer[1]),
                                      [&](int m) { return table.Lookup(m, &entry) == 0; });
    conn->authMethod = uint8_t(method);
    uint8_t choice[2] = {offer[0], uint8_t(method)};
    double writeBudget = 15;
    // The choice goes out before 255 is tested, because 255 is itself the answer that tells the
    // client no method was acceptable.
    if (ZqIOSend(socket, client, choice, 2, kReadOptions, &writeBudget) != 2) {
        Log(msg::kSocks5WriteFailed);
        return -1;
    }
    if (method == 255) {
        Log(msg::kSocksNoAcceptableMethod, 5);
        return kPipelineAuthFailed;
    }
    Log(msg::kSocks5MethodChosen, method);
    if (lsHandleAuthentication(client, conn, method, kServerSide) != 0) {
        Log(msg::kSocksAuthenticationFailed.As(core::kMisc, core::kInfo), 5, method);
        return kPipelineAuthFailed;
    }
    // The request follows the method's exchange on the same stream, so it can be read only after
    // the method has finished. It also fills in the version and command.
    if (lsReadClientRequest(socket, client, &conn->destAddress, &conn->version, &conn->command,
                            &conn->requestFlags) < 0) {
        Log(msg::kSocks5RequestReadFailed);
        return -1;
    }
    return 0;
}

void SetMethodBudget(double seconds) {
    g_methodBudget = seconds;
}

}  // namespace core
