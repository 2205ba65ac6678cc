// The Policy View window and the network buttons of the editors, offscreen.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <memory>

#include "admin/gui/editors/control_ids.h"
#include "admin/gui/editors/ip_address_edit.h"
#include "admin/gui/editors/network_dialog.h"
#include "admin/gui/editors/server_dialog.h"
#include "admin/gui/pages/policy_view_window.h"
#include "admin/gui/shell/controls.h"
#include "admin/gui/shell/settings.h"
#include "admin/gui/shell/strings.h"
#include "tests/gui/gui_fixture.h"
#include "tests/gui/modal_driver.h"

namespace {

using namespace ruleadm;
using guitest::ModalDriver;

class PolicyWindowTest : public guitest::GuiTest {
  protected:
    // Appends a rule straight to the document, with the built-in alias at both ends, so its
    // sentence reads "Permit <users> access to Anywhere". Setting `changed` by hand stands in for
    // an edit. The returned reference outlives growth of the vector because the document owns each
    // rule through its own pointer.
    document::CAccessRule& AddRule(const std::string& users, bool changed) {
        auto rule = std::make_unique<document::CAccessRule>();
        rule->source = doc.BuiltInAlias();
        rule->destination = doc.BuiltInAlias();
        rule->users = users;
        rule->changed = changed;
        doc.accessRules.push_back(std::move(rule));
        return *doc.accessRules.back();
    }
    // The colour each paragraph is drawn in, by its text.
    QColor ColourOf(const QString& text) {
        // The whole paragraph must match and the first match wins, so each rule a test looks up
        // needs a distinct sentence. The colour is that of the paragraph's first fragment.
        for (QTextBlock b = window->Text()->document()->begin(); b.isValid(); b = b.next())
            if (b.text() == text) return b.begin().fragment().charFormat().foreground().color();
        // An invalid colour differs from every real one, so an EXPECT_NE on it would pass; the
        // failure recorded here is what exposes a missing paragraph.
        ADD_FAILURE() << "no paragraph " << text.toStdString();
        return {};
    }

