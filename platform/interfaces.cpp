/*
 * Lists the network interfaces with their addresses. getifaddrs returns a separate item for each
 * address, so items are merged by name: eth0 with one IPv4 and two IPv6 addresses becomes one
 * entry.
 */
#include "platform/interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace platform {

std::vector<NetInterface> ListInterfaces() {
    std::vector<NetInterface> list;
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return list;
    for (ifaddrs* a = all; a != nullptr; a = a->ifa_next) {
        if (a->ifa_name == nullptr) continue;
        std::string name(a->ifa_name);
        if (name.size() > 15) name.resize(15);
        // Looked up anew for each item, since push_back may move the entries and invalidate an
        // older pointer.
        NetInterface* entry = nullptr;
        for (auto& e : list) {
            if (e.name == name) entry = &e;
        }
        if (entry == nullptr) {
            list.push_back(NetInterface{name, false, 0, kInterfaceFixed, {}});
            entry = &list.back();
        }
        if (a->ifa_flags & IFF_POINTOPOINT) entry->kind = kInterfaceDialUp;
        // The first IPv4 address wins and later ones are ignored; it stays in network byte order.
        if (!entry->hasAddress && a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET) {
            entry->address = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
            entry->hasAddress = true;
        }
        if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET6) {
            const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
            if (!IN6_IS_ADDR_LINKLOCAL(&v6)) entry->addresses6.push_back(v6);
        }
    }
    freeifaddrs(all);
    return list;
}

// An interface without an IPv4 address still fills *result but returns false; an unknown name
// leaves *result untouched.
bool LookupInterface(const std::string& name, NetInterface* result) {
    for (const auto& e : ListInterfaces()) {
        if (e.name == name) {
            *result = e;
            return e.hasAddress;
        }
    }
    return false;
}

}  // namespace platform
