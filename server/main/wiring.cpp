// Placeholders until the pipeline, the policy reader and accounting are connected here.
#include "server/main/wiring.h"

#include <unistd.h>

#include "server/policy/settings/settings.h"

namespace sentryd {

int InitProtocolLayer() {
    return 0;
}

int ReloadPolicy(bool /*initial*/) {
    policy::PublishSettings(policy::ReadSettings());
    return 0;
}

int OpenAccounting() {
    return 0;
}

void RunConnection(int clientFd) {
    close(clientFd);
}

}  // namespace sentryd
