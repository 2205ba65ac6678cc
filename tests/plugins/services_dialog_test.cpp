// The Services dialog over the real sentryd service, installed into a temporary registry
// store: start, Reconfigure with a changed policy, stop, start-type changes, the refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QMessageBox>
#include <QRadioButton>
#include <chrono>
#include <filesystem>
#include <thread>

#include "admin/document/policy_doc.h"
#include "admin/gui/shell/control_ids.h"
#include "admin/gui/shell/controls.h"
#include "admin/gui/shell/service_status.h"
#include "admin/gui/shell/services_dialog.h"
#include "admin/gui/shell/strings.h"
#include "platform/registry.h"
#include "tests/gui/modal_driver.h"
#include "tests/support/test_support.h"

namespace {

using guitest::AnswerMessage;
using guitest::DriveDialog;
using guitest::ModalDriver;
using ruleadm::CServicesDialog;
using testsupport::Eventually;
using testsupport::PortAccepts;
namespace str = ruleadm::str;
namespace ctl = ruleadm::ctl;

// Drives the Services dialog against an installed sentryd and checks each action from several
// sides: row text, button states, registry values, the process and its listening port. The fixture
// prepares the registry, policy file and service before a test builds its dialog, since the dialog
// lists what is installed. Modal boxes block their caller, so the helpers queue the answers first
// and run the action afterwards. The tests share no service state, as each installs its own.
const std::string kServerKey = "Software\\Quorvane\\Socks5\\Server";
const std::string kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\sentryd";

class ServicesDialogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testsupport::AdoptDetachedProcesses();
        // The interval is static and so outlives the test; TearDown sets it to 1000 again.
        ruleadm::ServiceControl::SetPollInterval(100);
        port_ = testsupport::FreeLoopbackPort();
        // The policy file written next holds only its header line, so the first port the server
        // listens on has to come from the registry.
        platform::RegSetDword(kServerKey, "Port", static_cast<uint32_t>(port_));
        policy_ =
            env_.WriteFile("sentryd.conf", std::string(document::CPolicyDoc::kHeaderLine) + "\n");
        platform::RegSetString(kServerKey, "Configuration File", policy_);
        const auto r = testsupport::RunProgram({testsupport::ProgramPath("sentryd"), "install"});
        // A fatal failure in SetUp skips the test body, so no test runs against a service that was
        // not installed.
        ASSERT_EQ(r.status, 0) << r.output;
        doc_.SetBuiltInAliasName("Anywhere");
        doc_.Reset();
        ASSERT_TRUE(doc_.Load(policy_).ok());
    }
    void TearDown() override { ruleadm::ServiceControl::SetPollInterval(1000); }

    // Selects the dialog's only row as a click does.
    static QTreeWidgetItem* ClickRow(CServicesDialog& dialog) {
        QTreeWidgetItem* item = dialog.List()->topLevelItem(0);
        dialog.List()->setCurrentItem(item);
        // Changing the current item in code doesn't emit itemClicked, so the signal is raised by
        // hand for whatever the dialog does on a click.
        emit dialog.List()->itemClicked(item, 0);
        return item;
    }
    static bool Enabled(CServicesDialog& d, int id) { return d.Button(id)->isEnabled(); }

    // Runs `action` answering each message box with `button`; returns the texts.
    static QStringList Messages(const std::function<void()>& action, int count,
                                QMessageBox::StandardButton button = QMessageBox::Ok) {
        ModalDriver driver;
        // Sized in full before the loop: the driver keeps a pointer to each element, and a vector
        // growing later would move them.
        std::vector<QString> texts(static_cast<size_t>(count));
        for (QString& t : texts) driver.Expect(AnswerMessage(button, &t));
        driver.Run(action);
        // A box beyond the expected count fails here, so `count` has to match exactly what the
        // action shows.
        EXPECT_TRUE(driver.Unexpected().isEmpty()) << driver.Unexpected().join("; ").toStdString();
        return QStringList(texts.begin(), texts.end());
    }

    // The start type chosen in the properties dialog; `check` runs on the opened dialog.
    static void SetStartType(CServicesDialog& dialog, int radioId,
                             const std::function<void(QDialog*)>& check = {}) {
        ModalDriver driver;
        driver.Expect(DriveDialog<ruleadm::CServicePropertiesDialog>([&](auto* d) {
            // The check comes before the radio button is set, so it sees the dialog as it opened,
            // with the stored settings.
            if (check) check(d);
            // An id of 0 leaves the start type as it was, for tests that change something else or
            // nothing.
            if (radioId != 0) ruleadm::FindControlAs<QRadioButton>(d, radioId)->setChecked(true);
        }));
        driver.Run([&] { dialog.OnProperties(); });
        EXPECT_TRUE(driver.Unexpected().isEmpty());
    }

    // A missing value reads as 0, which matches neither of the start types the tests expect, 3 and
    // 4.
    static uint32_t StartValue() { return platform::RegGetDword(kServiceKey, "Start").value_or(0); }

    // Members are destroyed in reverse order, so the service guard goes while the temporary
    // environment still exists.
    testsupport::TempEnvironment env_;
    testsupport::ServiceGuard guard_{"sentryd"};
    document::CPolicyDoc doc_;
    std::string policy_;
    int port_ = 0;
};

