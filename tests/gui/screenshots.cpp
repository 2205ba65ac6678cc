// Draws every page of the main window, the editors, the smaller dialogs and the traffic window
// over a sample policy and saves them as PNG files for the documentation:
// `xvfb-run -a -s "-screen 0 1366x768x24" build/bin/ruleadm_screenshots docs/images`.
#include <QApplication>
#include <QDir>
#include <QRegularExpression>
#include <QTabWidget>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "admin/gui/editors/group_dialog.h"
#include "admin/gui/editors/network_dialog.h"
#include "admin/gui/editors/route_dialogs.h"
#include "admin/gui/editors/rule_dialog.h"
#include "admin/gui/editors/server_dialog.h"
#include "admin/gui/editors/time_dialog.h"
#include "admin/gui/pages/file_locations_dialog.h"
#include "admin/gui/pages/list_tabs.h"
#include "admin/gui/shell/about_dialog.h"
#include "admin/gui/shell/admin_app.h"
#include "admin/gui/shell/strings.h"
#include "admin/gui/shell/zq_sheet.h"
#include "admin/gui/traffic/traffic_window.h"
#include "platform/registry.h"
#include "tests/support/test_support.h"

namespace {

// Starts the application on a sample policy, puts each window to be documented into a fixed state
// and saves a grab of it. main() prepares the environment, the registry value and the policy file,
// starts CAdminApp, takes the sheet and document from it, and passes each window to Save().
// Editors are filled from the sample by position, so the order of these lines decides which entry
// a picture shows. A failed picture doesn't stop the run but makes the exit code 1.
constexpr char kSample[] =
    "#--Quorvane-ConfigFile-2\n"
    "alias network lan 192.168.1.0/255.255.255.0\n"
    "alias network dmz 10.20.0.0/255.255.0.0\n"
    "alias network partners .partner.example\n"
    "alias server upstream proxy.example 1080 5\n"
    "alias group ops Operators alice,bob\n"
    "alias time Office days Mon,Tue,Wed,Thu,Fri 8:00:00 - 18:00:00\n"
    "module pwd - -\n"
    "sentryd .partner.example - proxy.example 1080\n"
    "route 10.20.0.0/255.255.0.0 - eth1\n"
    "auth 192.168.1.0/255.255.255.0 - null,pwd\n"
    "ban 10.99.0.0/255.255.0.0 -\n"
    "permit - connect 192.168.1.0/255.255.255.0 - - 443 @ops Office\n"
    "permit - connect,bind 192.168.1.0/255.255.255.0 .partner.example - - - -\n"
    "deny - - 10.20.0.0/255.255.0.0 - - - - -\n"
    "deny - - - - - - - -\n"
    "filter quorvane - - 192.168.1.0/255.255.255.0 - - 80 - -\n";

bool Save(QWidget* widget, const QString& path) {
    widget->show();
    // Lets the queued show and layout events run first, so the grab has the final geometry. grab()
    // renders the widget itself, which leaves the window manager's frame out of the picture.
    QApplication::processEvents();
    const bool ok = widget->grab().save(path);
    std::fprintf(stderr, "%s %s\n", ok ? "wrote" : "could not write", qPrintable(path));
    return ok;
}

// "Access Control" -> "access-control".
QString FileName(const QString& caption) {
    // Lower case comes first because the pattern keeps only a-z and 0-9. Two tabs whose captions
    // reduce to the same name would write the same file.
    QString name = ruleadm::StripMnemonic(caption).toLower();
    name.replace(QRegularExpression(QStringLiteral("[^a-z0-9]+")), QStringLiteral("-"));
    return name;
}

// A few connections as the server reports them, for the traffic window's picture.
void FeedTraffic(ruleadm::CTrafficWindow& window) {
    const auto now = monitorview::Clock::now();
    const char* const clients[] = {"192.168.1.20", "192.168.1.31", "192.168.1.44", "10.20.4.7"};
    const char* const users[] = {"alice", "bob", "", "carol"};
    const char* const destinations[] = {"www.partner.example", "mail.example", "10.20.0.9",
                                        "downloads.example"};
    const uint16_t commands[] = {1, 1, 2, 1};
    std::vector<monitor::DecodedRecord> records;
    for (uint32_t i = 0; i < 4; ++i) {
        monitor::DecodedRecord r;
        r.processId = 1;
        // Also the scale for this connection's growth in the second snapshot below.
        r.threadHandle = i;
        r.flags = i == 2 ? monitor::kMonFailure : monitor::kMonUpdate;
        // Start times are staggered: 40 seconds ago for the first record, 160 for the fourth.
        r.startTime = static_cast<uint32_t>(std::time(nullptr)) - 40 * (i + 1);
        r.command = commands[i];
        r.clientHostName = std::string(clients[i]) + ":" + std::to_string(50000 + i);
        r.userName = users[i];
        r.destinationHostName = destinations[i];
        r.destinationService = i == 1 ? "25" : "443";
        r.bytesIn = 180000u * (i + 1) * (i + 1);
        r.bytesOut = 9000u * (i + 1);
        if (i == 2) r.failureText = "denied by access control";
        records.push_back(r);
    }
    // Two snapshots two seconds apart give the rates.
    window.Apply(records, now - std::chrono::seconds(2));
    for (monitor::DecodedRecord& r : records) {
        // Over two seconds the first connection gains 90000 bytes, 45000 a second, and the fourth
        // 360000, 180000 a second; bytesOut grows by 4000 for each, 2000 a second. Process and
        // thread stay the same, so both snapshots describe the same connections.
        r.bytesIn += 90000u * (r.threadHandle + 1);
        r.bytesOut += 4000u;
    }
    window.Apply(records, now);
    window.TickAt(now);
    // The sine swings between 100000 and 500000 and takes about 57 samples a wave, so 120 samples
    // show two; the remainder term adds a sawtooth of up to 12000.
    for (int s = 0; s < 120; ++s)
        window.Graph()->AddSample(300000 + 200000 * std::sin(s / 9.0) + 2000.0 * (s % 7));
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationDisplayName(QStringLiteral("ruleadm"));
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    QDir().mkpath(out);
    // Declared before `app`, so it is destroyed after it: the application works on a policy file
    // written through this object.
    testsupport::TempEnvironment env;
    platform::RegSetString("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\sentryd.exe",
                           "Path", env.Root());
    const std::string policy = env.WriteFile("sentryd.conf", kSample);

    ruleadm::CAdminApp app(ruleadm::CAdminApp::Options{false, false, true});
    // The sheet and the document are fetched only after this has succeeded.
    if (!app.InitInstance({QString::fromStdString(policy)})) return 1;
    ruleadm::CZqSheet* sheet = app.Sheet();
    document::CPolicyDoc& doc = app.Doc();
    bool ok = true;

    // Every page, and the main window on Access Control for the overview.
    for (int i = 0; i < sheet->Tabs()->count(); ++i) {
        sheet->Tabs()->setCurrentIndex(i);
        // Save() stands on the left of && so that it runs even when an earlier picture failed; `ok
        // && Save(...)` would skip every later one.
        ok = Save(sheet,
                  out + QStringLiteral("/page-%1.png").arg(FileName(sheet->Tabs()->tabText(i)))) &&
             ok;
    }
    auto* access = sheet->PageOf<ruleadm::CAccessTab>();
    sheet->Tabs()->setCurrentWidget(access);
    access->SelectIndex(0);
    ok = Save(sheet, out + QStringLiteral("/main-window.png")) && ok;

    // Every editor, filled from an entry of the sample where it edits one.
    {
        // Each editor lives in its own block, so it is destroyed before the next one is shown.
        ruleadm::CRuleDlg editor(sheet, doc, ruleadm::CRuleDlg::Mode::Access, false);
        editor.SetAccessRule(*doc.accessRules.at(0));
        ok = Save(&editor, out + QStringLiteral("/access-rule-editor.png")) && ok;
        editor.Tabs()->setCurrentIndex(ruleadm::CRuleDlg::kCommands);
        ok = Save(&editor, out + QStringLiteral("/access-rule-commands.png")) && ok;
    }
    {
        // The last argument is true for the editors left without an entry, and false for those
        // that are given one.
        ruleadm::CRuleDlg editor(sheet, doc, ruleadm::CRuleDlg::Mode::Filter, true);
        ok = Save(&editor, out + QStringLiteral("/filter-rule-editor.png")) && ok;
    }
    {
        // The ban shares a list with the auth line and is last because it follows it in the
        // sample.
        ruleadm::CAuthDlg editor(sheet, doc, false);
        editor.SetEntry(*doc.authRules.back());  // the ban
        ok = Save(&editor, out + QStringLiteral("/authentication-editor.png")) && ok;
    }
    {
        ruleadm::CProxyChainDlg editor(sheet, doc, false);
        editor.SetEntry(*doc.proxyChains.at(0));
        ok = Save(&editor, out + QStringLiteral("/proxy-chain-editor.png")) && ok;
    }
    {
        ruleadm::CRouteDlg editor(sheet, doc, true);
        ok = Save(&editor, out + QStringLiteral("/route-editor.png")) && ok;
    }
    {
        ruleadm::CServerDlg editor(sheet, doc, false);
        editor.SetEntry(*doc.serverAliases.at(0));
        ok = Save(&editor, out + QStringLiteral("/server-editor.png")) && ok;
    }
    {
        ruleadm::CNetworkDlg editor(sheet, doc, true);
        ok = Save(&editor, out + QStringLiteral("/network-alias-editor.png")) && ok;
    }
    {
        // An IPv6 network: the address fields show their IPv6 line.
        document::CNetworkAlias v6;
        // Built by hand and not added to `doc`, as the sample has no IPv6 alias. For this subnet
        // secondAddress carries the prefix length, 48, where the sample's IPv4 aliases write a
        // mask.
        v6.kind = document::CNetworkAlias::kSubnet;
        v6.name = "v6lan";
        v6.address = "2001:db8:1::";
        v6.secondAddress = "48";
        ruleadm::CNetworkDlg editor(sheet, doc, false);
        editor.SetEntry(v6);
        ok = Save(&editor, out + QStringLiteral("/network-alias-editor-ipv6.png")) && ok;
    }
    {
        ruleadm::CTimeDlg editor(sheet, doc, false);
        editor.SetEntry(*doc.timeAliases.at(0));
        ok = Save(&editor, out + QStringLiteral("/time-alias-editor.png")) && ok;
    }
    {
        ruleadm::CGroupAliasDlg editor(sheet, doc, true);
        ok = Save(&editor, out + QStringLiteral("/group-alias-editor.png")) && ok;
    }
    {
        ruleadm::CFileLocationsDlg dialog(sheet);
        ok = Save(&dialog, out + QStringLiteral("/file-locations.png")) && ok;
    }
    {
        ruleadm::CAboutDlg dialog(sheet);
        ok = Save(&dialog, out + QStringLiteral("/about.png")) && ok;
    }
    {
        ruleadm::CTrafficWindow window;
        // This program sends nothing to the socket; the connections in the picture come from
        // FeedTraffic().
        window.Listen(QString::fromStdString(env.RunDir() + "/monitor.sock"));
        FeedTraffic(window);
        ok = Save(&window, out + QStringLiteral("/traffic-window.png")) && ok;
    }
    return ok ? 0 : 1;
}
