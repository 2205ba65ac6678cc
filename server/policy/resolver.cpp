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

// All IPv4 addresses (host order) of a name, and its canonical name.
bool ForwardLookup(const std::string& name, std::vector<uint32_t>* addresses,
                   std::string* canonical) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* result = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) return false;
    for (addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET) continue;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        addresses->push_back(ntohl(sin->sin_addr.s_addr));
    }
    if (canonical != nullptr) {
        *canonical = result->ai_canonname != nullptr ? result->ai_canonname : name;
    }
    freeaddrinfo(result);
    return !addresses->empty();
}

}  // namespace

Resolver::Result SystemResolver::HostByName(const std::string& name, uint32_t* address,
                                            std::string* canonical) {
    std::vector<uint32_t> addresses;
    if (!ForwardLookup(name, &addresses, canonical)) return Result::NotFound;
    *address = addresses.front();
    return Result::Found;
}

Resolver::Result SystemResolver::HostByAddress(uint32_t address, std::string* name) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(address);
    char host[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&sin), sizeof sin, host, sizeof host, nullptr,
                    0, NI_NAMEREQD) != 0)
        return Result::NotFound;
    if (!IsValidHostName(host)) return Result::NotFound;
    // Forward-confirm: the name must lead back to the address.
    std::vector<uint32_t> addresses;
    if (!ForwardLookup(host, &addresses, nullptr)) return Result::NotFound;
    for (uint32_t a : addresses) {
        if (a == address) {
            *name = host;
            return Result::Found;
        }
    }
    return Result::NotFound;
}

bool SystemResolver::ServiceByName(const std::string& name, const char* protocol, uint16_t* port) {
    servent entry;
    servent* found = nullptr;
    char buffer[1024];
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
    if (getservbyport_r(htons(port), protocol, &entry, buffer, sizeof buffer, &found) != 0 ||
        found == nullptr)
        return false;
    *name = found->s_name;
    return true;
}

Resolver& SystemNames() {
    static SystemResolver resolver;
    return resolver;
}

}  // namespace policy