    // Declared before the window, which is built from it and must be destroyed first.
    AdminSettings settings;
    std::unique_ptr<CPolicyViewWindow> window = std::make_unique<CPolicyViewWindow>(doc, settings);
};

TEST_F(PolicyWindowTest, DrawsTheSentencesAndHighlightsEachChangeOnce) {
    window->Refresh();
    EXPECT_EQ(window->Text()->toPlainText(), "");  // an empty document: no headings
    EXPECT_EQ(window->windowTitle(), LoadStr(str::kTitlePolicyView));

    LoadPolicy("auth - - null,chap\npermit - - - - - -\n");
    AddRule("alice", true);
    window->Refresh();
    // Unlike PolicyViewText, the window puts no "* " before a changed sentence; only the colour
    // tells it apart.
    EXPECT_EQ(window->Text()->toPlainText(),
              "Authentication\n"
              "Accept null, chap from Anywhere\n"
              "\n"
              "Access Control\n"
              "Permit anyone access to Anywhere\n"
              "Permit alice access to Anywhere");
    const QColor red(192, 0, 0);
    EXPECT_EQ(ColourOf("Permit alice access to Anywhere"), red);
    EXPECT_NE(ColourOf("Permit anyone access to Anywhere"), red);
    QTextBlock heading = window->Text()->document()->begin();
    EXPECT_TRUE(heading.begin().fragment().charFormat().fontUnderline());
    EXPECT_EQ(heading.begin().fragment().charFormat().fontPointSize(), 14);
    EXPECT_GT(heading.next().blockFormat().leftMargin(), 0);  // sentences are indented
    // Drawing cleared the flag, which is why the next Refresh finds nothing to highlight.
    EXPECT_FALSE(doc.accessRules.back()->changed);
    EXPECT_TRUE(window->Text()->isReadOnly());

    // Any later redraw shows it in the normal colour; a hidden window consumes changes too.
    window->Refresh();
    EXPECT_NE(ColourOf("Permit alice access to Anywhere"), red);
    // Guards the premise of the next check: the window has not been shown in this test, yet
    // Refresh must still draw and clear bob's change.
    ASSERT_FALSE(window->isVisible());
    AddRule("bob", true);
    window->Refresh();
    EXPECT_EQ(ColourOf("Permit bob access to Anywhere"), red);
    EXPECT_FALSE(doc.accessRules.back()->changed);
}

TEST_F(PolicyWindowTest, HidesInsteadOfClosingAndKeepsItsPlaceInTheSettings) {
    QSignalSpy visibility(window.get(), &CPolicyViewWindow::VisibilityChanged);
    QSignalSpy raise(window.get(), &CPolicyViewWindow::AdministrationToolRequested);
    window->Action(kCmdClosePolicyWindow)->trigger();  // hidden: the toggle shows it
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    EXPECT_EQ(settings.policyVisible, 1u);
    EXPECT_EQ(raise.count(), 1);

    window->move(40, 50);
    window->resize(430, 310);
    // Lets pending window events be delivered before the settings are read.
    QTest::qWait(20);
    // The position is compared with what the window reports, so an adjustment by the window system
    // does no harm; the size must be exactly the one requested.
    EXPECT_EQ(settings.policyX, window->x());
    EXPECT_EQ(settings.policyY, window->y());
    EXPECT_EQ(settings.policyDx, 430);
    EXPECT_EQ(settings.policyDy, 310);

    window->close();  // the window's Close only hides it
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(settings.policyVisible, 0u);
    window->Action(kCmdClosePolicyWindow)->trigger();
    EXPECT_TRUE(window->isVisible());
    window->Action(kCmdClosePolicyWindow)->trigger();
    EXPECT_FALSE(window->isVisible());
    // The steps above show, hide, show and hide the window; the last signal must carry false for
    // the final hide.
    ASSERT_GE(visibility.count(), 3);
    EXPECT_EQ(visibility.last().at(0).toBool(), false);

    window->Action(kCmdAdministrationTool)->trigger();
    // One from the first showing, one from the second and one from this action; hiding adds none.
    EXPECT_EQ(raise.count(), 3);

    // A new window takes the stored size.
    CPolicyViewWindow again(doc, settings);
    EXPECT_EQ(again.size(), QSize(430, 310));
}

TEST_F(PolicyWindowTest, SelectAllSelectsTheWholeText) {
    LoadPolicy("permit - - - - - -\n");
    window->Refresh();
    window->Action(kCmdSelectAll)->trigger();
    // Lengths are compared, not strings: selectedText() separates paragraphs with U+2029 where
    // toPlainText() has a newline, one character each.
    EXPECT_EQ(window->Text()->textCursor().selectedText().size(),
              window->Text()->toPlainText().size());
}

class NetworkButtonsTest : public guitest::GuiTest {};

TEST_F(NetworkButtonsTest, DetectVersionChoosesVersionFiveForOurServer) {
    testsupport::ServerProcess server(env);
    // The auth line matters: without one the server hangs up before answering and no version is
    // detected.
    server.SetPolicy("auth - - -\npermit - - - - - -\n");
    ASSERT_TRUE(server.Start()) << server.Log();
    CServerDlg dlg(nullptr, doc, true);
    FindControlAs<QLineEdit>(&dlg, ctl::kHost)->setText("127.0.0.1");
    FindControlAs<QLineEdit>(&dlg, ctl::kPort)->setText(QString::number(server.Port()));
    // Starts from the wrong choice, so the final check cannot pass on the dialog's initial state.
    FindControlAs<QRadioButton>(&dlg, ctl::kVersion4)->setChecked(true);
    ModalDriver driver;
    driver.Run([&] { FindControlAs<QPushButton>(&dlg, ctl::kDetectVersion)->click(); });
    EXPECT_TRUE(driver.Unexpected().isEmpty()) << driver.Unexpected().join("; ").toStdString();
    EXPECT_TRUE(FindControlAs<QRadioButton>(&dlg, ctl::kVersion5)->isChecked());
}

TEST_F(NetworkButtonsTest, LookupFillsTheAddressOrTheName) {
    CNetworkDlg dlg(nullptr, doc, true);
    FindControlAs<QRadioButton>(&dlg, ctl::kSingleHost)->click();
    auto* host = FindControlAs<QLineEdit>(&dlg, ctl::kHost);
    auto* ip = FindControlAs<CIpAddressEdit>(&dlg, ctl::kIpAddress);
    host->setText("localhost");
    ModalDriver driver;
    driver.Run([&] { FindControlAs<QPushButton>(&dlg, ctl::kLookup)->click(); });
    EXPECT_EQ(ip->Text(), "127.0.0.1");

    host->clear();
    driver.Run([&] { FindControlAs<QPushButton>(&dlg, ctl::kLookup)->click(); });
    EXPECT_EQ(host->text(), "localhost");
    EXPECT_TRUE(driver.Unexpected().isEmpty()) << driver.Unexpected().join("; ").toStdString();
}

}  // namespace
