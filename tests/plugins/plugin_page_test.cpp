// The Plugins page with the test and shipped modules of build/modules, identified through the
// real helper: the tree by kind, Add with its refusals (including modules that crash or hang
// while identified), the stub list, Delete with its reference check, About and Edit dispatch.
#include <QMessageBox>
#include <QPushButton>
#include <QTreeWidget>

#include "admin/gui/modules/control_ids.h"
#include "admin/gui/modules/module_dialogs.h"
#include "admin/gui/pages/control_ids.h"
#include "admin/gui/pages/plugin_page.h"
#include "admin/gui/shell/strings.h"
#include "tests/gui/modal_driver.h"
#include "tests/plugins/plugins_fixture.h"

namespace {

using guitest::AnswerMessage;
using guitest::ModalDriver;
using namespace plugintest;
namespace str = ruleadm::str;
namespace ctl = ruleadm::ctl;

// Gives the full path, the form in which AddFile takes a file and the messages quote it. The file
// need not exist, which the refusal tests use.
QString ModulePath(const std::string& file) {
    return QString::fromStdString(kModuleDir + "/" + file);
}

// The labels of a category item's children.
QStringList Children(QTreeWidgetItem* category) {
    // The order is that of the tree, so comparing the result also checks the order of the modules.
    // The category must not be null.
    QStringList out;
    for (int i = 0; i < category->childCount(); ++i) out << category->child(i)->text(0);
    return out;
}

QTreeWidgetItem* ItemLabelled(QTreeWidget* tree, const QString& text) {
    // The search is recursive because categories may lie below a top-level item. With several
    // matches the first is returned, and null when there is none.
    const auto found = tree->findItems(text, Qt::MatchExactly | Qt::MatchRecursive);
    return found.isEmpty() ? nullptr : found.first();
}

class PluginPageTest : public PluginsTest {
  protected:
    // Runs `action`, answering every message box with OK; returns their texts.
    QStringList Messages(const std::function<void()>& action, int expected = 1) {
        ModalDriver driver;
        // The vector gets its full size before the loop, because the driver keeps a pointer to
        // each element. Growing it afterwards could move the strings and leave those pointers
        // dangling.
        std::vector<QString> texts(static_cast<size_t>(expected));
        for (QString& t : texts) driver.Expect(AnswerMessage(QMessageBox::Ok, &t));
        driver.Run(action);
        // Boxes beyond the expected number fail here. One that never comes leaves an empty string
        // in its place, so callers can still index the result.
        EXPECT_TRUE(driver.Unexpected().isEmpty()) << driver.Unexpected().join("; ").toStdString();
        QStringList out;
        for (const QString& t : texts) out << t;
        return out;
    }
};

TEST_F(PluginPageTest, ModulesOfALoadedPolicyAreShownByKind) {
    // The modules keep the order of these lines, which the indexes below rely on: 0 is
    // test_server, 7 the client module named by its full path, and 8 the one that doesn't exist.
    LoadPolicy(
        "module test_server -\n"
        "module test_filter -\n"
        "module test_kind8 -\n"
        "module test_client -\n"
        "module test_authz -\n"
        "module test_command -\n"
        "module server_password_file - file=\"/etc/passwd.txt\"\n"
        "module client_password_basic \"" +
        kModuleDir +
        "/client_password_basic.so\"\n"
        "module no_such_module -\n");
    // Must stop the test on failure, since doc.modules[8] would otherwise read past the end.
    ASSERT_EQ(doc.modules.size(), 9u);
    EXPECT_EQ(doc.modules[0]->methodName, "testmethod");
    EXPECT_EQ(doc.modules[0]->displayName, "Test server method");
    EXPECT_EQ(doc.modules[0]->interfaceVersion, 6);
    EXPECT_EQ(doc.modules[0]->libraryHandle, nullptr);  // nothing loaded into the tool
    // A module that can't be found stays in the document with no kind, so loading a policy doesn't
    // lose its line.
    EXPECT_EQ(doc.modules[8]->kindFlags, 0);

    ruleadm::CPluginTab page(doc);
    QTreeWidget* tree = page.Tree();
    // There are five top-level items but six categories are looked up in this test, so at least
    // one is nested deeper.
    ASSERT_EQ(tree->topLevelItemCount(), 5);
    const struct {
        int kind;
        ruleadm::str::Id label;
        QStringList modules;
    } categories[] = {
        {2,
         str::kCategoryIncoming,
         {"Test server method", "Username/password authentication (password file)"}},
        {1,
         str::kCategoryOutgoing,
         {"test_client", QString::fromStdString(doc.modules[7]->displayName)}},
        {4, str::kCategoryFilters, {"-"}},
        {32, str::kCategoryAccessControl, {"-"}},
        {8,
         str::kCategoryUnknown,
         {"-", "-", "-"}},  // kind 8, the command module and the missing one
    };
    // Here only the number of children is compared, so "-" merely stands for one module whose
    // label isn't checked. The Unknown category expects three: kinds that have no category of
    // their own end up there, and so does kind 0.
    for (const auto& c : categories) {
        QTreeWidgetItem* item = page.CategoryFor(c.kind);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->text(0), ruleadm::LoadStr(c.label));
        EXPECT_EQ(Children(item).size(), c.modules.size()) << item->text(0).toStdString();
        EXPECT_TRUE(item->isExpanded());
    }
    // The labels are compared in full for incoming methods only. They follow the policy:
    // test_server comes first, the password file module seventh.
    EXPECT_EQ(Children(page.CategoryFor(2)), categories[0].modules);
    QTreeWidgetItem* commands = ItemLabelled(tree, ruleadm::LoadStr(str::kCategoryCommands));
    ASSERT_NE(commands, nullptr);
    EXPECT_EQ(commands->childCount(), 0);  // no kind maps to Command Extensions

