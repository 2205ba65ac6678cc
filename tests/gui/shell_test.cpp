// The application shell: the save prompts of File New, Open and Exit, caption and settings,
// the instance guard, the status panes and the Tools menu.
#include <gtest/gtest.h>
#include <QFileInfo>

#include <QFile>
#include <QFileDialog>
#include <QTest>

#include "admin/gui/pages/policy_view_window.h"
#include "admin/gui/shell/about_dialog.h"
#include "admin/gui/shell/admin_app.h"
#include "admin/gui/shell/control_ids.h"
#include "admin/gui/shell/controls.h"
#include "admin/gui/shell/help_window.h"
#include "admin/gui/shell/service_status.h"
#include "admin/gui/shell/settings.h"
#include "admin/gui/shell/single_instance.h"
#include "admin/gui/shell/strings.h"
#include "admin/gui/shell/zq_sheet.h"
#include "platform/registry.h"
#include "platform/service/service.h"
#include "tests/gui/modal_driver.h"
#include "tests/support/test_support.h"

namespace guitest {
namespace {

using namespace ruleadm;

// The tests here treat the "Path" value under this key as the server's program directory. SetUp
// fills it in, and the two tests that delete it drive what the shell does without it.
constexpr const char* kAppPaths =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\sentryd.exe";
// Each policy file these tests load starts with this line, followed by a single rule.
const std::string kHeader = "#--Quorvane-ConfigFile-2\n";

// gtest builds a new fixture for each test, so SetUp runs again and no test sees a file changed by
// another. env is declared before the strings because members are built in that order.
class ShellTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The sibling tools live in an empty directory: none of them is offered.
        toolDir = env.Root() + "/bin";
        QDir().mkpath(QString::fromStdString(toolDir));
        platform::RegSetString(kAppPaths, "Path", toolDir);
        // The two files differ only in their rule, permit against deny, so a test can tell from
        // the text or from the rule's action what was loaded or saved.
        first = env.WriteFile("first.conf", kHeader + "permit - - - - - - - -\n");
        second = env.WriteFile("second.conf", kHeader + "deny - - - - - - - -\n");
    }

    // Runs start-up with args as the command line; an empty list leaves the choice of policy to
    // the registry. EXPECT is used because gtest's ASSERT macros need a void function, so the app
    // is returned even when InitInstance fails. A caller that expects a message box during
    // start-up has to make this call inside ModalDriver::Run.
    std::unique_ptr<CAdminApp> Start(const QStringList& args) {
        auto app = std::make_unique<CAdminApp>(CAdminApp::Options{false, false, true});
        EXPECT_TRUE(app->InitInstance(args));
        return app;
    }

    static std::string Read(const std::string& path) { return testsupport::ReadFile(path); }

    testsupport::TempEnvironment env;
    std::string toolDir, first, second;
};

enum class Answer { Yes, No, Cancel };

// Turns the test's own answer into the Qt button the driver presses. Whatever is neither Yes nor
// No becomes Cancel.
QMessageBox::StandardButton Button(Answer a) {
    return a == Answer::Yes ? QMessageBox::Yes
                            : (a == Answer::No ? QMessageBox::No : QMessageBox::Cancel);
}

