// Connects the entry to the pipeline, the policy reader and accounting.
#include "server/main/wiring.h"

#include "server/core/log.h"
#include "server/core/pipeline.h"
#include "server/main/log.h"
#include "server/policy/messages.h"
#include "server/policy/reader.h"

namespace sentryd {

int InitProtocolLayer() {
    core::SetLogHandle(ServerLog());
    policy::SetLogHandles(ServerLog(), ProtocolLog());
    RegisterBuiltinHandlers();
    return 0;
}

int ReloadPolicy(bool /*initial*/) {
    return policy::ReloadPolicy();
}

int OpenAccounting() {
    return 0;
}

void RunConnection(int clientFd) {
    ProxyDriver(clientFd);
}

}  // namespace sentryd
