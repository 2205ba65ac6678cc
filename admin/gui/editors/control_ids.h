// Control ids of the entry editors: the numbers the design gives their controls, which each
// control carries (Tag) and tests find it by (FindControl). Several editors share an id where
// the control means the same; a few names share a number in different editors.
#pragma once

#include "admin/gui/shell/controls.h"

namespace ruleadm::ctl {

enum EditorControl : int {
    // Alias names and the address fields (server, network, group and time alias editors).
    kAlias = 1050,
    kHost = 1051,
    kPort = 1031,
    kGroupName = 1128,  // the group alias editor's name
    kDescription = 1182,

    // Server alias editor.
    kVersion4 = 1037,
    kVersion5 = 1038,
    kDetectVersion = 1052,

    // Network alias editor.
    kSingleHost = 1059,
    kIpAddress = 1079,  // also the route editor's interface address
    kLookup = 1078,
    kDomainKind = 1060,
    kDomain = 1033,
    kNetworkKind =
        1061,  // also the network combo of the route, proxy chain and authentication editors
    kRange = 1074,
    kSubnet = 1076,
    kFirstAddress = 1080,
    kSecondAddress = 1081,

    // Route and proxy chain editors; the port choice is the authentication editor's too.
    kInterface = 1084,
    kAllPorts = 1086,
    kSomePorts = 1087,
    kPorts = 1126,
    kDirect = 1133,
    kProxy = 1135,
    kServer = 1127,

    // Rule editors (filter and access control) and the authentication editor.
    kActionLabel = 1129,
    kPermit = 1089,
    kDeny = 1090,
    kFilter = 1156,
    kTabs = 1130,
    kSource = 1132,
    kDestination = 1141,
    kAllSourcePorts = 1137,
    kSomeSourcePorts = 1138,
    kSourcePorts = 1139,
    kAllDestinationPorts = 1144,
    kSomeDestinationPorts = 1145,
    kDestinationPorts = 1146,
    kAny = 1091,       // the "any" choice of each tab
    kSpecific = 1092,  // the "specific" choice of each tab
    kRuleMethods = 1147,
    kGroups = 1154,
    kTimes = 1157,
    kCommandBind = 1148,  // the five commands in a row, in the order they are composed
    kCommandConnect = 1149,
    kCommandUdp = 1150,
    kCommandPing = 1151,
    kCommandTraceroute = 1152,
    kOtherCommand = 1153,
    kOtherCommandText = 1155,
    kServices = 1194,
    kMethods = 1095,  // the authentication editor's methods
    kBan = 2101,      // "Refuse this source (ban)"

    // Group membership, single users and certificate subjects.
    kChosen = 1321,
    kAvailable = 1193,
    kAdd = 1043,
    kRemove = 1169,  // also Delete of single users
    kSingleUsers = 1359,
    kSslUsers = 1350,
    kList = 1035,  // the single users and the subjects
    kEdit = 1055,
    kDelete = 1044,  // a subject
    kCommonName = 1048,
    kUnit = 1348,
    kOrganization = 1024,
    kLocality = 1157,
    kState = 1351,
    kCountry = 1352,
    kAttributes = 1384,
    kAddAttribute = 1396,
    kEditAttribute = 1401,
    kDeleteAttribute = 1400,
    kAttributeUp = 1398,
    kAttributeDown = 1399,

    // Time alias editor.
    kDaysKind = 1242,
    kExactKind = 1243,
    kMonday = 1221,
    kTuesday = 1222,
    kWednesday = 1223,
    kThursday = 1224,
    kFriday = 1225,
    kSaturday = 1226,
    kSunday = 1154,
    kStartMonth = 1251,
    kStartDay = 1272,
    kStartDaySpin = 1271,
    kStartYear = 1255,
    kEndMonth = 1252,
    kEndDay = 1274,
    kEndDaySpin = 1273,
    kEndYear = 1256,
    kStartHour = 1268,
    kStartHourSpin = 1267,
    kStartMinute = 1264,
    kStartMinuteSpin = 1263,
    kStartHalf = 1261,
    kEndHour = 1270,
    kEndHourSpin = 1269,
    kEndMinute = 1266,
    kEndMinuteSpin = 1265,
    kEndHalf = 1262,
};

}  // namespace ruleadm::ctl
