// Control ids of the module parameter dialogs and the SSL sheets: the numbers the design gives
// their controls, which each control carries (Tag) and tests find it by (FindControl). A few
// names share a number in different dialogs.
#pragma once

#include "admin/gui/shell/controls.h"

namespace ruleadm::ctl {

enum ModuleControl : int {
    // Every parameter dialog.
    kParametersAbout = 1113,  // About... of the module
    kBrowse = 1018,

    // User name and password, password file, local accounts.
    kUserName = 1116,
    kPassword = 1096,  // also the SSL sheets' Password button
    kPasswordFile = 1115,
    kExportUserInfo = 1213,
    kLocalAccounts = 1157,
    kDirectoryAccounts = 1158,
    kUserDomain = 1159,

    // NetWare.
    kNdsGroup = 1327,
    kNds = 1002,
    kNdsName = 1048,
    kNdsTree = 1039,
    kNdsNameLabel = 1328,
    kNdsPasswordLabel = 1329,
    kNdsTreeLabel = 1316,
    kBindery = 1005,
    kBinderyServer = 1008,
    kAddServer = 1043,
    kRemoveServer = 1169,
    kBinderyServers = 1011,
    kServerUp = 1046,
    kServerDown = 1047,

    // RADIUS.
    kRadiusHost = 1051,
    kRadiusSecret = 1118,
    kRadiusIdentifier = 1177,
    kRadiusRetry = 1006,
    kCacheGroup = 1324,
    kCacheCredentials = 1307,
    kCacheFile = 1306,
    kBrowseCache = 1308,
    kCacheLifetime = 1309,
    kCacheLifetimeSpin = 1401,
    kCacheFileLabel = 1310,
    kCacheLifetimeLabel = 1311,

    // Unknown module, HTTP filter pages, Select Module.
    kModuleFile = 1120,  // also the filter pages' file
    kModuleStub = 1124,
    kModuleParameters = 1125,
    kFilterEnable = 1119,
    kFilterCategories = 1121,
    kSelectAll = 1086,
    kClearAll = 1122,
    kInvert = 1123,
    kModuleStubs = 1172,

    // SSL sheets: ciphers and session.
    kRc4 = 1160,
    kDes = 1161,
    kNullCipher = 1163,
    kDiffieHellman = 1162,
    kAdvanced = 1298,
    kSessionCacheFile = 1164,  // also the client authentication's cache
    kSessionLifetime = 1165,
    kMaxChainLength = 1195,
    kCompression = 1318,
    kCheckCertificateNames = 1176,

    // SSL sheets: the suites of Advanced.
    kRc4Md5Suite = 1300,
    kRc4ShaSuite = 1301,
    kRc4ExportSuite = 1304,
    kDesShaSuite = 1302,
    kTripleDesSuite = 1303,
    kDesExportSuite = 1305,
    kNullShaSuite = 1154,
    kNullMd5Suite = 1155,
    kReset = 1045,  // also Reset Defaults

    // SSL sheets: certificate, roots, client authentication, password.
    kSslFile = 1168,  // the certificate or roots file
    kCertificateInfo = 1171,
    kCertificateInformation = 1175,  // the information window
    kRoots = 1170,
    kAddRoot = 1043,
    kRemoveRoot = 1169,
    kDescribeRoot = 1041,
    kRequireClientAuth = 1202,
    kClientCertificates = 1203,
    kExplanation = 1204,
    kSecondaryMethods = 1167,
    kNewPassword = 1115,
    kConfirmPassword = 1174,
};

}  // namespace ruleadm::ctl
