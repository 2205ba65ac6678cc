// The start-up gathering of the directory caches, run once on the application's worker
// thread. Plain C++ without Qt.
//
// Here the machine is its own primary domain (its name in upper case), there are no trusted
// domains, and the NetWare client is not present, so there are no directory trees.
#pragma once

#include "admin/document/policy_doc.h"

namespace ruleadm {

// Fills `caches` once; safe to call while the GUI thread reads them (they lock).
void GatherDirectories(document::DirectoryCaches& caches);

}  // namespace ruleadm
