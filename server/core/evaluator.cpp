#include "server/core/evaluator.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace core {
namespace {

int NoRoute(const NetAddress*, char*, NetAddress* out) {
    out->SetInet(0, 0);
    return -1;
}
int AnyMethod(ConnectionInfo*, policy::MethodList* methods) {
    methods->numbers.clear();
    return 0;
}
int Permit(ConnectionInfo*, int) {
    return 0;
}
int NoFilter(ConnectionInfo*, char* name) {
    name[0] = '\0';
    return -1;
}

void ServiceText(char* text, uint16_t port) {
    std::snprintf(text, kTextSize, "%d", int(ntohs(port)));
}

void EmptyNames(ConnectionInfo* conn) {
    if (conn->clientHost[0] == '\0')
        NetAddressText(conn->clientAddress, conn->clientHost, kTextSize);
    if (conn->destHost[0] == '\0') NetAddressText(conn->destAddress, conn->destHost, kTextSize);
}

int Resolve(ConnectionInfo* conn) {
    NetAddress& dest = conn->destAddress;
    if (dest.IsName()) {
        std::snprintf(conn->requestedName, kTextSize, "%s", dest.Name());
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        uint16_t port = dest.port;
        if (getaddrinfo(conn->requestedName, nullptr, &hints, &found) != 0 || !found) {
            conn->resolvedDest.SetInet(0xFFFFFFFFu, port);
            std::snprintf(conn->destHost, kTextSize, "%s", conn->requestedName);
            ServiceText(conn->destService, port);
            return -1;
        }
        const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
        conn->resolvedDest.SetInet(sin->sin_addr.s_addr, port);
        freeaddrinfo(found);
        dest = conn->resolvedDest;
        std::snprintf(conn->destHost, kTextSize, "%s", conn->requestedName);
    } else {
        NetAddressText(dest, conn->destHost, kTextSize);
    }
    ServiceText(conn->destService, dest.port);
    return 0;
}

std::atomic<int> g_bufferSize{4096};
std::atomic<bool> g_ipSpoof{true};
std::atomic<bool> g_demandIdent{true};

CoreSettings PermitAllSettings() {
    CoreSettings s;
    s.bufferSize = g_bufferSize;
    s.ipSpoof = g_ipSpoof;
    s.demandIdent = g_demandIdent;
    return s;
}

void NoAccounting(ConnectionInfo*, int) {}

bool NoProxyHeader(const NetAddress*) {
    return false;
}

Evaluator& Current() {
    static Evaluator e = PolicyEvaluator();
    return e;
}

}  // namespace

Evaluator PermitAllEvaluator() {
    return Evaluator{NoRoute,      AnyMethod,    Permit,     NoFilter,
                     Resolve,      ServiceText,  EmptyNames, PermitAllSettings,
                     NoAccounting, NoProxyHeader};
}

void SetPermitAllSettings(const CoreSettings& s) {
    g_bufferSize = s.bufferSize;
    g_ipSpoof = s.ipSpoof;
    g_demandIdent = s.demandIdent;
}

void SetEvaluator(const Evaluator& e) {
    Current() = e;
}
const Evaluator& CurrentEvaluator() {
    return Current();
}

}  // namespace core
