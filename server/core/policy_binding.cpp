// The evaluator table over the real policy: rule evaluation, names, settings and accounting.
#include "server/core/evaluator.h"
#include "server/core/io.h"
#include "server/core/negotiate.h"
#include "server/policy/accounting/accounting.h"
#include "server/policy/evaluate.h"
#include "server/policy/modules/module_loader.h"
#include "server/policy/names.h"
#include "server/policy/settings/settings.h"

namespace core {

namespace {

// The four values are copied out of one settings object, which the shared_ptr keeps alive for the
// whole call, so they belong together.
CoreSettings PolicySettings() {
    std::shared_ptr<const policy::ServerSettings> s = policy::CurrentSettings();
    CoreSettings out;
    out.bufferSize = s->bufferSize;
    out.ipSpoof = s->ipSpoof;
    out.demandIdent = s->demandIdent;
    out.ipv6 = s->ipv6;
    return out;
}

void Accounting(ConnectionInfo* conn, int result) {
    policy::WriteAccounting(*conn, result);
}

// Chooses the list by the peer's address family. An IPv6 peer counts as a load balancer only while
// the ipv6 setting is on, and an address of neither family gives false. On true, Identify reads a
// header before it looks at the client at all.
bool ExpectsProxyHeader(const NetAddress* peer) {
    std::shared_ptr<const policy::ServerSettings> s = policy::CurrentSettings();
    if (peer->IsInet6()) return s->ipv6 && s->FromLoadBalancer6(peer->Inet6());
    return peer->IsInet() && s->FromLoadBalancer(peer->Inet());
}

}  // namespace

Evaluator PolicyEvaluator() {
    // Filled by position: the order must follow the members of Evaluator.
    return Evaluator{policy::SelectRoute,
                     policy::CheckAuthentication,
                     policy::CheckAuthorization,
                     policy::CheckFilter,
                     policy::ResolveNames,
                     policy::FillServiceText,
                     policy::FillEmptyNames,
                     PolicySettings,
                     Accounting,
                     ExpectsProxyHeader};
}

void UsePolicyEvaluator() {
    SetEvaluator(PolicyEvaluator());
}

// RegisterBuiltinHandlers calls this last, once the tables are cleared and the built-in entries
// are in. Modules get the same receive and send functions that the pipeline uses.
void BindModuleServices() {
    policy::SetModuleIoServices(ZqIORecv, ZqIOSend);
    // Method handlers receive the modules' services table as an opaque pointer.
    SetMethodServices(reinterpret_cast<void* const*>(policy::GetModuleServices()));
}

}  // namespace core
