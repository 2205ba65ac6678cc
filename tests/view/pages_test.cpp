// The General and Logging pages, Choose Folder and File Locations, offscreen: what they show,
// what a change puts into the document and the lines the document then writes.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <algorithm>

#include "admin/gui/pages/control_ids.h"
#include "admin/gui/pages/file_locations_dialog.h"
#include "admin/gui/pages/general_page.h"
#include "admin/gui/pages/logging_page.h"
#include "admin/gui/shell/controls.h"
#include "admin/gui/shell/settings.h"
#include "admin/gui/shell/strings.h"
#include "platform/registry.h"
#include "tests/gui/gui_fixture.h"
#include "tests/gui/modal_driver.h"

namespace {

using namespace ruleadm;
using guitest::AnswerMessage;
using guitest::ModalDriver;
using guitest::PolicyLines;

// EXPECT is used because gtest's ASSERT macros cannot stand in a function that returns a value. A
// missing control therefore returns null, and callers dereference it at once, so the failure
// naming the id is logged just before the crash.
template <class W>
W* Control(const QWidget* root, int id) {
    W* w = FindControlAs<W>(root, id);
    EXPECT_NE(w, nullptr) << "control " << id;
    return w;
}

// Compares whole lines, so "set SOCKS5_IPV6" does not match "set SOCKS5_IPV6 1". The lines are
// fetched again on each call and so reflect the document as it is now.
bool HasLine(const document::CPolicyDoc& doc, const std::string& line) {
    const auto lines = PolicyLines(doc);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Meant for checking that a setting is absent whatever its value. rfind with position 0 can match
// only at the start of the line.
bool HasLineStarting(const document::CPolicyDoc& doc, const std::string& prefix) {
    for (const std::string& line : PolicyLines(doc))
        if (line.rfind(prefix, 0) == 0) return true;
    return false;
}

// The document, the temporary environment and LoadPolicy used below are inherited from GuiTest.
// LogPageTest builds on this class in turn.
class SettingsPagesTest : public guitest::GuiTest {};

TEST_F(SettingsPagesTest, GeneralPageShowsAndChangesTheSettings) {
    // The lines cover both polarities. SOCKS5_NOIDENT 1 must show as an unchecked identd box,
    // while reverse DNS has no line at all and must show as checked. SOCKS5_IPV6 stands without a
    // value and still counts as on.
    LoadPolicy(
        "set SOCKS5_NOIDENT 1\n"
        "set SOCKS5_UDPBIND 1\n"
        "set SOCKS5_IPV6\n"
        "set SOCKS5_BINDPORT 1081\n"
        "timeout 2 hours\n");
    CGeneralTab page(doc);
    EXPECT_FALSE(doc.IsModified());  // filling marks nothing
    EXPECT_EQ(Control<QLineEdit>(&page, ctl::kListenPort)->text(), "1081");
    EXPECT_FALSE(Control<QCheckBox>(&page, ctl::kUseIdentd)->isChecked());
    EXPECT_TRUE(Control<QCheckBox>(&page, ctl::kReverseDns)->isChecked());
    EXPECT_FALSE(Control<QCheckBox>(&page, ctl::kUdpFromAnyone)->isChecked());
    EXPECT_TRUE(Control<QCheckBox>(&page, ctl::kUdpBind)->isChecked());
    EXPECT_TRUE(Control<QCheckBox>(&page, ctl::kUseIpv6)->isChecked());
    EXPECT_EQ(Control<QLineEdit>(&page, ctl::kTimeout)->text(), "2");
    EXPECT_EQ(Control<QComboBox>(&page, ctl::kTimeoutUnit)->currentText(), "Hours");

    // click() toggles, so each result depends on the state checked above: identd starts off,
    // reverse DNS on and UDP from anyone off.
    Control<QCheckBox>(&page, ctl::kUseIdentd)->click();   // on
    Control<QCheckBox>(&page, ctl::kReverseDns)->click();  // off
    Control<QCheckBox>(&page, ctl::kUdpFromAnyone)->click();
    // The setting was loaded without a value but is written with an explicit 1. Switching it off
    // below removes the line instead of writing a 0.
    EXPECT_TRUE(HasLine(doc, "set SOCKS5_IPV6 1"));
    Control<QCheckBox>(&page, ctl::kUseIpv6)->click();  // off
    EXPECT_FALSE(HasLineStarting(doc, "set SOCKS5_IPV6"));
    EXPECT_TRUE(doc.IsModified());
    EXPECT_TRUE(doc.useIdentd);
    EXPECT_FALSE(HasLine(doc, "set SOCKS5_NOIDENT 1"));
    EXPECT_TRUE(HasLine(doc, "set SOCKS5_NOREVERSEMAP 1"));
    EXPECT_TRUE(HasLine(doc, "set SOCKS5_RECVFROMANYONE 1"));

    QLineEdit* port = Control<QLineEdit>(&page, ctl::kListenPort);
    // setText emits textChanged but not editingFinished, so this shows that the document follows
    // the text while it is still being edited.
    port->setText("8080");
    EXPECT_TRUE(HasLine(doc, "set SOCKS5_BINDPORT 8080"));
    // Ports the server cannot listen on are not taken.
    for (const char* bad : {"0", "", "70000"}) {
        // 0 and 70000 lie outside 1 to 65535 and "" is no number, so the document keeps 8080 while
        // the edit shows the bad text.
        port->setText(bad);
        EXPECT_EQ(doc.socksPort, 8080) << bad;
    }
    // Emitted by hand, since no key press or focus change happens here. The edit still holds
    // "70000" from the loop, and finishing must bring back the last accepted port.
    emit port->editingFinished();
    EXPECT_EQ(port->text(), "8080");

    QLineEdit* timeout = Control<QLineEdit>(&page, ctl::kTimeout);
    timeout->setText("30");
    // Qt emits activated only for a user's choice, so the test raises it itself. The emission does
    // not move the combo's current index; the 3 travels only as the argument and must come out as
    // days.
    emit Control<QComboBox>(&page, ctl::kTimeoutUnit)->activated(3);
    EXPECT_TRUE(HasLine(doc, "timeout 30 days"));
    for (const char* ignored : {"0", ""}) {
        // Neither a zero nor an empty timeout may replace the 30 accepted above.
        timeout->setText(ignored);
        EXPECT_EQ(doc.timeout.value, 30) << ignored;
    }

    // File New: the page shows the defaults again, and 1080 writes no port line.
    doc.Reset();
    // Clear follows Reset so that the page has the default document to show. The port pointer
    // taken earlier is read again below, so Clear has to keep the existing widgets.
    page.Clear();
    EXPECT_FALSE(doc.IsModified());
    EXPECT_EQ(port->text(), "1080");
    EXPECT_FALSE(Control<QCheckBox>(&page, ctl::kUseIdentd)->isChecked());
    EXPECT_FALSE(HasLineStarting(doc, "set SOCKS5_BINDPORT"));
    EXPECT_TRUE(HasLine(doc, "set SOCKS5_NOIDENT 1"));  // IDENTD is off after a reset
}

class LogPageTest : public SettingsPagesTest {
  protected:
    // A server directory that counts its lookups.
    std::function<QString()> Directory() {
        // The lambda captures the fixture, which outlives the page because each page is a local of
        // the test body.
        return [this] {
            ++lookups;
            return QStringLiteral("/srv/sentryd/");
        };
    }
    // Still 0 after construction and Reload, which proves that the page does not ask for the
    // server directory before it is shown.
    int lookups = 0;
};

TEST_F(LogPageTest, FillsOnlyOnceShownAndLookingChangesNothing) {
    CLogTab page(doc, Directory());
    page.Reload();
    EXPECT_FALSE(page.IsCreated());
    EXPECT_FALSE(doc.IsModified());
    EXPECT_EQ(lookups, 0);

    // The full text is kept because the modified flag alone would miss a change made without
    // setting it.
    const std::string before = doc.ConfigText();
    page.show();
    ASSERT_TRUE(page.IsCreated());
    // An installed server logs under /var/log, never beside its program.
    EXPECT_EQ(Control<QLineEdit>(&page, ctl::kSecurityFile)->text(),
              "/var/log/sentryd/security.log");
    EXPECT_EQ(Control<QLineEdit>(&page, ctl::kSystemFile)->text(), "/var/log/sentryd/system.log");
    EXPECT_EQ(Control<QLineEdit>(&page, ctl::kMiscFile)->text(), "/var/log/sentryd/misc.log");
    EXPECT_EQ(Control<QLineEdit>(&page, ctl::kAuditPath)->text(), "/var/log/sentryd/accounting");
    // The default paths are visible although their edits are disabled, as neither file logging nor
    // auditing is on yet.
    EXPECT_FALSE(Control<QLineEdit>(&page, ctl::kSecurityFile)->isEnabled());
    EXPECT_FALSE(Control<QLineEdit>(&page, ctl::kAuditPath)->isEnabled());
    EXPECT_FALSE(doc.IsModified());
    EXPECT_EQ(doc.ConfigText(), before);

    // File New: the defaults with capitals, still nothing changed.
    doc.Reset();
    page.Clear();
    EXPECT_EQ(Control<QLineEdit>(&page, ctl::kSecurityFile)->text(),
              "/var/log/sentryd/Security.log");
    EXPECT_EQ(Control<QLineEdit>(&page, ctl::kMiscFile)->text(), "/var/log/sentryd/Misc.log");
    EXPECT_FALSE(doc.IsModified());
    EXPECT_FALSE(HasLineStarting(doc, "set SOCKS5_AUDIT_ROOT"));

    // Turning a file on takes the path shown.
    Control<QCheckBox>(&page, ctl::kSecurityToFile)->click();
    EXPECT_TRUE(doc.IsModified());
    EXPECT_EQ(doc.securityLog.file, "/var/log/sentryd/Security.log");
}

TEST_F(LogPageTest, ACheckoutServerLogsIntoItsRunDirectory) {
    const QString top = QString::fromStdString(env.Root()) + QStringLiteral("/checkout");
    // Builds the layout of a source checkout: build/bin for the program and, beside build, a
    // scripts/run file. From <top>/build/bin/ the logs must then go to <top>/.run/. The run file
    // stays empty, so its presence has to be enough.
    ASSERT_TRUE(QDir().mkpath(top + QStringLiteral("/build/bin")));
    ASSERT_TRUE(QDir().mkpath(top + QStringLiteral("/scripts")));
    QFile run(top + QStringLiteral("/scripts/run"));
    ASSERT_TRUE(run.open(QIODevice::WriteOnly));
    run.close();
    const QString bin = top + QStringLiteral("/build/bin/");
    EXPECT_EQ(DefaultLogDirectory(bin), top + QStringLiteral("/.run/"));
    EXPECT_EQ(DefaultAuditDirectory(bin), top + QStringLiteral("/.run/accounting"));
    // A directory outside such a layout, or an empty one when no server is known, falls back to
    // the system log directory.
    EXPECT_EQ(DefaultLogDirectory(QStringLiteral("/usr/sbin/")), "/var/log/sentryd/");
    EXPECT_EQ(DefaultLogDirectory(QString()), "/var/log/sentryd/");
}

TEST_F(LogPageTest, LevelsDestinationsAndAudit) {
    // One line for each kind of destination: "system" ticks the event log box, "none" ticks
    // nothing, and "file" ticks the file box and supplies the path.
    LoadPolicy(
        "Logging security warning system\n"
        "Logging system error none\n"
        "Logging misc info file /var/log/sentryd/misc.log\n");
    CLogTab page(doc, Directory());
    page.show();
    EXPECT_EQ(Control<QComboBox>(&page, ctl::kSecurityLevel)->currentText(), "Warning");
    EXPECT_EQ(Control<QComboBox>(&page, ctl::kMiscLevel)->currentText(), "Information");
    EXPECT_TRUE(Control<QCheckBox>(&page, ctl::kSecurityEventLog)->isChecked());
    EXPECT_TRUE(Control<QCheckBox>(&page, ctl::kMiscToFile)->isChecked());
    EXPECT_TRUE(Control<QLineEdit>(&page, ctl::kMiscFile)->isEnabled());
    EXPECT_EQ(Control<QLineEdit>(&page, ctl::kMiscFile)->text(), "/var/log/sentryd/misc.log");

    // Raised by hand as a user's choice would be; index 6 must be written as hyperdebug. The two
    // clicks then replace "none" with both destinations, joined by a comma without a space.
    emit Control<QComboBox>(&page, ctl::kSystemLevel)->activated(6);
    Control<QCheckBox>(&page, ctl::kSystemEventLog)->click();
    Control<QCheckBox>(&page, ctl::kSystemLoggingTool)->click();
    EXPECT_TRUE(HasLine(doc, "Logging system hyperdebug system,zlog"));

    // Security to a file as well: the file edit comes alive and is what gets written.
    Control<QCheckBox>(&page, ctl::kSecurityToFile)->click();
    EXPECT_TRUE(Control<QLineEdit>(&page, ctl::kSecurityFile)->isEnabled());
    EXPECT_TRUE(Control<QPushButton>(&page, ctl::kSecurityBrowse)->isEnabled());
    // The path must reach the document on the text change alone, with no editingFinished.
    Control<QLineEdit>(&page, ctl::kSecurityFile)->setText("/var/log/sentryd/sec.log");
    EXPECT_TRUE(HasLine(doc, "Logging security warning system,file /var/log/sentryd/sec.log"));
    Control<QCheckBox>(&page, ctl::kSecurityEventLog)->click();  // off
    EXPECT_TRUE(HasLine(doc, "Logging security warning file /var/log/sentryd/sec.log"));
    Control<QCheckBox>(&page, ctl::kSecurityToFile)->click();  // off again
    EXPECT_FALSE(Control<QLineEdit>(&page, ctl::kSecurityFile)->isEnabled());
    // With the last destination gone the line says "none" and drops the path, but the level stays
    // at warning.
    EXPECT_TRUE(HasLine(doc, "Logging security warning none"));

    // The audit root follows the check box and the path edit.
    QCheckBox* audit = Control<QCheckBox>(&page, ctl::kAudit);
    // Turning auditing on writes the default path already on show, without the user having to edit
    // it. Turning it off removes the whole line and disables the browse button.
    audit->click();
    EXPECT_TRUE(Control<QLineEdit>(&page, ctl::kAuditPath)->isEnabled());
    EXPECT_TRUE(HasLine(doc, "set SOCKS5_AUDIT_ROOT /var/log/sentryd/accounting"));
    Control<QLineEdit>(&page, ctl::kAuditPath)->setText("/var/audit");
    EXPECT_TRUE(HasLine(doc, "set SOCKS5_AUDIT_ROOT /var/audit"));
    audit->click();
    EXPECT_FALSE(HasLineStarting(doc, "set SOCKS5_AUDIT_ROOT"));
    EXPECT_FALSE(Control<QPushButton>(&page, ctl::kAuditBrowse)->isEnabled());
}

TEST_F(SettingsPagesTest, FolderTexts) {
    const QString existing = QString::fromStdString(env.Root());
    // An accepted folder comes back without trailing slashes, except for "/" itself, which would
    // otherwise become empty. A missing folder is a well-formed absolute path that does not exist
    // yet. Relative, empty and wildcard-like texts are refused.
    struct Case {
        QString text;
        FolderCheck::Verdict verdict;
        QString folder;
    } cases[] = {
        {existing + "/", FolderCheck::kAccepted, existing},
        {existing + "//", FolderCheck::kAccepted, existing},
        {"/", FolderCheck::kAccepted, "/"},
        {existing + "/new", FolderCheck::kMissing, existing + "/new"},
        {"relative/dir", FolderCheck::kRefused, {}},
        {"", FolderCheck::kRefused, {}},
        {"/tmp/a*b", FolderCheck::kRefused, {}},
        {"/tmp/a|b", FolderCheck::kRefused, {}},
        {"/tmp/\"x\"", FolderCheck::kRefused, {}},
    };
    for (const Case& c : cases) {
        const FolderCheck check = CheckFolderText(c.text);
        EXPECT_EQ(check.verdict, c.verdict) << c.text.toStdString();
        // For a refused text only the verdict counts; the empty folder in its row is just filler.
        if (c.verdict != FolderCheck::kRefused) {
            EXPECT_EQ(check.folder, c.folder);
        }
    }
}

TEST_F(SettingsPagesTest, ChooseFolderAsksBeforeCreatingAndRefusesBadTexts) {
    // Two levels are missing, audit and deep, so a Yes has to create the parent as well.
    const QString missing = QString::fromStdString(env.Root()) + "/audit/deep";
    QString folder;
    ModalDriver driver;
    QString text;
    // The answer is queued before the call, because the message box blocks inside ValidateFolder
    // until something closes it.
    driver.Expect(AnswerMessage(QMessageBox::No, &text));
    driver.Run([&] { EXPECT_FALSE(CChooseFolderDlg::ValidateFolder(nullptr, missing, &folder)); });
    EXPECT_EQ(text, "The folder '" + missing +
                        "' does not exist.\n\nDo you want the folder to be created?");
    EXPECT_FALSE(QDir(missing).exists());

    driver.Expect(AnswerMessage(QMessageBox::Yes));
    // The trailing slash is added on purpose: the folder handed back must equal the path without
    // it.
    driver.Run(
        [&] { EXPECT_TRUE(CChooseFolderDlg::ValidateFolder(nullptr, missing + "/", &folder)); });
    EXPECT_EQ(folder, missing);
    EXPECT_TRUE(QDir(missing).exists());

    // A refused start ends the dialog as if cancelled, after the warning.
    driver.Expect(AnswerMessage(QMessageBox::Ok, &text));
    driver.Run([&] {
        CChooseFolderDlg dialog(nullptr, QStringLiteral("audit"));
        EXPECT_EQ(dialog.exec(), QDialog::Rejected);
    });
    EXPECT_EQ(text, "The current folder cannot be changed to 'audit'.");
    // Fails if a dialog appeared that no Expect had announced, such as a second question.
    EXPECT_TRUE(driver.Unexpected().isEmpty()) << driver.Unexpected().join("; ").toStdString();
}

TEST_F(SettingsPagesTest, ChooseFolderListsThePathAndItsSubfolders) {
    const QString root = QString::fromStdString(env.Root());
    // b gets a child so that the list has something below the current folder. A and c are its
    // siblings and matter once the parent is shown.
    QDir(root).mkpath("b/x");
    QDir(root).mkpath("A");
    QDir(root).mkpath("c");
    CChooseFolderDlg dialog(nullptr, root);
    dialog.ShowFolder(root + "/b");
    auto* list = Control<QListWidget>(&dialog, ctl::kFolders);
    ASSERT_GE(list->count(), 3);
    // The list runs from "/" down the path to the current folder, followed by that folder's
    // children. For <root>/b the current row is therefore b and the last row x. Names are trimmed
    // because only the text matters here, not its padding.
    EXPECT_EQ(list->item(0)->text(), "/");
    EXPECT_EQ(list->currentItem()->text().trimmed(), "b");
    EXPECT_EQ(list->item(list->count() - 1)->text().trimmed(), "x");
    EXPECT_EQ(Control<QLineEdit>(&dialog, ctl::kFolder)->text(), root + "/b");

    // Activating the parent shows it; its sub-folders come sorted ignoring case.
    list->setCurrentRow(list->currentRow() - 1);
    emit list->itemActivated(list->currentItem());
    EXPECT_EQ(Control<QLineEdit>(&dialog, ctl::kFolder)->text(), root);
    QStringList children;
    // Everything after the current row is one of its children. The joined text is compared
    // exactly, so a new folder in the environment's root changes the expected value.
    for (int i = list->currentRow() + 1; i < list->count(); ++i)
        children << list->item(i)->text().trimmed();
    EXPECT_EQ(children.join(","), "A,b,c,registry,run");  // TempEnvironment's own folders too
}

TEST_F(SettingsPagesTest, FileLocationsWritesTheValueAndKeepsItWhenEmpty) {
    ASSERT_EQ(platform::RegSetString(kServerKey, "Configuration File", "/etc/old.conf"), 0);
    {
        // Each dialog has its own scope, so the second one is built from what the first one
        // stored.
        CFileLocationsDlg dialog;
        QLineEdit* edit = Control<QLineEdit>(&dialog, ctl::kConfigurationFile);
        EXPECT_EQ(edit->text(), "/etc/old.conf");
        edit->setText("/etc/sentryd/new.conf");
        // accept() is called without exec(), so no modal loop runs and no driver is needed.
        dialog.accept();
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
    }
    // value_or turns a missing value into "", which fails the comparison instead of reading an
    // empty optional.
    EXPECT_EQ(platform::RegGetString(kServerKey, "Configuration File").value_or(""),
              "/etc/sentryd/new.conf");
    {
        CFileLocationsDlg dialog;
        Control<QLineEdit>(&dialog, ctl::kConfigurationFile)->clear();
        // Accepting an empty edit must leave the stored path alone, neither deleting it nor
        // writing an empty one.
        dialog.accept();
    }
    EXPECT_EQ(platform::RegGetString(kServerKey, "Configuration File").value_or(""),
              "/etc/sentryd/new.conf");
    EXPECT_TRUE(doc.filePath.empty());  // the open document is not touched
}

TEST_F(SettingsPagesTest, FileLocationsReportsAStoreItCannotWrite) {
    // A store root that is a plain file: no key can be opened or created under it.
    const std::string blocked = env.WriteFile("not-a-directory", "");
    // The variable holds for the whole process, so it must be set back before later tests use the
    // store. No fatal assertion stands between the two calls that could return early and skip
    // that.
    qputenv("SENTRYD_REGISTRY", QByteArray::fromStdString(blocked));
    ModalDriver driver;
    QString text;
    driver.Expect(AnswerMessage(QMessageBox::Ok, &text));
    driver.Run([&] {
        // The dialog is created and accepted inside Run, while the store is blocked, so that the
        // driver can answer the error message and keep its text.
        CFileLocationsDlg dialog;
        Control<QLineEdit>(&dialog, ctl::kConfigurationFile)->setText("/etc/sentryd/sentryd.conf");
        dialog.accept();
    });
    qputenv("SENTRYD_REGISTRY", QByteArray::fromStdString(env.Registry()));
    EXPECT_EQ(text, LoadStr(str::kCannotOpenRegistry));
}

}  // namespace
