/*
 * Decides authentication, authorization, proxy, route and filter questions by walking the matching
 * rule list in file order. Each line's checks run in a fixed order; the first one that fails
 * normally notes a message with the line number and the walk moves on. The line that settles the
 * question ends the walk, and the Verdict pairs 0 or -1 with its number, or with 0 when no line
 * decided. Host names filled while testing one line stay in the caller's facts and are seen by the
 * lines after it. Permit/deny and filter lines share the same request checks and differ in the
 * table of message ids passed in.
 */
#include "server/policy/evaluator.h"
#include "resources/messages.h"

#include <arpa/inet.h>

#include <cstring>

namespace policy {

namespace {

// The context points into the policy and at the environment's resolver, so it must not outlive
// either; it is built anew for each evaluation.
MatchContext Matching(const EvalEnv& env, const Policy& p, Trace* trace) {
    MatchContext ctx;
    ctx.trace = trace;
    ctx.resolver = env.resolver;
    ctx.groups = &p.groups;
    ctx.fillName = env.fillName;
    return ctx;
}

template <typename... A>
void Note(Trace* trace, zqlog::MessageId message, A&&... args) {
    // With a null trace no message is built, so callers can note every step without testing for
    // one.
    if (trace != nullptr) trace->push_back(MakeMessage(0, message, std::forward<A>(args)...));
}

// Whether a BIND request names a destination worth comparing.
bool Specified(const Address& a) {
    if (a.IsName()) return !a.name.empty();
    if (a.IsInet()) return a.inet != 0 && a.inet != 0x7F000001u;
    // :: and ::1, as 0.0.0.0 and 127.0.0.1.
    if (a.IsInet6())
        return a.inet6 != Inet6Bytes{} &&
               a.inet6 != Inet6Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return false;
}

// The messages of the request checks of permit/deny and filter lines.
struct RequestIds {
    // The tables below fill these by position and all members have one type, so a changed order
    // here would compile and silently report the wrong messages.
    zqlog::MessageId command, method, source, sourcePort, destination, destinationPort, users,
        times;
};
constexpr RequestIds kPermIds{msg::kPermCommandMismatch,
                              msg::kPermAuthMismatch,
                              msg::kPermSourceHostMismatch,
                              msg::kPermSourcePortMismatch,
                              msg::kPermDestinationHostMismatch,
                              msg::kPermDestinationPortMismatch,
                              msg::kPermUserMismatch,
                              msg::kPermTimeMismatch};
constexpr RequestIds kFilterIds{msg::kFilterCommandMismatch,
                                msg::kFilterAuthMismatch,
                                msg::kFilterSourceHostMismatch,
                                msg::kFilterSourcePortMismatch,
                                msg::kFilterDestinationHostMismatch,
                                msg::kFilterDestinationPortMismatch,
                                msg::kFilterUserMismatch,
                                msg::kFilterTimeMismatch};

// Command, method, source host and source port; the first failure is noted.
bool MatchSource(const RequestFields& r, int line, Facts& f, MatchContext& ctx,
                 const RequestIds& ids, Trace* trace) {
    // The order of these checks decides which message is noted when a line fails on several
    // counts.
    if (!MatchList(r.commands, f.command, "commands", ctx)) {
        Note(trace, ids.command, line);
        return false;
    }
    if (!MatchList(r.methods, f.method, "auths", ctx)) {
        Note(trace, ids.method, line);
        return false;
    }
    if (!MatchHost(r.source, &f.client, &f.clientHost, ctx)) {
        Note(trace, ids.source, line);
        return false;
    }
    // The null argument stands where MatchDestination passes a service name; a source port has no
    // such text in the facts.
    if (!MatchPort(r.sourcePort, &f.client, nullptr, ctx)) {
        Note(trace, ids.sourcePort, line);
        return false;
    }
    return true;
}

// Users and times.
bool MatchWho(const RequestFields& r, int line, Facts& f, MatchContext& ctx, const RequestIds& ids,
              Trace* trace) {
    // Both callers run this after the destination check, so users and times are compared only for
    // lines that already fit the request.
    if (!MatchUsers(r.users, f.credentials, ctx)) {
        Note(trace, ids.users, line);
        return false;
    }
    if (!MatchTimes(r.times, f.start, f.local, ctx)) {
        Note(trace, ids.times, line);
        return false;
    }
    return true;
}

bool MatchDestination(const RequestFields& r, int line, Facts& f, MatchContext& ctx,
                      const RequestIds& ids, Trace* trace) {
    if (!MatchHost(r.destination, &f.destination, &f.destHost, ctx)) {
        Note(trace, ids.destination, line);
        return false;
    }
    // Takes the service text along with the address, so both are available for comparing the port.
    if (!MatchPort(r.destinationPort, &f.destination, &f.destService, ctx)) {
        Note(trace, ids.destinationPort, line);
        return false;
    }
    return true;
}

}  // namespace

Verdict EvaluateAuthentication(const Policy& p, Facts& f, const EvalEnv& env, MethodList* methods,
                               Trace* trace) {
    Note(trace, msg::kAuthChecking);
    MatchContext ctx = Matching(env, p, trace);
    // Cleared before the walk, so a ban or the lack of a matching line leaves no methods from an
    // earlier call.
    methods->numbers.clear();
    for (const AuthRule& rule : p.auth) {
        if (!MatchHost(rule.source, &f.client, &f.clientHost, ctx)) {
            Note(trace, msg::kAuthSourceHostMismatch, rule.line);
            continue;
        }
        if (!MatchPort(rule.sourcePort, &f.client, nullptr, ctx)) {
            Note(trace, msg::kAuthSourcePortMismatch, rule.line);
            continue;
        }
        Note(trace, msg::kAuthMatched, rule.line);
        // A ban line is noted as matched and ends the walk, so a later line cannot admit the same
        // client.
        if (rule.ban) return {-1, rule.line};
        *methods = rule.methods;
        return {0, rule.line};
    }
    Note(trace, msg::kAuthNoMatch);
    return {-1, 0};
}

Verdict EvaluateAuthorization(const Policy& p, Facts& f, int bindMode, const EvalEnv& env,
                              Trace* trace) {
    Note(trace, msg::kPermChecking);
    MatchContext ctx = Matching(env, p, trace);
    for (const AccessRule& rule : p.access) {
        if (!MatchSource(rule, rule.line, f, ctx, kPermIds, trace)) continue;

        // A UDP association whose destination is the client itself.
        if (f.command == 3 && f.destination == f.client) {
            // A deny line is passed over here, so a permit line further down can still accept the
            // association.
            if (rule.deny) continue;
            Note(trace, msg::kPermMatched, rule.line);
            // Returns before the destination, users and times are compared and before
            // env.authorize is called.
            return {0, rule.line};
        }
        if (bindMode) {
            if (rule.deny) continue;
            if (Specified(f.destination) &&
                !MatchHost(rule.destination, &f.destination, &f.destHost, ctx)) {
                Note(trace, msg::kPermDestinationHostMismatch, rule.line);
                continue;
            }
        } else if (!MatchDestination(rule, rule.line, f, ctx, kPermIds, trace)) {
            continue;
        }
        if (!MatchWho(rule, rule.line, f, ctx, kPermIds, trace)) continue;

        Note(trace, msg::kPermMatched, rule.line);
        // Comes before the module call, so a deny line decides by itself and modules are asked
        // only about permit lines.
        if (rule.deny) return {-1, rule.line};
        std::optional<std::pair<std::string, int>> module;
        // An unset callback and one that returns nullopt end the same way: the permit line stands.
        if (env.authorize) module = env.authorize();
        if (!module) {
            Note(trace, msg::kPermNoModules);
            return {0, rule.line};
        }
        if (module->second == 0) return {0, rule.line};
        Note(trace, msg::kPermMethodFailed, module->first);
        // A module's refusal is final; the walk does not go on to look for another permit line.
        return {-1, rule.line};
    }
    Note(trace, msg::kPermNoMatch);
    return {-1, 0};
}

Verdict EvaluateProxy(const Policy& p, const Address& destination, std::string* destHost,
                      const EvalEnv& env, std::vector<ProxyServer>* servers, int* version,
                      Trace* trace) {
    MatchContext ctx = Matching(env, p, trace);
    *version = 0;
    // Version and servers are reset first, so a direct connection hands back 0 and an empty list.
    servers->clear();
    for (const ProxyRule& rule : p.proxies) {
        if (!MatchHost(rule.destination, &destination, destHost, ctx)) {
            Note(trace, msg::kProxyLineHostMismatch, rule.line);
            continue;
        }
        if (!MatchPort(rule.destinationPort, &destination, nullptr, ctx)) {
            Note(trace, msg::kProxyLinePortMismatch, rule.line);
            continue;
        }
        if (rule.version != 0) {
            // A line with no servers, or whose first server has no resolved address, is passed
            // over instead of ending the walk, so a later line may still decide. Version 0 lines
            // need no server and skip this test.
            if (rule.servers.empty() || !rule.servers.front().Resolved()) {
                Note(trace, msg::kProxyLineBadServer, rule.line);
                continue;
            }
        }
        Note(trace, msg::kProxyLineMatched, rule.line);
        // A version 0 line means a direct connection. It gives the same -1 as no match, but stops
        // the walk and reports its line.
        if (rule.version == 0) return {-1, rule.line};
        *servers = rule.servers;
        *version = rule.version;
        return {0, rule.line};
    }
    return {-1, 0};
}

Verdict EvaluateRoute(const Policy& p, const Address& address, std::string* hostText,
                      const EvalEnv& env, Address* local, Trace* trace) {
    MatchContext ctx = Matching(env, p, trace);
    *local = Address{};
    for (const RouteRule& rule : p.routes) {
        if (!MatchHost(rule.destination, &address, hostText, ctx)) {
            Note(trace, msg::kRouteHostMismatch, rule.line);
            continue;
        }
        if (!MatchPort(rule.destinationPort, &address, nullptr, ctx)) {
            Note(trace, msg::kRoutePortMismatch, rule.line);
            continue;
        }
        // A missing interface ends the walk with -1; later route lines are not tried as a
        // substitute.
        if (rule.interfaceKind == RouteRule::NotFound) {
            Note(trace, msg::kRouteBadInterfaceType, rule.line);
            return {-1, rule.line};
        }
        // Copied because the refresh below changes the entry, while the policy is const and may be
        // in use by other evaluations.
        InterfaceEntry entry = rule.interface;
        // A name's current address, and a dial-up interface's, are looked up again.
        if ((rule.interfaceKind == RouteRule::ByName || entry.kind == 2) && env.refreshInterface)
            env.refreshInterface(entry);
        // Tested after the refresh, so it judges the current addresses. An IPv6 destination needs
        // at least one entry in addresses6; an IPv4 address or a name needs an AF_INET address.
        if (address.IsInet6() ? entry.addresses6.empty() : entry.address.sin_family != AF_INET) {
            Note(trace, msg::kRouteBadInterfaceFamily, rule.line);
            return {-1, rule.line};
        }
        // Noted only once an address is certain, so a line that fails above leaves its failure
        // message and no match message.
        Note(trace, msg::kRouteMatched, rule.line);
        if (address.IsInet6()) {
            Inet6Bytes bytes;
            std::memcpy(bytes.data(), entry.addresses6.front().s6_addr, bytes.size());
            *local = Address::Inet6(bytes, 0);
        } else {
            *local = Address::Inet(ntohl(entry.address.sin_addr.s_addr), 0);
        }
        return {0, rule.line};
    }
    return {-1, 0};
}

// IPv4-only form of the lookup above. The address comes back in host order, and is 0 both when
// there is no route and when the result is an IPv6 address; the Verdict tells these apart.
Verdict EvaluateRoute(const Policy& p, const Address& address, std::string* hostText,
                      const EvalEnv& env, uint32_t* interfaceAddress, Trace* trace) {
    Address local;
    Verdict v = EvaluateRoute(p, address, hostText, env, &local, trace);
    *interfaceAddress = local.IsInet() ? local.inet : 0;
    return v;
}

Verdict EvaluateFilter(const Policy& p, Facts& f, const EvalEnv& env, std::string* name,
                       Trace* trace) {
    Note(trace, msg::kFilterChecking);
    MatchContext ctx = Matching(env, p, trace);
    name->clear();
    for (const FilterRule& rule : p.filters) {
        if (!MatchSource(rule, rule.line, f, ctx, kFilterIds, trace)) continue;
        // The destination host and port are compared for every command, without the BIND and UDP
        // exceptions that authorization makes.
        if (!MatchDestination(rule, rule.line, f, ctx, kFilterIds, trace)) continue;
        if (!MatchWho(rule, rule.line, f, ctx, kFilterIds, trace)) continue;
        Note(trace, msg::kFilterMatched, rule.line);
        *name = rule.name;
        return {0, rule.line};
    }
    Note(trace, msg::kFilterNoMatch);
    // The name was cleared before the walk, so it is still empty here.
    return {-1, 0};
}

}  // namespace policy
