/*
 * Keeps the table of functions through which the core asks for policy decisions, and supplies a
 * permissive set of them. Current builds the table from PolicyEvaluator on first use; SetEvaluator
 * overwrites it in place, so a reference from CurrentEvaluator shows the new functions too. The
 * permissive set reads its settings from atomics that SetPermitAllSettings stores, and its Resolve
 * goes through ResolveAddresses.
 */
#include "server/core/evaluator.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "server/policy/resolver.h"
#include "server/policy/server_env.h"

namespace core {

namespace {

// The negative result makes BindAndConnect in chain.cpp bind to the any address of the proxy's
// family.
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

// The port comes in network order and text must hold kTextSize bytes; port 1080 gives "1080" on
// either byte order.
void ServiceText(char* text, uint16_t port) {
    std::snprintf(text, kTextSize, "%d", int(ntohs(port)));
}

// Fills only what is still empty, so names found earlier survive.
void EmptyNames(ConnectionInfo* conn) {
    if (conn->clientHost[0] == '\0')
        NetAddressText(conn->clientAddress, conn->clientHost, kTextSize);
    if (conn->destHost[0] == '\0') NetAddressText(conn->destAddress, conn->destHost, kTextSize);
}

std::atomic<bool> g_ipv6{false};

int Resolve(ConnectionInfo* conn) {
    NetAddress& dest = conn->destAddress;
    if (dest.IsName()) {
        std::snprintf(conn->requestedName, kTextSize, "%s", dest.Name());
        // Saved first because dest refers to conn->destAddress, which is overwritten below.
        uint16_t port = dest.port;
        NetAddress first{};
        bool both = g_ipv6 && conn->version == 5;  // a version-4 reply carries IPv4 only
        if (ResolveAddresses(conn->requestedName, port, both, &first, 1) < 1) {
            conn->resolvedDest.SetInet(0xFFFFFFFFu, port);
            std::snprintf(conn->destHost, kTextSize, "%s", conn->requestedName);
            ServiceText(conn->destService, port);
            return -1;
        }
        conn->resolvedDest = first;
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

// The settings are loaded one by one, so a call during SetPermitAllSettings can return a mix of
// old and new values.
CoreSettings PermitAllSettings() {
    CoreSettings s;
    s.bufferSize = g_bufferSize;
    s.ipSpoof = g_ipSpoof;
    s.demandIdent = g_demandIdent;
    s.ipv6 = g_ipv6;
    return s;
}

void NoAccounting(ConnectionInfo*, int) {}

bool NoProxyHeader(const NetAddress*) {
    return false;
}

}  // namespace

int ResolveAddresses(const char* name, uint16_t portNetworkOrder, bool bothFamilies,
                     NetAddress* out, int max) {
    std::vector<policy::Address> found;
    if (name == nullptr ||
        policy::SystemNames().HostAddresses(name, bothFamilies, &found, nullptr) !=
            policy::Resolver::Result::Found)
        return -1;
    int count = 0;
    for (const policy::Address& a : found) {
        NetAddress one = policy::ToNetAddress(a);
        if (count == max || !one.IsIp()) continue;
        // Set before the comparison, because the stored entries already carry the port. Found
        // addresses A, B, A with a max of 4 give A, B and a count of 2.
        one.port = portNetworkOrder;
        bool seen = false;
        for (int i = 0; i < count && !seen; ++i) seen = std::memcmp(&out[i], &one, 28) == 0;
        if (!seen) out[count++] = one;
    }
    return count > 0 ? count : -1;
}

namespace {

// A function-local static is initialised once, even when several threads arrive together.
Evaluator& Current() {
    static Evaluator e = PolicyEvaluator();
    return e;
}

}  // namespace

Evaluator PermitAllEvaluator() {
    // The initialisers are positional and must follow the member order of Evaluator.
    return Evaluator{NoRoute,      AnyMethod,    Permit,     NoFilter,
                     Resolve,      ServiceText,  EmptyNames, PermitAllSettings,
                     NoAccounting, NoProxyHeader};
}

void SetPermitAllSettings(const CoreSettings& s) {
    g_bufferSize = s.bufferSize;
    g_ipSpoof = s.ipSpoof;
    g_demandIdent = s.demandIdent;
    g_ipv6 = s.ipv6;
}

void SetEvaluator(const Evaluator& e) {
    Current() = e;
}
const Evaluator& CurrentEvaluator() {
    return Current();
}

}  // namespace core
