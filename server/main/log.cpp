/*
 * Keeps the two log handles in atomics that start at 0, so 0 means not open and each setup
 * function opens its handle only while it still reads 0.
 */
#include "server/main/log.h"

#include <atomic>

#include "resources/server_messages.h"

namespace sentryd {
namespace {

std::atomic<uint32_t> gServerLog{0};
std::atomic<uint32_t> gProtocolLog{0};

}  // namespace

uint32_t ServerLog() {
    return gServerLog.load(std::memory_order_acquire);
}
uint32_t ProtocolLog() {
    return gProtocolLog.load(std::memory_order_acquire);
}

void SetupConsoleLogging(const std::string& name) {
    // Handle 0 (the monitor channel's) reads the server's own catalogue too.
    zqlog::SetDefaultCatalogue(ServerCatalogue());
    ZqLogSetName(name.c_str());
    for (int category : {kMisc, kSystem, kSecurity}) ZqLogSetDestination(category, 1);
    for (int category : {kMisc, kSystem, kSecurity}) ZqLogSetVerbosity(category, 1);
    if (ServerLog() == 0) gServerLog.store(ZqLogOpen(ServerCatalogue()), std::memory_order_release);
}

bool OpenProtocolLog() {
    // An open that yields 0 is reported as false and leaves the handle at 0, so a later call tries
    // again.
    if (ProtocolLog() != 0) return true;
    gProtocolLog.store(ZqLogOpen(ServerCatalogue()), std::memory_order_release);
    return ProtocolLog() != 0;
}

}  // namespace sentryd