// Runs all nine pairs of command and answer, each with a new app and one unsaved edit. Every pair
// must show the same question; what follows depends on the answer first and then on the command.
TEST_F(ShellTest, SavePromptsOfNewOpenAndExit) {
    enum class Command { New, Open, Exit };
    for (Command command : {Command::New, Command::Open, Command::Exit}) {
        for (Answer answer : {Answer::Yes, Answer::No, Answer::Cancel}) {
            // Names the failing pair by enum position, counted from 0: "1/2" is Open answered with
            // Cancel.
            const std::string label = std::to_string(static_cast<int>(command)) + "/" +
                                      std::to_string(static_cast<int>(answer));
            // The file is written again on every pass because a Yes saves the deny rule into it.
            // Without this, the next No would find that deny line and look as if it had saved.
            first = env.WriteFile("first.conf", kHeader + "permit - - - - - - - -\n");
            auto app = Start({QString::fromStdString(first)});
            CZqSheet* sheet = app->Sheet();
            document::CPolicyDoc& doc = app->Doc();
            // Action 1 is deny, so this turns the permit rule of first.conf into the line searched
            // for in the file below. The field is set directly, hence the separate MarkModified
            // call.
            doc.accessRules.at(0)->action = 1;  // an unsaved edit
            doc.MarkModified();
            // Taken before the command runs, so that the Cancel case can show the document's text
            // is exactly what it was.
            const std::string edited = doc.ConfigText();

            ModalDriver driver;
            QString question;
            // Replies are queued before Run, in the order the dialogs appear: first the question,
            // then the file picker for Open.
            driver.Expect(AnswerMessage(Button(answer), &question));
            // Cancel ends Open before any file is chosen. A picker queued for that case would
            // never be used and would leave Pending above 0.
            if (command == Command::Open && answer != Answer::Cancel)
                driver.Expect(PickFile(QString::fromStdString(second)));
            // The command does not return until its dialogs are closed, so it is handed to the
            // driver, which answers them while it runs.
            driver.Run([&] {
                switch (command) {
                    case Command::New:
                        sheet->OnFileNew();
                        break;
                    case Command::Open:
                        sheet->OnFileOpen();
                        break;
                    case Command::Exit:
                        sheet->close();
                        break;
                }
            });
            EXPECT_EQ(question, LoadStr(str::kAskSaveChanges)) << label;
            // No reply left over means every expected dialog came up; together with the empty
            // Unexpected list, it shows that no other did.
            EXPECT_EQ(driver.Pending(), 0) << label;
            EXPECT_TRUE(driver.Unexpected().isEmpty()) << label;

            // Yes wrote the edit to the file; No and Cancel left the file alone.
            const bool saved = Read(first).find("deny - - - - - - - -") != std::string::npos;
            EXPECT_EQ(saved, answer == Answer::Yes) << label;
            // Cancel must undo nothing and finish nothing: the edit, the modified state and the
            // visible window all stay, for Exit too. The continue skips the checks below, which
            // hold only for a command that went through.
            if (answer == Answer::Cancel) {
                EXPECT_TRUE(doc.IsModified()) << label;
                EXPECT_EQ(doc.ConfigText(), edited) << label;
                EXPECT_TRUE(sheet->isVisible()) << label;
                continue;
            }
            switch (command) {
                case Command::New:
                    EXPECT_TRUE(doc.accessRules.empty()) << label;
                    EXPECT_EQ(sheet->windowTitle(), CAdminApp::Caption(LoadStr(str::kUntitled)));
                    break;
                case Command::Open:
                    // ASSERT stops the test here if the list is empty, so at(0) below always has a
                    // rule to read.
                    ASSERT_EQ(doc.accessRules.size(), 1u) << label;
                    // The edited rule of first.conf has action 1 as well, so this value alone does
                    // not prove that the other file was loaded. The path and caption checks below
                    // do.
                    EXPECT_EQ(doc.accessRules.at(0)->action, 1) << label;  // second.conf
                    EXPECT_EQ(doc.filePath, second);
                    EXPECT_EQ(sheet->windowTitle(),
                              QStringLiteral("Administration Tool - [second.conf]"));
                    break;
                case Command::Exit:
                    EXPECT_FALSE(sheet->isVisible()) << label;
                    break;
            }
        }
    }
}