    // Collapsing is refused.
    QTreeWidgetItem* auth = tree->topLevelItem(0);
    // The state is read straight after the call, so the page has to expand the item again at once
    // and not in a later pass of the event loop.
    tree->collapseItem(auth);
    EXPECT_TRUE(auth->isExpanded());

    // A category selected: Edit and Delete off, About tells what the category holds.
    tree->setCurrentItem(page.CategoryFor(4));
    EXPECT_FALSE(ruleadm::FindControl(&page, ctl::kEditModule)->isEnabled());
    EXPECT_FALSE(ruleadm::FindControl(&page, ctl::kDeleteModule)->isEnabled());
    // OnAbout opens a modal box, so it has to run inside Messages, which answers it and hands back
    // its text.
    EXPECT_EQ(Messages([&] { page.OnAbout(); }),
              QStringList{ruleadm::LoadStr(str::kAboutContentFilters)});
    // A module selected: both on, About shows its text.
    tree->setCurrentItem(page.CategoryFor(2)->child(0));
    EXPECT_TRUE(ruleadm::FindControl(&page, ctl::kEditModule)->isEnabled());
    EXPECT_EQ(Messages([&] { page.OnAbout(); }), QStringList{"A module the tests load."});
}

TEST_F(PluginPageTest, ModulesNamedByStubAreFoundAsTheServerFindsThem) {
    // "-": STUB.so first, then libSTUB.so, both in the module directory; a bare file name
    // is taken from the module directory too.
    LoadPolicy(
        "module test_libonly -\n"
        "module test_both -\n"
        "module test_authz test_authz.so\n");
    ASSERT_EQ(doc.modules.size(), 3u);
    // Only the lib form of this module exists, so the second name tried is the one that matches.
    // For test_both the two files report different names, and bothplain shows that STUB.so wins.
    EXPECT_EQ(doc.modules[0]->methodName, "libonly");
    EXPECT_EQ(doc.modules[1]->methodName, "bothplain");
    EXPECT_EQ(doc.modules[2]->kindFlags, 32);
}

TEST_F(PluginPageTest, AddIdentifiesTheFileAndRefusesWhatIsProvidedAlready) {
    ruleadm::CPluginTab page(doc);
    // Through the file dialog once.
    ModalDriver driver;
    // The answer to the file dialog is queued before OnAdd, which blocks until a file has been
    // picked.
    driver.Expect(guitest::PickFile(ModulePath("test_server.so")));
    driver.Run([&] { page.OnAdd(); });
    ASSERT_EQ(doc.modules.size(), 1u);
    EXPECT_TRUE(doc.IsModified());
    const document::CModuleEntry& added = *doc.modules[0];
    // The stub is taken from the file name, test_server.so giving test_server, while the entry
    // keeps the full path and not "-".
    EXPECT_EQ(added.name, "test_server");
    EXPECT_EQ(added.file, (kModuleDir + "/test_server.so"));
    EXPECT_EQ(added.parameters, "");
    EXPECT_EQ(added.kindFlags, 2);
    // Kind and method number together decide whether two modules clash. With kind 2 and number 133
    // in the document, the next file is refused for having the same pair.
    EXPECT_EQ(added.methodNumber, 133);
    EXPECT_EQ(Children(page.CategoryFor(2)), QStringList{"Test server method"});
    EXPECT_EQ(page.ModuleDirectoryShown(), QString::fromStdString(kModuleDir));

    // Same kind and number: refused, naming both.
    QStringList texts = Messages([&] { page.AddFile(ModulePath("test_server_b.so")); });
    // The message names the module already present by its display name and the refused one by its
    // path. value(0) yields an empty string for an empty list, so a missing box fails the
    // comparison instead of crashing.
    EXPECT_EQ(texts.value(0),
              ruleadm::FormatStr(str::kModuleAlreadyProvides,
                                 {"Test server method", ModulePath("test_server_b.so")}));
    EXPECT_EQ(doc.modules.size(), 1u);

    // The shipped password modules both provide server method 2.
    page.AddFile(ModulePath("server_password_file.so"));
    ASSERT_EQ(doc.modules.size(), 2u);
    texts = Messages([&] { page.AddFile(ModulePath("server_password_ntlogon.so")); });
    EXPECT_TRUE(
        texts.value(0).startsWith("Module 'Username/password authentication (password file)' "
                                  "already provides this functionality."))
        << texts.value(0).toStdString();
    // A client method of the same number is another kind.
    page.AddFile(ModulePath("client_password_basic.so"));
    // This module has method number 2 as well, but its kind is 1 and not 2, so the pair differs
    // and the add goes through.
    EXPECT_EQ(doc.modules.size(), 3u);
    EXPECT_EQ(page.CategoryFor(1)->childCount(), 1);
}

