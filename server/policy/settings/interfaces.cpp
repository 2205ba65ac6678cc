// The interface table over the system's interface list (getifaddrs).
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/zqlog.h"
#include "server/policy/settings/settings.h"

namespace policy {
namespace {

constexpr int kMsgNoAddress = 1254;  // misc, verbose: name, error code
constexpr int kMsgNoInterfaces = 1261;
constexpr int kCategoryMisc = 2;
constexpr int kLevelVerbose = 4;

}  // namespace

bool LookupInterfaceAddress(InterfaceEntry& entry, uint32_t serverLog) {
    entry.address = {};
    ifaddrs* list = nullptr;
    int error = 0;
    if (getifaddrs(&list) != 0) {
        error = errno;
    } else {
        bool named = false;
        for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
            if (i->ifa_name == nullptr || std::strcmp(i->ifa_name, entry.name) != 0) continue;
            named = true;
            if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
            std::memcpy(&entry.address, i->ifa_addr, sizeof entry.address);
            entry.address.sin_port = 0;
            // Point-to-point links get their address when they come up, like a dial-up
            // adapter: route selection looks such an entry up again when it is used.
            entry.kind = (i->ifa_flags & IFF_POINTOPOINT) ? 2 : 0;
            break;
        }
        error = named ? EADDRNOTAVAIL : ENODEV;
        freeifaddrs(list);
    }
    if (entry.address.sin_family == AF_INET) return true;
    ZqLogUpdate(serverLog, kCategoryMisc, kLevelVerbose, kMsgNoAddress, entry.name, error);
    return false;
}

std::vector<InterfaceEntry> lsSetupIntfcs(uint32_t serverLog) {
    std::vector<InterfaceEntry> table;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        ZqLogUpdate(serverLog, kCategoryMisc, kLevelVerbose, kMsgNoInterfaces);
        return table;
    }
    for (ifaddrs* i = list; i != nullptr && table.size() < kMaxInterfaces; i = i->ifa_next) {
        if (i->ifa_name == nullptr) continue;
        bool seen = false;
        for (const InterfaceEntry& e : table) seen = seen || std::strcmp(e.name, i->ifa_name) == 0;
        if (seen) continue;
        InterfaceEntry entry;
        std::strncpy(entry.name, i->ifa_name, sizeof entry.name - 1);
        entry.kind = (i->ifa_flags & IFF_POINTOPOINT) ? 2 : 0;
        table.push_back(entry);
    }
    freeifaddrs(list);
    for (InterfaceEntry& entry : table) LookupInterfaceAddress(entry, serverLog);
    return table;
}

const InterfaceEntry* FindRouteInterface(const std::vector<InterfaceEntry>& table,
                                         std::string_view field, int* kind) {
    std::string text(field);
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) == 1) {
        for (const InterfaceEntry& e : table) {
            if (e.address.sin_family == AF_INET && e.address.sin_addr.s_addr == address.s_addr) {
                *kind = 0;
                return &e;
            }
        }
    } else {
        for (const InterfaceEntry& e : table) {
            if (text == e.name) {
                *kind = 1;
                return &e;
            }
        }
    }
    *kind = 255;
    return nullptr;
}

}  // namespace policy
