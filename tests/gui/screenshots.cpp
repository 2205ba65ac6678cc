// Draws the main window and the access rule editor over a sample policy and saves them as
// PNG files for the documentation: `xvfb-run -a build/bin/ruleadm_screenshots docs/images`.
#include <QApplication>
#include <QDir>
#include <QTimer>
#include <cstdio>

#include "admin/gui/admin_app.h"
#include "admin/gui/list_tabs.h"
#include "admin/gui/rule_dialog.h"
#include "admin/gui/zq_sheet.h"
#include "platform/registry.h"
#include "tests/support/test_support.h"

namespace {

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
    "auth 192.168.1.0/255.255.255.0 - null,pwd\n"
    "permit - connect 192.168.1.0/255.255.255.0 - - 443 @ops Office\n"
    "permit - connect,bind 192.168.1.0/255.255.255.0 .partner.example - - - -\n"
    "deny - - 10.20.0.0/255.255.0.0 - - - - -\n"
    "deny - - - - - - - -\n";

bool Save(QWidget* widget, const QString& path) {
    const bool ok = widget->grab().save(path);
    std::fprintf(stderr, "%s %s\n", ok ? "wrote" : "could not write", qPrintable(path));
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationDisplayName(QStringLiteral("ruleadm"));
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    QDir().mkpath(out);
    testsupport::TempEnvironment env;
    platform::RegSetString("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\sentryd.exe",
                           "Path", env.Root());
    const std::string policy = env.WriteFile("sentryd.conf", kSample);

    ruleadm::CAdminApp app(ruleadm::CAdminApp::Options{false, false, true});
    if (!app.InitInstance({QString::fromStdString(policy)})) return 1;
    ruleadm::CZqSheet* sheet = app.Sheet();
    auto* access = sheet->PageOf<ruleadm::CAccessTab>();
    sheet->Tabs()->setCurrentWidget(access);
    access->SelectIndex(0);

    bool ok = true;
    auto* editor = new ruleadm::CRuleDlg(sheet, app.Doc(), ruleadm::CRuleDlg::Mode::Access, false);
    editor->SetAccessRule(*app.Doc().accessRules.at(0));
    QTimer::singleShot(300, [&] {
        ok = Save(sheet, out + QStringLiteral("/main-window.png")) && ok;
        editor->show();
    });
    QTimer::singleShot(600, [&] {
        ok = Save(editor, out + QStringLiteral("/access-rule-editor.png")) && ok;
        editor->Tabs()->setCurrentIndex(ruleadm::CRuleDlg::kCommands);
    });
    QTimer::singleShot(900, [&] {
        ok = Save(editor, out + QStringLiteral("/access-rule-commands.png")) && ok;
        delete editor;
        QApplication::quit();
    });
    QApplication::exec();
    return ok ? 0 : 1;
}
