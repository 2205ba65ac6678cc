// The SSL module sheet offscreen: defaults, cipher boxes, confirmations, client
// authentication, certificates, roots and the password dialog.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <fstream>
#include <sstream>

#include "admin/gui/modules/control_ids.h"
#include "admin/gui/modules/ssl_config_sheet.h"
#include "admin/gui/shell/controls.h"
#include "tests/gui/gui_fixture.h"
#include "tests/gui/modal_driver.h"
#include "tests/members/test_certificates.h"

namespace {

using namespace ruleadm;
using guitest::AnswerMessage;
using guitest::DriveDialog;
using guitest::ModalDriver;

// The fixture adds two helpers to GuiTest, which supplies the document and the temporary
// environment the tests below use.
class SslSheet : public guitest::GuiTest {
  protected:
    // Presses OK, answering each box in turn; returns the texts of the boxes.
    QStringList Confirm(CSslSheet& sheet, std::vector<QMessageBox::StandardButton> answers) {
        // The answers are queued before Run, because accept() opens modal boxes and does not
        // return until they are closed. With an empty list no box is expected at all.
        ModalDriver driver;
        // The vector gets its full size up front, since the driver keeps pointers to its elements
        // and growing it later would leave them dangling.
        std::vector<QString> texts(answers.size());
        for (size_t i = 0; i < answers.size(); ++i)
            driver.Expect(AnswerMessage(answers[i], &texts[i]));
        driver.Run([&] { sheet.accept(); });
        // A box nobody queued an answer for ends up in Unexpected and fails the test with its
        // text. EXPECT is used because ASSERT cannot leave a function that returns a value.
        EXPECT_TRUE(driver.Unexpected().isEmpty())
            << driver.Unexpected().join(QStringLiteral("|")).toStdString();
        return QStringList(texts.begin(), texts.end());
    }
    // Writes one PEM file holding a certificate per serial number and returns its path. The serial
    // also goes into the name, so serial 5 can be recognised as cert5.
    std::string Certificates(const std::string& name, std::vector<long> serials) {
        std::string pem;
        for (long serial : serials) {
            memberstest::CertificateSpec shape;
            shape.subject = {{"O", "Acme"}, {"CN", "cert" + std::to_string(serial)}};
            shape.serial = serial;
            shape.to = 2000000000;
            pem += memberstest::Pem(memberstest::MakeCertificate(shape));
        }
        return env.WriteFile(name, pem);
    }
};

TEST_F(SslSheet, ClientDefaultsConfirmedWithTheWarnings) {
    CSslSheet sheet(doc, "", false);
    EXPECT_EQ(sheet.windowTitle(), QStringLiteral("Configure SSL Client Module"));
    // The client sheet has three pages; the server sheet has a fourth for client authentication.
    EXPECT_EQ(sheet.Tabs()->count(), 3);
    EXPECT_EQ(FindControlAs<QCheckBox>(&sheet, ctl::kRc4)->checkState(), Qt::Checked);
    EXPECT_EQ(FindControlAs<QCheckBox>(&sheet, ctl::kDes)->checkState(), Qt::Checked);
    EXPECT_EQ(FindControlAs<QCheckBox>(&sheet, ctl::kNullCipher)->checkState(), Qt::Unchecked);
    EXPECT_TRUE(FindControlAs<QCheckBox>(&sheet, ctl::kCompression)->isChecked());
    EXPECT_EQ(FindControlAs<QSpinBox>(&sheet, ctl::kSessionLifetime)->value(), 12);
    EXPECT_EQ(FindControlAs<QSpinBox>(&sheet, ctl::kMaxChainLength)->value(), 2);
    // The cache lives in the service's private runtime directory, not in /tmp.
    const QString cache = env.RunDir().c_str() + QStringLiteral("/sslclntdata");
    EXPECT_EQ(FindControlAs<QLineEdit>(&sheet, ctl::kSessionCacheFile)->text(), cache);

    // All warnings arrive together in a single box, so one answer is enough. Yes accepts the
    // configuration in spite of them.
    const QStringList texts = Confirm(sheet, {QMessageBox::Yes});
    ASSERT_EQ(texts.size(), 1);
    EXPECT_TRUE(
        texts[0].startsWith(QStringLiteral("This SSL module is configured in a potentially")));
    EXPECT_TRUE(texts[0].contains(QStringLiteral("No trusted roots file")));
    EXPECT_TRUE(texts[0].contains(QStringLiteral("check certificate names")));
    // Diffie-Hellman is off by default, so the text must not warn about it.
    EXPECT_FALSE(texts[0].contains(QStringLiteral("Diffie-Hellman")));
    EXPECT_EQ(sheet.result(), QDialog::Accepted);
    EXPECT_EQ(sheet.Parameters(), " allowrc4=28 allowdes=224 cachelifetime=43200 cachefile=\"" +
                                      cache.toStdString() + "\" maxchainlen=2 compress=1");

    // The first sheet is already accepted, so the answer No needs a fresh one with the same
    // defaults.
    CSslSheet again(doc, "", false);
    Confirm(again, {QMessageBox::No});  // No: the sheet stays
    EXPECT_NE(again.result(), QDialog::Accepted);
}

TEST_F(SslSheet, CipherBoxesDiffieHellmanAndCompression) {
    {
        // Mask 8 is a part of the full RC4 mask 28, so the three-state box shows partially
        // checked. The DES mask is missing and stays 0, since defaults apply only when no mask is
        // given.
        CSslSheet sheet(doc, "allowrc4=8 allowdh=0", false);
        auto* rc4 = FindControlAs<QCheckBox>(&sheet, ctl::kRc4);
        EXPECT_EQ(rc4->checkState(), Qt::PartiallyChecked);
        EXPECT_EQ(FindControlAs<QCheckBox>(&sheet, ctl::kDes)->checkState(), Qt::Unchecked);
        EXPECT_TRUE(FindControlAs<QCheckBox>(&sheet, ctl::kDiffieHellman)
                        ->isChecked());  // "=0" still counts
        // The advanced dialog shows one box per suite, and mask 8 ticks the RC4 MD5 suite alone.
        // The final false closes the dialog without accepting it, so the masks stay as they were
        // for the click below.
        ModalDriver driver;
        driver.Expect(DriveDialog<CSslAdvancedDlg>(
            [](CSslAdvancedDlg* d) {
                for (int id : {ctl::kRc4Md5Suite, ctl::kRc4ShaSuite, ctl::kRc4ExportSuite,
                               ctl::kDesShaSuite, ctl::kTripleDesSuite, ctl::kDesExportSuite,
                               ctl::kNullShaSuite, ctl::kNullMd5Suite})
                    EXPECT_EQ(FindControlAs<QCheckBox>(d, id)->isChecked(), id == ctl::kRc4Md5Suite)
                        << id;
            },
            false));
        driver.Run([&] { FindControlAs<QPushButton>(&sheet, ctl::kAdvanced)->click(); });
        // The checks inside the callback run only if the dialog really opened. Nothing pending
        // proves that it did.
        EXPECT_EQ(driver.Pending(), 0);
        // A click on a partial box selects the whole group, so the mask goes from 8 to 28.
        rc4->click();  // indeterminate to all
        EXPECT_EQ(rc4->checkState(), Qt::Checked);
        EXPECT_EQ(sheet.Settings().allowRc4, 28);
    }
    {
        // With RC4 mask 4 the Diffie-Hellman box is cleared and disabled although the text says
        // allowdh=1. Mask 8 above left it checked, so the choice of suites decides whether the box
        // can be used.
        CSslSheet sheet(doc, "allowrc4=4 allowdh=1", false);
        auto* dh = FindControlAs<QCheckBox>(&sheet, ctl::kDiffieHellman);
        EXPECT_FALSE(dh->isEnabled());
        EXPECT_FALSE(dh->isChecked());
        // Leaving the General page with no cipher group is refused.
        FindControlAs<QCheckBox>(&sheet, ctl::kRc4)->click();  // indeterminate to all
        FindControlAs<QCheckBox>(&sheet, ctl::kRc4)->click();  // all to none
        // The page is validated during the tab change, so the box opens inside setCurrentIndex and
        // the driver has to be ready first. After the refusal the sheet is back on page 0.
        ModalDriver driver;
        QString text;
        driver.Expect(AnswerMessage(QMessageBox::Ok, &text));
        driver.Run([&] { sheet.Tabs()->setCurrentIndex(1); });
        EXPECT_TRUE(text.startsWith(
            QStringLiteral("You must select at least one of the following ciphers")));
        EXPECT_EQ(sheet.Tabs()->currentIndex(), 0);
    }
    {
        // A roots file and the name check remove the two default warnings, so Confirm expects no
        // box.
        CSslSheet sheet(doc, "checkcertname=1 rootfile=/r.pem", false);
        // Switching compression off writes compress=-1 instead of leaving the item out.
        FindControlAs<QCheckBox>(&sheet, ctl::kCompression)->setChecked(false);
        Confirm(sheet, {});
        const std::string tail = " compress=-1 checkcertname=1";
        // This must stop the test if the text is too short: the subtraction below would wrap
        // around and substr would throw.
        ASSERT_GE(sheet.Parameters().size(), tail.size());
        EXPECT_EQ(sheet.Parameters().substr(sheet.Parameters().size() - tail.size()), tail);
    }
}

TEST_F(SslSheet, ServerRefusalsAndClientAuthentication) {
    // The secondary methods offered by the sheet come from the document's server authentication
    // modules, so they must be added before a sheet is built.
    for (const char* stub : {"server_a", "server_b", "ssl_server"}) {
        auto m = std::make_unique<document::CModuleEntry>();
        m->name = stub;
        m->kindFlags = document::CModuleEntry::kServerAuthentication;
        // Cutting the seven characters of "server_" leaves "a" and "b" as method names. The third
        // module gets the method "ssl", to show that the list skips it. Wrapping the literal in
        // std::string makes the comparison look at the text, not at pointers.
        m->methodName = stub == std::string("ssl_server") ? "ssl" : std::string(stub).substr(7);
        doc.modules.push_back(std::move(m));
    }
    {
        CSslSheet sheet(doc, "", true);
        EXPECT_EQ(sheet.Tabs()->count(), 4);
        // isHidden reports the control's own flag. isVisible would be false here in any case, as
        // the sheet is never shown.
        EXPECT_FALSE(FindControl(&sheet, ctl::kSessionLifetime)->isHidden());
        // An empty server configuration has neither a certificate nor Diffie-Hellman, so the box
        // is a refusal with just an OK button and the sheet stays open.
        const QStringList texts = Confirm(sheet, {QMessageBox::Ok});
        EXPECT_EQ(texts[0],
                  QStringLiteral("You must either allow Diffie-Hellman (not recommended) or "
                                 "specify a certificate file."));
        EXPECT_NE(sheet.result(), QDialog::Accepted);
    }
    struct Case {
        int combo;  // never, optional, required
        const char* item;
    };
    // Each case starts from "ssl+a", adds b and changes the combo. Index 2 writes "ssl+", index 1
    // writes "ssl,", and index 0 drops "ssl" and leaves the methods.
    const Case cases[] = {
        {2, "subauth=\"ssl+a,b\""}, {1, "subauth=\"ssl,a,b\""}, {0, "subauth=\"a,b\""}};
    for (const Case& c : cases) {
        // The certificate enables the combo, and with both files named neither a refusal nor a
        // warning comes up, so Confirm can expect no box.
        CSslSheet sheet(doc, "certfile=/c.pem rootfile=/r.pem subauth=ssl+a", true);
        sheet.Tabs()->setCurrentIndex(3);
        auto* methods = FindControlAs<QListWidget>(&sheet, ctl::kSecondaryMethods);
        ASSERT_EQ(methods->count(), 2);  // "ssl" itself is not offered
        EXPECT_EQ(methods->item(0)->checkState(), Qt::Checked);
        EXPECT_TRUE(FindControlAs<QCheckBox>(&sheet, ctl::kRequireClientAuth)->isChecked());
        auto* combo = FindControlAs<QComboBox>(&sheet, ctl::kClientCertificates);
        EXPECT_EQ(combo->currentIndex(), 2);
        methods->item(1)->setCheckState(Qt::Checked);
        combo->setCurrentIndex(c.combo);
        Confirm(sheet, {});
        EXPECT_NE(sheet.Parameters().find(c.item), std::string::npos) << sheet.Parameters();
    }
    // Without a certificate the combo says "never asked for" and is disabled.
    CSslSheet sheet(doc, "allowdh subauth=ssl+a", true);
    sheet.Tabs()->setCurrentIndex(3);
    EXPECT_EQ(FindControlAs<QComboBox>(&sheet, ctl::kClientCertificates)->currentIndex(), 0);
    EXPECT_FALSE(FindControl(&sheet, ctl::kClientCertificates)->isEnabled());
}

TEST_F(SslSheet, CertificateFilesNeedTwoEntries) {
    const std::string one = Certificates("one.pem", {1});
    const std::string two = Certificates("two.pem", {5, 6});
    {
        CSslSheet sheet(doc, "certfile=\"" + one + "\"", false);
        ModalDriver driver;
        QString text;
        // The file is read when the Certificates page opens, so the message appears during the tab
        // change and not while the sheet is built.
        driver.Expect(AnswerMessage(QMessageBox::Ok, &text));
        driver.Run([&] { sheet.Tabs()->setCurrentIndex(1); });
        EXPECT_EQ(text,
                  QStringLiteral("A valid certificate file must contain at least 2 entries."));
        EXPECT_TRUE(FindControlAs<QLineEdit>(sheet.Page(1), ctl::kSslFile)->text().isEmpty());
        // Going back to the first page carries the emptied field into the settings, so the file
        // name is checked after this step.
        sheet.Tabs()->setCurrentIndex(0);
        EXPECT_EQ(sheet.Settings().certFile, "");  // the file that did not load is dropped
    }
    CSslSheet sheet(doc, "certfile=\"" + two + "\"", false);
    sheet.Tabs()->setCurrentIndex(1);
    // Pages share control ids: look inside the Certificates page.
    EXPECT_EQ(FindControlAs<QLineEdit>(sheet.Page(1), ctl::kSslFile)->text().toStdString(), two);
    const QString info =
        FindControlAs<QPlainTextEdit>(sheet.Page(1), ctl::kCertificateInfo)->toPlainText();
    // The name is shown in reverse: the certificate was made with O before CN, yet CN comes first.
    // Of the two entries the first, with serial 5, is described, and its serial is printed as the
    // hex byte 05.
    EXPECT_TRUE(info.startsWith(QStringLiteral("Name:\n  CN = cert5\n   O = Acme\nIssuer:")))
        << info.toStdString();
    EXPECT_TRUE(info.contains(QStringLiteral("Serial Number:\n  05\n")));
}

TEST_F(SslSheet, RootsAreAddedAndSavedOnLeaving) {
    const std::string roots = Certificates("roots.pem", {1});
    // Reading the file back yields exactly the certificate already listed, which makes its copy in
    // more.pem a duplicate.
    std::ifstream first(roots);
    std::stringstream rootText;
    rootText << first.rdbuf();
    // Another certificate and the one already listed.
    const std::string more = env.WriteFile(
        "more.pem", rootText.str() + [&] {
            std::ifstream in(Certificates("other.pem", {2}));
            std::stringstream s;
            s << in.rdbuf();
            return s.str();
        }());
    CSslSheet sheet(doc, "rootfile=\"" + roots + "\"", false);
    sheet.Tabs()->setCurrentIndex(2);
    auto* page = qobject_cast<CSslAuthorities*>(sheet.Page(2));
    // qobject_cast returns null for a page of another type, and the calls below would then use a
    // null pointer.
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(page->Roots().size(), 1u);
    EXPECT_FALSE(FindControl(page, ctl::kDescribeRoot)->isEnabled());  // nothing selected
    ModalDriver driver;
    // OnAdd opens a modal file picker, so the choice is queued before the call.
    driver.Expect(guitest::PickFile(QString::fromStdString(more)));
    driver.Run([&] { page->OnAdd(); });
    // One root was listed and the chosen file holds two, one of them the same: 1 + 2 - 1 = 2.
    ASSERT_EQ(page->Roots().size(), 2u);  // the duplicate is skipped

    QString question;
    ModalDriver leave;
    // Leaving the page with a changed list asks whether to save. Yes writes the file before the
    // tab change returns, so it can be read right after.
    leave.Expect(AnswerMessage(QMessageBox::Yes, &question));
    leave.Run([&] { sheet.Tabs()->setCurrentIndex(0); });
    EXPECT_EQ(question, "The roots file " + QString::fromStdString(roots) +
                            " has changed do you want to save your changes?");
    // A new stream is needed, since the first one holds the text from before the save.
    std::ifstream in(roots);
    std::stringstream written;
    written << in.rdbuf();
    EXPECT_EQ(written.str(), RootsFileText(page->Roots()));
    // Searching backwards from position 0 matches only at the very start, so this checks the
    // beginning of the file: a name line with CN first, then the certificate.
    EXPECT_EQ(
        written.str().rfind("RFC1485-Name: CN=cert1, O=Acme\n-----BEGIN CERTIFICATE-----\n", 0),
        0u);

    // A roots file that exists but holds no certificate is refused.
    const std::string empty = env.WriteFile("empty.pem", "nothing here\n");
    ModalDriver refuse;
    QString text;
    refuse.Expect(AnswerMessage(QMessageBox::Ok, &text));
    refuse.Run([&] { page->Load(QString::fromStdString(empty)); });
    EXPECT_EQ(text, QString::fromStdString(empty) + " is not a valid certificate file.");
}

TEST_F(SslSheet, PasswordIsNeverShownAndMustMatch) {
    {
        // The flag true selects the server password, the same one HasPassword(true) asks for
        // below.
        CSslPasswordDlg dlg(true, nullptr);
        ASSERT_TRUE(dlg.Opened());
        auto* ok = FindControl(&dlg, ctl::kOk);
        // OK stays disabled while both fields are empty. Two different entries are caught later,
        // in accept().
        EXPECT_FALSE(ok->isEnabled());
        FindControlAs<QLineEdit>(&dlg, ctl::kNewPassword)->setText(QStringLiteral("one"));
        FindControlAs<QLineEdit>(&dlg, ctl::kConfirmPassword)->setText(QStringLiteral("two"));
        ModalDriver driver;
        QString text;
        driver.Expect(AnswerMessage(QMessageBox::Ok, &text));
        // The message box blocks until it is answered, so this accept() runs under the driver. The
        // second one, with matching entries, opens no box and is called directly.
        driver.Run([&] { dlg.accept(); });
        EXPECT_EQ(text, QStringLiteral("The passwords don't match!"));
        EXPECT_NE(dlg.result(), QDialog::Accepted);
        FindControlAs<QLineEdit>(&dlg, ctl::kConfirmPassword)->setText(QStringLiteral("one"));
        dlg.accept();
        EXPECT_EQ(dlg.result(), QDialog::Accepted);
    }
    bool error = false;
    // Accepting the dialog has stored the password. Without that the second dialog would have
    // nothing to hint at.
    EXPECT_TRUE(ssl::HasPassword(true, &error));
    CSslPasswordDlg again(true, nullptr);
    for (int id : {ctl::kNewPassword, ctl::kConfirmPassword}) {
        auto* edit = FindControlAs<QLineEdit>(&again, id);
        EXPECT_TRUE(edit->text().isEmpty());
        // The eight stars are a fixed placeholder: the stored password has three characters, so
        // not even its length can be read from the field.
        EXPECT_EQ(edit->placeholderText(), QStringLiteral("********"));
        EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
    }
}

TEST_F(SslSheet, ThePluginsEntryPointStoresParametersOnlyOnOk) {
    document::CModuleEntry entry;
    entry.name = "Client_SSL";
    entry.parameters = "rootfile=/r.pem checkcertname=1";
    ModalDriver cancel;
    // The null callback does nothing with the sheet, and false closes it as Cancel would. Both the
    // parameters and the document's modified flag must then be untouched.
    cancel.Expect(DriveDialog<CSslSheet>(nullptr, false));
    cancel.Run([&] { EXPECT_FALSE(EditSslModule(nullptr, doc, entry)); });
    EXPECT_EQ(entry.parameters, "rootfile=/r.pem checkcertname=1");
    EXPECT_FALSE(doc.IsModified());

    ModalDriver ok;
    ok.Expect(DriveDialog<CSslSheet>(nullptr));
    ok.Run([&] { EXPECT_TRUE(EditSslModule(nullptr, doc, entry)); });
    // OK rewrites the whole text, even though nothing was edited: the default masks are filled in
    // and the items come out in the fixed order. The roots file and name check in the entry keep a
    // warning box from appearing.
    EXPECT_EQ(entry.parameters.rfind(" allowrc4=28 allowdes=224 rootfile=\"/r.pem\"", 0), 0u);
    EXPECT_TRUE(doc.IsModified());
    // The module name is recognised in capitals as well.
    EXPECT_TRUE(IsSslModule("SERVER_SSL"));
}

}  // namespace
