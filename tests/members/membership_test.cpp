// The User/Group dialog's membership chooser and the Single Users and SSL Users dialogs,
// offscreen, over a scripted account directory with a domain CORP.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include "admin/gui/editors/control_ids.h"
#include "admin/gui/editors/group_dialog.h"
#include "admin/gui/editors/group_members_dialog.h"
#include "admin/gui/shell/controls.h"
#include "tests/gui/gui_fixture.h"
#include "tests/gui/modal_driver.h"

namespace {

using namespace ruleadm;
using guitest::AnswerMessage;
using guitest::DriveDialog;
using guitest::ModalDriver;

// Scripted answers in place of real account lookups. Only CORP has lists to give; another domain
// gets nullopt, which differs from an empty list: the chooser then reports a bad domain name. The
// names are out of order on purpose of no caller here, so the sorted rows the tests expect must
// come from the chooser.
class ScriptedDirectory : public CAccountDirectory {
  public:
    std::string MachineName() const override { return "host"; }
    std::vector<std::string> MachineGroups() const override { return {"wheel", "staff"}; }
    std::vector<std::string> MachineUsers() const override { return {"zed", "amy"}; }
    std::optional<std::vector<std::string>> DomainGroups(const std::string& d) const override {
        if (d != "CORP") return std::nullopt;
        return std::vector<std::string>{"Users", "Domain Admins"};
    }
    std::optional<std::vector<std::string>> DomainUsers(const std::string& d) const override {
        // Counted before the domain is checked, so a lookup that fails adds to the total too. The
        // counter is mutable because the overridden method is const.
        ++userFetches;
        if (d != "CORP") return std::nullopt;
        return std::vector<std::string>{"jdoe", "Bob"};
    }
    mutable int userFetches = 0;
};

// Members are separated by commas, with special characters percent-encoded: SSL:CN%3d%22Ann%22
// reads CN="Ann". A leading @ marks an alias, +NT: a group, NT: an account, and a bare name a
// single user. Alias C holds ten entries, with NT:CORP/jdoe twice and the machine written both as
// host and HOST; the placement test depends on both.
const char* const kPolicy =
    "alias group A Alpha jdoe,+SSL:C%3d%22US%22\n"
    "alias group B Beta jdoe,@A\n"
    "alias group C Gamma "
    "+NT:CORP/Domain%20Admins,NT:CORP/jdoe,+NT:host/wheel,NT:HOST/amy,@B,jdoe,"
    "SSL:CN%3d%22Ann%22,+NT:FAR/x,NDS:u.o.tree,NT:CORP/jdoe\n";

// Each test gets a fresh directory, so userFetches starts at zero, and a document already loaded
// with kPolicy.
class Membership : public guitest::GuiTest {
  protected:
    Membership() : directory(std::make_shared<ScriptedDirectory>()) {
        SetAccountDirectory(directory);
        // Filling the cache by hand gives the tree its two domains. CORP answers through the
        // scripted directory, while PARTNER is listed but gets nullopt.
        doc.caches.Fill("CORP", {"PARTNER"}, {});
        LoadPolicy(kPolicy);
    }
    // The directory is installed through a free function, not held by the document, so it is
    // cleared here instead of being left for the next test.
    ~Membership() override { SetAccountDirectory(nullptr); }

    // A deleted alias gives "<gone>", so a comparison fails with a readable value and -1 is never
    // cast to an index.
    std::string Members(const std::string& name) const {
        const int i = doc.FindGroupAlias(name);
        return i < 0 ? "<gone>" : doc.groupAliases[static_cast<size_t>(i)]->members;
    }
    // Rows come in display order, so comparing them checks the sorting as well as the content.
    static QStringList Rows(const QTreeWidget* list) {
        QStringList rows;
        for (int i = 0; i < list->topLevelItemCount(); ++i) rows << list->topLevelItem(i)->text(0);
        return rows;
    }
    // Direct children only: a users folder shows up as one name, not as the accounts inside it.
    static QStringList Children(const MemberItem* item) {
        QStringList names;
        for (int i = 0; i < item->treeItem->childCount(); ++i)
            names << item->treeItem->child(i)->text(0);
        return names;
    }