TEST_F(ServicesDialogTest, StartReconfigureStopAndStartTypeFromTheDialog) {
    int statusRefreshes = 0;
    // The first callback saves the document when the dialog asks for it and reports success; the
    // second only counts.
    CServicesDialog dialog(
        doc_, [&] { return doc_.Save().ok(); }, [&] { ++statusRefreshes; });
    // "Monitor" is not installed: only the proxy is listed.
    ASSERT_EQ(dialog.List()->topLevelItemCount(), 1);
    // This pointer is used until the end of the test, so the dialog must update the row in place,
    // not rebuild the list.
    QTreeWidgetItem* row = dialog.List()->topLevelItem(0);
    EXPECT_EQ(row->text(0), "Quorvane Ferrowall");
    EXPECT_EQ(row->text(1), "Stopped");
    EXPECT_EQ(row->text(2), "Automatic");
    // Nothing has been clicked yet, so the buttons are off even though a row is listed.
    for (int id :
         {ctl::kStartService, ctl::kStopService, ctl::kReconfigureService, ctl::kServiceProperties})
        EXPECT_FALSE(Enabled(dialog, id)) << id;

    ClickRow(dialog);
    EXPECT_TRUE(Enabled(dialog, ctl::kStartService));
    EXPECT_FALSE(Enabled(dialog, ctl::kStopService));
    EXPECT_FALSE(Enabled(dialog, ctl::kReconfigureService));
    EXPECT_TRUE(Enabled(dialog, ctl::kServiceProperties));
    EXPECT_EQ(Messages([&] { dialog.OnStop(); }, 1),
              QStringList{"The Service (Quorvane Ferrowall) is already stopped."});
    EXPECT_EQ(Messages([&] { dialog.OnReconfigure(); }, 1),
              QStringList{"The service (Quorvane Ferrowall) is not currently running."});

    // Every start and stop, refused or not, refreshes the main window's status panes.
    EXPECT_EQ(statusRefreshes, 1);
    dialog.OnStart();
    EXPECT_EQ(row->text(1), "Running");
    EXPECT_EQ(statusRefreshes, 2);
    // The port is polled, because the server opens it in its own process and may lag behind the
    // row text.
    ASSERT_TRUE(Eventually([&] { return PortAccepts(port_); }));
    EXPECT_TRUE(ruleadm::IsServiceRunning("sentryd"));  // what the "SERVER" pane shows
    EXPECT_FALSE(Enabled(dialog, ctl::kStartService));
    EXPECT_TRUE(Enabled(dialog, ctl::kStopService));
    EXPECT_TRUE(Enabled(dialog, ctl::kReconfigureService));
    EXPECT_EQ(Messages([&] { dialog.OnStart(); }, 1),
              QStringList{"The Service (Quorvane Ferrowall) is already running."});

    // Reconfigure with unsaved changes: Yes saves, then the server reads the new port.
    const int newPort = testsupport::FreeLoopbackPort();
    doc_.socksPort = newPort;
    // Marks the port as one the policy file states, so that saving writes it there; the file
    // search below confirms it.
    doc_.socksPortInFile = true;
    doc_.MarkModified();
    EXPECT_EQ(Messages([&] { dialog.OnReconfigure(); }, 1, QMessageBox::Yes),
              QStringList{ruleadm::LoadStr(str::kAskSaveChanges)});
    EXPECT_FALSE(doc_.IsModified());
    EXPECT_NE(testsupport::ReadFile(policy_).find(std::to_string(newPort)), std::string::npos);
    EXPECT_TRUE(Eventually([&] { return PortAccepts(newPort); }));
    EXPECT_EQ(row->text(1), "Running");

    // Cancel at the question sends nothing.
    doc_.MarkModified();
    Messages([&] { dialog.OnReconfigure(); }, 1, QMessageBox::Cancel);
    EXPECT_TRUE(doc_.IsModified());
    // Cancel left the flag set, but nothing differs from the saved file, so it can simply be
    // cleared.
    doc_.SetModified(false);

    dialog.OnStop();
    EXPECT_EQ(row->text(1), "Stopped");
    // The refused stop and the start made two; the refused second start and this stop make four.
    // The three Reconfigure calls added none.
    EXPECT_EQ(statusRefreshes, 4);
    EXPECT_EQ(guard_.Pid(), 0);
    // Checked once without polling: when OnStop returns, the server must already have let go of
    // the port.
    EXPECT_FALSE(PortAccepts(newPort));
    EXPECT_FALSE(ruleadm::IsServiceRunning("sentryd"));

    // Disabled: the row says so, Start is off and refused without a start.
    SetStartType(dialog, ctl::kStartupDisabled);
    EXPECT_EQ(StartValue(), 4u);
    EXPECT_EQ(row->text(2), "Disabled");
    ClickRow(dialog);
    EXPECT_FALSE(Enabled(dialog, ctl::kStartService));
    EXPECT_EQ(Messages([&] { dialog.OnStart(); }, 1),
              QStringList{ruleadm::FormatStr(str::kServiceDisabled, {"Quorvane Ferrowall"})});
    EXPECT_EQ(guard_.Pid(), 0);

    // The check shows that the dialog opens with the stored choice, Disabled, before Manual
    // replaces it.
    SetStartType(dialog, ctl::kStartupManual, [](QDialog* d) {
        EXPECT_EQ(d->windowTitle(), "Quorvane Ferrowall");
        EXPECT_TRUE(ruleadm::FindControlAs<QRadioButton>(d, ctl::kStartupDisabled)->isChecked());
    });
    EXPECT_EQ(StartValue(), 3u);
    EXPECT_EQ(row->text(2), "Manual");
}

