// Every parameter dialog, opened through the Plugins page's Edit dispatch, against a table of
// parameter strings read and written; the refusals; the password fields.
#include <QListWidget>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <functional>

#include "admin/gui/modules/control_ids.h"
#include "admin/gui/modules/module_dialogs.h"
#include "admin/gui/pages/plugin_page.h"
#include "admin/gui/shell/strings.h"
#include "platform/service/service.h"
#include "tests/gui/modal_driver.h"
#include "tests/plugins/plugins_fixture.h"

namespace {

using guitest::AnswerMessage;
using guitest::DriveDialog;
using guitest::ModalDriver;
using namespace plugintest;
namespace str = ruleadm::str;
namespace ctl = ruleadm::ctl;

using Edit = std::function<void(QDialog*)>;

// Checks the categories of an HTTP filter page whose keyword is listed.
void CheckCategories(QWidget* page, const QStringList& keywords) {
    // Items are matched by the keyword stored under Qt::UserRole, not by the text shown. Matching
    // items are checked and the others keep their state, so a page with boxes already checked has
    // to be cleared first. A keyword that no item carries is passed over silently and only shows
    // up later as a wrong parameter string.
    auto* list = ruleadm::FindControlAs<QListWidget>(page, ctl::kFilterCategories);
    ASSERT_NE(list, nullptr);
    for (int i = 0; i < list->count(); ++i)
        if (keywords.contains(list->item(i)->data(Qt::UserRole).toString()))
            list->item(i)->setCheckState(Qt::Checked);
}

// Runs the page's real Edit path, so a test covers the choice of dialog, the reading of the string
// and the writing of the result together.
class ModuleDialogsTest : public PluginsTest {
  protected:
    // Opens the entry's dialog through Edit, applies `edit`, presses OK. Returns whether the
    // entry changed; *stayedOpen tells whether OK was refused.
    bool RunEdit(document::CModuleEntry& entry, const Edit& edit, bool* stayedOpen = nullptr,
                 QStringList* messages = nullptr) {
        ruleadm::CPluginTab page(doc);
        ModalDriver driver;
        // The expectation has to be in place before Run, because EditModule blocks in the dialog's
        // modal loop until the driver has answered it. The lambda may hold references to locals,
        // as Run returns before they go out of scope.
        driver.Expect(DriveDialog<QDialog>(
            [&](QDialog* d) {
                // A null edit means OK is pressed on the dialog just as it opened. Calling an
                // empty std::function would throw.
                if (edit) edit(d);
            },
            true, stayedOpen));
        bool changed = false;
        driver.Run([&] { changed = page.EditModule(entry); });
        // A caller that passes messages judges the unexpected boxes itself; otherwise a single one
        // fails the test.
        if (messages != nullptr) {
            *messages = driver.Unexpected();
        } else {
            EXPECT_TRUE(driver.Unexpected().isEmpty())
                << driver.Unexpected().join("; ").toStdString();
        }
        return changed;
    }
};

// Each row opens the entry with `in`, applies `edit`, presses OK and expects exactly `out`, so key
// order, quoting and spacing all count. Rows with a null edit show how a string is normalised
// merely by being read and written again.
TEST_F(ModuleDialogsTest, ParameterStringsReadAndWritten) {
    struct Case {
        const char* stub;
        int method;
        const char* in;
        Edit edit;
        const char* out;
    } cases[] = {
        // A quoted name with a blank is shown without quotes; the bare password comes back quoted.
        {"client_password_basic", 2, "username=\"John Smith\" password=secret",
         [](QDialog* d) { EXPECT_EQ(TextOf(d, ctl::kUserName), "John Smith"); },
         "username=\"John Smith\" password=\"secret\""},
        {"client_chap_basic", 3, "",
         [](QDialog* d) {
             SetText(d, ctl::kUserName, "bob");
             SetText(d, ctl::kPassword, "pw");
         },
         "username=\"bob\" password=\"pw\""},
        {"server_password_file", 2, "file=\"/etc/sentryd/passwd\"",
         [](QDialog* d) {
             // isVisibleTo asks whether the box would show if the dialog did, so the answer
             // doesn't depend on the dialog being on screen. The box is the inverse of noquery:
             // with no noquery it starts checked, and unchecking it writes noquery=1.
             EXPECT_TRUE(ruleadm::FindControl(d, ctl::kExportUserInfo)->isVisibleTo(d));
             SetChecked(d, ctl::kExportUserInfo, false);
         },
         "file=\"/etc/sentryd/passwd\" noquery=1"},
        // Without the query option noquery is never written; method 3 hides the box.
        {"server_chap_file", 3, "FILE=/x noquery=1",
         [](QDialog* d) {
             // The upper-case FILE is still recognised and comes back in lower case with its value
             // quoted. The stored noquery=1 is dropped because this dialog doesn't offer the
             // option.
             EXPECT_FALSE(ruleadm::FindControl(d, ctl::kExportUserInfo)->isVisibleTo(d));
         },
         "file=\"/x\""},
        {"server_password_ntlogon", 2, "global=yes noquery=1",
         [](QDialog* d) {
             // global=yes selects the directory accounts and is written back as 1. userspecified
             // is missing, so its box is off, and noquery=1 turns the export box off.
             EXPECT_TRUE(IsChecked(d, ctl::kDirectoryAccounts));
             EXPECT_FALSE(IsChecked(d, ctl::kUserDomain));
             EXPECT_FALSE(IsChecked(d, ctl::kExportUserInfo));
         },
         "global=1 noquery=1"},
        {"server_password_ntlogon", 2, "", nullptr, ""},
        {"server_password_ntlogon", 2, "global=on userspecified=TRUE", nullptr,
         "global=1 userspecified=1"},
        {"server_password_ntlogon", 2, "userspecified=1",
         [](QDialog* d) {
             // Without global the local accounts are selected and the domain box is disabled. A
             // disabled option isn't written, so userspecified=1 disappears and the result is
             // empty.
             EXPECT_TRUE(IsChecked(d, ctl::kLocalAccounts));
             EXPECT_FALSE(ruleadm::FindControl(d, ctl::kUserDomain)->isEnabled());
         },
         ""},
        {"server_password_netware", 2, "servers=\"A,B\"",
         [](QDialog* d) {
             EXPECT_FALSE(IsChecked(d, ctl::kNds));
             EXPECT_TRUE(IsChecked(d, ctl::kBindery));
         },
         "servers=\"A,B\""},
        {"server_password_netware", 2, "servers=\"A B\"",
         [](QDialog* d) {
             // The bindery method stays checked, so both methods are written, NDS first. The
             // server list may be separated by blanks when read, but it is written with commas: "A
             // B" becomes "A,B".
             SetChecked(d, ctl::kNds, true);
             SetText(d, ctl::kNdsName, "admin");
         },
         "nds=1 username=admin servers=\"A,B\""},
        {"server_password_netware", 2, "servers=A",
         [](QDialog* d) { SetChecked(d, ctl::kExportUserInfo, false); }, "servers=\"A\" noquery=1"},
        // No NetWare client here: the stored tree is kept in the field.
        {"server_password_netware", 2, "nds=1 username=admin password=pw tree=CORP", nullptr,
         "nds=1 username=admin password=pw tree=CORP"},
        {"server_password_netware", 2, "servers=\"A,B,C\"",
         [](QDialog* d) {
             // The list goes from A,B,C to A,C,B when row 2 moves up, then to A,C,B,d as the new
             // server is appended, and to C,B,d when row 0 is removed. Each button works on the
             // current row, so the row is set before the click.
             auto* list = ruleadm::FindControlAs<QListWidget>(d, ctl::kBinderyServers);
             list->setCurrentRow(2);
             Click(d, ctl::kServerUp);  // C before B
             SetText(d, ctl::kBinderyServer, "d");
             Click(d, ctl::kAddServer);
             list->setCurrentRow(0);
             Click(d, ctl::kRemoveServer);  // A removed
         },
         "servers=\"C,B,d\""},
        {"server_chap_nds", 2, "username=u",
         [](QDialog* d) { EXPECT_FALSE(ruleadm::FindControl(d, ctl::kBindery)->isVisibleTo(d)); },
         "nds=1 username=u"},
        {"server_password_radius", 2, "host=\"r\" secret=\"s\"",
         [](QDialog* d) {
             // A missing retry is shown as 5, and an untouched 5 is written out as retry=5 in the
             // rows below. Entering 0 is what leaves the key out.
             EXPECT_EQ(TextOf(d, ctl::kRadiusRetry), "5");
             SetText(d, ctl::kRadiusRetry, "0");
         },
         "host=\"r\" secret=\"s\""},
        {"server_password_radius", 2, "host=r secret=s cache=\"/tmp/r.cache\" cachelife=\"5400\"",
         [](QDialog* d) {
             // The string holds seconds and the spin box whole hours, rounded down: 5400 / 3600
             // gives 1. Setting 2 writes 2 * 3600 = 7200.
             auto* spin = ruleadm::FindControlAs<QSpinBox>(d, ctl::kCacheLifetime);
             EXPECT_EQ(spin->value(), 1);
             EXPECT_TRUE(spin->isEnabled());
             spin->setValue(2);
         },
         "host=\"r\" secret=\"s\" retry=5 cache=\"/tmp/r.cache\" cachelife=\"7200\""},
        {"server_password_radius", 2, "host=r secret=s",
         [](QDialog* d) {
             // The typed path takes the place of the default cache file, which has its own test
             // below. The lifetime isn't touched, so its 1 hour is written as 3600.
             SetChecked(d, ctl::kExportUserInfo, false);
             SetChecked(d, ctl::kCacheCredentials, true);
             SetText(d, ctl::kCacheFile, "/var/cache/r.cache");
         },
         "host=\"r\" secret=\"s\" retry=5 noquery=1 cache=\"/var/cache/r.cache\" "
         "cachelife=\"3600\""},
        // The other RADIUS modules have no cache and no noquery.
        {"server_chap_radius", 3, "host=h secret=s identifier=id retry=7 noquery=1 cache=x",
         [](QDialog* d) {
             // Both noquery=1 and cache=x are dropped, as this dialog has no control for them. The
             // remaining keys come out in the dialog's own order, so identifier moves behind
             // retry.
             EXPECT_FALSE(ruleadm::FindControl(d, ctl::kCacheCredentials)->isVisibleTo(d));
         },
         "host=\"h\" secret=\"s\" retry=7 identifier=\"id\""},
        {"http_filter", 1, "",
         [](QDialog* d) {
             // The pages use the same control ids, so controls are looked up below the page and
             // not below the dialog, where another page's control could be found.
             auto* tabs = d->findChild<QTabWidget*>(QStringLiteral("pages"));
             tabs->setCurrentIndex(1);
             QWidget* page = tabs->widget(1);
             SetChecked(page, ctl::kFilterEnable, true);
             SetText(page, ctl::kModuleFile, "/etc/cp.bin");
             // The keywords are given as sex, drugs but written as "drugs, sex": the order comes
             // from the category list, not from the order of checking.
             CheckCategories(page, {"sex", "drugs"});
         },
         "cpdata=\"/etc/cp.bin\" cptopics=\"drugs, sex\""},
        // Pages never opened keep what they had.
        {"http_filter", 1, "quorvane=\"/q.conf\" websterfile=/w webstertopics=\"art,cult\"",
         nullptr, "quorvane=\"/q.conf\" websterfile=\"/w\" webstertopics=\"art,cult\""},
        {"http_filter", 1, "quorvane=/q.conf",
         [](QDialog* d) {
             // Only page 2 is opened and filled in, so quorvane must come through from the stored
             // string and stand beside the new webster keys.
             auto* tabs = d->findChild<QTabWidget*>(QStringLiteral("pages"));
             tabs->setCurrentIndex(2);
             QWidget* page = tabs->widget(2);
             SetChecked(page, ctl::kFilterEnable, true);
             SetText(page, ctl::kModuleFile, "/w");
             // Clear All has to undo a fully checked list here. Had it left items checked, they
             // would turn up in webstertopics next to art and travel.
             Click(page, ctl::kSelectAll);  // then invert twice: all again
             Click(page, ctl::kInvert);
             Click(page, ctl::kInvert);
             Click(page, ctl::kClearAll);
             CheckCategories(page, {"travel", "art"});
         },
         "quorvane=\"/q.conf\" websterfile=\"/w\" webstertopics=\"art, travel\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stub) + " [" + c.in + "]");
        doc.modules.clear();
        document::CModuleEntry& e = AddEntry(c.stub, c.in, 2, c.method);
        bool stayedOpen = false;
        // True means that OK was accepted, not that the text differs: the row that goes from an
        // empty string to an empty string returns true as well.
        EXPECT_TRUE(RunEdit(e, c.edit, &stayedOpen));
        EXPECT_FALSE(stayedOpen);
        EXPECT_EQ(e.parameters, c.out);
    }
}

TEST_F(ModuleDialogsTest, RadiusCacheDefaultsToTheServicesRuntimeDirectory) {
    // Only the box is checked and no file is typed. The expected path is built from
    // ServiceRunDir() because that directory is not the same everywhere.
    document::CModuleEntry& e = AddEntry("server_password_radius", "host=r secret=s", 2, 2);
    EXPECT_TRUE(RunEdit(e, [](QDialog* d) { SetChecked(d, ctl::kCacheCredentials, true); }));
    EXPECT_EQ(e.parameters, "host=\"r\" secret=\"s\" retry=5 cache=\"" + platform::ServiceRunDir() +
                                "/radius.cache\" cachelife=\"3600\"");
}

// Each row enters a value that OK must refuse with one message, after which the entry has to hold
// exactly the string it had before.
TEST_F(ModuleDialogsTest, RefusedValuesKeepTheDialogOpen) {
    struct Case {
        const char* stub;
        const char* in;
        Edit edit;
        str::Id message;  // str::kNoString: the value str::kBadParameterCharacter
    } cases[] = {
        {"client_password_basic", "",
         [](QDialog* d) {
             // Written as it stands, the first quote would end the value, and the rest would be
             // read as a second parameter: username="a" admin="1".
             SetText(d, ctl::kUserName, "a\" admin=\"1");
             SetText(d, ctl::kPassword, "pw");
         },
         str::kNoString},
        {"client_password_basic", "",
         [](QDialog* d) {
             SetText(d, ctl::kUserName, "u");
             SetText(d, ctl::kPassword, "p#w");
         },
         str::kNoString},
        {"server_password_file", "",
         [](QDialog* d) { SetText(d, ctl::kPasswordFile, "/a\nmodule x - y"); }, str::kNoString},
        {"server_password_netware", "",
         [](QDialog* d) {
             // The NDS name is written without quotes, as in username=admin, so a blank would end
             // the value early. In a quoted value such as "John Smith" a blank is allowed.
             SetChecked(d, ctl::kNds, true);
             SetText(d, ctl::kNdsName, "two words");
         },
         str::kNoString},
        {"server_password_radius", "host=h secret=s",
         [](QDialog* d) { SetText(d, ctl::kRadiusIdentifier, "it's"); }, str::kNoString},
        {"server_password_radius", "host=h secret=s",
         [](QDialog* d) { SetText(d, ctl::kRadiusRetry, "32001"); }, str::kNeedIntegerBetween},
        {"server_password_netware", "servers=A",
         [](QDialog* d) { SetChecked(d, ctl::kBindery, false); }, str::kNeedNetwareMethod},
        {"server_password_netware", "", [](QDialog* d) { SetChecked(d, ctl::kBindery, true); },
         str::kNeedBinderyServer},
        {"http_filter", "", nullptr, str::kNeedFilterType},
        {"http_filter", "",
         [](QDialog* d) {
             // One page is enabled but names no file, so the complaint is about the file. In the
             // row above no page is enabled, and the complaint is that no filter type is chosen.
             SetChecked(d->findChild<QTabWidget*>("pages")->widget(0), ctl::kFilterEnable, true);
         },
         str::kNeedQuorvaneFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stub) + " [" + c.in + "]");
        doc.modules.clear();
        document::CModuleEntry& e = AddEntry(c.stub, c.in);
        QString text;
        ruleadm::CPluginTab page(doc);
        ModalDriver driver;
        bool stayedOpen = false;
        // The message box opens on top of the dialog that is still open. Its expectation is
        // therefore added from inside the dialog's own step, after the edit and before OK is
        // pressed.
        driver.Expect(DriveDialog<QDialog>(
            [&](QDialog* d) {
                if (c.edit) c.edit(d);
                // The message comes while OK is being pressed.
                driver.Expect(AnswerMessage(QMessageBox::Ok, &text));
            },
            true, &stayedOpen));
        // Starts as true, so the check below also fails if EditModule never gets to return its
        // result.
        bool changed = true;
        driver.Run([&] { changed = page.EditModule(e); });
        EXPECT_TRUE(stayedOpen);
        EXPECT_FALSE(changed);
        EXPECT_EQ(e.parameters, c.in);
        // The text depends on the refused character, so only its fixed part is compared.
        if (c.message == str::kNoString) {
            EXPECT_TRUE(text.contains("cannot contain")) << text.toStdString();
        } else if (c.message == str::kNeedIntegerBetween) {
            // 32001 is the first value above the range. The text is compared with its limits
            // filled in, which LoadStr alone would not do.
            EXPECT_EQ(text, "Please enter an integer between 0 and 32000.");
        } else {
            EXPECT_EQ(text, ruleadm::LoadStr(c.message));
        }
    }
}

TEST_F(ModuleDialogsTest, PasswordFieldsShowPlaceholdersOnly) {
    document::CModuleEntry& e = AddEntry("client_password_basic", "username=u password=s3cret");
    // The dialog is built directly on the entry, without page or driver, so the field can be
    // inspected between single steps.
    ruleadm::CUserPasswordDialog dialog(e);
    auto* password = ruleadm::FindControlAs<ruleadm::CSecretEdit>(&dialog, ctl::kPassword);
    ASSERT_NE(password, nullptr);
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    EXPECT_FALSE(password->text().contains("s3cret"));
    // The number of placeholders is a constant, so the field doesn't give away that the stored
    // password has 6 characters.
    EXPECT_EQ(password->text().size(), ruleadm::CSecretEdit::kPlaceholderLength);
    EXPECT_EQ(password->Secret(), "s3cret");  // untouched: the stored one is kept

    // Typing over the selection replaces all the placeholders, and from then on Secret() returns
    // the typed text instead of the stored one.
    password->selectAll();
    QTest::keyClicks(password, "new");
    EXPECT_EQ(password->Secret(), "new");
    dialog.accept();
    EXPECT_EQ(dialog.Parameters(), "username=\"u\" password=\"new\"");

    // Typing at the end of the placeholders keeps only what was typed.
    ruleadm::CUserPasswordDialog again(e);
    auto* p2 = ruleadm::FindControlAs<ruleadm::CSecretEdit>(&again, ctl::kPassword);
    // end(false) moves the cursor to the end without selecting. A plain QLineEdit would append
    // "xy" to the placeholders, which would then become part of the password.
    p2->end(false);
    QTest::keyClicks(p2, "xy");
    EXPECT_EQ(p2->Secret(), "xy");
    // Emptied, OK is disabled.
    p2->clear();
    EXPECT_FALSE(again.OkButton()->isEnabled());
}

TEST_F(ModuleDialogsTest, UnknownModuleIsIdentifiedAgainWithItsNewFile) {
    // The entry gets a file that doesn't exist and is marked unidentified, which is what makes
    // Edit open the dialog for unknown modules.
    document::CModuleEntry& e = AddEntry("nothing", "", 0, 0);
    e.file = "/nonexistent/nothing.so";
    e.SetUnidentified();
    EXPECT_TRUE(RunEdit(e, [](QDialog* d) {
        EXPECT_EQ(d->windowTitle(), "Configure unknown module");
        // With "-" as the file, the module is looked up by its stub in the module directory, so
        // the new stub decides which library is identified.
        SetText(d, ctl::kModuleFile, "-");
        SetText(d, ctl::kModuleStub, "test_filter");
        SetText(d, ctl::kModuleParameters, "a=1 b");
    }));
    EXPECT_EQ(e.name, "test_filter");
    EXPECT_EQ(e.parameters, "a=1 b");
    EXPECT_EQ(e.kindFlags, 4);
    // The module reports testfilter, without the underscore of the stub, which shows that the name
    // came from identifying it and not from the text field.
    EXPECT_EQ(e.methodName, "testfilter");

    // A stub that does not identify leaves the identification as it was.
    e.SetUnidentified();
    // RunEdit is given no message list, so it would fail on a message box: the failed
    // identification stays silent and the new stub is still accepted.
    EXPECT_TRUE(RunEdit(e, [](QDialog* d) { SetText(d, ctl::kModuleStub, "test_noentry"); }));
    EXPECT_EQ(e.name, "test_noentry");
    EXPECT_EQ(e.kindFlags, 0);
    // SetUnidentified put the entry's name of that moment, test_filter, in place of testfilter.
    // The later change of stub doesn't touch it.
    EXPECT_EQ(e.methodName, "test_filter");
}

}  // namespace
