// Control ids of the main window's status panes, the About box and the Services dialogs: the
// numbers the design gives their controls, which each control carries (Tag) and tests find it
// by (FindControl).
#pragma once

#include "admin/gui/shell/controls.h"

namespace ruleadm::ctl {

enum ShellControl : int {
    // Main window: the status panes, whose ids are also their strings' ids.
    kServerPane = 729,
    kMonitorPane = 730,

    // About.
    kAboutPicture = 1209,
    kAboutProduct = 1198,
    kAboutWeb = 1210,
    kAboutMail = 1211,

    // Services and the service properties.
    kServiceList = 1126,
    kCloseServices = 1,
    kStartService = 1001,
    kReconfigureService = 1208,
    kStopService = 1002,
    kServiceProperties = 1004,
    kStartupAutomatic = 5401,
    kStartupManual = 5402,
    kStartupDisabled = 5403,
    kInteractWithDesktop = 5413,
};

}  // namespace ruleadm::ctl
