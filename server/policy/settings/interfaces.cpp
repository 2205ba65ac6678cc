// The interface table over the system's interface list.
#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/interfaces.h"
#include "platform/zqlog.h"
#include "resources/messages.h"
#include "server/policy/settings/settings.h"

namespace policy {
namespace {

void Fill(InterfaceEntry& entry, const platform::NetInterface& found) {
    entry.kind = found.kind;
    entry.addresses6 = found.addresses6;
    // Leaves sin_family at 0 in an entry that came in cleared, which is how callers tell that
    // there is no IPv4 address; kind and the IPv6 addresses are set by then.
    if (!found.hasAddress) return;
    entry.address.sin_family = AF_INET;
    entry.address.sin_port = 0;
    entry.address.sin_addr.s_addr = found.address;
}

}  // namespace

bool LookupInterfaceAddress(InterfaceEntry& entry, uint32_t serverLog) {
    // Fill may leave the address untouched, so an earlier result has to go first or a failed
    // lookup would still look successful.
    entry.address = {};
    entry.addresses6.clear();
    platform::NetInterface found{};
    bool ok = platform::LookupInterface(entry.name, &found);
    // A failed lookup that still names the interface found it without an IPv4 address, so its kind
    // and IPv6 addresses are worth keeping.
    if (ok || !found.name.empty()) Fill(entry, found);
    if (entry.address.sin_family == AF_INET) return true;
    int error = found.name.empty() ? ENODEV : EADDRNOTAVAIL;
    zqlog::Log(serverLog, msg::kInterfaceNoAddress, entry.name, error);
    return false;
}

std::vector<InterfaceEntry> lsSetupIntfcs(uint32_t serverLog) {
    std::vector<InterfaceEntry> table;
    std::vector<platform::NetInterface> list = platform::ListInterfaces();
    if (list.empty()) {
        zqlog::Log(serverLog, msg::kInterfaceNoNames);
        return table;
    }
    for (const platform::NetInterface& i : list) {
        if (table.size() >= kMaxInterfaces) break;
        InterfaceEntry entry;
        // The name starts zeroed and the copy stops one short of its size, so a cut name still
        // ends in NUL.
        std::strncpy(entry.name, i.name.c_str(), sizeof entry.name - 1);
        Fill(entry, i);
        if (entry.address.sin_family != AF_INET) {
            zqlog::Log(serverLog, msg::kInterfaceNoAddress, entry.name, EADDRNOTAVAIL);
        }
        // An entry without an IPv4 address stays in the table, where a route line can still select
        // it by name or IPv6 address.
        table.push_back(entry);
    }
    return table;
}

const InterfaceEntry* FindRouteInterface(const std::vector<InterfaceEntry>& table,
                                         std::string_view field, int* kind) {
    // inet_pton needs a NUL-terminated string, which a view does not promise.
    std::string text(field);
    in_addr address{};
    in6_addr address6{};
    if (inet_pton(AF_INET, text.c_str(), &address) == 1) {
        // Text that reads as IPv4 is matched by address alone; with no match it goes straight to
        // the null result and is not tried as a name.
        for (const InterfaceEntry& e : table) {
            if (e.address.sin_family == AF_INET && e.address.sin_addr.s_addr == address.s_addr) {
                *kind = 0;
                return &e;
            }
        }
    } else {
        // An IPv6 address; an interface whose name reads as one is still found by its name.
        if (inet_pton(AF_INET6, text.c_str(), &address6) == 1) {
            for (const InterfaceEntry& e : table) {
                for (const in6_addr& a : e.addresses6) {
                    if (IN6_ARE_ADDR_EQUAL(&a, &address6)) {
                        *kind = 0;
                        return &e;
                    }
                }
            }
        }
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