TEST_F(ServicesDialogTest, PropertiesWithoutChangesWriteNothingAndNamedAccountsKeepTheirType) {
    // Empty callbacks will do, as this test never starts, stops or reconfigures through the
    // dialog.
    CServicesDialog dialog(doc_, {}, {});
    ASSERT_EQ(dialog.List()->topLevelItemCount(), 1);
    ClickRow(dialog);

    // The database key's values file is replaced on every write: its inode tells.
    std::string values;
    // Finds the file by the last part of the service key, sentryd; the server's settings key ends
    // in Server and can't match.
    for (const auto& e : std::filesystem::recursive_directory_iterator(env_.Registry()))
        if (e.path().filename() == "values" && e.path().parent_path().filename() == "sentryd")
            values = e.path().string();
    ASSERT_FALSE(values.empty());
    auto inode = [&] {
        struct stat st {};
        stat(values.c_str(), &st);
        return st.st_ino;
    };
    const auto before = inode();
    // Accepts the dialog untouched. An unchanged inode then proves that no write took place, not
    // merely that the same values were written back.
    SetStartType(dialog, 0);
    EXPECT_EQ(inode(), before);

    platform::RegSetString(kServiceKey, "ObjectName", "alice");
    // Read before the dialog runs, as the baseline for both account cases below.
    const uint32_t type = platform::RegGetDword(kServiceKey, "Type").value_or(0);
    SetStartType(dialog, 0, [](QDialog* d) {
        QWidget* interact = ruleadm::FindControl(d, ctl::kInteractWithDesktop);
        EXPECT_FALSE(interact->isEnabled());
    });
    EXPECT_EQ(platform::RegGetDword(kServiceKey, "Type").value_or(0), type);

    // LocalSystem: the box sets only the interaction bit.
    platform::RegSetString(kServiceKey, "ObjectName", "LocalSystem");
    SetStartType(dialog, 0, [](QDialog* d) {
        ruleadm::FindControlAs<QAbstractButton>(d, ctl::kInteractWithDesktop)->setChecked(true);
    });
    // The other bits must survive: a type of 0x10, for example, would become 0x110.
    EXPECT_EQ(platform::RegGetDword(kServiceKey, "Type").value_or(0), type | 0x100);
}

TEST_F(ServicesDialogTest, RowsFollowChangesMadeElsewhere) {
    CServicesDialog dialog(doc_, {}, {});
    ASSERT_EQ(dialog.List()->topLevelItemCount(), 1);
    QTreeWidgetItem* row = ClickRow(dialog);
    // The service is started by a separate program, so the dialog has no part in it and is told to
    // look again with Refresh.
    const auto r =
        testsupport::RunProgram({testsupport::ProgramPath("sentryd-svc"), "start", "sentryd"});
    ASSERT_EQ(r.status, 0) << r.output;
    dialog.Refresh();
    EXPECT_EQ(row->text(1), "Running");
    // No second click is made, so Refresh has to keep the selection and recompute the buttons for
    // it.
    EXPECT_TRUE(Enabled(dialog, ctl::kStopService));
    EXPECT_FALSE(Enabled(dialog, ctl::kStartService));
    testsupport::RunProgram({testsupport::ProgramPath("sentryd-svc"), "stop", "sentryd"});
    dialog.Refresh();
    EXPECT_EQ(row->text(1), "Stopped");
    EXPECT_TRUE(Enabled(dialog, ctl::kStartService));
}

TEST_F(ServicesDialogTest, NoServiceInstalledListsNothing) {
    // Undoes the install made in SetUp, before the dialog is built, so its list starts out empty.
    ASSERT_EQ(testsupport::RunProgram({testsupport::ProgramPath("sentryd"), "remove"}).status, 0);
    CServicesDialog dialog(doc_, {}, {});
    EXPECT_EQ(dialog.List()->topLevelItemCount(), 0);
    dialog.OnStart();  // no row selected: nothing happens, no message
    for (int id :
         {ctl::kStartService, ctl::kStopService, ctl::kReconfigureService, ctl::kServiceProperties})
        EXPECT_FALSE(Enabled(dialog, id)) << id;
}

}  // namespace