// Two dialogs are expected in turn: the save question, answered Yes, and then the error message.
// The failed save has to stop File New before it clears the document.
TEST_F(ShellTest, AFailedSaveKeepsTheDocumentAndSaysWhy) {
    auto app = Start({QString::fromStdString(first)});
    document::CPolicyDoc& doc = app->Doc();
    // The parent directory is never created, so the file cannot be created either.
    const std::string unwritable = env.Root() + "/missing-dir/policy.conf";
    doc.filePath = unwritable;
    doc.MarkModified();
    ModalDriver driver;
    QString failure;
    driver.Expect(AnswerMessage(QMessageBox::Yes));
    driver.Expect(AnswerMessage(QMessageBox::Ok, &failure));
    driver.Run([&] { app->Sheet()->OnFileNew(); });
    // The second argument is left empty and the result trimmed, so only the text up to the reason
    // is compared. The reason itself may vary with the system.
    EXPECT_TRUE(failure.startsWith(
        FormatStr(str::kCannotSave, {QString::fromStdString(unwritable), QString()}).trimmed()))
        << failure.toStdString();
    // New did not go on: the rule and the unsaved state are still there.
    EXPECT_EQ(doc.accessRules.size(), 1u);
    EXPECT_TRUE(doc.IsModified());
    EXPECT_EQ(doc.filePath, unwritable);
}

