// Every page of the main window, every editor and the traffic window, laid out offscreen at
// the normal font and at twice its size (what 200 % scaling does to text): no label or button
// is narrower than its text, no "&" shows as a character, and the window fits 1366 x 768.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>
#include <memory>

#include "admin/gui/editors/network_dialog.h"
#include "admin/gui/editors/route_dialogs.h"
#include "admin/gui/editors/rule_dialog.h"
#include "admin/gui/editors/server_dialog.h"
#include "admin/gui/editors/time_dialog.h"
#include "admin/gui/shell/admin_app.h"
#include "admin/gui/shell/zq_sheet.h"
#include "admin/gui/traffic/traffic_window.h"
#include "platform/registry.h"
#include "tests/support/test_support.h"

namespace guitest {
namespace {

using namespace ruleadm;

// A "&" that is not doubled: a mnemonic, which only a label with a buddy or a button draws
// as an underline.
bool HasMnemonic(const QString& text) {
    // Stopping one short of the end means a trailing "&" does not count. A doubled "&&" is stepped
    // over as a pair: "R&&D" gives false, "&Open" gives true at once, and "a&&&b" gives true
    // because the third "&" stands before "b".
    for (qsizetype i = 0; i + 1 < text.size(); ++i) {
        if (text.at(i) != QLatin1Char('&')) continue;
        if (text.at(i + 1) != QLatin1Char('&')) return true;
        ++i;
    }
    return false;
}

QString Name(const QWidget* w) {
    // Both values go into one arg() call, so a "%1" inside an object name is not substituted
    // again.
    return QStringLiteral("%1 \"%2\"")
        .arg(QString::fromLatin1(w->metaObject()->className()), w->objectName());
}

// What a user would see wrong in the shown widgets under `root`.
QStringList LayoutFaults(QWidget* root) {
    QStringList faults;
    // isVisible() is false for widgets on a tab that is not current, so callers must select each
    // tab in turn to have it measured. Labels set to rich text are passed over; an entity such as
    // "&amp;" in their markup would otherwise count as a mnemonic.
    for (QLabel* label : root->findChildren<QLabel*>()) {
        if (!label->isVisible() || label->text().isEmpty() || label->textFormat() == Qt::RichText)
            continue;
        if (HasMnemonic(label->text()) && label->buddy() == nullptr)
            faults << Name(label) +
                          QStringLiteral(" shows a literal & in \"%1\"").arg(label->text());
        // A wrapping label may be narrower than its text because it breaks the line, so only
        // single-line labels are held to their minimum width.
        if (!label->wordWrap() && label->width() < label->minimumSizeHint().width())
            faults << Name(label) + QStringLiteral(" is clipped: \"%1\" %2 < %3")
                                        .arg(label->text())
                                        .arg(label->width())
                                        .arg(label->minimumSizeHint().width());
    }
    for (QAbstractButton* button : root->findChildren<QAbstractButton*>()) {
        if (!button->isVisible() || button->text().isEmpty()) continue;
        if (button->width() < button->minimumSizeHint().width())
            faults << Name(button) + QStringLiteral(" is clipped: \"%1\"").arg(button->text());
    }
    // A line edit's size hint takes no account of its placeholder, so the hint is measured with
    // the font instead. A hint 120 pixels wide needs an edit of at least 128.
    for (QLineEdit* edit : root->findChildren<QLineEdit*>()) {
        const QString hint = edit->placeholderText();
        if (edit->isVisible() && !hint.isEmpty() &&
            edit->width() < edit->fontMetrics().horizontalAdvance(hint) + 8)
            faults << Name(edit) + QStringLiteral(" clips its hint \"%1\"").arg(hint);
    }
    for (QGroupBox* box : root->findChildren<QGroupBox*>()) {
        if (box->isVisible() && box->width() < box->minimumSizeHint().width())
            faults << Name(box) + QStringLiteral(" is clipped: \"%1\"").arg(box->title());
    }
    return faults;
}

// Holds aliases of several kinds along with module, auth and permit lines, so that pages and
// editors are measured with entries loaded and not just empty.
constexpr char kPolicy[] =
    "#--Quorvane-ConfigFile-2\n"
    "alias network lan 192.168.1.0/255.255.255.0\n"
    "alias server up5 gw.example 1080 5\n"
    "alias group ops Operators alice\n"
    "alias time Night days Sat,Sun 0:00:00 - 6:00:00\n"
    "module pwd - realm=x\n"
    "auth 192.168.1.0/255.255.255.0 - null\n"
    "permit - - - - - - - -\n";

// The parameter is the font size in percent of the normal one. The font is application-wide state,
// so each test saves it and puts it back.
class LayoutTest : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        platform::RegSetString(
            "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\sentryd.exe", "Path",
            env.Root());
        font_ = QApplication::font();
        QFont scaled = font_;
        // With a 10 point font, parameter 200 gives 10 * 200 / 100 = 20 points. The font is set
        // before the app exists, so its widgets are created and laid out with the scaled size.
        scaled.setPointSizeF(font_.pointSizeF() * GetParam() / 100.0);
        QApplication::setFont(scaled);
        app = std::make_unique<CAdminApp>(CAdminApp::Options{false, false, true});
        // If this fails, GoogleTest skips the test body but still calls TearDown, so the font
        // saved above is restored.
        ASSERT_TRUE(app->InitInstance({QString::fromStdString(env.WriteFile("p.conf", kPolicy))}));
    }
    void TearDown() override {
        // The windows go first, so that they are not laid out again when the font changes back.
        app.reset();
        QApplication::setFont(font_);
    }

