// Connects the entry to the pipeline, the policy reader and accounting.
#include "server/main/wiring.h"

#include <unistd.h>

#include <cstdio>

#include "platform/zqlog.h"
#include "server/core/event_relay.h"
#include "server/core/log.h"
#include "server/core/ping/ping.h"
#include "server/core/pipeline.h"
#include "server/core/types/metrics.h"
#include "server/main/listener.h"
#include "server/main/log.h"
#include "server/monitor/mon_socks_client.h"
#include "server/policy/accounting/accounting.h"
#include "server/policy/messages.h"
#include "server/policy/reload.h"
#include "server/policy/settings/settings.h"

using core::ConnectionEnd;
using core::kPipelineHandedOff;
using core::ProxyDriver;
using core::RegisterBuiltinHandlers;
using core::RegisterPtCommands;
using core::SetCleanupPoster;
using core::SetClientIdentifiedHook;
using core::SetNegotiationDoneHook;
using core::StartRelayLoops;

namespace sentryd {

int InitProtocolLayer() {
    core::SetLogHandle(ServerLog());
    policy::SetLogHandles(ServerLog(), ProtocolLog());
    RegisterBuiltinHandlers();
    SetNegotiationDoneHook(ConnectionNegotiated);
    SetClientIdentifiedHook(ClientIdentified);
    SetCleanupPoster(PostCleanup);
    StartRelayLoops();  // without them every tunnel stays on its connection thread
    monitor::InstallMonitorHooks();
    RegisterPtCommands();
    return 0;
}

int ReloadPolicy(bool initial) {
    int rc = policy::ReloadPolicy(initial);
    if (!initial) {
        metrics::Add(metrics::Get().reloads);
        if (rc < 0) metrics::Add(metrics::Get().reloadsFailed);
    }
    if (rc == -2) {
        // A module that failed (3059) or an unknown method: the server does not run on such a
        // policy, at start or at a reconfigure. Nor does it start without one (3204).
        std::fflush(nullptr);
        _exit(255);
    }
    return rc;
}

int OpenAccounting() {
    return policy::OpenAccounting(policy::CurrentSettings()->auditRoot, policy::ServerLog());
}

void ReopenLogFiles() {
    zqlog::ReopenFiles();  // each file opens again with its next message
    policy::ReopenAccounting();
}

bool RunConnection(int clientFd, void (*done)(void* token, int result), void* token) {
    ConnectionEnd end{done, token};
    return ProxyDriver(clientFd, &end) != kPipelineHandedOff;
}

}  // namespace sentryd
