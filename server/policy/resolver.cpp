/*
 * Translates between names and addresses or ports through the system's host and service databases,
 * taking and giving IPv4 addresses and ports in host order. Host questions in both directions meet
 * in ForwardLookup: forward calls hand out its list or the first entry, while reverse calls go
 * through ConfirmedName, which looks the found name up again before accepting it. SystemResolver
 * reports a failed lookup as NotFound or false, whatever the cause, and nothing is cached between
 * calls.
 */
#include "server/policy/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

#include "server/policy/address.h"

namespace policy {

namespace {

// Every address of a name, IPv4 only or both families, in the resolver's order, and its
// canonical name.
bool ForwardLookup(const std::string& name, bool ipv6, std::vector<Address>* addresses,
                   std::string* canonical) {
    addrinfo hints{};
    hints.ai_family = ipv6 ? AF_UNSPEC : AF_INET;
    // Without a socket type, getaddrinfo may list the same address once per type (stream,
    // datagram, raw), filling the result with duplicates.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* result = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) return false;
    for (addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            addresses->push_back(Address::Inet(ntohl(sin->sin_addr.s_addr), 0));
        } else if (ipv6 && ai->ai_family == AF_INET6) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
            Inet6Bytes bytes;
            std::memcpy(bytes.data(), sin6->sin6_addr.s6_addr, 16);
            addresses->push_back(Address::Inet6(bytes, 0));
        }
    }
    // getaddrinfo sets the canonical name on the first entry only, and the string belongs to the
    // list, so it is copied before freeaddrinfo.
    if (canonical != nullptr) {
        *canonical = result->ai_canonname != nullptr ? result->ai_canonname : name;
    }
    freeaddrinfo(result);
    return !addresses->empty();
}

// The confirmed name of a socket address: a name of host-name shape that leads back to
// `address`.
Resolver::Result ConfirmedName(const sockaddr* sa, socklen_t length, const Address& address,
                               std::string* name) {
    char host[NI_MAXHOST];
    // NI_NAMEREQD makes an address without a name fail; otherwise the call would succeed with the
    // address in numeric form.
    if (getnameinfo(sa, length, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
        return Resolver::Result::NotFound;
    if (!IsValidHostName(host)) return Resolver::Result::NotFound;
    // Forward-confirm: the name must lead back to the address.
    std::vector<Address> addresses;
    if (!ForwardLookup(host, address.IsInet6(), &addresses, nullptr))
        return Resolver::Result::NotFound;
    for (const Address& a : addresses) {
        if (a.family == address.family && a.inet == address.inet && a.inet6 == address.inet6) {
            *name = host;
            return Resolver::Result::Found;
        }
    }
    return Resolver::Result::NotFound;
}

}  // namespace

// Ignores the IPv6 flag and adds at most one address; a Skipped from HostByName passes through
// unchanged.
Resolver::Result Resolver::HostAddresses(const std::string& name, bool, std::vector<Address>* out,
                                         std::string* canonical) {
    uint32_t address;
    std::string found;
    Result r = HostByName(name, &address, &found);
    if (r == Result::Found) {
        out->push_back(Address::Inet(address, 0));
        if (canonical != nullptr) *canonical = found;
    }
    return r;
}

Resolver::Result Resolver::HostByAddress6(const Inet6Bytes&, std::string*) {
    return Result::NotFound;
}

Resolver::Result SystemResolver::HostByName(const std::string& name, uint32_t* address,
                                            std::string* canonical) {
    std::vector<Address> addresses;
    // Asking for IPv4 only keeps `inet` meaningful, and success implies a non-empty list, which
    // front() needs.
    if (!ForwardLookup(name, false, &addresses, canonical)) return Result::NotFound;
    *address = addresses.front().inet;
    return Result::Found;
}

Resolver::Result SystemResolver::HostAddresses(const std::string& name, bool ipv6,
                                               std::vector<Address>* out, std::string* canonical) {
    return ForwardLookup(name, ipv6, out, canonical) ? Result::Found : Result::NotFound;
}

Resolver::Result SystemResolver::HostByAddress(uint32_t address, std::string* name) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(address);
    return ConfirmedName(reinterpret_cast<const sockaddr*>(&sin), sizeof sin,
                         Address::Inet(address, 0), name);
}

Resolver::Result SystemResolver::HostByAddress6(const Inet6Bytes& address, std::string* name) {
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    std::memcpy(sin6.sin6_addr.s6_addr, address.data(), 16);
    return ConfirmedName(reinterpret_cast<const sockaddr*>(&sin6), sizeof sin6,
                         Address::Inet6(address, 0), name);
}

bool SystemResolver::ServiceByName(const std::string& name, const char* protocol, uint16_t* port) {
    servent entry;
    servent* found = nullptr;
    char buffer[1024];
    // A missing entry is reported as return value 0 with a null result, so both are tested. An
    // entry too large for the buffer also ends in false.
    if (getservbyname_r(name.c_str(), protocol, &entry, buffer, sizeof buffer, &found) != 0 ||
        found == nullptr)
        return false;
    *port = ntohs(static_cast<uint16_t>(found->s_port));
    return true;
}

bool SystemResolver::ServiceByPort(uint16_t port, const char* protocol, std::string* name) {
    servent entry;
    servent* found = nullptr;
    char buffer[1024];
    // The entry's strings live in the local buffer, so the name must be copied out before
    // returning.
    if (getservbyport_r(htons(port), protocol, &entry, buffer, sizeof buffer, &found) != 0 ||
        found == nullptr)
        return false;
    *name = found->s_name;
    return true;
}

Resolver& SystemNames() {
    // Built on the first call, once even when threads race, and shared by all callers.
    static SystemResolver resolver;
    return resolver;
}

}  // namespace policy
