// The pure rule evaluator behind evaluate.h: each function walks one rule list of a policy
// snapshot against a record of connection facts and returns the verdict and the deciding
// line, appending its trace (the messages the server logs for this evaluation, in order) when
// a trace is given.
//
// No I/O, no locks and no global state of its own: what an evaluation may need from outside
// (filling an empty host name, a service name, an authorization module, the current address
// of an interface) comes through the EvalEnv callbacks, so tests and the sentryd-policy tool
// run it offline with fakes.
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/policy/patterns.h"
#include "server/policy/policy.h"

namespace policy {

// What the rules read of a connection. Host-name texts may be empty; a matcher that needs
// one fills it from the address (EvalEnv::fillName) and the caller copies it back.
struct Facts {
    Address client;
    std::string clientHost;
    Address destination;
    std::string destHost;
    std::string destService;
    int command = 0;
    int method = 0;
    const Credentials* credentials = nullptr;  // null: no credentials
    time_t start = 0;
    std::tm local{};  // local-time breakdown of start
};

struct EvalEnv {
    Resolver* resolver = nullptr;  // service names of ports; may be null
    // Fills an empty host-name text from its address; unset: names stay empty.
    std::function<std::string(const Address&)> fillName;
    // The authorization module a permitting line consults: nullopt when none is registered,
    // else the module's name and its result (0 permits). Unset: none registered.
    std::function<std::optional<std::pair<std::string, int>>()> authorize;
    // Refreshes the address of a route's interface (given by name, or dial-up); unset: the
    // copy taken at read time is used.
    std::function<void(InterfaceEntry&)> refreshInterface;
};

struct Verdict {
    int result = -1;  // 0 or -1, as the operation's wrapper returns
    int line = 0;     // the deciding line; 0 when no line decided
};

// Authentication: 0 with the line's methods (empty = any), or -1 (banned, or no line).
Verdict EvaluateAuthentication(const Policy& p, Facts& f, const EvalEnv& env, MethodList* methods,
                               Trace* trace);

// Authorization: 0 permitted, -1 denied. bindMode as in CheckAuthorization.
Verdict EvaluateAuthorization(const Policy& p, Facts& f, int bindMode, const EvalEnv& env,
                              Trace* trace);

// Upstream proxy: 0 with *version 4 or 5 and the line's servers, or -1 (direct, *version 0,
// servers emptied).
Verdict EvaluateProxy(const Policy& p, const Address& destination, std::string* destHost,
                      const EvalEnv& env, std::vector<ProxyServer>* servers, int* version,
                      Trace* trace);

// Route: 0 with the local address of the deciding line's interface in the family of
// `address` (port 0): its IPv4 address for an IPv4 address, a name or none, its first IPv6
// address for an IPv6 one; or -1 (*local has no family), also when the interface has no
// address of that family.
Verdict EvaluateRoute(const Policy& p, const Address& address, std::string* hostText,
                      const EvalEnv& env, Address* local, Trace* trace);
// The same for callers that know IPv4 only: *interfaceAddress is the IPv4 address (host
// order), 0 with -1 or an IPv6 local address.
Verdict EvaluateRoute(const Policy& p, const Address& address, std::string* hostText,
                      const EvalEnv& env, uint32_t* interfaceAddress, Trace* trace);

// Filter: 0 with the filter's name, or -1 with an empty name.
Verdict EvaluateFilter(const Policy& p, Facts& f, const EvalEnv& env, std::string* name,
                       Trace* trace);

}  // namespace policy
