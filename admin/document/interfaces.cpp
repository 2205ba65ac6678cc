// Local interfaces, for the routes page: adapter name and address.
#include <arpa/inet.h>

#include "admin/document/policy_doc.h"
#include "platform/interfaces.h"

namespace document {

void CPolicyDoc::DiscoverInterfaces() {
    interfaces.clear();
    for (const platform::NetInterface& i : platform::ListInterfaces()) {
        CInterfaceInfo info;
        info.adapterName = i.name;
        if (i.hasAddress) {
            char text[INET_ADDRSTRLEN] = {};
            in_addr a{};
            a.s_addr = i.address;
            info.address = inet_ntop(AF_INET, &a, text, sizeof text) ? text : "unknown";
        } else {
            info.address = "unknown";
        }
        interfaces.push_back(std::move(info));
    }
}

}  // namespace document
