// Fuzz entry: the policy reader over any file text, then every evaluation over what it read.
// Invariants: the read never crashes or reads past the text; every parsed host, port and
// user field prints a canonical form that parses back to the same pattern.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/policy/evaluator.h"
#include "server/policy/reader.h"

namespace {

using namespace policy;

// No name service at all: the fuzzer must not reach the network or the machine's files.
class NoNames : public Resolver {
  public:
    Result HostByName(const std::string&, uint32_t*, std::string*) override {
        return Result::Skipped;
    }
    Result HostByAddress(uint32_t, std::string*) override { return Result::Skipped; }
    bool ServiceByName(const std::string& name, const char*, uint16_t* port) override {
        if (name != "http") return false;
        *port = 80;
        return true;
    }
    bool ServiceByPort(uint16_t, const char*, std::string*) override { return false; }
};

template <typename T, typename Parse>
void RoundTrip(const T& pattern, std::string printed, ParseContext& ctx, Parse parse) {
    std::string_view cursor = printed;
    T again;
    parse(cursor, ctx, &again);
    if (!(again == pattern)) {
        fprintf(stderr, "field printed as \"%s\" parses to another pattern\n", printed.c_str());
        abort();
    }
}

// Names, the wildcard and every IPv6 address, prefix and range print exactly. A name cut to
// 255 characters does not: the cut may end in "." and read back as a truncated address.
bool PrintsExactly(const HostPattern& p) {
    return (p.kind == HostPattern::Kind::Name && p.name.size() < 255) || p.IsAny() || p.inet6;
}

void CheckFields(const RequestFields& r, ParseContext& ctx) {
    if (PrintsExactly(r.source)) RoundTrip(r.source, Print(r.source), ctx, ParseHost);
    if (PrintsExactly(r.destination))
        RoundTrip(r.destination, Print(r.destination), ctx, ParseHost);
    RoundTrip(r.sourcePort, Print(r.sourcePort), ctx, ParsePort);
    RoundTrip(r.destinationPort, Print(r.destinationPort), ctx, ParsePort);
    RoundTrip(r.users, Print(r.users), ctx, ParseUsers);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    NoNames names;
    BuiltinHandlerNames handlers;
    ServerSettings settings = DefaultSettings();
    ReadEnvironment env;
    env.resolver = &names;
    env.handlers = &handlers;
    env.settings = &settings;
    InterfaceEntry eth0;
    std::snprintf(eth0.name, sizeof eth0.name, "eth0");
    eth0.address.sin_family = AF_INET;
    eth0.address.sin_addr.s_addr = htonl(0x0A000001);
    env.interfaces.push_back(eth0);

    std::string_view text(reinterpret_cast<const char*>(data), size);
    ReadResult result = ReadPolicyText(text, "fuzz.conf", nullptr, env);
    const Policy& p = *result.policy;
    if (result.status != 0 && result.status != -1) abort();

    ParseContext ctx;
    ctx.ipv6 = settings.ipv6;
    ctx.resolver = &names;
    ctx.handlers = &handlers;
    for (const AccessRule& r : p.access) CheckFields(r, ctx);
    for (const FilterRule& r : p.filters) CheckFields(r, ctx);

    EvalEnv eval;
    eval.resolver = &names;
    eval.fillName = [](const Address& a) { return AddressText(a); };
    // An IPv4 and an IPv6 client, each with a destination by address and by name.
    static const Inet6Bytes kClient6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
    static const Inet6Bytes kDest6 = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    for (int i = 0; i < 4; ++i) {
        const char* dest = i % 2 == 1 ? "www.example.com" : "";
        bool inet6 = i >= 2;
        Facts f;
        f.client = inet6 ? Address::Inet6(kClient6, 4000) : Address::Inet(0x7F000001, 4000);
        f.destination = *dest   ? Address::Named(dest, 80)
                        : inet6 ? Address::Inet6(kDest6, 80)
                                : Address::Inet(0x0A000002, 80);
        f.command = 1;
        Credentials creds;
        creds.name = "alice";
        f.credentials = &creds;
        MethodList methods;
        EvaluateAuthentication(p, f, eval, &methods, nullptr);
        Trace trace;
        EvaluateAuthorization(p, f, 0, eval, &trace);
        EvaluateAuthorization(p, f, 1, eval, nullptr);
        std::vector<ProxyServer> servers;
        int version;
        EvaluateProxy(p, f.destination, &f.destHost, eval, &servers, &version, nullptr);
        uint32_t address;
        EvaluateRoute(p, f.client, &f.clientHost, eval, &address, nullptr);
        std::string filter;
        EvaluateFilter(p, f, eval, &filter, nullptr);
    }
    return 0;
}
