// Local interfaces, for the routes page: adapter name and address.
#include <arpa/inet.h>

#include "admin/document/policy_doc.h"
#include "platform/interfaces.h"

namespace document {

void CPolicyDoc::DiscoverInterfaces() {
    // Calling this again replaces the old list instead of adding to it.
    interfaces.clear();
    for (const platform::NetInterface& i : platform::ListInterfaces()) {
        CInterfaceInfo info;
        info.adapterName = i.name;
        if (i.hasAddress) {
            char text[INET_ADDRSTRLEN] = {};
            in_addr a{};
            // The value is copied without conversion, so platform::NetInterface must deliver it in
            // network byte order.
            a.s_addr = i.address;
            info.address = inet_ntop(AF_INET, &a, text, sizeof text) ? text : "unknown";
        } else {
            info.address = "unknown";
        }
        for (const in6_addr& a6 : i.addresses6) {
            char text[INET6_ADDRSTRLEN] = {};
            if (inet_ntop(AF_INET6, &a6, text, sizeof text)) info.addresses6.push_back(text);
        }
        interfaces.push_back(std::move(info));
    }
}

std::string CInterfaceInfo::AddressesText() const {
    // "unknown" is shown only when there is no IPv6 address either: an adapter with just fe80::1
    // gives "fe80::1", not "unknown, fe80::1".
    std::string text = addresses6.empty() || address != "unknown" ? address : std::string();
    for (const std::string& a6 : addresses6) text += (text.empty() ? "" : ", ") + a6;
    return text;
}

}  // namespace document