TEST_F(PluginPageTest, BrokenModulesAreRefusedAndTheToolCarriesOn) {
    // The limit is in milliseconds and keeps the hanging module from holding up the test for long.
    // The message gives seconds rounded up, so 1500 is reported as "2".
    ruleadm::SetIdentifyTimeLimit(1500);
    const struct {
        const char* file;
        QString text;
    } cases[] = {
        {"test_crash_identify.so", ruleadm::LoadStr(str::kIdentifyCrashed)},
        {"test_hang_identify.so", ruleadm::FormatStr(str::kIdentifyTimedOut, {"2"})},
        {"test_noentry.so", "Not a Socks v5 loadable module"},
        {"test_badversion.so", "Version mismatch"},
        {"test_nulldesc.so", "Version mismatch"},
        {"not_there.so", "Windows DLL Error"},
    };
    // One page serves all the cases, so each failure is also followed by further work on the same
    // page.
    ruleadm::CPluginTab page(doc);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const QString path = ModulePath(c.file);
        const QStringList texts = Messages([&] { page.AddFile(path); });
        const QString prefix = QStringLiteral("\"%1\" load failed.\n\n").arg(path);
        // Stops the test on failure, because the next check cuts the text at the length of this
        // prefix.
        ASSERT_TRUE(texts.value(0).startsWith(prefix)) << texts.value(0).toStdString();
        // Only the start of the reason is compared, so further detail may follow it.
        EXPECT_TRUE(texts.value(0).mid(prefix.size()).startsWith(c.text))
            << texts.value(0).toStdString();
        EXPECT_TRUE(doc.modules.empty());
    }
    // Still working after all that.
    page.AddFile(ModulePath("test_filter.so"));
    // A good module can still be identified by the same page after one has crashed and another has
    // run into the time limit.
    EXPECT_EQ(doc.modules.size(), 1u);
}

TEST_F(PluginPageTest, AModuleFileWithSeveralStubsOffersAChoice) {
    ruleadm::CPluginTab page(doc);
    ModalDriver driver;
    QStringList offered;
    // The dialog opens in the middle of AddFile, once the file has reported more than one stub.
    // The labels are copied out here and compared later, when the dialog is gone.
    driver.Expect(guitest::DriveDialog<ruleadm::CSelectModuleDialog>([&](auto* d) {
        auto* list = ruleadm::FindControlAs<QListWidget>(d, ctl::kModuleStubs);
        for (int i = 0; i < list->count(); ++i) offered << list->item(i)->text();
        // The first stub is preselected, so choosing row 1 shows that the selection is used and
        // not just the default.
        EXPECT_EQ(list->currentRow(), 0);
        list->setCurrentRow(1);
    }));
    driver.Run([&] { page.AddFile(ModulePath("test_enumerate.so")); });
    EXPECT_EQ(offered, (QStringList{"enum_alpha", "enum_beta"}));
    ASSERT_EQ(doc.modules.size(), 1u);
    EXPECT_EQ(doc.modules[0]->name, "enum_beta");
    // The method name belongs to the second stub, so the details stored are those of the chosen
    // stub and not of the first one in the file.
    EXPECT_EQ(doc.modules[0]->methodName, "enumbeta");

    // Cancel there abandons the Add.
    driver.Expect(guitest::DriveDialog<ruleadm::CSelectModuleDialog>(nullptr, false));
    // A null step with false cancels the dialog without touching it.
    driver.Run([&] { page.AddFile(ModulePath("test_enumerate.so")); });
    EXPECT_EQ(doc.modules.size(), 1u);
}

