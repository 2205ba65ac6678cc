// The policy file reader.
//
// ReadPolicy reads a whole policy file into a new Policy snapshot without publishing it, so
// that the server, the tests and the sentryd-policy checker read files the same way: every
// message goes to the environment's sink with its line number, name lookups go through the
// environment's resolver, method and command names through its handler names, route
// interfaces through its interface table, and `set` lines into its settings record. The
// server's start-up and reconfigure step over it is ReloadPolicy (reload.h).
//
// Thread-safety: ReadPolicy is a pure function of its arguments and may run on any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/policy/messages.h"
#include "server/policy/patterns.h"
#include "server/policy/policy.h"
#include "server/policy/resolver.h"
#include "server/policy/settings/settings.h"

namespace policy {

struct ReadEnvironment {
    Resolver* resolver = nullptr;            // required
    const HandlerNames* handlers = nullptr;  // required
    MessageSink* sink = nullptr;             // may be null: messages dropped
    // The interface table of this read (lsSetupIntfcs), for route lines.
    std::vector<InterfaceEntry> interfaces;
    // Record the `set` lines are applied to; null: set lines are not applied.
    ServerSettings* settings = nullptr;
    // Handle ApplySetLine logs 3052 through, and whether the reader also reports 3052 to the
    // sink (for a sink that does not forward to zqlog).
    uint32_t setLineLog = 0;
    bool reportUnknownVariables = false;
    // Handlers of `module` and `logging` lines; unset: the lines are only kept. A module
    // handler returns a negative value when the module failed (the server must stop).
    std::function<int(int line, std::string_view text)> moduleLine;
    std::function<void(int line, std::string_view text)> loggingLine;
};

struct ReadResult {
    std::shared_ptr<Policy> policy;  // never null
    // 0: read with no field error; -1: field errors, or the file could not be read.
    int status = 0;
    // An unknown authentication method or a failed module: the server stops (exit status
    // 255) rather than run this policy.
    bool fatal = false;
    // The file could not be read for want of descriptors or memory: a fault of the moment,
    // not of the file.
    bool resourceShortage = false;
    // Host names an offline resolver did not look up: (line, name).
    std::vector<std::pair<int, std::string>> skippedLookups;
};

// Reads the file at `path` (opened as written). `previous` is the policy in force (null at
// start): what outlives a read is carried over from it, and its module lines are cleaned up
// (message 1263).
ReadResult ReadPolicy(const std::string& path, const Policy* previous, ReadEnvironment& env);

// The same over text already in memory (tests, fuzzing); `path` is only reported.
ReadResult ReadPolicyText(std::string_view text, const std::string& path, const Policy* previous,
                          ReadEnvironment& env);

}  // namespace policy