// After a failed load the caption names the file Save writes, and Save never writes over a
// file it could not read: a missing file keeps its path (Save creates it), an unreadable one
// leaves the document untitled. Both at start-up and through Open.
TEST_F(ShellTest, AFileThatCannotBeReadIsReported) {
    const QString missing = QString::fromStdString(env.Root() + "/nope.conf");
    const QString unreadable = QString::fromStdString(env.Root());  // a directory
    // Each row gives the path to open, the title expected in the caption, and the path the
    // document must hold afterwards, which is empty for an untitled one.
    const struct {
        QString path;
        QString title;
        std::string savePath;
    } cases[] = {{missing, QStringLiteral("nope.conf"), missing.toStdString()},
                 {unreadable, LoadStr(str::kUntitled), ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        ModalDriver driver;
        QString text;
        driver.Expect(AnswerMessage(QMessageBox::Ok, &text));
        std::unique_ptr<CAdminApp> app;
        // The message box comes up during InitInstance, so Start has to run inside the driver.
        // Start also expects InitInstance to return true: a policy that cannot be read must not
        // keep the tool from starting.
        driver.Run([&] { app = Start({c.path}); });
        EXPECT_TRUE(
            text.startsWith(FormatStr(str::kCannotOpenPolicy, {c.path, QString()}).trimmed()));
        EXPECT_EQ(app->Sheet()->windowTitle(), CAdminApp::Caption(c.title));
        EXPECT_EQ(app->Doc().filePath, c.savePath);

        // Opening the same path again from the running window must report it again and return
        // false, with the same caption and path as after start-up.
        ModalDriver again;
        again.Expect(AnswerMessage(QMessageBox::Ok, &text));
        again.Run([&] { EXPECT_FALSE(app->Sheet()->OpenPath(c.path)); });
        EXPECT_EQ(app->Sheet()->windowTitle(), CAdminApp::Caption(c.title));
        EXPECT_EQ(app->Doc().filePath, c.savePath);
    }
}

// No reply is queued, so any prompt at all would be listed in Unexpected and fail the test.
TEST_F(ShellTest, AnUnmodifiedDocumentIsNotAskedAbout) {
    auto app = Start({QString::fromStdString(first)});
    ModalDriver driver;
    driver.Run([&] { app->Sheet()->OnFileNew(); });
    EXPECT_TRUE(driver.Unexpected().isEmpty());
}

// Every topic a page or dialog opens with F1 has its own page; none falls back to the overview.
TEST_F(ShellTest, EveryHelpTopicHasItsPage) {
    // Pages 1, 2, 13-21, 30; module dialogs 3-10 and 12; the HTTP filter sheet 22; the SSL
    // sheets 23 (server) and 38 (client); the traffic window 41; the overview 40.
    const int topics[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 12, 13, 14,
                          15, 16, 17, 18, 19, 20, 21, 22, 23, 30, 38, 40, 41};
    // The ":/" prefix reads from the resources built into the program, so a page left out of the
    // resource list fails here under its topic number.
    for (int topic : topics)
        EXPECT_TRUE(QFile::exists(QStringLiteral(":/help/topic_%1.html").arg(topic))) << topic;
}

TEST_F(ShellTest, CaptionAndFileTitle) {
    {
        // This app is closed at the end of the block, before the registry names a file. With the
        // value set earlier, the caption would not be [untitled].
        auto app = Start({});
        EXPECT_EQ(app->Sheet()->windowTitle(), QStringLiteral("Administration Tool - [untitled]"));
    }
    // Both kinds of separator are cut, whatever the platform, and a name without a directory comes
    // back unchanged.
    EXPECT_EQ(FileTitle(QStringLiteral("/etc/sentryd/sentryd.conf")),
              QStringLiteral("sentryd.conf"));
    EXPECT_EQ(FileTitle(QStringLiteral("C:\\socks\\policy.conf")), QStringLiteral("policy.conf"));
    EXPECT_EQ(FileTitle(QStringLiteral("plain.conf")), QStringLiteral("plain.conf"));
    // Without a command line the server's "Configuration File" is opened.
    platform::RegSetString(kServerKey, "Configuration File", second);
    auto app = Start({});
    EXPECT_EQ(app->Sheet()->windowTitle(), QStringLiteral("Administration Tool - [second.conf]"));
    EXPECT_EQ(app->Doc().accessRules.size(), 1u);
}

TEST_F(ShellTest, WindowSettingsAreReadInPairsAndSaved) {
    // With nothing stored, positions and sizes read as kUseDefault, while the visible flag and the
    // update time have defaults of their own.
    AdminSettings none = ReadAdminSettings();
    EXPECT_EQ(none.adminX, kUseDefault);
    EXPECT_EQ(none.policyDx, kUseDefault);
    EXPECT_EQ(none.policyVisible, 0u);
    EXPECT_EQ(none.statusUpdateTime, 5000u);

    // A lone x is dropped along with its missing y: 40 is stored, yet both adminX and adminY must
    // read as kUseDefault.
    platform::RegSetDword(kSettingsKey, "Admin x", 40);  // its pair is missing
    // The registry holds unsigned numbers, so -5 is stored as 4294967291 and has to come back as
    // -5. Negative positions are valid, for instance on a screen to the left of the main one.
    platform::RegSetDword(kSettingsKey, "Policy x", static_cast<uint32_t>(-5));
    platform::RegSetDword(kSettingsKey, "Policy y", 7);
    platform::RegSetDword(kSettingsKey, "Status Update Time", 250);
    const AdminSettings some = ReadAdminSettings();
    EXPECT_EQ(some.adminX, kUseDefault);
    EXPECT_EQ(some.adminY, kUseDefault);
    EXPECT_EQ(some.policyX, -5);
    EXPECT_EQ(some.policyY, 7);
    EXPECT_EQ(some.statusUpdateTime, 250u);

    // Starts from the values just read, so the save also has to carry the untouched policyX of -5
    // through a full round trip.
    AdminSettings s = some;
    s.adminX = 12;
    s.adminY = 34;
    s.policyVisible = 1;
    ASSERT_TRUE(SaveAdminSettings(s));
    const AdminSettings back = ReadAdminSettings();
    EXPECT_EQ(back.adminX, 12);
    EXPECT_EQ(back.adminY, 34);
    EXPECT_EQ(back.policyVisible, 1u);
    EXPECT_EQ(back.policyX, -5);
}

TEST_F(ShellTest, ExitStoresTheLastPosition) {
    auto app = Start({});
    app->Sheet()->move(60, 70);
    // Lets the event loop deliver the move before the position is read.
    QTest::qWait(10);
    // Compared with what the sheet recorded rather than with 60 and 70, since a window system may
    // place the window elsewhere. It is read before close, which stores the settings.
    const QPoint where = app->Sheet()->RecordedPosition();
    app->Sheet()->close();
    const AdminSettings saved = ReadAdminSettings();
    EXPECT_EQ(saved.adminX, where.x());
    EXPECT_EQ(saved.adminY, where.y());
}

TEST_F(ShellTest, ASecondInstanceAsksTheFirstToComeForward) {
    CInstanceGuard firstGuard;
    ASSERT_EQ(firstGuard.Claim(), CInstanceGuard::Result::First);
    bool activated = false;
    // Connected before the second Claim, so the request cannot arrive unheard.
    QObject::connect(&firstGuard, &CInstanceGuard::ActivationRequested,
                     [&activated] { activated = true; });
    CInstanceGuard secondGuard;
    EXPECT_EQ(secondGuard.Claim(), CInstanceGuard::Result::AlreadyRuns);
    // Waits up to about 2 seconds, 200 rounds of 10 ms, and stops as soon as the signal comes.
    // QTest::qWait runs the event loop, which the first guard needs to hear the second one.
    for (int i = 0; i < 200 && !activated; ++i) QTest::qWait(10);
    EXPECT_TRUE(activated);
    // The socket lies in the test's own run directory, so a copy of the tool running on the same
    // machine does not affect the result.
    EXPECT_TRUE(CInstanceGuard::SocketPath().startsWith(QString::fromStdString(env.RunDir())));
}

TEST_F(ShellTest, AStaleInstanceSocketIsReplaced) {
    // A socket file nobody listens on, as a crashed instance leaves it.
    QFile stale(CInstanceGuard::SocketPath());
    // Opening for writing leaves an ordinary file at the path. Claim must not take the mere
    // existence of that file as proof of a running instance.
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.close();
    CInstanceGuard guard;
    EXPECT_EQ(guard.Claim(), CInstanceGuard::Result::First);
}

TEST_F(ShellTest, StatusPanesFollowTheServices) {
    // Nothing is installed in the test's own store.
    EXPECT_FALSE(IsServiceRunning("sentryd"));
    bool serverRuns = false;
    // Replaces the real service lookup: "Monitor" always runs, the server follows serverRuns, and
    // any other name is stopped. It is set before Start because the panes are checked without a
    // refresh first.
    SetServiceQuery([&serverRuns](const std::string& name) {
        return name == "sentryd" ? serverRuns : name == "Monitor";
    });
    auto app = Start({});
    EXPECT_EQ(app->Sheet()->Pane(ctl::kServerPane)->text(), QString());
    EXPECT_EQ(app->Sheet()->Pane(ctl::kMonitorPane)->text(), QStringLiteral("MONITOR"));
    serverRuns = true;
    // Changing serverRuns does not alter the pane by itself; this call asks the query again.
    app->Sheet()->RefreshStatus();
    EXPECT_EQ(app->Sheet()->Pane(ctl::kServerPane)->text(), QStringLiteral("SERVER"));
    // The query is kept outside the app and refers to a local variable, so it has to be removed
    // before this test returns.
    SetServiceQuery(nullptr);
}

TEST_F(ShellTest, ToolsMenuOffersOnlyProgramsThatExist) {
    {
        // The menu is settled at start, so the block ends this app and a second one is started
        // once the wizard's file exists.
        auto app = Start({});
        EXPECT_NE(app->Sheet()->Action(kCmdTrafficMonitor), nullptr);  // our own window
        EXPECT_EQ(app->Sheet()->Action(kCmdConfigWizard), nullptr);
        EXPECT_EQ(app->Sheet()->Action(kCmdKeyWizard), nullptr);
        EXPECT_NE(app->Sheet()->Action(kCmdLoggingTool), nullptr);  // never removed
        EXPECT_EQ(app->Sheet()->Action(32798), nullptr);            // never shown
        // The stored value has no slash at its end; the shell adds one so that program names can
        // be appended.
        EXPECT_EQ(app->ServerProgramDirectory(false), QString::fromStdString(toolDir + "/"));
    }
    env.WriteFile("bin/cfgwizard", "#!/bin/sh\n");
    auto app = Start({});
    EXPECT_NE(app->Sheet()->Action(kCmdConfigWizard), nullptr);
    EXPECT_EQ(app->Sheet()->Action(kCmdKeyWizard), nullptr);

    // A tool that cannot be started says so.
    ModalDriver driver;
    QString text;
    driver.Expect(AnswerMessage(QMessageBox::Ok, &text));
    // The logging tool stays in the menu even though toolDir holds no zlog, so choosing it is what
    // brings up the message, with the full path that was tried.
    driver.Run([&] { app->OnTool(kCmdLoggingTool); });
    EXPECT_EQ(text,
              FormatStr(str::kCannotStartProgram, {QString::fromStdString(toolDir + "/zlog")}));
}

TEST_F(ShellTest, WithoutAppPathsTheInstalledServicesDirectoryIsTheServers) {
    platform::HKEY key = nullptr;
    ASSERT_EQ(platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, kAppPaths, &key),
              platform::ERROR_SUCCESS);
    // Only the value goes and the key stays, so the shell finds the key but no directory in it.
    platform::RegDeleteValue(key, "Path");
    platform::RegCloseKey(key);
    QDir().mkpath(QString::fromStdString(env.Root() + "/sbin"));
    const std::string program = env.WriteFile("sbin/sentryd", "#!/bin/sh\n");
    platform::SC_HANDLE manager =
        platform::OpenSCManager(nullptr, nullptr, platform::SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    // The service's command line is the program followed by "start". The expected directory comes
    // from the program part alone, here the sbin directory with a slash added.
    platform::SC_HANDLE service =
        platform::CreateService(manager, "sentryd", "sentryd", platform::SERVICE_ALL_ACCESS,
                                platform::SERVICE_WIN32_OWN_PROCESS, platform::SERVICE_DEMAND_START,
                                platform::SERVICE_ERROR_NORMAL, {program, "start"}, nullptr);
    ASSERT_NE(service, nullptr);
    // Closing the handles does not remove the service; its registration is what Start relies on
    // below.
    platform::CloseServiceHandle(service);
    platform::CloseServiceHandle(manager);
    auto app = Start({});
    EXPECT_EQ(app->ServerProgramDirectory(false), QString::fromStdString(env.Root() + "/sbin/"));
}

TEST_F(ShellTest, MissingServerDirectoryIsReportedOnceAtStart) {
    // The tool falls back to its own directory when the server sits beside it, as it does in a
    // full build; only a build without the server can show the message.
    if (QFileInfo::exists(QCoreApplication::applicationDirPath() + QStringLiteral("/sentryd")))
        GTEST_SKIP() << "sentryd is built beside the tool";
    platform::HKEY key = nullptr;
    ASSERT_EQ(platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, kAppPaths, &key),
              platform::ERROR_SUCCESS);
    platform::RegDeleteValue(key, "Path");
    platform::RegCloseKey(key);
    ModalDriver driver;
    QString text;
    // One reply is queued. A missing message would leave text empty, and a second one would show
    // up in Unexpected, so the checks below together mean exactly once.
    driver.Expect(AnswerMessage(QMessageBox::Ok, &text));
    std::unique_ptr<CAdminApp> app;
    driver.Run([&] { app = Start({}); });
    EXPECT_EQ(text, LoadStr(str::kServerProgramNotFound));
    EXPECT_TRUE(driver.Unexpected().isEmpty()) << driver.Unexpected().join("; ").toStdString();
}

