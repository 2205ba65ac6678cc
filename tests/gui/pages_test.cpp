// The list pages: what delete, rename and the arrangement do, with their messages; Cancel in
// any editor leaves the document as it was.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QTest>

#include "admin/gui/editors/control_ids.h"
#include "admin/gui/editors/group_dialog.h"
#include "admin/gui/pages/list_tabs.h"
#include "admin/gui/shell/controls.h"
#include "admin/gui/shell/strings.h"
#include "tests/gui/gui_fixture.h"
#include "tests/gui/modal_driver.h"

namespace guitest {
namespace {

using namespace ruleadm;

// Calls the list pages' edit, delete, rename and move actions on a policy loaded before each test,
// and checks the resulting document as well as the messages. An action that opens a message box or
// dialog blocks until it is closed, so it runs inside a ModalDriver whose handlers were queued
// beforehand in the order the windows appear; Answer() does this for message boxes. Pages in one
// test share the fixture's `doc`, so later steps see the renames and deletions of earlier ones.
constexpr char kPolicy[] =
    "alias network lan 192.168.1.0/255.255.255.0\n"
    "alias network spare 10.9.0.0/255.255.0.0\n"
    "alias server up5 gw.example 1080 5\n"
    "alias server idle idle.example 1080 5\n"
    "alias group ops Operators alice\n"
    "alias group Admins Administrators bob\n"
    "alias time Night days Sat,Sun 0:00:00 - 6:00:00\n"
    "sentryd 192.168.1.0/255.255.255.0 - gw.example 1080\n"
    "route - - eth0\n"
    "auth 192.168.1.0/255.255.255.0 - -\n"
    "filter quorvane - - - - - - - -\n"
    "permit - connect 192.168.1.0/255.255.255.0 - - - @ops Night\n"
    "permit - bind - - - - - -\n"
    "deny - - - - - - - -\n";

class PagesTest : public GuiTest {
  protected:
    void SetUp() override { LoadPolicy(kPolicy); }

    // Runs `action` answering messages in order with the given buttons; returns their texts.
    static QStringList Answer(const std::function<void()>& action,
                              std::vector<QMessageBox::StandardButton> buttons) {
        ModalDriver driver;
        // Sized up front, because each handler keeps a pointer to its element; growing the vector
        // later would leave those pointers dangling.
        std::vector<QString> texts(buttons.size());
        for (size_t i = 0; i < buttons.size(); ++i)
            driver.Expect(AnswerMessage(buttons[i], &texts[i]));
        driver.Run(action);
        // Both checks together pin the number of messages: a box that never came leaves a handler
        // pending, and one too many is listed as unexpected.
        EXPECT_EQ(driver.Pending(), 0);
        EXPECT_TRUE(driver.Unexpected().isEmpty()) << driver.Unexpected().join("; ").toStdString();
        return QStringList(texts.begin(), texts.end());
    }