    // Shows the window at the size it asks for, within 1366 x 768 less a panel and frame.
    static void Check(QWidget* window) {
        window->adjustSize();
        window->show();
        // Lets pending show and layout events run, so that the widths read below are the final
        // ones.
        QApplication::processEvents();
        // The limits leave 66 pixels of the 1366 width and 88 of the 768 height. EXPECT rather
        // than ASSERT lets one run report an oversized window and its clipped widgets together.
        EXPECT_LE(window->width(), 1300) << Name(window).toStdString();
        EXPECT_LE(window->height(), 680) << Name(window).toStdString();
        const QStringList faults = LayoutFaults(window);
        EXPECT_TRUE(faults.isEmpty()) << faults.join(QStringLiteral("\n")).toStdString();
    }

    testsupport::TempEnvironment env;
    std::unique_ptr<CAdminApp> app;
    QFont font_;
};

TEST_P(LayoutTest, EveryPageReadsWhole) {
    CZqSheet* sheet = app->Sheet();
    for (int i = 0; i < sheet->Tabs()->count(); ++i) {
        SCOPED_TRACE(sheet->Tabs()->tabText(i).toStdString());
        // The whole sheet is checked again for each tab, since only the current page's widgets
        // count as visible.
        sheet->Tabs()->setCurrentIndex(i);
        Check(sheet);
    }
}

TEST_P(LayoutTest, EveryEditorAndTheTrafficWindowReadWhole) {
    const document::CPolicyDoc& doc = app->Doc();
    // The editors are built on the app's document. This vector is destroyed when the test body
    // ends, before TearDown destroys the app, so the document outlives them.
    std::vector<std::unique_ptr<QWidget>> windows;
    windows.push_back(std::make_unique<CRuleDlg>(nullptr, doc, CRuleDlg::Mode::Access, true));
    windows.push_back(std::make_unique<CRuleDlg>(nullptr, doc, CRuleDlg::Mode::Filter, true));
    windows.push_back(std::make_unique<CAuthDlg>(nullptr, doc, true));
    windows.push_back(std::make_unique<CProxyChainDlg>(nullptr, doc, true));
    windows.push_back(std::make_unique<CRouteDlg>(nullptr, doc, true));
    windows.push_back(std::make_unique<CServerDlg>(nullptr, doc, true));
    windows.push_back(std::make_unique<CNetworkDlg>(nullptr, doc, true));
    windows.push_back(std::make_unique<CTimeDlg>(nullptr, doc, true));
    windows.push_back(std::make_unique<CTrafficWindow>());
    for (auto& window : windows) {
        SCOPED_TRACE(Name(window.get()).toStdString());
        // The rule dialog spreads its controls over tabs, so each tab is brought forward and
        // checked; the other windows are checked once as they open.
        if (auto* rules = qobject_cast<CRuleDlg*>(window.get())) {
            for (int tab = 0; tab < rules->Tabs()->count(); ++tab) {
                rules->Tabs()->setCurrentIndex(tab);
                Check(rules);
            }
        } else {
            Check(window.get());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Scales, LayoutTest, ::testing::Values(100, 200),
                         [](const ::testing::TestParamInfo<int>& info) {
                             // Names the runs Font100 and Font200, so a failure shows its scale.
                             // GoogleTest accepts only unique names made of letters, digits and
                             // underscores here.
                             return "Font" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace guitest
