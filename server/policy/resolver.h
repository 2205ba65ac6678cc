// The name service as the policy uses it: host names, reverse lookups and service names.
//
// The reader and the matchers take a Resolver so that tests and the sentryd-policy tool can
// run without the network: SystemResolver asks the system, OfflineResolver answers host
// questions with Skipped (services still come from the local services database).
//
// Thread-safety: implementations here are thread-safe; the system calls they use
// (getaddrinfo, getnameinfo, getservbyname_r, getservbyport_r) are re-entrant on Linux, so no
// guard lock is needed around them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/policy/address.h"

namespace policy {

class Resolver {
  public:
    enum class Result { Found, NotFound, Skipped };
    virtual ~Resolver() = default;

    // First IPv4 address of `name` (host order) and its canonical name.
    virtual Result HostByName(const std::string& name, uint32_t* address,
                              std::string* canonical) = 0;
    // The host name of an IPv4 address (host order). Only names that have the shape of a host
    // name and resolve back to the same address are returned: a reverse record alone can
    // claim any name.
    virtual Result HostByAddress(uint32_t address, std::string* name) = 0;
    // Every address of `name` in the order the system's resolver gives them: IPv4 only, or
    // both families when `ipv6` is set (a v4-mapped answer is its IPv4 address); ports 0.
    // The base asks HostByName, so a resolver that knows IPv4 only answers with that.
    virtual Result HostAddresses(const std::string& name, bool ipv6, std::vector<Address>* out,
                                 std::string* canonical);
    // The confirmed host name of an IPv6 address, as HostByAddress; the base has none.
    virtual Result HostByAddress6(const Inet6Bytes& address, std::string* name);
    // Port (host order) of a service name; protocol "tcp", "udp", or null for any.
    virtual bool ServiceByName(const std::string& name, const char* protocol, uint16_t* port) = 0;
    // Service name of a port (host order) for the protocol.
    virtual bool ServiceByPort(uint16_t port, const char* protocol, std::string* name) = 0;
};

class SystemResolver : public Resolver {
  public:
    Result HostByName(const std::string& name, uint32_t* address, std::string* canonical) override;
    Result HostByAddress(uint32_t address, std::string* name) override;
    Result HostAddresses(const std::string& name, bool ipv6, std::vector<Address>* out,
                         std::string* canonical) override;
    Result HostByAddress6(const Inet6Bytes& address, std::string* name) override;
    bool ServiceByName(const std::string& name, const char* protocol, uint16_t* port) override;
    bool ServiceByPort(uint16_t port, const char* protocol, std::string* name) override;
};

// No host lookups at all; services from the local database.
class OfflineResolver : public SystemResolver {
  public:
    Result HostByName(const std::string&, uint32_t*, std::string*) override {
        return Result::Skipped;
    }
    Result HostByAddress(uint32_t, std::string*) override { return Result::Skipped; }
    Result HostAddresses(const std::string&, bool, std::vector<Address>*, std::string*) override {
        return Result::Skipped;
    }
    Result HostByAddress6(const Inet6Bytes&, std::string*) override { return Result::Skipped; }
};

// The process's resolver (a SystemResolver).
Resolver& SystemNames();

}  // namespace policy