TEST_F(PluginPageTest, DeleteRefusesModulesThatRulesStillName) {
    LoadPolicy("module test_filter -\nmodule test_server -\nmodule test_client -\n");
    // Builds a filter rule and hands its ownership to the document. Rules refer to a module by the
    // method name it reports, testfilter, and not by its stub test_filter.
    auto filter = [&](const char* name, const char* methods) {
        auto r = std::make_unique<document::CFilterRule>();
        r->filterName = name;
        r->methods = methods;
        doc.filterRules.push_back(std::move(r));
    };
    // Two rules name the same module, yet the message expected below lists Filtering just once.
    filter("testfilter", "");
    filter("testfilter", "");
    auto access = std::make_unique<document::CAccessRule>();
    access->methods = "null,testmethod";  // inside a longer list: still a reference
    doc.accessRules.push_back(std::move(access));

    ruleadm::CPluginTab page(doc);
    // Each kind has a single module here, so child(0) is the one meant. The item is looked up on
    // every call, so no pointer to it is kept across a deletion.
    auto select = [&](int kind) { page.Tree()->setCurrentItem(page.CategoryFor(kind)->child(0)); };
    select(4);
    QStringList texts = Messages([&] { page.OnDelete(); });
    EXPECT_EQ(texts.value(0), ruleadm::FormatStr(str::kModuleInUse, {"testfilter", "Filtering"}));
    select(2);
    texts = Messages([&] { page.OnDelete(); });
    EXPECT_EQ(texts.value(0),
              ruleadm::FormatStr(str::kModuleInUse, {"testmethod", "Access Control"}));
    EXPECT_EQ(doc.modules.size(), 3u);

    // A client method is not checked against the rules.
    select(1);
    // No driver is needed: the deletion asks no question and shows no message, although it can't
    // be undone by a Cancel.
    page.OnDelete();
    ASSERT_EQ(doc.modules.size(), 2u);
    EXPECT_EQ(page.CategoryFor(1)->childCount(), 0);
    EXPECT_TRUE(doc.IsModified());
}

TEST_F(PluginPageTest, EditDispatchesByStub) {
    // The first stub is in upper case, so the choice of dialog has to ignore case. Stubs without
    // parameters get a message instead of a dialog.
    const struct {
        const char* stub;
        const char* dialog;  // class of the dialog, or null for a message
        QString message;
    } cases[] = {
        {"SERVER_PASSWORD_FILE", "ruleadm::CPasswordFileDialog", {}},
        {"client_password_basic", "ruleadm::CUserPasswordDialog", {}},
        {"server_password_ntlogon", "ruleadm::CNtLogonDialog", {}},
        {"server_chap_nds", "ruleadm::CNetwareDialog", {}},
        {"server_cram_radius", "ruleadm::CRadiusDialog", {}},
        {"http_filter", "ruleadm::CEditHttpFilter", {}},
        {"server_chap_ms", nullptr, ruleadm::LoadStr(str::kNoParametersLocalAccounts)},
        {"server_cram_ace", nullptr, ruleadm::LoadStr(str::kNoParametersSecureId)},
        {"http_forward", nullptr, ruleadm::LoadStr(str::kNoParameters)},
        {"print", nullptr, ruleadm::LoadStr(str::kNoParametersPrint)},
        {"something_else", nullptr, "Can't edit - unknown module"},
    };
    ruleadm::CPluginTab page(doc);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stub);
        doc.modules.clear();
        document::CModuleEntry& e = AddEntry(c.stub, "keep=1");
        ModalDriver driver;
        QString seen;
        // A handler of its own is used because either a dialog or a message box may come.
        // QMessageBox is itself a QDialog, so it is tested for first; otherwise its class name
        // would be recorded and not its text.
        driver.Expect([&](QWidget* w) {
            if (auto* box = qobject_cast<QMessageBox*>(w))
                seen = box->text();
            else
                seen = w->metaObject()->className();
            // Both sorts of window are closed by reject(). Left open, the modal loop would not end
            // and EditModule would not return.
            if (auto* d = qobject_cast<QDialog*>(w)) d->reject();
        });
        // Starts as true, so that only a real false from EditModule passes the check.
        bool changed = true;
        driver.Run([&] { changed = page.EditModule(e); });
        EXPECT_FALSE(changed);
        EXPECT_EQ(seen, c.dialog != nullptr ? QString(c.dialog) : c.message);
        EXPECT_EQ(e.parameters, "keep=1");  // cancelled or nothing to edit
    }
}

}  // namespace
