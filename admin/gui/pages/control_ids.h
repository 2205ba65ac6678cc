// Control ids of the General and Logging pages, Choose Folder, File Locations and the Plugins
// page: the numbers the design gives their controls, which each control carries (Tag) and tests
// find it by (FindControl). The list pages' ids are ListControlId (list_tabs.h).
#pragma once

#include "admin/gui/shell/controls.h"

namespace ruleadm::ctl {

enum PageControl : int {
    // General page.
    kListenPort = 1031,
    kUseIdentd = 1022,
    kReverseDns = 1025,
    kUdpFromAnyone = 1027,
    kUdpBind = 1030,
    kUseIpv6 = 1032,
    kTimeoutSpin = 1003,
    kTimeout = 1006,  // the spin box's text
    kTimeoutUnit = 1009,

    // Logging page: per category the level, the event viewer, the logging tool, to file, the
    // file and its Browse button.
    kSecurityLevel = 1280,
    kSecurityEventLog = 1283,
    kSecurityLoggingTool = 1286,
    kSecurityToFile = 1289,
    kSecurityFile = 1292,
    kSecurityBrowse = 1295,
    kSystemLevel = 1281,
    kSystemEventLog = 1284,
    kSystemLoggingTool = 1287,
    kSystemToFile = 1290,
    kSystemFile = 1293,
    kSystemBrowse = 1296,
    kMiscLevel = 1282,
    kMiscEventLog = 1285,
    kMiscLoggingTool = 1288,
    kMiscToFile = 1291,
    kMiscFile = 1294,
    kMiscBrowse = 1297,
    kAudit = 1265,
    kAuditPathLabel = 1332,
    kAuditPath = 1331,
    kAuditBrowse = 1298,

    // Choose Folder.
    kFolder = 1001,
    kFolders = 1007,

    // File Locations.
    kConfigurationFile = 1023,
    kBrowseConfiguration = 1026,

    // Plugins page.
    kModuleTree = 1039,
    kAddModule = 1043,
    kDeleteModule = 1044,
    kEditModule = 1055,
    kAboutModule = 1041,
};

}  // namespace ruleadm::ctl
