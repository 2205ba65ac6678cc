// What the core asks of the policy and the settings, as one table of functions. The server
// installs the real rule evaluation, name resolution and settings at start-up
// (UsePolicyEvaluator, when the policy library is linked); tests install PermitAllEvaluator,
// an in-process evaluator that allows every client, method and request.
//
// The functions keep the contracts of server/policy/evaluate.h and names.h. Installing is
// meant for start-up, before connections run; every member is always set.
#pragma once

#include <cstdint>

#include "server/core/types/connection_info.h"
#include "server/policy/patterns.h"

namespace core {

// The settings the core reads on every connection.
struct CoreSettings {
    int bufferSize = 4096;    // relay buffer grain
    bool ipSpoof = true;      // wrong-route check
    bool demandIdent = true;  // the null method fails when the ident hook does
    bool ipv6 = false;        // IPv6 clients, address type 4 and names to both families
};

struct Evaluator {
    int (*selectRoute)(const core::NetAddress* address, char* hostText, core::NetAddress* out);
    int (*checkAuthentication)(core::ConnectionInfo* conn, policy::MethodList* methods);
    int (*checkAuthorization)(core::ConnectionInfo* conn, int bindMode);
    int (*checkFilter)(core::ConnectionInfo* conn, char* filterName);
    int (*resolveNames)(core::ConnectionInfo* conn);
    void (*fillServiceText)(char* text, uint16_t portNetworkOrder);
    void (*fillEmptyNames)(core::ConnectionInfo* conn);
    CoreSettings (*settings)();
    // The accounting record of a finished connection with its pipeline result.
    void (*writeAccounting)(core::ConnectionInfo* conn, int result);
    // True when connections from `peer` begin with a load balancer's PROXY protocol header.
    bool (*expectsProxyHeader)(const core::NetAddress* peer);
};

// Permits everything: no route, any method, every request, no filter, no PROXY headers. Names
// resolve through getaddrinfo (IPv4, or both families with the ipv6 setting), service texts are
// decimal, host names dotted; settings the defaults unless SetPermitAllSettings changed them.
Evaluator PermitAllEvaluator();
void SetPermitAllSettings(const CoreSettings& settings);

// The addresses of `name` in the order the system's resolver gives them (getaddrinfo, which
// sorts by RFC 6724), each with the port (network order): IPv4 only unless bothFamilies;
// repeats dropped; at most `max`. The count (at least 1), or -1 when the name gives none.
int ResolveAddresses(const char* name, uint16_t portNetworkOrder, bool bothFamilies,
                     core::NetAddress* out, int max);

// Installs `e` (copied). Until the first call, the policy evaluator is in force when the core
// is built with the policy library, else PermitAllEvaluator.
void SetEvaluator(const Evaluator& e);
const Evaluator& CurrentEvaluator();

// The real policy evaluation, names, settings and accounting, and its installation; defined
// only when the core is built with the policy library.
Evaluator PolicyEvaluator();
void UsePolicyEvaluator();
// Gives the module loader the core's ZqIORecv and ZqIOSend, and method handlers the modules'
// services table. Called by RegisterBuiltinHandlers.
void BindModuleServices();

}  // namespace core
