#include "server/policy/evaluator.h"

#include <arpa/inet.h>

namespace policy {

namespace {

MatchContext Matching(const EvalEnv& env, const Policy& p, Trace* trace) {
    MatchContext ctx;
    ctx.trace = trace;
    ctx.resolver = env.resolver;
    ctx.groups = &p.groups;
    ctx.fillName = env.fillName;
    return ctx;
}

template <typename... A>
void Note(Trace* trace, int id, A&&... args) {
    if (trace != nullptr) trace->push_back(MakeMessage(0, id, std::forward<A>(args)...));
}

// Whether a BIND request names a destination worth comparing.
bool Specified(const Address& a) {
    if (a.IsName()) return !a.name.empty();
    if (a.IsInet()) return a.inet != 0 && a.inet != 0x7F000001u;
    return false;
}

// The messages of the request checks of permit/deny and filter lines.
struct RequestIds {
    int command, method, source, sourcePort, destination, destinationPort, users, times;
};
constexpr RequestIds kPermIds{1287, 1288, 1289, 1290, 1291, 1292, 1293, 1294};
constexpr RequestIds kFilterIds{1309, 1310, 1311, 1312, 1313, 1314, 1315, 1316};

// Command, method, source host and source port; the first failure is noted.
bool MatchSource(const RequestFields& r, int line, Facts& f, MatchContext& ctx,
                 const RequestIds& ids, Trace* trace) {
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
    if (!MatchPort(r.sourcePort, &f.client, nullptr, ctx)) {
        Note(trace, ids.sourcePort, line);
        return false;
    }
    return true;
}

// Users and times.
bool MatchWho(const RequestFields& r, int line, Facts& f, MatchContext& ctx, const RequestIds& ids,
              Trace* trace) {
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
    if (!MatchPort(r.destinationPort, &f.destination, &f.destService, ctx)) {
        Note(trace, ids.destinationPort, line);
        return false;
    }
    return true;
}

}  // namespace

Verdict EvaluateAuthentication(const Policy& p, Facts& f, const EvalEnv& env, MethodList* methods,
                               Trace* trace) {
    Note(trace, 1280);
    MatchContext ctx = Matching(env, p, trace);
    methods->numbers.clear();
    for (const AuthRule& rule : p.auth) {
        if (!MatchHost(rule.source, &f.client, &f.clientHost, ctx)) {
            Note(trace, 1281, rule.line);
            continue;
        }
        if (!MatchPort(rule.sourcePort, &f.client, nullptr, ctx)) {
            Note(trace, 1282, rule.line);
            continue;
        }
        Note(trace, 1284, rule.line);
        if (rule.ban) return {-1, rule.line};
        *methods = rule.methods;
        return {0, rule.line};
    }
    Note(trace, 1285);
    return {-1, 0};
}

Verdict EvaluateAuthorization(const Policy& p, Facts& f, int bindMode, const EvalEnv& env,
                              Trace* trace) {
    Note(trace, 1286);
    MatchContext ctx = Matching(env, p, trace);
    for (const AccessRule& rule : p.access) {
        if (!MatchSource(rule, rule.line, f, ctx, kPermIds, trace)) continue;

        // A UDP association whose destination is the client itself.
        if (f.command == 3 && f.destination == f.client) {
            if (rule.deny) continue;
            Note(trace, 1295, rule.line);
            return {0, rule.line};
        }
        if (bindMode) {
            if (rule.deny) continue;
            if (Specified(f.destination) &&
                !MatchHost(rule.destination, &f.destination, &f.destHost, ctx)) {
                Note(trace, 1291, rule.line);
                continue;
            }
        } else if (!MatchDestination(rule, rule.line, f, ctx, kPermIds, trace)) {
            continue;
        }
        if (!MatchWho(rule, rule.line, f, ctx, kPermIds, trace)) continue;

        Note(trace, 1295, rule.line);
        if (rule.deny) return {-1, rule.line};
        std::optional<std::pair<std::string, int>> module;
        if (env.authorize) module = env.authorize();
        if (!module) {
            Note(trace, 1296);
            return {0, rule.line};
        }
        if (module->second == 0) return {0, rule.line};
        Note(trace, 1297, module->first);
        return {-1, rule.line};
    }
    Note(trace, 1298);
    return {-1, 0};
}

Verdict EvaluateProxy(const Policy& p, const Address& destination, std::string* destHost,
                      const EvalEnv& env, std::vector<ProxyServer>* servers, int* version,
                      Trace* trace) {
    MatchContext ctx = Matching(env, p, trace);
    *version = 0;
    servers->clear();
    for (const ProxyRule& rule : p.proxies) {
        if (!MatchHost(rule.destination, &destination, destHost, ctx)) {
            Note(trace, 1299, rule.line);
            continue;
        }
        if (!MatchPort(rule.destinationPort, &destination, nullptr, ctx)) {
            Note(trace, 1300, rule.line);
            continue;
        }
        if (rule.version != 0) {
            uint32_t first = rule.servers.empty() ? 0 : rule.servers.front().address;
            if (first == 0 || first == kNoAddress) {
                Note(trace, 1301, rule.line);
                continue;
            }
        }
        Note(trace, 1302, rule.line);
        if (rule.version == 0) return {-1, rule.line};
        *servers = rule.servers;
        *version = rule.version;
        return {0, rule.line};
    }
    return {-1, 0};
}

Verdict EvaluateRoute(const Policy& p, const Address& address, std::string* hostText,
                      const EvalEnv& env, uint32_t* interfaceAddress, Trace* trace) {
    MatchContext ctx = Matching(env, p, trace);
    *interfaceAddress = 0;
    for (const RouteRule& rule : p.routes) {
        if (!MatchHost(rule.destination, &address, hostText, ctx)) {
            Note(trace, 1303, rule.line);
            continue;
        }
        if (!MatchPort(rule.destinationPort, &address, nullptr, ctx)) {
            Note(trace, 1304, rule.line);
            continue;
        }
        if (rule.interfaceKind == RouteRule::NotFound) {
            Note(trace, 1305, rule.line);
            return {-1, rule.line};
        }
        InterfaceEntry entry = rule.interface;
        // A name's current address, and a dial-up interface's, are looked up again.
        if ((rule.interfaceKind == RouteRule::ByName || entry.kind == 2) && env.refreshInterface)
            env.refreshInterface(entry);
        if (entry.address.sin_family != AF_INET) {
            Note(trace, 1306, rule.line);
            return {-1, rule.line};
        }
        Note(trace, 1307, rule.line);
        *interfaceAddress = ntohl(entry.address.sin_addr.s_addr);
        return {0, rule.line};
    }
    return {-1, 0};
}

Verdict EvaluateFilter(const Policy& p, Facts& f, const EvalEnv& env, std::string* name,
                       Trace* trace) {
    Note(trace, 1308);
    MatchContext ctx = Matching(env, p, trace);
    name->clear();
    for (const FilterRule& rule : p.filters) {
        if (!MatchSource(rule, rule.line, f, ctx, kFilterIds, trace)) continue;
        if (!MatchDestination(rule, rule.line, f, ctx, kFilterIds, trace)) continue;
        if (!MatchWho(rule, rule.line, f, ctx, kFilterIds, trace)) continue;
        Note(trace, 1317, rule.line);
        *name = rule.name;
        return {0, rule.line};
    }
    Note(trace, 1318);
    return {-1, 0};
}

}  // namespace policy
