// The monitor's own messages.
//
// The monitor channel reports its failures with numbers of its own (1000, 1005, 1014, 1025,
// 1026, 1068-1077) that collide with server message ids whose texts take other arguments.
// Logging them through the server's catalogue would format garbage, so the monitor opens its
// own logging handle over its own small catalogue. Every message is category misc, level
// error.
//
// Thread-safety: thread-safe.
#pragma once

#include <cstdint>

#include "platform/zqlog.h"

namespace monitor {

enum MonMessage : int {
    kMsgBadHandle = 1000,     // (operation name, handle)
    kMsgNoMemory = 1005,      // (operation name)
    kMsgBadMode = 1014,       // (operation name, mode)
    kMsgOpenProcess = 1025,   // (operation name)
    kMsgDupThread = 1026,     // (operation name)
    kMsgNotDelivered = 1068,  // (socket path, reason)
    kMsgWriteFailed = 1069,   // (socket path, error text)
    kMsgOutOfMemory = 1070,   // (operation name)
    kMsgNoPipeName = 1071,    // ()
    kMsgNoRegKey = 1076,      // (key path)
    kMsgNoRegValue = 1077,    // (key path, value name)
};

const zqlog::Catalogue& MonCatalogue();

// Logs one monitor message (misc, error) through the monitor's own handle, opened at first
// use. Arguments as listed above.
void MonLog(int id, ...);

}  // namespace monitor