TEST_F(ShellTest, ClearLogTruncatesOrCreatesTheFile) {
    auto app = Start({});
    const std::string existing = env.WriteFile("system.log", "old lines\n");
    const std::string absent = env.Root() + "/misc.log";
    // The paths are set in the open document without saving it, since clearing a log goes by the
    // document's current settings. The three calls cover a file that exists, one that does not,
    // and a log with no path.
    app->Doc().systemLog.file = existing;
    app->Doc().miscLog.file = absent;
    app->OnClearLog(kCmdClearSystemLog);
    app->OnClearLog(kCmdClearMiscLog);
    app->OnClearLog(kCmdClearSecurityLog);  // no path: nothing happens
    EXPECT_EQ(Read(existing), "");
    EXPECT_TRUE(QFile::exists(QString::fromStdString(absent)));
}

TEST_F(ShellTest, F1OpensTheCurrentPagesHelpTopic) {
    auto app = Start({});
    CZqSheet* sheet = app->Sheet();
    sheet->activateWindow();
    // A key press reaches the sheet's shortcut only while its window is active, so the test waits
    // for that first.
    ASSERT_TRUE(QTest::qWaitForWindowActive(sheet));
    // Topics do not follow from tab positions by a fixed offset: tab 4 opens topic 15, tab 11
    // opens 21 and tab 6 opens 30.
    const struct {
        int page;
        int topic;
    } cases[] = {{4, 15}, {11, 21}, {6, 30}};
    for (const auto& c : cases) {
        sheet->Tabs()->setCurrentIndex(c.page);
        QTest::keyClick(sheet, Qt::Key_F1);
        EXPECT_EQ(CHelpWindow::Instance()->CurrentTopic(), c.topic) << c.page;
    }
    // The help window is one shared instance, reused by each F1 above, and is closed here so that
    // it does not outlast the test.
    CHelpWindow::Quit();
}

