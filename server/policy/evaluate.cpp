/*
 * Connects the server's connection records to the pure rule evaluator. Each check takes the
 * current policy snapshot, turns fixed-size text fields and network-order addresses into the
 * evaluator's own types, and runs one evaluation. Host names filled while matching are then copied
 * back, the collected trace is logged, and the result is returned. The trace is collected only
 * when the log level would show it, and it is written once the evaluation has ended.
 */
#include "server/policy/evaluate.h"

#include <arpa/inet.h>

#include <cstring>

#include "platform/zqlog.h"
#include "server/core/types/connection_info.h"
#include "server/core/types/handler_table.h"
#include "server/policy/evaluator.h"
#include "server/policy/names.h"
#include "server/policy/policy.h"
#include "server/policy/resolver.h"
#include "server/policy/server_env.h"
#include "server/policy/settings/settings.h"

using core::AuthorizationHandler;
using core::ConnectionInfo;
using core::CredentialsElement;
using core::CredentialsHandler;
using core::HandlerAs;
using core::HandlerEntry;
using core::HandlerKind;
using core::Handlers;
using core::kTextSize;
using core::NetAddress;

namespace policy {

namespace {

// The least verbose message a trace can hold is 1297 (warning); below that nobody reads it.
bool TraceWanted() {
    return zqlog::Enabled(2, 2);
}

// A trace that was never collected is empty, so this then logs nothing.
void Log(const Trace& trace) {
    for (const Message& m : trace) LogMessage(m);
}

EvalEnv ServerEnv() {
    EvalEnv env;
    env.resolver = &SystemNames();
    // Read once and captured by value, so one evaluation keeps the same setting throughout, while
    // the next call picks up a changed one.
    bool reverseDns = CurrentSettings()->reverseDns;
    env.fillName = [reverseDns](const Address& a) {
        return HostNameOf(a, reverseDns, SystemNames());
    };
    // Updates the entry it is given in place. EvaluateRoute passes a copy of the rule's entry, so
    // the shared policy is not written to.
    env.refreshInterface = [](InterfaceEntry& entry) {
        LookupInterfaceAddress(entry, ServerLogHandle());
    };
    return env;
}

// The facts a connection record gives; credentials are adapted to the matcher's form.
struct ConnectionFacts {
    // A working copy for one evaluation: matchers may fill host names here, and the connection
    // sees them only through WriteBack.
    Facts facts;
    Credentials credentials;

    explicit ConnectionFacts(ConnectionInfo* conn) {
        facts.client = FromNetAddress(conn->clientAddress);
        facts.clientHost = FieldText(conn->clientHost);
        facts.destination = FromNetAddress(conn->destAddress);
        facts.destHost = FieldText(conn->destHost);
        facts.destService = FieldText(conn->destService);
        facts.command = conn->command;
        facts.method = conn->authMethod;
        facts.start = static_cast<time_t>(conn->startTime);
        facts.local = conn->startLocal;
        credentials.name = FieldText(conn->credentials.name);
        if (conn->credentials.handler != nullptr) {
            CredentialsHandler handler = conn->credentials.handler;
            void* context = conn->credentials.moduleContext;
            // Captures the handler and its context by value, not the connection. The record is a
            // local of this call, so its pointer is valid only until the handler returns.
            credentials.handler = [handler, context](int operation, const UserEntry& e) {
                CredentialsElement record{};
                record.realm = static_cast<uint32_t>(e.realm);
                record.kind = static_cast<uint32_t>(e.kind);
                CopyText(record.name, e.name);
                return handler(operation, reinterpret_cast<char*>(&record), context);
            };
        }
        credentials.claimed = conn->userIdClaimed != 0;
        // Comes after the name, handler and claimed flag are set, because EstablishedUser takes
        // them as input.
        facts.credentials = EstablishedUser(credentials, CurrentSettings()->trustSocks4UserId);
    }

