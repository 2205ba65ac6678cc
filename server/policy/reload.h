// The server's start-up and reconfigure step: fresh settings from the registry, the policy
// file they name, then both published. It sits above the reader, the module loader and
// accounting (its own library, sentryd_policy_reload), which is why it is not in reader.h.
//
// Thread-safety: ReloadPolicy runs on one thread at a time (start-up or the reconfigure
// request) while connection threads keep evaluating on the snapshot they hold.
#pragma once

namespace policy {

// Start-up and reconfigure: reads the registry settings into a fresh record, rebuilds the
// interface table, reads the policy file those settings name (applying its `set` lines to the
// record, logging through zqlog, name lookups through the system), and publishes settings and
// policy. Returns 0 on a clean read; -1 when the file had field errors or could not be read
// (published all the same: an unreadable file leaves no rules in force, so every client is
// refused), or, on a reconfigure, when the registry or the file could not be read for want
// of descriptors or memory (3203: nothing is published, what is in force stays); -2 when the
// read was fatal (unknown authentication method, failed module) or, at start (`initial`), the
// registry or the file could not be read for want of descriptors or memory (3204): nothing is
// published and the caller ends the process with exit status 255.
int ReloadPolicy(bool initial);

}  // namespace policy