TEST_F(ShellTest, AboutBoxNamesTheProductAndLinksItsAddresses) {
    {
        CAboutDlg about;
        EXPECT_EQ(FindControlAs<QLabel>(&about, ctl::kAboutProduct)->text(),
                  LoadStr(str::kProductTunnelgate));
        auto* mail = FindControlAs<CHotLink>(&about, ctl::kAboutMail);
        ASSERT_NE(mail, nullptr);
        // The link's target is built from the text on show, so the two cannot drift apart.
        EXPECT_EQ(mail->Target(), QStringLiteral("mailto:") + mail->text());
        auto* web = FindControlAs<CHotLink>(&about, ctl::kAboutWeb);
        EXPECT_EQ(FindControlAs<CHotLink>(&about, ctl::kAboutPicture)->Target(), web->Target());
        EXPECT_FALSE(web->Visited());
    }
    platform::HKEY key = nullptr;
    // Creating the key is enough, with no value in it, to change the product name. The dialog is
    // built anew afterwards because the first one was made without the key.
    ASSERT_EQ(platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE,
                                       "SOFTWARE\\Quorvane\\Ferrowall", &key),
              platform::ERROR_SUCCESS);
    platform::RegCloseKey(key);
    CAboutDlg about;
    EXPECT_EQ(FindControlAs<QLabel>(&about, ctl::kAboutProduct)->text(),
              LoadStr(str::kProductFerrowall));
}

TEST_F(ShellTest, ViewPolicyTogglesTheWindowAndItsCheckMark) {
    auto app = Start({});
    QAction* item = app->Sheet()->Action(kCmdViewPolicy);
    ASSERT_NE(item, nullptr);
    EXPECT_FALSE(item->isChecked());
    // Called directly instead of through the menu item, so Qt does not flip the check mark by
    // itself; the shell has to set both the mark and the stored setting.
    app->OnViewPolicy();
    EXPECT_TRUE(app->PolicyView()->isVisible());
    EXPECT_TRUE(item->isChecked());
    EXPECT_EQ(app->Settings().policyVisible, 1u);
    app->PolicyView()->hide();  // the window hides itself: the mark follows
    EXPECT_FALSE(item->isChecked());
    EXPECT_EQ(app->Settings().policyVisible, 0u);
}

}  // namespace
}  // namespace guitest
