/*
 * Upper-cases the local machine name and hands it to the caches in one Fill call with two empty
 * arguments.
 */
#include "admin/gui/editors/directory_worker.h"

#include <cctype>

#include "platform/accounts.h"

namespace ruleadm {

void GatherDirectories(document::DirectoryCaches& caches) {
    std::string machine = platform::LocalMachineName();
    for (char& c : machine) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    caches.Fill(machine, {}, {});
}

}  // namespace ruleadm
