#include "server/core/chain.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "resources/messages.h"
#include "server/core/evaluator.h"
#include "server/core/log.h"
#include "server/core/socks_wire.h"
#include "server/policy/names.h"

using core::Log;

namespace {

void HostName(char* text, const NetAddress& address) {
    policy::FillHostName(text, &address);
}

int Refused() {
    errno = ECONNREFUSED;
    return -1;
}

// Binds `sock` to the interface that serves the next proxy (0.0.0.0 when none does) and
// connects it there. 0, -1 for a failed bind (*bindFailed set), -1 for a failed connect.
int BindAndConnect(int sock, ConnectionInfo* conn, bool* bindFailed) {
    NetAddress local{};
    if (core::CurrentEvaluator().selectRoute(&conn->nextProxyAddress, conn->nextProxyName, &local) <
            0 ||
        !local.IsInet())
        local.SetInet(0, 0);
    local.port = 0;
    sockaddr_in l = local.ToSockaddr();
    *bindFailed = false;
    if (bind(sock, reinterpret_cast<sockaddr*>(&l), sizeof l) < 0) {
        *bindFailed = true;
        return -1;
    }
    sockaddr_in d = conn->nextProxyAddress.ToSockaddr();
    int r;
    do {
        r = connect(sock, reinterpret_cast<sockaddr*>(&d), sizeof d);
    } while (r < 0 && errno == EINTR);
    return r;
}

void LogProxy(zqlog::MessageId message, const NetAddress& a) {
    if (!zqlog::Enabled(message.category, message.level)) return;
    char text[kHostNameSize];
    Log(message, NetAddressText(a, text, sizeof text), NetAddressPort(a));
}

}  // namespace

int UpstreamConnect(void*, IoContext* upstream, ConnectionInfo* conn, char*, const NetAddress* dest,
                    NetAddress* reply) {
    // A client-side method may rewrite both; the connection stays accounted to the client.
    const Credentials keptCredentials = conn->credentials;
    char keptUser[kTextSize];
    std::memcpy(keptUser, conn->userName, sizeof keptUser);

    if (zqlog::Enabled(core::kMisc, core::kDebug)) {
        char text[kHostNameSize];
        Log(msg::kChainUsingProxy, int(conn->nextProxyVersion),
            NetAddressText(conn->nextProxyAddress, text, sizeof text),
            NetAddressPort(conn->nextProxyAddress));
    }
    if (conn->nextProxyVersion == 0 || conn->proxyCandidateCount <= 0) {
        Log(msg::kChainNoProxy);
        return 0;
    }

    bool bindFailed = false;
    if (BindAndConnect(upstream->socket, conn, &bindFailed) < 0) {
        LogProxy(msg::kChainConnectFailed, conn->nextProxyAddress);
        // A UDP association's datagrams are addressed to this one upstream: no alternative.
        if (conn->command == 3) return Refused();
        int type = SOCK_STREAM;
        socklen_t typeLength = sizeof type;
        getsockopt(upstream->socket, SOL_SOCKET, SO_TYPE, &type, &typeLength);
        bool connected = false;
        for (int i = 1; i < conn->proxyCandidateCount && i < kMaxProxyCandidates; ++i) {
            int fresh = socket(AF_INET, type | SOCK_CLOEXEC, 0);
            if (fresh < 0) return Refused();
            close(upstream->socket);
            upstream->socket = fresh;
            conn->nextProxyAddress = conn->proxyCandidates[i];
            HostName(conn->nextProxyName, conn->nextProxyAddress);
            if (BindAndConnect(fresh, conn, &bindFailed) == 0) {
                connected = true;
                break;
            }
            if (bindFailed) return Refused();
            LogProxy(msg::kChainConnectFailed, conn->nextProxyAddress);
        }
        if (!connected) return Refused();
    }
    LogProxy(msg::kChainConnected, conn->nextProxyAddress);

    if (lsProtoExchg(upstream->socket, upstream, dest, conn) < 0) {
        LogProxy(msg::kChainExchangeFailed, conn->nextProxyAddress);
        conn->credentials = keptCredentials;
        std::memcpy(conn->userName, keptUser, sizeof keptUser);
        return Refused();
    }
    LogProxy(msg::kChainRequestSent, *dest);

    uint8_t code = 0;
    if (lsReadResponse(upstream->socket, upstream, reply, conn->nextProxyVersion, &code,
                       &conn->nextProxyFlags) < 0) {
        if (zqlog::Enabled(core::kMisc, core::kWarning)) {
            char text[kHostNameSize];
            Log(msg::kChainBadReply, int(code),
                NetAddressText(conn->nextProxyAddress, text, sizeof text),
                NetAddressPort(conn->nextProxyAddress));
        }
        conn->credentials = keptCredentials;
        std::memcpy(conn->userName, keptUser, sizeof keptUser);
        return Refused();
    }
    conn->credentials = keptCredentials;
    std::memcpy(conn->userName, keptUser, sizeof keptUser);
    Log(msg::kChainGoodReply);
    return 0;
}

int UdpUpstreamCommand(int socket, IoContext* io, ConnectionInfo* conn, int version, int command,
                       uint8_t* code, uint8_t* flags) {
    if (zqlog::Enabled(core::kMisc, core::kDebug)) {
        char text[kHostNameSize];
        Log(msg::kChainUdpCommand, command, NetAddressText(conn->destAddress, text, sizeof text),
            NetAddressPort(conn->destAddress));
    }
    if (lsSendRequest(socket, io, &conn->destAddress, version, command, 0, nullptr) < 0) {
        Log(msg::kChainUdpCommandFailed);
        return Refused();
    }
    if (lsReadResponse(socket, io, &conn->outboundAddress, version, code, flags) < 0)
        return Refused();
    return 0;
}
