// Fakes and helpers shared by the policy tests: a name service answered from tables, a sink
// that records messages, and short-hand builders for addresses and facts.
#pragma once

#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "server/policy/address.h"
#include "server/policy/evaluator.h"
#include "server/policy/messages.h"
#include "server/policy/reader.h"
#include "server/policy/resolver.h"

namespace policytest {

using namespace policy;

class FakeResolver : public Resolver {
  public:
    struct Host {
        uint32_t address;
        std::string canonical;
    };
    std::map<std::string, Host> hosts;        // forward, by lower-case name
    std::map<uint32_t, std::string> reverse;  // confirmed reverse names
    // IPv6 answers, by lower-case name: given after the IPv4 one of `hosts` when both exist,
    // and only when IPv6 is asked for; and confirmed reverse names of IPv6 addresses.
    std::map<std::string, std::vector<Inet6Bytes>> hosts6;
    std::map<Inet6Bytes, std::string> reverse6;
    std::map<std::string, uint16_t> services = {{"http", 80}, {"socks", 1080}, {"ftp", 21}};

    Result HostByName(const std::string& name, uint32_t* address, std::string* canonical) override {
        auto it = hosts.find(Lower(name));
        if (it == hosts.end()) return Result::NotFound;
        *address = it->second.address;
        *canonical = it->second.canonical;
        return Result::Found;
    }
    Result HostByAddress(uint32_t address, std::string* name) override {
        auto it = reverse.find(address);
        if (it == reverse.end()) return Result::NotFound;
        *name = it->second;
        return Result::Found;
    }
    Result HostAddresses(const std::string& name, bool ipv6, std::vector<Address>* out,
                         std::string* canonical) override {
        Result r = Resolver::HostAddresses(name, ipv6, out, canonical);
        auto it = hosts6.find(Lower(name));
        if (!ipv6 || it == hosts6.end()) return r;
        for (const Inet6Bytes& a : it->second) out->push_back(Address::Inet6(a, 0));
        if (r != Result::Found && canonical != nullptr) *canonical = name;
        return Result::Found;
    }
    Result HostByAddress6(const Inet6Bytes& address, std::string* name) override {
        auto it = reverse6.find(address);
        if (it == reverse6.end()) return Result::NotFound;
        *name = it->second;
        return Result::Found;
    }
    bool ServiceByName(const std::string& name, const char*, uint16_t* port) override {
        auto it = services.find(name);
        if (it == services.end()) return false;
        *port = it->second;
        return true;
    }
    bool ServiceByPort(uint16_t port, const char*, std::string* name) override {
        for (const auto& [n, p] : services) {
            if (p == port) {
                *name = n;
                return true;
            }
        }
        return false;
    }
};

class RecordingSink : public MessageSink {
  public:
    std::vector<Message> messages;
    void Report(const Message& m) override { messages.push_back(m); }

    // "id@line" for every message whose id is in the problem ranges (field messages, bad
    // lines, pattern warnings, alias and file errors), with text arguments appended as ":arg".
    std::vector<std::string> Problems() const {
        std::vector<std::string> out;
        for (const Message& m : messages) {
            bool problem = (m.id >= 1180 && m.id <= 1183) || (m.id >= 1264 && m.id <= 1276) ||
                           (m.id >= 3043 && m.id <= 3053) || m.id == 3060;
            if (!problem) continue;
            std::string s = std::to_string(m.id) + "@" + std::to_string(m.line);
            for (const MessageArg& a : m.args)
                if (a.isText) s += ":" + a.text;
            out.push_back(s);
        }
        return out;
    }
    bool Has(int id) const {
        for (const Message& m : messages)
            if (m.id == id) return true;
        return false;
    }
};

inline uint32_t Ip(const std::string& dotted) {
    return InetAddr(dotted);
}

inline Inet6Bytes Ip6(const std::string& text) {
    Inet6Bytes a{};
    if (!ParseInet6(text, &a)) std::abort();
    return a;
}

// "a.b.c.d:port", "[v6]:port" or a bare IPv6 address (port 0), or "name:port" for a name
// address, or "" for none.
inline Address Addr(const std::string& text) {
    if (text.empty()) return Address{};
    if (text[0] == '[') {
        size_t close = text.find(']');
        uint16_t port =
            close + 1 < text.size() ? static_cast<uint16_t>(std::stoi(text.substr(close + 2))) : 0;
        return Address::Inet6(Ip6(text.substr(1, close - 1)), port);
    }
    Inet6Bytes bare;
    if (ParseInet6(text, &bare)) return Address::Inet6(bare, 0);
    size_t colon = text.rfind(':');
    std::string host = colon == std::string::npos ? text : text.substr(0, colon);
    uint16_t port =
        colon == std::string::npos ? 0 : static_cast<uint16_t>(std::stoi(text.substr(colon + 1)));
    uint32_t a = InetAddr(host);
    if (a != kNoAddress || host == "255.255.255.255") return Address::Inet(a, port);
    return Address::Named(host, port);
}

// Local time "YYYY-MM-DD HH:MM" (tests run with TZ=UTC).
inline std::tm LocalTime(const std::string& text, time_t* t) {
    std::tm tm{};
    std::sscanf(text.c_str(), "%d-%d-%d %d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                &tm.tm_min);
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = 0;
    *t = std::mktime(&tm);
    std::tm out{};
    localtime_r(t, &out);
    return out;
}

// Reads policy text with the fakes; the interface table holds eth0 = 10.0.0.1 and a dial-up
// ppp0 = 10.9.0.1.
struct TestRead {
    FakeResolver resolver;
    BuiltinHandlerNames handlers;
    RecordingSink sink;
    ServerSettings settings = DefaultSettings();
    ReadEnvironment env;

    TestRead() {
        env.resolver = &resolver;
        env.handlers = &handlers;
        env.sink = &sink;
        env.settings = &settings;
        env.reportUnknownVariables = true;
        env.interfaces.push_back(Interface("eth0", "10.0.0.1", 0));
        env.interfaces.push_back(Interface("ppp0", "10.9.0.1", 2));
    }

    static InterfaceEntry Interface(const char* name, const char* address, int kind) {
        InterfaceEntry e;
        std::snprintf(e.name, sizeof e.name, "%s", name);
        e.address.sin_family = AF_INET;
        e.address.sin_addr.s_addr = htonl(InetAddr(address));
        e.kind = kind;
        return e;
    }

    ReadResult Read(const std::string& text, const Policy* previous = nullptr) {
        return ReadPolicyText(text, "test.conf", previous, env);
    }
};

}  // namespace policytest