    std::shared_ptr<ScriptedDirectory> directory;
};

// Build makes the tree of available items for the alias being edited, and PlaceMembers then moves
// the stored members into the chosen list. A member with no matching item still gets a row, but
// Find returns null for it.
TEST_F(Membership, StoredMembersArePlacedByKindAndPath) {
    CMemberChooser chooser(doc);
    chooser.Build("C");
    chooser.PlaceMembers(Members("C"));
    struct Case {
        int kind;
        const char* path;
        bool found;  // among the available items (else kept as stored)
    };
    // The kind is part of the key: the single user jdoe and the account CORP/jdoe are different
    // members. The machine's paths use HOST even where the policy says host.
    const Case cases[] = {
        {MemberItem::kNtGroup, "CORP/Domain Admins", true},  // after CORP was expanded
        {MemberItem::kNtUser, "CORP/jdoe", true},            // and its users folder
        {MemberItem::kNtGroup, "HOST/wheel", true},          // the machine, any case
        {MemberItem::kNtUser, "HOST/amy", true},
        {MemberItem::kAlias, "B", true},
        {MemberItem::kSingleUser, "jdoe", true},
        {MemberItem::kSslUser, "CN=\"Ann\"", true},
        {MemberItem::kNtGroup, "FAR/x", false},
        {MemberItem::kNdsUser, "u.o.tree", false},  // no NetWare client here
    };
    for (const Case& c : cases) {
        // The row must be there whether or not the item was found; only the Find result below
        // depends on the found column.
        bool inList = false;
        for (int i = 0; i < chooser.Chosen()->topLevelItemCount(); ++i)
            inList = inList || chooser.Chosen()->topLevelItem(i)->text(0) == QString(c.path);
        EXPECT_TRUE(inList) << c.path;
        const MemberItem* item = chooser.Find(c.kind, c.path);
        EXPECT_EQ(item != nullptr, c.found) << c.path;
        if (item != nullptr) {
            EXPECT_TRUE(chooser.IsChosen(item)) << c.path;
        }
    }
    // Sorted by path ignoring case; the member listed twice once.
    EXPECT_EQ(Rows(chooser.Chosen()),
              (QStringList{"B", "CN=\"Ann\"", "CORP/Domain Admins", "CORP/jdoe", "FAR/x",
                           "HOST/amy", "HOST/wheel", "jdoe", "u.o.tree"}));
    // Placing CORP's members had to load that domain. No member names PARTNER, so it stays
    // unexpanded and its controller is not asked.
    EXPECT_TRUE(chooser.Find(MemberItem::kDomain, "CORP")->expanded);
    EXPECT_FALSE(chooser.Find(MemberItem::kDomain, "PARTNER")->expanded);
    // What cannot be found is written back as it was stored.
    EXPECT_EQ(chooser.MemberString(),
              "@B,SSL:CN%3d%22Ann%22,+NT:CORP/Domain%20Admins,NT:CORP/jdoe,+NT:FAR/x,NT:HOST/amy,"
              "+NT:HOST/wheel,jdoe,NDS:u.o.tree");
}

TEST_F(Membership, TreeOffersEverythingButTheEditedAlias) {
    CMemberChooser chooser(doc);
    chooser.Build("A");
    QStringList top;
    for (int i = 0; i < chooser.Tree()->topLevelItemCount(); ++i)
        top << chooser.Tree()->topLevelItem(i)->text(0);
    EXPECT_EQ(top, (QStringList{"HOST - Local Accounts", "CORP - Account Domain",
                                "PARTNER - Account Domain", "Quorvane User Aliases", "Single Users",
                                "SSL Users"}));
    // Only the edited alias A is left out of its folder. B stays although it has A as a member.
    EXPECT_EQ(Children(chooser.Find(MemberItem::kAliasFolder, "Quorvane User Aliases")),
              (QStringList{"B", "C"}));
    // Groups first, then the users folder; each side by name ignoring case.
    EXPECT_EQ(Children(chooser.Find(MemberItem::kMachine, "HOST")),
              (QStringList{"staff", "wheel", "HOST Users"}));
    // C="US" occurs only in alias A and CN="Ann" only in alias C, so subjects are gathered from
    // all aliases, the edited one included.
    EXPECT_EQ(Children(chooser.Find(MemberItem::kSslFolder, "SSL Users")),
              (QStringList{"C=\"US\"", "CN=\"Ann\""}));

    // A domain whose controller does not answer: str::kBadDomainName and no children.
    ModalDriver driver;
    QString text;
    // The answer is queued before Run because the message box opens inside setExpanded, and the
    // call does not return until the box is closed.
    driver.Expect(AnswerMessage(QMessageBox::Ok, &text));
    driver.Run([&] { chooser.Find(MemberItem::kDomain, "PARTNER")->treeItem->setExpanded(true); });
    EXPECT_EQ(text, QStringLiteral("The domain name specified is invalid."));
    EXPECT_EQ(chooser.Find(MemberItem::kDomain, "PARTNER")->treeItem->childCount(), 0);
}

TEST_F(Membership, RemovedMembersGoBackSortedAndFoldersFetchOnce) {
    CMemberChooser chooser(doc);
    chooser.Build("C");
    chooser.PlaceMembers("NT:CORP/jdoe,+NT:FAR/x");
    // Placing CORP/jdoe needed the domain's user list, which is the one fetch allowed in this
    // test.
    EXPECT_EQ(directory->userFetches, 1);
    MemberItem* folder = chooser.Find(MemberItem::kNtUsersFolder, "CORP/");
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(folder->treeItem->text(0), QStringLiteral("CORP Users"));
    // jdoe is missing here because a chosen member leaves its folder; it comes back once removed
    // from the chosen list.
    EXPECT_EQ(Children(folder), QStringList{"Bob"});
    // Collapsing and expanding again must reuse the loaded children. A second fetch would raise
    // the counter and could bring jdoe back while it is still chosen.
    folder->treeItem->setExpanded(false);
    folder->treeItem->setExpanded(true);
    EXPECT_EQ(directory->userFetches, 1);

    chooser.Chosen()->selectAll();
    chooser.RemoveSelected();
    EXPECT_EQ(chooser.ChosenCount(), 0);
    EXPECT_EQ(Children(folder), (QStringList{"Bob", "jdoe"}));
    EXPECT_EQ(chooser.Find(MemberItem::kNtGroup, "FAR/x"), nullptr);  // it had no place to go
    EXPECT_EQ(chooser.MemberString(), "");
}

TEST_F(Membership, OkNeedsMembersNameAndDescriptionAndBlanksBecomeUnderscores) {
    CGroupAliasDlg dlg(nullptr, doc, true);
    FindControlAs<QLineEdit>(&dlg, ctl::kGroupName)->setText(QStringLiteral("sales team"));
    CMemberChooser* chooser = dlg.Chooser();
    // Making the item current also selects it, which is what enables Add and gives AddSelected
    // something to move.
    chooser->Tree()->setCurrentItem(chooser->Find(MemberItem::kSingleUser, "jdoe")->treeItem);
    EXPECT_TRUE(FindControl(&dlg, ctl::kAdd)->isEnabled());
    chooser->AddSelected();
    EXPECT_FALSE(dlg.OkButton()->isEnabled());  // no description yet
    FindControlAs<QLineEdit>(&dlg, ctl::kDescription)->setText(QStringLiteral("Sales"));
    EXPECT_TRUE(dlg.OkButton()->isEnabled());
    // Blanks separate the fields of a policy line, so "sales team" would be read as a name
    // followed by a description; it is stored as sales_team.
    EXPECT_EQ(dlg.Entry().name, "sales_team");
    EXPECT_EQ(dlg.Entry().members, "jdoe");

    FindControlAs<QLineEdit>(&dlg, ctl::kGroupName)->setText(QStringLiteral("B"));
    ModalDriver driver;
    QString text;
    driver.Expect(AnswerMessage(QMessageBox::Ok, &text));
    driver.Run([&] { dlg.accept(); });
    EXPECT_EQ(text, QStringLiteral("The group alias B has already been defined."));
    // The result of a QDialog starts as Rejected and becomes Accepted only when accept goes
    // through, so this shows that the duplicate name stopped it.
    EXPECT_TRUE(dlg.result() != QDialog::Accepted);
}

TEST_F(Membership, SingleUserRenamesAndDeletionsReachEveryAliasAtOnce) {
    {
        CGroupAliasDlg dlg(nullptr, doc, false);
        dlg.SetEntry(*doc.groupAliases[static_cast<size_t>(doc.FindGroupAlias("C"))]);
        ModalDriver driver;
        // The callback runs when the button click below opens the nested dialog. A failed ASSERT
        // inside it returns from the lambda only, and the test goes on.
        driver.Expect(DriveDialog<CSingleUsersDlg>([](CSingleUsersDlg* d) {
            QListWidget* list = d->List();
            // jdoe is a member of all three aliases but is listed once.
            ASSERT_EQ(list->count(), 1);
            list->item(0)->setText(QStringLiteral("jsmith"));  // as a label edit ends
            d->OnAdd();  // "New Single User", its label being edited: type a name
            auto* editor = list->findChild<QLineEdit*>();
            ASSERT_NE(editor, nullptr);
            editor->setText(QStringLiteral("carol"));
            QTest::keyClick(editor, Qt::Key_Return);
        }));
        driver.Run(
            [&] { qobject_cast<QPushButton*>(FindControl(&dlg, ctl::kSingleUsers))->click(); });
        // Nothing pending means the Single Users dialog really opened and was handled; otherwise
        // the checks below would fail for a less obvious reason.
        EXPECT_EQ(driver.Pending(), 0);
        // The chosen row follows, and the User/Group dialog is then cancelled.
        EXPECT_TRUE(dlg.Chooser()->Find(MemberItem::kSingleUser, "jsmith") != nullptr);
        // The rename keeps jdoe's place among the chosen members, while the new user carol is only
        // made available.
        EXPECT_TRUE(
            dlg.Chooser()->IsChosen(dlg.Chooser()->Find(MemberItem::kSingleUser, "jsmith")));
        EXPECT_FALSE(
            dlg.Chooser()->IsChosen(dlg.Chooser()->Find(MemberItem::kSingleUser, "carol")));
        // Cancelling the outer dialog does not undo the rename: closing the nested dialog had
        // already written it to the document.
        dlg.reject();
    }
    EXPECT_EQ(Members("A"), "jsmith,+SSL:C%3d%22US%22");
    EXPECT_EQ(Members("B"), "jsmith,@A");
    // The document keeps the order in which the names were entered, but the dialog shows them
    // sorted, which is why jsmith is row 1 when it is opened again below.
    EXPECT_EQ(doc.singleUsers, (std::vector<std::string>{"jsmith", "carol"}));

    // Deleting a chosen single user takes its row away, and the member from every alias.
    CMemberChooser chooser(doc);
    chooser.Build("B");
    chooser.PlaceMembers(Members("B"));
    ModalDriver driver;
    driver.Expect(DriveDialog<CSingleUsersDlg>([](CSingleUsersDlg* d) {
        d->List()->setCurrentRow(1);  // carol, jsmith
        ASSERT_EQ(d->List()->currentItem()->text(), QStringLiteral("jsmith"));
        d->OnDelete();
    }));
    driver.Run(
        [&] { qobject_cast<QPushButton*>(FindControl(&chooser, ctl::kSingleUsers))->click(); });
    EXPECT_EQ(Rows(chooser.Chosen()), QStringList{"A"});
    EXPECT_EQ(Members("A"), "+SSL:C%3d%22US%22");
    EXPECT_EQ(Members("B"), "@A");
    EXPECT_EQ(doc.singleUsers, std::vector<std::string>{"carol"});
    EXPECT_TRUE(doc.IsModified());
}

TEST_F(Membership, AnAliasLeftWithoutMembersIsNoLongerOffered) {
    LoadPolicy("alias group Solo One solo\nalias group Main Many @Solo,other\n");
    CMemberChooser chooser(doc);
    chooser.Build("Main");
    ASSERT_NE(chooser.Find(MemberItem::kAlias, "Solo"), nullptr);
    // Each pair is an old name and its new name; an empty new name deletes the user. Solo had no
    // other member, so the alias goes too, along with its item in the tree.
    chooser.ApplySingleUsers({{"solo", ""}});
    EXPECT_EQ(doc.FindGroupAlias("Solo"), -1);
    EXPECT_EQ(chooser.Find(MemberItem::kAlias, "Solo"), nullptr);
    EXPECT_EQ(chooser.Find(MemberItem::kSingleUser, "solo"), nullptr);
    EXPECT_NE(chooser.Find(MemberItem::kSingleUser, "other"), nullptr);
}

TEST_F(Membership, SslUsersFieldsAndAttributeRules) {
    CSslUsersDlg dlg(doc.certificateSubjects);
    QListWidget* subjectsList = dlg.SubjectList();
    ASSERT_EQ(subjectsList->count(), 2);
    subjectsList->setCurrentRow(0);  // C="US"
    auto* o = FindControlAs<QComboBox>(&dlg, ctl::kOrganization);
    auto* ou = FindControlAs<QComboBox>(&dlg, ctl::kUnit);
    auto* cn = FindControlAs<QComboBox>(&dlg, ctl::kCommonName);
    auto* country = FindControlAs<QComboBox>(&dlg, ctl::kCountry);
    // The box shows code and name together, but only the code goes into the subject, as in C="CA"
    // below.
    EXPECT_EQ(country->currentText(), QStringLiteral("US United States"));
    EXPECT_FALSE(ou->isEnabled());                               // no organisation yet
    EXPECT_FALSE(dlg.EditAttribute(0, QStringLiteral("OU=x")));  // nor typed into the list

    o->setEditText(QStringLiteral("Acme"));
    EXPECT_TRUE(ou->isEnabled());
    ou->setEditText(QStringLiteral("Sales"));
    cn->setEditText(QStringLiteral("Ann"));
    // The fields were filled as organisation, unit, name, country, yet the subject always reads
    // from the common name out to the country.
    country->setCurrentIndex(1);  // CA Canada
    EXPECT_EQ(subjectsList->item(0)->text(),
              QStringLiteral("CN=\"Ann\", OU=\"Sales\", O=\"Acme\", C=\"CA\""));
    o->setEditText(QString());  // the unit goes with its organisation
    EXPECT_FALSE(ou->isEnabled());
    EXPECT_EQ(subjectsList->item(0)->text(), QStringLiteral("CN=\"Ann\", C=\"CA\""));

    // A locality needs a state.
    auto* state = FindControlAs<QComboBox>(&dlg, ctl::kState);
    auto* locality = FindControlAs<QComboBox>(&dlg, ctl::kLocality);
    EXPECT_EQ(state->count(), 50);
    EXPECT_FALSE(locality->isEnabled());
    // Choosing a state is what unlocks the locality, so this has to come before the locality's
    // text is set.
    state->setCurrentIndex(state->findText(QStringLiteral("Ohio")));
    EXPECT_TRUE(locality->isEnabled());
    locality->setEditText(QStringLiteral("Columbus"));
    EXPECT_EQ(subjectsList->item(0)->text(),
              QStringLiteral("CN=\"Ann\", L=\"Columbus\", ST=\"Ohio\", C=\"CA\""));
    // Row 1 is the locality, following the order of the subject text. An edit in the list must
    // also reach the matching box.
    EXPECT_TRUE(dlg.EditAttribute(1, QStringLiteral("L=\"Dayton\"")));
    EXPECT_EQ(locality->currentText(), QStringLiteral("Dayton"));

    // A label has to parse as attributes. "Ann Smith" has no type, so it is refused and the
    // subject keeps its text; the valid label after it replaces every field.
    EXPECT_FALSE(dlg.EditSubjectLabel(0, QStringLiteral("Ann Smith")));
    EXPECT_EQ(subjectsList->item(0)->text(),
              QStringLiteral("CN=\"Ann\", L=\"Dayton\", ST=\"Ohio\", C=\"CA\""));
    EXPECT_TRUE(dlg.EditSubjectLabel(0, QStringLiteral("C=\"US\"")));
    EXPECT_EQ(state->currentIndex(), -1);  // no state in this subject

    // A second subject holding only C="US" is not added.
    const int before = subjectsList->count();
    dlg.OnAddSubject();
    EXPECT_EQ(subjectsList->count(), before);
    // With the C="US" row gone, a new one may be added. The visible count goes 2, 1, 2, while the
    // records go from two to three.
    dlg.OnDeleteSubject();
    dlg.OnAddSubject();
    EXPECT_EQ(subjectsList->count(), before);
    EXPECT_EQ(dlg.Records().size(), 3u);  // the deleted one is kept, emptied, for OK
}

TEST_F(Membership, ASubjectThatGainsACommonNameBecomesAUserEverywhere) {
    CMemberChooser chooser(doc);
    chooser.Build("C");
    chooser.PlaceMembers(Members("C"));
    ModalDriver driver;
    driver.Expect(DriveDialog<CSslUsersDlg>([](CSslUsersDlg* d) {
        d->SubjectList()->setCurrentRow(0);
        ASSERT_EQ(d->SubjectList()->currentItem()->text(), QStringLiteral("C=\"US\""));
        FindControlAs<QComboBox>(d, ctl::kCommonName)->setEditText(QStringLiteral("Zoe"));
        // The edited row keeps its place while the dialog is open, although CN="Zoe" would sort
        // after CN="Ann", so row 1 is still Ann.
        d->SubjectList()->setCurrentRow(1);  // CN="Ann": deleted
        d->OnDeleteSubject();
    }));
    driver.Run([&] { qobject_cast<QPushButton*>(FindControl(&chooser, ctl::kSslUsers))->click(); });
    // Gaining a common name turns the +SSL: prefix into SSL:. The comma inside the subject is
    // stored as %2c, since a plain one would end the member.
    EXPECT_EQ(Members("A"), "jdoe,SSL:CN%3d%22Zoe%22%2c%20C%3d%22US%22");
    EXPECT_EQ(doc.certificateSubjects,
              (std::vector<std::vector<std::string>>{{"CN=\"Zoe\"", "C=\"US\""}}));
    MemberItem* item = chooser.Find(MemberItem::kSslUser, "CN=\"Zoe\", C=\"US\"");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->prefix, "SSL:");
    EXPECT_EQ(item->image, 0);
    // The deleted subject left the chosen list and alias C.
    EXPECT_FALSE(Rows(chooser.Chosen()).contains(QStringLiteral("CN=\"Ann\"")));
    EXPECT_EQ(Members("C").find("Ann"), std::string::npos);
}

}  // namespace
