// Open a policy file through File > Open, add an access rule through its dialog, move it up,
// save, and read the file back line by line.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QRadioButton>
#include <sstream>

#include "admin/gui/editors/control_ids.h"
#include "admin/gui/editors/rule_dialog.h"
#include "admin/gui/pages/list_tabs.h"
#include "admin/gui/shell/admin_app.h"
#include "admin/gui/shell/controls.h"
#include "admin/gui/shell/zq_sheet.h"
#include "platform/registry.h"
#include "tests/gui/modal_driver.h"
#include "tests/support/test_support.h"

namespace guitest {
namespace {

using namespace ruleadm;

// getline drops each newline and keeps blank lines as empty strings; a newline at the very end of
// the text adds no extra element.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(EndToEnd, OpenAddMoveUpSave) {
    testsupport::TempEnvironment env;
    // Written before the app is built, so that a lookup of this path during start-up finds the
    // temporary directory.
    platform::RegSetString("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\sentryd.exe",
                           "Path", env.Root());
    const std::string path = env.WriteFile("policy.conf",
                                           "#--Quorvane-ConfigFile-2\n"
                                           "alias network lan 192.168.1.0/255.255.255.0\n"
                                           "auth - - -\n"
                                           "permit - - 192.168.1.0/255.255.255.0 - - - - -\n"
                                           "deny - - - - - - - -\n");

    CAdminApp app(CAdminApp::Options{false, false, true});
    // Starts with no file argument, so the policy comes in only through OnFileOpen below.
    ASSERT_TRUE(app.InitInstance({}));
    CZqSheet* sheet = app.Sheet();

    ModalDriver driver;
    // Handlers are used in the order they are queued, so the file picker has to come before the
    // rule dialog.
    driver.Expect(PickFile(QString::fromStdString(path)));
    // Deny SMTP from the LAN to anywhere.
    driver.Expect(DriveDialog<CRuleDlg>([](CRuleDlg* d) {
        FindControlAs<QRadioButton>(d, ctl::kDeny)->click();
        auto* source = FindControlAs<QComboBox>(d, ctl::kSource);
        // findText gives -1 when the alias is not listed, which would leave no source chosen, so
        // this step also depends on the opened policy's aliases reaching the dialog.
        source->setCurrentIndex(source->findText(QStringLiteral("lan")));
        FindControlAs<QRadioButton>(d, ctl::kSomeDestinationPorts)->click();
        FindControlAs<QLineEdit>(d, ctl::kDestinationPorts)->setText(QStringLiteral("smtp"));
    }));
    CAccessTab* access = sheet->PageOf<CAccessTab>();
    ASSERT_NE(access, nullptr);
    // Both calls that raise a dialog sit inside Run, because the driver polls only while its
    // action is executing.
    driver.Run([&] {
        sheet->OnFileOpen();
        sheet->Tabs()->setCurrentWidget(access);
        FindControlAs<QPushButton>(access, kAddButton)->click();
    });
    // A handler left over means a dialog never came up; an unexpected entry means an extra one
    // did, such as an error box. Either makes the later checks meaningless, hence ASSERT.
    ASSERT_EQ(driver.Pending(), 0);
    ASSERT_TRUE(driver.Unexpected().isEmpty()) << driver.Unexpected().join("; ").toStdString();
    EXPECT_EQ(sheet->windowTitle(), QStringLiteral("Administration Tool - [policy.conf]"));
    ASSERT_EQ(access->SelectedIndex(), 2);  // the new rule, at the end
    // Moves the new rule from index 2 to 1, above the catch-all deny, and the selection has to
    // follow it.
    FindControlAs<QAbstractButton>(access, kUpButton)->click();
    EXPECT_EQ(access->SelectedIndex(), 1);
    EXPECT_TRUE(app.Doc().IsModified());

    ASSERT_TRUE(sheet->OnFileSave());
    EXPECT_FALSE(app.Doc().IsModified());
    // More than the input plus one rule: saving also writes the banner, the Logging lines and the
    // timeout. The source picked as "lan" comes out as its address and mask, while "smtp" stays as
    // typed.
    const std::vector<std::string> expected = {
        "#--Quorvane-ConfigFile-2",
        "# This file was automatically generated!",
        "# Think twice before editing by hand.",
        "",
        "Logging system error system",
        "Logging security error system",
        "Logging misc error system",
        "alias network lan 192.168.1.0/255.255.255.0",
        "auth - - -",
        "permit - - 192.168.1.0/255.255.255.0 - - - - -",
        "deny - - 192.168.1.0/255.255.255.0 - - smtp - -",
        "deny - - - - - - - -",
        "timeout 15 minutes",
    };
    EXPECT_EQ(Lines(testsupport::ReadFile(path)), expected);
}

}  // namespace
}  // namespace guitest
