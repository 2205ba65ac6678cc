// The server's policy (re)load: settings and policy read together and published together.
#include "server/policy/reload.h"

#include <mutex>

#include "platform/zqlog.h"
#include "resources/messages.h"
#include "server/policy/accounting/logging_line.h"
#include "server/policy/modules/module_loader.h"
#include "server/policy/reader.h"
#include "server/policy/server_env.h"

namespace policy {

int ReloadPolicy(bool initial) {
    // Start-up and reconfigure requests may arrive together; reads never interleave.
    static std::mutex reloading;
    std::lock_guard<std::mutex> guard(reloading);
    // The read's messages wait for the logging its own lines set up; a read that is not put
    // in force releases them under the logging in force (the guard, on every early return).
    zqlog::HoldThreadMessages();
    struct Release {
        ~Release() { zqlog::ReleaseThreadMessages(); }
    } release;

    std::shared_ptr<const Policy> previous = CurrentPolicy();
    bool complete = true;
    ServerSettings settings = ReadSettings(&complete);
    // A reconfigure that cannot read the registry or the file for want of descriptors must
    // not put defaults (another port, no rules) in place of what works: it keeps what is in
    // force and the next reconfigure tries again. At start there is nothing to keep, and a
    // server without its settings and rules would refuse everyone: the start fails.
    auto keep = [initial](const char* what) {
        LogMessage(MakeMessage(
            0, initial ? msg::kConfigCannotStart : msg::kConfigReconfigureSkipped, what));
        return initial ? -2 : -1;
    };
    if (!complete) return keep("the registry could not be read");
    ServerHandlerNames names;
    ReadEnvironment env;
    env.resolver = &SystemNames();
    env.handlers = &names;
    env.sink = &ServerLog();
    env.interfaces = lsSetupIntfcs(ServerLogHandle());
    env.settings = &settings;
    env.setLineLog = ProtocolLogHandle();
    // Logging lines take effect with the policy they belong to.
    LoggingConfig logging;
    env.loggingLine = [&logging](int line, std::string_view text) {
        HandleLoggingLine(text, line, &logging, ServerLog());
    };
    ModuleLoadOptions modules;
    modules.directory = settings.moduleDirectory;
    modules.policyPath = settings.policyFile;
    modules.sink = &ServerLog();
    env.moduleLine = ModuleLineHandler(modules);

    ReadResult result = ReadPolicy(settings.policyFile, previous.get(), env);
    if (result.fatal) return -2;
    if (result.resourceShortage) return keep("the policy file could not be read");
    PublishSettings(std::move(settings));
    PublishPolicy(std::move(result.policy));
    ApplyLoggingConfig(logging);
    zqlog::ReleaseThreadMessages();
    return result.status;
}

}  // namespace policy