    // Host names a matcher filled go back into the connection.
    void WriteBack(ConnectionInfo* conn) const {
        // Only the two host names are carried back; addresses, command and method in the
        // connection stay as they were.
        CopyText(conn->clientHost, facts.clientHost);
        CopyText(conn->destHost, facts.destHost);
    }
};

}  // namespace

std::vector<std::pair<int, std::string>> ServerHandlerNames::Methods() const {
    std::vector<std::pair<int, std::string>> out;
    for (const HandlerEntry& e : Handlers(HandlerKind::kServerMethod).List())
        out.emplace_back(static_cast<int>(e.number), FieldText(e.name));
    return out;
}

std::vector<std::pair<int, std::string>> ServerHandlerNames::Commands() const {
    std::vector<std::pair<int, std::string>> out;
    for (const HandlerEntry& e : Handlers(HandlerKind::kCommand).List())
        out.emplace_back(static_cast<int>(e.number), FieldText(e.name));
    return out;
}

// The destination must hold at least kTextSize bytes. A value of kTextSize characters or more is
// cut to kTextSize - 1, which leaves room for the NUL.
void CopyText(char* text, std::string_view value) {
    size_t n = value.size() < kTextSize - 1 ? value.size() : kTextSize - 1;
    std::memcpy(text, value.data(), n);
    text[n] = '\0';
}

// The length is bounded by kTextSize, so a field filled to its end without a NUL is still read
// only within its bounds.
std::string FieldText(const char* text) {
    return std::string(text, strnlen(text, kTextSize));
}

Address FromNetAddress(const NetAddress& a) {
    if (a.IsInet()) return Address::Inet(ntohl(a.Inet()), ntohs(a.port));
    if (a.IsInet6()) {
        Inet6Bytes bytes;
        // IPv6 bytes are copied in their existing order; only the port is swapped.
        std::memcpy(bytes.data(), a.Inet6(), bytes.size());
        return Address::Inet6(bytes, ntohs(a.port));
    }
    if (a.IsName()) return Address::Named(FieldText(a.Name()), ntohs(a.port));
    return Address{};
}

NetAddress ToNetAddress(const Address& a) {
    // Starts zeroed, so an Address of none of the three kinds yields an empty record.
    NetAddress out{};
    if (a.IsInet()) out.SetInet(htonl(a.inet), htons(a.port));
    if (a.IsInet6()) out.SetInet6(a.inet6.data(), htons(a.port));
    if (a.IsName()) out.SetName(a.name.data(), a.name.size(), htons(a.port));
    return out;
}

NetAddress ToNetAddress(const ProxyServer& s) {
    return ToNetAddress(s.inet6 ? Address::Inet6(s.address6, s.port)
                                : Address::Inet(s.address, s.port));
}

int CheckAuthentication(ConnectionInfo* conn, MethodList* methods) {
    // Holding the pointer keeps these rules alive until the function returns, even if a new policy
    // is published meanwhile.
    std::shared_ptr<const Policy> policy = CurrentPolicy();
    ConnectionFacts cf(conn);
    Trace trace;
    Verdict v = EvaluateAuthentication(*policy, cf.facts, ServerEnv(), methods,
                                       TraceWanted() ? &trace : nullptr);
    // Done for refusals too, since a rejected line may have looked up a name that a later check
    // can reuse.
    cf.WriteBack(conn);
    Log(trace);
    return v.result;
}

int CheckAuthorization(ConnectionInfo* conn, int bindMode) {
    std::shared_ptr<const Policy> policy = CurrentPolicy();
    ConnectionFacts cf(conn);
    EvalEnv env = ServerEnv();
    // The registered authorization module with the highest number decides for permit lines.
    env.authorize = [conn]() -> std::optional<std::pair<std::string, int>> {
        std::vector<HandlerEntry> entries = Handlers(HandlerKind::kAuthorization).List();
        // The evaluator treats nullopt as no module registered and lets the permit line stand.
        if (entries.empty()) return std::nullopt;
        const HandlerEntry& e = entries.back();
        auto handler = HandlerAs<AuthorizationHandler>(e);
        // An entry without a usable handler counts as -1, which the evaluator turns into a denial.
        // The module runs during the evaluation, so it sees the connection before WriteBack.
        int result = handler != nullptr ? handler(e.context, conn) : -1;
        return std::make_pair(FieldText(e.name), result);
    };
    Trace trace;
    Verdict v = EvaluateAuthorization(*policy, cf.facts, bindMode ? 1 : 0, env,
                                      TraceWanted() ? &trace : nullptr);
    cf.WriteBack(conn);
    Log(trace);
    return v.result;
}

int SelectProxy(const NetAddress* dest, char* destHost, NetAddress* servers, int* count,
                uint8_t* version) {
    std::shared_ptr<const Policy> policy = CurrentPolicy();
    std::string host = destHost != nullptr ? FieldText(destHost) : "";
    std::vector<ProxyServer> found;
    int v = 0;
    Trace trace;
    Address address = dest != nullptr ? FromNetAddress(*dest) : Address{};
    // A null destHost is passed on as null, which tells the evaluator there is no name to match or
    // fill.
    Verdict verdict = EvaluateProxy(*policy, address, destHost != nullptr ? &host : nullptr,
                                    ServerEnv(), &found, &v, TraceWanted() ? &trace : nullptr);
    if (destHost != nullptr) CopyText(destHost, host);
    Log(trace);
    *version = static_cast<uint8_t>(v);
    *count = static_cast<int>(found.size());
    // Unused slots are cleared as well: with two servers found, slots 0 and 1 are filled and 2 to
    // 15 are reset, so no entry from an earlier call remains.
    for (int i = 0; i < kMaxProxyServers; ++i) {
        servers[i] = NetAddress{};
        if (i < *count) servers[i] = ToNetAddress(found[i]);
    }
    return verdict.result;
}

int SelectRoute(const NetAddress* address, char* hostText, NetAddress* out) {
    // Set before anything else, so each -1 result leaves an IPv4 record with address 0 and port 0.
    out->SetInet(0, 0);
    std::shared_ptr<const Policy> policy = CurrentPolicy();
    std::string host = hostText != nullptr ? FieldText(hostText) : "";
    Address local;
    Trace trace;
    Address a = address != nullptr ? FromNetAddress(*address) : Address{};
    Verdict v = EvaluateRoute(*policy, a, hostText != nullptr ? &host : nullptr, ServerEnv(),
                              &local, TraceWanted() ? &trace : nullptr);
    if (hostText != nullptr) CopyText(hostText, host);
    Log(trace);
    if (v.result == 0) *out = ToNetAddress(local);
    return v.result;
}

int CheckFilter(ConnectionInfo* conn, char* filterName) {
    std::shared_ptr<const Policy> policy = CurrentPolicy();
    ConnectionFacts cf(conn);
    std::string name;
    Trace trace;
    Verdict v =
        EvaluateFilter(*policy, cf.facts, ServerEnv(), &name, TraceWanted() ? &trace : nullptr);
    cf.WriteBack(conn);
    Log(trace);
    // On -1 an empty string is copied, which removes whatever name the buffer held before.
    CopyText(filterName, v.result == 0 ? name : std::string());
    return v.result;
}

}  // namespace policy
