// The server's policy (re)load: settings and policy read together and published together.
#include <mutex>

#include "server/policy/reader.h"
#include "server/policy/server_env.h"

#if __has_include("server/policy/accounting/logging_line.h")
#include "server/policy/accounting/logging_line.h"
#define SENTRYD_HAVE_LOGGING_LINE 1
#endif

namespace policy {

int ReloadPolicy() {
    // Start-up and reconfigure requests may arrive together; reads never interleave.
    static std::mutex reloading;
    std::lock_guard<std::mutex> guard(reloading);

    ServerSettings settings = ReadSettings();
    ServerHandlerNames names;
    ReadEnvironment env;
    env.resolver = &SystemNames();
    env.handlers = &names;
    env.sink = &ServerLog();
    env.interfaces = lsSetupIntfcs(ServerLogHandle());
    env.settings = &settings;
    env.setLineLog = ProtocolLogHandle();
#ifdef SENTRYD_HAVE_LOGGING_LINE
    env.loggingLine = [](int, std::string_view text) { ApplyLoggingLine(text); };
#endif

    std::shared_ptr<const Policy> previous = CurrentPolicy();
    ReadResult result = ReadPolicy(settings.policyFile, previous.get(), env);
    if (result.fatal) return -2;
    PublishSettings(std::move(settings));
    PublishPolicy(std::move(result.policy));
    return result.status;
}

}  // namespace policy