    // A rename that must be refused: the text of the message shown (after the label editor
    // would have closed).
    static QString RefusedRename(CListTab& page, int index, const QString& text) {
        return Answer(
                   [&] {
                       EXPECT_FALSE(page.Rename(index, text)) << text.toStdString();
                       // Spins the event loop for 20 ms inside the driven action, so a message
                       // shown from a queued event, after Rename() has returned, is still
                       // answered.
                       QTest::qWait(20);
                   },
                   {QMessageBox::Ok})
            .value(0);
    }
};

TEST_F(PagesTest, TheBuiltInAliasCannotBeEditedDeletedOrRenamed) {
    CNetworkTab page(doc);
    page.SelectIndex(0);
    ASSERT_EQ(page.SelectedIndex(), 0);
    const QString refusal = LoadStr(str::kCannotEditAnywhere);
    EXPECT_EQ(Answer([&] { page.OnEdit(); }, {QMessageBox::Ok}).value(0), refusal);
    // Deletion asks first and refuses afterwards, so the refusal is the second message, value(1).
    EXPECT_EQ(Answer([&] { page.OnDelete(); }, {QMessageBox::Yes, QMessageBox::Ok}).value(1),
              refusal);
    EXPECT_EQ(RefusedRename(page, 0, QStringLiteral("Everywhere")), refusal);
    EXPECT_EQ(doc.networkAliases.at(0)->name, "Anywhere");
    EXPECT_FALSE(doc.IsModified());
}

TEST_F(PagesTest, DeletingAnAliasInUseNamesTheTabsThatUseIt) {
    CNetworkTab networks(doc);
    networks.SelectIndex(doc.FindNetworkAlias("lan"));
    const QStringList texts =
        Answer([&] { networks.OnDelete(); }, {QMessageBox::Yes, QMessageBox::Ok});
    EXPECT_EQ(texts.value(0), LoadStr(str::kConfirmDelete));
    EXPECT_EQ(texts.value(1),
              QStringLiteral("Unable to delete the network alias 'lan'. You must first delete\n"
                             "all references to it on the following tabs:\n\n"
                             "Access Control\nAuthentication\nProxy Chaining"));
    EXPECT_GE(doc.FindNetworkAlias("lan"), 0);

    // No keeps it; Yes deletes an alias nobody uses.
    networks.SelectIndex(doc.FindNetworkAlias("spare"));
    // One queued answer is enough: Answer() fails on any further box, so this also checks that No
    // ends the matter silently.
    Answer([&] { networks.OnDelete(); }, {QMessageBox::No});
    EXPECT_GE(doc.FindNetworkAlias("spare"), 0);
    Answer([&] { networks.OnDelete(); }, {QMessageBox::Yes});
    EXPECT_LT(doc.FindNetworkAlias("spare"), 0);
    EXPECT_TRUE(doc.IsModified());

    CServerTab servers(doc);
    // up5 is in use through the sentryd line, which gives the same host and port, gw.example 1080;
    // no rule points to idle.
    servers.SelectIndex(doc.FindServerAlias("up5"));
    EXPECT_EQ(Answer([&] { servers.OnDelete(); }, {QMessageBox::Yes, QMessageBox::Ok}).value(1),
              FormatStr(str::kServerAliasInUse, {QStringLiteral("up5")}));
    servers.SelectIndex(doc.FindServerAlias("idle"));
    Answer([&] { servers.OnDelete(); }, {QMessageBox::Yes});
    EXPECT_LT(doc.FindServerAlias("idle"), 0);

    CTimeTab times(doc);
    times.SelectIndex(0);
    EXPECT_EQ(Answer([&] { times.OnDelete(); }, {QMessageBox::Yes, QMessageBox::Ok}).value(1),
              FormatStr(str::kTimeAliasInUse,
                        {QStringLiteral("Night"), QStringLiteral("Access Control")}));

    CUserTab groups(doc);
    groups.SelectIndex(doc.FindGroupAlias("ops"));
    EXPECT_EQ(Answer([&] { groups.OnDelete(); }, {QMessageBox::Yes, QMessageBox::Ok}).value(1),
              FormatStr(str::kGroupAliasInUse,
                        {QStringLiteral("ops"), QStringLiteral("Access Control")}));
}

TEST_F(PagesTest, RenamesRefuseNamesOtherRowsShowIgnoringCase) {
    CUserTab groups(doc);
    // Taken once and used for all the group checks: a refused or accepted rename leaves the row at
    // its index.
    const int ops = doc.FindGroupAlias("ops");
    // "ADMINS" differs only in case from "Admins": refused with 501.
    EXPECT_EQ(RefusedRename(groups, ops, QStringLiteral("ADMINS")),
              FormatStr(str::kGroupAliasDefined, {QStringLiteral("ADMINS")}));
    // A change of case of the row itself finds the row and is refused too.
    EXPECT_EQ(RefusedRename(groups, ops, QStringLiteral("OPS")),
              FormatStr(str::kGroupAliasDefined, {QStringLiteral("OPS")}));
    // Unchanged is kept without a word; a new name reaches the rules.
    EXPECT_TRUE(groups.Rename(ops, QStringLiteral("ops")));
    // The blank becomes an underscore, and the rule that listed the group as "@ops" now reads
    // "@night_shift", since it holds group names as text.
    EXPECT_TRUE(groups.Rename(ops, QStringLiteral("night shift")));
    EXPECT_EQ(doc.groupAliases.at(static_cast<size_t>(ops))->name, "night_shift");
    EXPECT_EQ(doc.accessRules.at(0)->users, "@night_shift");

    CTimeTab times(doc);
    EXPECT_TRUE(times.Rename(0, QStringLiteral("Weekend")));
    EXPECT_EQ(doc.accessRules.at(0)->times, "Weekend");

    CNetworkTab networks(doc);
    const int lan = doc.FindNetworkAlias("lan");
    EXPECT_EQ(RefusedRename(networks, lan, QStringLiteral("SPARE")),
              FormatStr(str::kNetworkAliasDefined, {QStringLiteral("SPARE")}));
    EXPECT_EQ(RefusedRename(networks, lan, QStringLiteral("l#n")),
              FormatStr(str::kBadAliasCharacter, {QStringLiteral("l#n"), QStringLiteral("#")}));
    EXPECT_TRUE(networks.Rename(lan, QStringLiteral("campus")));
    // `source` points to the alias object, so the new name is seen through it; the `users` and
    // `times` of a rule are strings that a rename has to update.
    EXPECT_EQ(doc.accessRules.at(0)->source->name, "campus");

    CServerTab servers(doc);
    EXPECT_TRUE(servers.Rename(doc.FindServerAlias("up5"), QStringLiteral("upstream")));
    EXPECT_EQ(doc.proxyChains.at(0)->server->name, "upstream");

    // The label editor commits through the model.
    CListModel* model = networks.Model();
    const QModelIndex label = model->index(doc.FindNetworkAlias("campus"), 0);
    // A view opens its label editor only on an item with ItemIsEditable, and its delegate commits
    // through setData(), so this takes the path of in-place editing without opening an editor.
    EXPECT_TRUE(model->flags(label) & Qt::ItemIsEditable);
    EXPECT_TRUE(model->setData(label, QStringLiteral("main campus")));
    EXPECT_EQ(label.data().toString(), QStringLiteral("main_campus"));
}

TEST_F(PagesTest, ArrowsMoveRulesAndSetTheirChangedFlag) {
    CAccessTab page(doc);
    auto* up = FindControlAs<QAbstractButton>(&page, kUpButton);
    auto* down = FindControlAs<QAbstractButton>(&page, kDownButton);
    ASSERT_NE(up, nullptr);
    ASSERT_NE(down, nullptr);
    // Raw pointers identify the rule objects, which `doc` owns, so the checks follow a rule to its
    // new index rather than compare contents.
    const document::CAccessRule* second = doc.accessRules.at(1).get();
    const document::CAccessRule* last = doc.accessRules.at(2).get();

    page.SelectIndex(2);
    // Row 2 is the last of three, so Down is disabled. A click on a disabled button does nothing,
    // hence the direct call to OnDown() next to test the method's own handling of the last row.
    EXPECT_FALSE(down->isEnabled());
    page.OnDown();  // the last row stays where it is
    EXPECT_EQ(doc.accessRules.at(2).get(), last);
    EXPECT_FALSE(doc.IsModified());

    page.SelectIndex(1);
    EXPECT_TRUE(up->isEnabled());
    up->click();
    EXPECT_EQ(doc.accessRules.at(0).get(), second);
    EXPECT_EQ(page.SelectedIndex(), 0);
    EXPECT_TRUE(second->changed);
    EXPECT_FALSE(up->isEnabled());
    EXPECT_TRUE(doc.IsModified());
}

TEST_F(PagesTest, DraggingARowMovesItWithoutTheChangedFlag) {
    CAccessTab page(doc);
    page.resize(600, 400);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    QWidget* viewport = page.List()->viewport();
    // Both points are taken before the drag, since the rows hold other rules after it.
    const QPoint from = page.List()->visualRect(page.Model()->index(2, 0)).center();
    const QPoint to = page.List()->visualRect(page.Model()->index(0, 0)).center();
    const document::CAccessRule* last = doc.accessRules.at(2).get();
    QTest::mousePress(viewport, Qt::LeftButton, Qt::NoModifier, from);
    // A short step of 8 pixels up precedes the move to the middle of row 0, so the list receives
    // movement before the target is reached. Item views take mouse input on the viewport, which is
    // why points and events use its coordinates.
    QTest::mouseMove(viewport, from - QPoint(0, 8));
    QTest::mouseMove(viewport, to);
    QTest::mouseRelease(viewport, Qt::LeftButton, Qt::NoModifier, to);
    EXPECT_EQ(doc.accessRules.at(0).get(), last);
    EXPECT_FALSE(last->changed);
    EXPECT_EQ(page.SelectedIndex(), 0);
    EXPECT_TRUE(doc.IsModified());
}

TEST_F(PagesTest, CancelInAnyEditorLeavesTheDocumentAsItWas) {
    std::vector<std::unique_ptr<CListTab>> pages;
    pages.push_back(std::make_unique<CServerTab>(doc));
    pages.push_back(std::make_unique<CNetworkTab>(doc));
    pages.push_back(std::make_unique<CUserTab>(doc));
    pages.push_back(std::make_unique<CTimeTab>(doc));
    pages.push_back(std::make_unique<CRouteTab>(doc));
    pages.push_back(std::make_unique<CInterfaceTab>(doc));
    pages.push_back(std::make_unique<CAuthTab>(doc));
    pages.push_back(std::make_unique<CFilterTab>(doc));
    pages.push_back(std::make_unique<CAccessTab>(doc));
    const std::string before = doc.ConfigText();
    for (auto& page : pages) {
        // The last row, so that the network page offers a real alias rather than Anywhere.
        page->SelectIndex(page->Model()->rowCount() - 1);
        // One driver per page, so a handler left over from one page can't answer a dialog of the
        // next.
        ModalDriver driver;
        // Any dialog: change nothing, then Cancel.
        const auto cancel = [](QWidget* w) { qobject_cast<QDialog*>(w)->reject(); };
        driver.Expect(cancel);
        driver.Expect(cancel);
        driver.Run([&] {
            // OnEdit() returns only after its dialog is closed, so the first handler serves the
            // edit and the second the add.
            page->OnEdit();
            page->OnAdd();
        });
        EXPECT_EQ(driver.Pending(), 0) << page->Caption().toStdString();
        EXPECT_TRUE(driver.Unexpected().isEmpty());
        // The text shows that no entry changed; the flag below also catches a page that puts back
        // an identical copy and marks the document modified.
        EXPECT_EQ(doc.ConfigText(), before) << page->Caption().toStdString();
        EXPECT_FALSE(doc.IsModified()) << page->Caption().toStdString();
    }
}

TEST_F(PagesTest, EditTakesTheDialogsCopyBackAndAddAppends) {
    CUserTab groups(doc);
    groups.SelectIndex(doc.FindGroupAlias("Admins"));
    ModalDriver driver;
    driver.Expect(DriveDialog<CGroupAliasDlg>([](CGroupAliasDlg* d) {
        FindControlAs<QLineEdit>(d, ctl::kGroupName)->setText(QStringLiteral("Wheel"));
        CMemberChooser* chooser = d->Chooser();
        // AddSelected() works on the tree's current item, so alice is made current first. The
        // group held only bob, yet the result is "alice,bob": the members are not kept in the
        // order of adding.
        chooser->Tree()->setCurrentItem(chooser->Find(MemberItem::kSingleUser, "alice")->treeItem);
        chooser->AddSelected();
    }));
    driver.Run([&] { groups.OnEdit(); });
    const int index = doc.FindGroupAlias("Wheel");
    ASSERT_GE(index, 0);
    EXPECT_EQ(doc.groupAliases.at(static_cast<size_t>(index))->members, "alice,bob");
    EXPECT_TRUE(doc.IsModified());

    CAccessTab access(doc);
    ModalDriver add;
    add.Expect([](QWidget* w) { PressOk(w); });
    add.Run([&] { access.OnAdd(); });
    ASSERT_EQ(doc.accessRules.size(), 4u);
    EXPECT_EQ(access.SelectedIndex(), 3);
    EXPECT_TRUE(doc.accessRules.back()->changed);
    // A rule accepted with its defaults points to the built-in alias object itself, compared here
    // by pointer.
    EXPECT_EQ(doc.accessRules.back()->source, doc.BuiltInAlias());
}

TEST_F(PagesTest, ContextMenuGreysWhatNeedsASelection) {
    CTimeTab times(doc);
    times.List()->clearSelection();
    // The menu is built but never shown, so no driver is needed; the unique_ptr deletes it.
    std::unique_ptr<QMenu> menu(times.BuildContextMenu());
    QStringList enabled;
    for (QAction* action : menu->actions())
        if (action->isEnabled()) enabled << action->property("commandId").toString();
    EXPECT_EQ(enabled, QStringList{QStringLiteral("32818")});
    EXPECT_EQ(menu->actions().size(), 4);  // alias pages can rename

    CAuthTab auth(doc);
    auth.SelectIndex(0);
    std::unique_ptr<QMenu> arrange(auth.BuildContextMenu());
    // Authentication entries have no alias name to edit, so this menu has three actions instead of
    // four.
    EXPECT_EQ(arrange->actions().size(), 3);
    for (QAction* action : arrange->actions()) EXPECT_TRUE(action->isEnabled());
}

}  // namespace
}  // namespace guitest
