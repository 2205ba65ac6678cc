/*
 * Logs the monitor's messages from a private text table: MonLog opens one handle over it at the
 * first call and passes each caller's arguments on unformatted.
 */
#include "server/monitor/mon_log.h"

#include <cstdarg>

namespace monitor {
namespace {

// The arguments of a MonLog call must match its row's conversions in number, order and type; the
// variadic call does not check them.
const zqlog::Catalogue::Entry kEntries[] = {
    {kMsgBadHandle, "Monitor: %s: bad or closed handle %p"},
    {kMsgNoMemory, "Monitor: %s: out of memory"},
    {kMsgBadMode, "Monitor: %s: unsupported mode %d"},
    {kMsgOpenProcess, "Monitor: %s: cannot open the own process"},
    {kMsgDupThread, "Monitor: %s: cannot duplicate the thread handle"},
    {kMsgNotDelivered, "Monitor: record not delivered to %s: %s"},
    {kMsgWriteFailed, "Monitor: write to %s failed: %s"},
    {kMsgOutOfMemory, "Monitor: %s: out of memory"},
    {kMsgNoPipeName, "Monitor: the monitor socket name (\"NamedPipe File\") cannot be read"},
    {kMsgNoRegKey, "Monitor: cannot open registry key %s"},
    {kMsgNoRegValue, "Monitor: cannot read registry value %s\\%s"},
};

const zqlog::Catalogue kCatalogue = {kEntries, sizeof kEntries / sizeof kEntries[0]};

}  // namespace

const zqlog::Catalogue& MonCatalogue() {
    return kCatalogue;
}

void MonLog(int id, ...) {
    // Initialised once even if threads race here. A failed open is not retried: 0 stays 0.
    static const uint32_t handle = ZqLogOpen(&kCatalogue);
    if (handle == 0) return;  // without our own texts we would format garbage
    va_list args;
    va_start(args, id);
    zqlog::Update(handle, 2, 1, id, args);
    va_end(args);
}

}  // namespace monitor
