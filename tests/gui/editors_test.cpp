// Each editor: fill it from a draft, change fields by control id, press OK, compare the entry;
// and the refusals, each with its message.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDate>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QRadioButton>
#include <QSpinBox>
#include <QTest>

#include "admin/gui/editors/control_ids.h"
#include "admin/gui/editors/ip_address_edit.h"
#include "admin/gui/editors/network_dialog.h"
#include "admin/gui/editors/route_dialogs.h"
#include "admin/gui/editors/rule_dialog.h"
#include "admin/gui/editors/server_dialog.h"
#include "admin/gui/editors/time_dialog.h"
#include "admin/gui/shell/controls.h"
#include "admin/gui/shell/strings.h"
#include "tests/gui/gui_fixture.h"
#include "tests/gui/modal_driver.h"

namespace guitest {
namespace {

using namespace ruleadm;

// Checks the dialogs that edit policy entries by driving their widgets through control ids and
// comparing the entry handed back with what was chosen. A typical test starts from a document read
// from kPolicy, builds a dialog without a parent, fills it from a draft or leaves it new, and
// presses OK through PressOkCollecting, which answers the message boxes and returns their texts.
// The last constructor argument is true for adding and false for editing. Dialogs take their
// choices from the document, so a test that needs other aliases or interfaces changes it before
// building the dialog.
constexpr char kPolicy[] =
    "alias network lan 192.168.1.0/255.255.255.0\n"
    "alias network office 10.1.0.1-10.1.0.9\n"
    "alias server up5 gw.example 1080 5\n"
    "alias server up4 old.example 1081 4\n"
    "alias group ops Operators alice\n"
    "alias group admins Admins bob\n"
    "alias time Night days Sat,Sun 0:00:00 - 6:00:00\n"
    "module pwd - realm=x\n"
    "module quorvane - -\n";

// The helpers find a control by its id below the widget they are given. An id such as kSpecific
// occurs on several pages of the rule editor, so tests pass the page from PageWidget as the root
// instead of the whole dialog when they mean one of them.
class EditorsTest : public GuiTest {
  protected:
    void SetUp() override { Load(kPolicy); }

    // Loads the policy and identifies its modules as the plug-in code would.
    void Load(const std::string& policy) {
        // The modules must be read before they can be marked below. They are reached by position,
        // so a text given to Load has to hold both module lines with pwd first; at() throws when
        // one is missing.
        LoadPolicy(policy);
        // The flags decide where a module is offered: pwd appears among the authentication
        // methods, and quorvane in the filter list. FilterRuleNeedsAFilter counts on this split.
        doc.modules.at(0)->kindFlags = document::CModuleEntry::kServerAuthentication;
        doc.modules.at(0)->methodName = "pwd";
        doc.modules.at(1)->kindFlags = document::CModuleEntry::kFilter;
        doc.modules.at(1)->methodName = "quorvane";
    }

    template <class W>
    static W* Control(QWidget* root, int id) {
        W* w = FindControlAs<W>(root, id);
        // ASSERT works only in functions returning void, so a missing control, or one of another
        // type, is recorded as a failure here and the null goes on to the caller.
        EXPECT_NE(w, nullptr) << "control " << id;
        return w;
    }
    static void SetText(QWidget* root, int id, const QString& text) {
        Control<QLineEdit>(root, id)->setText(text);
    }
    // click() acts as a user's click: it does nothing on a disabled button, selects a radio button
    // and flips a check box. Clicking a box the draft already ticked would therefore untick it.
    static void Click(QWidget* root, int id) { Control<QAbstractButton>(root, id)->click(); }
    static void Choose(QWidget* root, int id, const QString& text) {
        auto* combo = Control<QComboBox>(root, id);
        const int index = combo->findText(text);
        // findText gives -1 for an unknown text, and setting that index would clear the combo box.
        // ASSERT leaves only this helper, so the calling test goes on after the failure.
        ASSERT_GE(index, 0) << text.toStdString();
        combo->setCurrentIndex(index);
    }
    static void Tick(QListWidget* list, const QString& name, bool on = true) {
        const auto items = list->findItems(name, Qt::MatchExactly);
        // Exactly one row must carry the name: none means the editor did not offer the entry, two
        // that it listed it twice.
        ASSERT_EQ(items.size(), 1) << name.toStdString();
        items.front()->setCheckState(on ? Qt::Checked : Qt::Unchecked);
    }

    // Presses OK, answering each message that comes up with OK; returns their texts.
    QStringList PressOkCollecting(QDialog& dialog, int messages) {
        ModalDriver driver;
        // The vector gets its full size before the driver is given pointers to its elements.
        // Growing it later could move the strings and leave those pointers dangling.
        std::vector<QString> texts(static_cast<size_t>(messages));
        // The answers are queued before OK is pressed, because a modal message box holds up
        // PressOk until something answers it.
        for (QString& text : texts) driver.Expect(AnswerMessage(QMessageBox::Ok, &text));
        driver.Run([&] { PressOk(&dialog); });
        // Too few messages leave an answer pending and too many are listed as unexpected, so the
        // count given by the caller is checked both ways. With 0, a single message fails the test.
        EXPECT_EQ(driver.Pending(), 0);
        EXPECT_TRUE(driver.Unexpected().isEmpty()) << driver.Unexpected().join("; ").toStdString();
        return QStringList(texts.begin(), texts.end());
    }
};

// --- Access and filter rules -----------------------------------------------------------------

TEST_F(EditorsTest, AccessRuleEditChangesOnlyWhatWasTouched) {
    document::CAccessRule draft;
    draft.source = Net("lan");
    draft.destination = Net("office");
    draft.sourcePorts = "1024";
    draft.users = "@ops,carol";  // carol is no group: kept while the ticks stay untouched
    draft.times = "Night";
    draft.methods = "pwd";
    // The words are out of the editor's order and xyz is none of its keywords. Opening the rule
    // must tick bind and connect and put xyz into the text field for other commands.
    draft.commands = "connect,xyz,bind";

    CRuleDlg dlg(nullptr, doc, CRuleDlg::Mode::Access, false);
    dlg.SetAccessRule(draft);
    EXPECT_EQ(dlg.windowTitle(), LoadStr(str::kTitleEditAcl));
    // Nothing has been clicked yet, so these checks show that the setter alone picks the radio
    // buttons: a rule with source ports opens on "some ports", and one with commands opens on
    // "specific".
    EXPECT_TRUE(Control<QRadioButton>(&dlg, ctl::kSomeSourcePorts)->isChecked());
    EXPECT_TRUE(
        Control<QRadioButton>(dlg.PageWidget(CRuleDlg::kCommands), ctl::kSpecific)->isChecked());
    EXPECT_TRUE(Control<QCheckBox>(&dlg, ctl::kCommandBind)->isChecked());
    EXPECT_TRUE(Control<QCheckBox>(&dlg, ctl::kCommandConnect)->isChecked());
    EXPECT_EQ(Control<QLineEdit>(&dlg, ctl::kOtherCommandText)->text(), QStringLiteral("xyz"));

    Click(&dlg, ctl::kDeny);
    Click(&dlg, ctl::kSomeDestinationPorts);
    // The blanks around the port are typed on purpose: the rule must come back with "443".
    SetText(&dlg, ctl::kDestinationPorts, QStringLiteral(" 443 "));
    Click(&dlg, ctl::kCommandUdp);
    // The source changes from lan to office while the destination stays office, so a mix-up of the
    // two fields would not show in the destination but would in the source.
    Choose(&dlg, ctl::kSource, QStringLiteral("office"));
    EXPECT_TRUE(PressOkCollecting(dlg, 0).isEmpty());
    ASSERT_EQ(dlg.result(), QDialog::Accepted);

    const document::CAccessRule rule = dlg.AccessRule();
    EXPECT_EQ(rule.action, 1);
    // These comparisons are by identity: the rule must point at the document's own alias object,
    // not at an equal copy of it.
    EXPECT_EQ(rule.source, Net("office"));
    EXPECT_EQ(rule.destination, Net("office"));
    EXPECT_EQ(rule.sourcePorts, "1024");
    EXPECT_EQ(rule.destinationPorts, "443");
    // Keywords in their fixed order, other words after them.
    EXPECT_EQ(rule.commands, "bind,connect,udp,xyz");
    // The users, times and methods were not touched, so their texts come back as they went in,
    // including the name that has no row in the list.
    EXPECT_EQ(rule.users, "@ops,carol");
    EXPECT_EQ(rule.times, "Night");
    EXPECT_EQ(rule.methods, "pwd");
}

TEST_F(EditorsTest, AccessRuleListsAreRebuiltOnceTheirTicksChange) {
    document::CAccessRule draft;
    // The "@" marks a group, so ops opens ticked in the group list, while carol has no row there.
    draft.users = "@ops,carol";
    CRuleDlg dlg(nullptr, doc, CRuleDlg::Mode::Access, false);
    dlg.SetAccessRule(draft);
    auto* groups = Control<QListWidget>(dlg.PageWidget(CRuleDlg::kGroups), ctl::kGroups);
    Tick(groups, QStringLiteral("admins"));
    // The draft names no times, so this page has to be switched to "specific" before a tick
    // counts. The groups page needs no such click, since the draft already names a group.
    Click(dlg.PageWidget(CRuleDlg::kTimes), ctl::kSpecific);
    Tick(Control<QListWidget>(dlg.PageWidget(CRuleDlg::kTimes), ctl::kTimes),
         QStringLiteral("Night"));
    PressOkCollecting(dlg, 0);
    const document::CAccessRule rule = dlg.AccessRule();
    EXPECT_EQ(rule.users, "@ops,@admins");  // carol, not in the list, dropped with the change
    EXPECT_EQ(rule.times, "Night");
    // The draft never set an action or a source: 0 stays the action, and the source comes back as
    // the document's built-in alias, the one that stands for any address.
    EXPECT_EQ(rule.action, 0);
    EXPECT_EQ(rule.source, doc.BuiltInAlias());
}

TEST_F(EditorsTest, RuleEditorRefusals) {
    // Each case makes one edit in a dialog that would otherwise be accepted, so the message can
    // only come from that edit.
    struct Case {
        const char* name;
        std::function<void(CRuleDlg&)> edit;
        QString message;
    };
    // A port field of an access rule takes one port, one service name or one range. "80, 443" is
    // refused as a list, and "[1024, 2048] 80" because a second word follows the range. Choosing
    // "specific" with nothing ticked is refused as well, since the rule would have nothing to
    // match.
    const Case cases[] = {
        {"port list",
         [](CRuleDlg& d) {
             Click(&d, ctl::kSomeSourcePorts);
             SetText(&d, ctl::kSourcePorts, QStringLiteral("80, 443"));
         },
         FormatStr(str::kBadPortField, {QStringLiteral("80, 443")})},
        {"two words",
         [](CRuleDlg& d) {
             Click(&d, ctl::kSomeDestinationPorts);
             SetText(&d, ctl::kDestinationPorts, QStringLiteral("[1024, 2048] 80"));
         },
         FormatStr(str::kBadPortField, {QStringLiteral("[1024, 2048] 80")})},
        {"specific groups, none ticked",
         [](CRuleDlg& d) { Click(d.PageWidget(CRuleDlg::kGroups), ctl::kSpecific); },
         LoadStr(str::kRequiredEntryMissing)},
        {"specific commands, none ticked",
         [](CRuleDlg& d) { Click(d.PageWidget(CRuleDlg::kCommands), ctl::kSpecific); },
         LoadStr(str::kRequiredEntryMissing)},
    };
    for (const Case& c : cases) {
        // Every case gets a new dialog, because a refused one keeps the edit that made it fail and
        // would refuse the next case too.
        CRuleDlg dlg(nullptr, doc, CRuleDlg::Mode::Access, true);
        c.edit(dlg);
        const QStringList messages = PressOkCollecting(dlg, 1);
        EXPECT_EQ(messages.value(0), c.message) << c.name;
        // A refusal must leave the dialog unaccepted, so that the caller does not store the entry.
        EXPECT_NE(dlg.result(), QDialog::Accepted) << c.name;
    }
    // Ranges and service names are single fields the server reads whole.
    for (const char* good : {"[1024,65535]", "(1023,65535]", "http", "8080", " 80 "}) {
        // A square bracket includes the end of the range and a round one leaves it out, so
        // "(1023,65535]" and "[1024,65535]" cover the same ports. Both forms must pass, and so
        // must a port with blanks around it.
        CRuleDlg dlg(nullptr, doc, CRuleDlg::Mode::Access, true);
        Click(&dlg, ctl::kSomeSourcePorts);
        SetText(&dlg, ctl::kSourcePorts, QString::fromLatin1(good));
        EXPECT_TRUE(PressOkCollecting(dlg, 0).isEmpty()) << good;
        EXPECT_EQ(dlg.result(), QDialog::Accepted) << good;
    }
}

TEST_F(EditorsTest, FilterRuleNeedsAFilter) {
    CRuleDlg dlg(nullptr, doc, CRuleDlg::Mode::Filter, true);
    EXPECT_EQ(dlg.windowTitle(), LoadStr(str::kTitleAddFilter));
    EXPECT_EQ(Control<QLabel>(&dlg, ctl::kActionLabel)->text(), LoadStr(str::kLabelFilter));
    EXPECT_EQ(FindControl(&dlg, ctl::kPermit), nullptr);  // no permit/deny in filter mode
    // One filter is on offer, yet it is not taken by default: OK stays disabled until the user
    // picks it, so a rule cannot name a filter by accident.
    auto* filters = Control<QComboBox>(&dlg, ctl::kFilter);
    EXPECT_EQ(filters->count(), 1);  // only the module with the filter bit
    EXPECT_FALSE(dlg.OkButton()->isEnabled());
    Choose(&dlg, ctl::kFilter, QStringLiteral("quorvane"));
    EXPECT_TRUE(dlg.OkButton()->isEnabled());
    Click(dlg.PageWidget(CRuleDlg::kAuthentication), ctl::kSpecific);
    // "null" is not a module of the policy; the editor adds it in front of the methods the modules
    // offer. The rule then names the ticked methods in list order, "null,pwd".
    auto* methods =
        Control<QListWidget>(dlg.PageWidget(CRuleDlg::kAuthentication), ctl::kRuleMethods);
    ASSERT_EQ(methods->count(), 2);  // "null" and the authentication module
    Tick(methods, QStringLiteral("null"));
    Tick(methods, QStringLiteral("pwd"));
    PressOkCollecting(dlg, 0);
    const document::CFilterRule rule = dlg.FilterRule();
    EXPECT_EQ(rule.filterName, "quorvane");
    EXPECT_EQ(rule.methods, "null,pwd");

    // A rule naming a filter no module offers keeps it.
    document::CFilterRule old;
    // No module is called legacy. Pressing OK without a change must not replace the name with the
    // one filter that is offered.
    old.filterName = "legacy";
    CRuleDlg edit(nullptr, doc, CRuleDlg::Mode::Filter, false);
    edit.SetFilterRule(old);
    PressOkCollecting(edit, 0);
    EXPECT_EQ(edit.FilterRule().filterName, "legacy");
}

// --- Authentication rules ----------------------------------------------------------------------

TEST_F(EditorsTest, AuthRuleKeepsMethodsTheModulesDoNotOffer) {
    document::CAuthRule draft;
    draft.source = Net("lan");
    // No module offers legacy, so the editor gives it a row of its own after null and pwd, already
    // ticked. That is why it is still there after pwd is ticked too.
    draft.methods = "legacy";
    draft.ports = "80, 81";
    CAuthDlg dlg(nullptr, doc, false);
    dlg.SetEntry(draft);
    auto* methods = Control<QListWidget>(&dlg, ctl::kMethods);
    ASSERT_EQ(methods->count(), 3);  // null, pwd, legacy
    // The dialog was never shown, so isVisible would be false for every child. isVisibleTo tells
    // whether the control would appear once the dialog does. The ports control stays hidden, but
    // the ports of the draft are still handed back.
    EXPECT_FALSE(Control<QWidget>(&dlg, ctl::kPorts)->isVisibleTo(&dlg));
    Tick(methods, QStringLiteral("pwd"));
    Choose(&dlg, ctl::kNetworkKind, QStringLiteral("office"));
    PressOkCollecting(dlg, 0);
    const document::CAuthRule rule = dlg.Entry();
    EXPECT_EQ(rule.source, Net("office"));
    // The names follow the list and not the order of ticking or of the draft, so pwd comes before
    // legacy.
    EXPECT_EQ(rule.methods, "pwd,legacy");
    // The ports are written without the blank of "80, 81", since a blank separates the fields of a
    // policy line.
    EXPECT_EQ(rule.ports, "80,81");

    CAuthDlg any(nullptr, doc, true);
    EXPECT_EQ(any.windowTitle(), LoadStr(str::kTitleAddAuthentication));
    PressOkCollecting(any, 0);
    // A new rule accepted as it opens applies to the built-in alias, and its empty method list
    // stands for any method.
    EXPECT_EQ(any.Entry().source, doc.BuiltInAlias());
    EXPECT_EQ(any.Entry().methods, "");
}

// A ban is its own choice: it opens as a ban, stays one on OK, and can be made or lifted;
// what the dialog hands back is the line the document writes and reads back the same.
TEST_F(EditorsTest, BanIsChosenKeptAndLiftedThroughTheFile) {
    struct Case {
        const char* line;     // as loaded
        int choose;           // radio clicked, 0 for none
        const char* tick;     // method ticked after the click, or null
        const char* written;  // the line written after OK
    };
    // The cases cover a ban left alone, a ban lifted to any method, a ban lifted to one method,
    // and a rule turned into a ban. In the last, "null,pwd" must be gone from the line: a ban
    // names no methods. An empty field is written as "-", so a lifted ban with any method ends in
    // "- -", for ports and methods.
    const Case cases[] = {
        {"ban 192.168.1.0/255.255.255.0 -", 0, nullptr, "ban 192.168.1.0/255.255.255.0 -"},
        {"ban 192.168.1.0/255.255.255.0 -", ctl::kAny, nullptr,
         "auth 192.168.1.0/255.255.255.0 - -"},
        {"ban 192.168.1.0/255.255.255.0 -", ctl::kSpecific, "pwd",
         "auth 192.168.1.0/255.255.255.0 - pwd"},
        {"auth 192.168.1.0/255.255.255.0 - null,pwd", ctl::kBan, nullptr,
         "ban 192.168.1.0/255.255.255.0 -"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // kPolicy has no auth or ban line of its own, so the line added here is authRules.at(0).
        Load(std::string(kPolicy) + c.line + "\n");
        // The reference is taken after this case's Load and is not used after the second Load
        // below, which reads the document again.
        document::CAuthRule& rule = *doc.authRules.at(0);
        CAuthDlg dlg(nullptr, doc, false);
        dlg.SetEntry(rule);
        EXPECT_EQ(Control<QRadioButton>(&dlg, ctl::kBan)->isChecked(), rule.ban);
        // Order matters: the click on "specific" enables the method list before a method is ticked
        // in it.
        if (c.choose != 0) Click(&dlg, c.choose);
        if (c.tick != nullptr)
            Tick(Control<QListWidget>(&dlg, ctl::kMethods), QString::fromLatin1(c.tick));
        // The method list is offered only with "specific".
        EXPECT_EQ(Control<QListWidget>(&dlg, ctl::kMethods)->isEnabled(),
                  Control<QRadioButton>(&dlg, ctl::kSpecific)->isChecked());
        PressOkCollecting(dlg, 0);
        // The entry is stored in the document, as the caller of the dialog would do, so that
        // PolicyLines writes the edited rule.
        rule = dlg.Entry();
        const std::vector<std::string> lines = PolicyLines(doc);
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.written), lines.end());
        // Read back, the line is the same rule.
        std::string text;
        // The whole policy is read back, not just this one line, because Load needs the module
        // lines too.
        for (const std::string& line : lines) text += line + "\n";
        Load(text);
        EXPECT_EQ(doc.authRules.at(0)->ban, std::string(c.written).starts_with("ban"));
    }
}

// --- Proxy chains and routes -------------------------------------------------------------------

TEST_F(EditorsTest, ProxyChainThroughAServer) {
    CProxyChainDlg dlg(nullptr, doc, true);
    // A new chain opens on the widest choice, any destination reached directly, and the server
    // list stays disabled until "proxy" is chosen.
    EXPECT_EQ(Control<QComboBox>(&dlg, ctl::kNetworkKind)->currentText(),
              QStringLiteral("Anywhere"));
    EXPECT_TRUE(Control<QRadioButton>(&dlg, ctl::kDirect)->isChecked());
    EXPECT_FALSE(Control<QComboBox>(&dlg, ctl::kServer)->isEnabled());
    Choose(&dlg, ctl::kNetworkKind, QStringLiteral("office"));
    Click(&dlg, ctl::kSomePorts);
    SetText(&dlg, ctl::kPorts, QStringLiteral("[1024,65535]"));
    Click(&dlg, ctl::kProxy);
    EXPECT_TRUE(Control<QComboBox>(&dlg, ctl::kServer)->isEnabled());
    // up4 is the second server alias and speaks version 4. Its version decides the keyword of the
    // line, so the chain below must answer "socks4".
    Choose(&dlg, ctl::kServer, QStringLiteral("up4"));
    PressOkCollecting(dlg, 0);
    const document::CProxyChain chain = dlg.Entry();
    EXPECT_EQ(chain.destination, Net("office"));
    EXPECT_EQ(chain.ports, "[1024,65535]");
    // ASSERT is needed here, because the next lines read through the pointer.
    ASSERT_NE(chain.server, nullptr);
    EXPECT_EQ(chain.server->name, "up4");
    EXPECT_EQ(chain.Keyword(), "socks4");

    // Back to direct.
    CProxyChainDlg edit(nullptr, doc, false);
    // The chain from the first dialog is the draft of the second, so what one dialog hands back is
    // also shown to open correctly in the next.
    edit.SetEntry(chain);
    EXPECT_TRUE(Control<QRadioButton>(&edit, ctl::kProxy)->isChecked());
    Click(&edit, ctl::kDirect);
    // The port field still held "[1024,65535]" when the dialog opened. The radio button decides,
    // so the ports come back empty, and likewise the server comes back null once "direct" is
    // chosen.
    Click(&edit, ctl::kAllPorts);
    PressOkCollecting(edit, 0);
    EXPECT_EQ(edit.Entry().server, nullptr);
    EXPECT_EQ(edit.Entry().ports, "");
}

TEST_F(EditorsTest, ProxyChainWithoutServersOffersDirectOnly) {
    // The aliases are removed before the dialog is built, as it takes its choices from the
    // document. Without a server to name, "proxy" cannot be chosen at all.
    doc.serverAliases.clear();
    CProxyChainDlg dlg(nullptr, doc, true);
    EXPECT_FALSE(Control<QRadioButton>(&dlg, ctl::kProxy)->isEnabled());
    EXPECT_FALSE(Control<QComboBox>(&dlg, ctl::kServer)->isEnabled());
}

TEST_F(EditorsTest, RouteAcceptsAnInterfaceTypedByHand) {
    // An interface has a name, an IPv4 address and a list of IPv6 addresses. "unknown" stands in
    // place of a missing IPv4 address, and the label leaves it out: v6only shows just "fd00::5",
    // while eth0 shows both of its addresses.
    doc.interfaces = {{"eth0", "10.0.0.5", {"2001:db8::5"}}, {"v6only", "unknown", {"fd00::5"}}};
    CRouteDlg dlg(nullptr, doc, true);
    auto* interfaces = Control<QComboBox>(&dlg, ctl::kInterface);
    EXPECT_EQ(interfaces->currentText(), QStringLiteral("eth0"));
    EXPECT_EQ(Control<QLabel>(&dlg, ctl::kIpAddress)->text(),
              QStringLiteral("10.0.0.5, 2001:db8::5"));
    Choose(&dlg, ctl::kInterface, QStringLiteral("v6only"));
    EXPECT_EQ(Control<QLabel>(&dlg, ctl::kIpAddress)->text(), QStringLiteral("fd00::5"));
    interfaces->setEditText(QStringLiteral("192.168.7.7"));
    // Setting the text from code does not send editingFinished, which a user causes by pressing
    // Enter or leaving the field. The test sends it so that the address label is brought up to
    // date.
    emit interfaces->lineEdit()->editingFinished();
    EXPECT_EQ(Control<QLabel>(&dlg, ctl::kIpAddress)->text(),
              LoadStr(str::kUntitled));  // "untitled"
    Choose(&dlg, ctl::kNetworkKind, QStringLiteral("lan"));
    PressOkCollecting(dlg, 0);
    EXPECT_EQ(dlg.Entry().interfaceName, "192.168.7.7");
    EXPECT_EQ(dlg.Entry().destination, Net("lan"));
    // An IPv6 interface address, as route lines take it.
    interfaces->setEditText(QStringLiteral("2001:db8::7"));
    emit interfaces->lineEdit()->editingFinished();
    // The dialog accepted above is used again, and Entry must now give the second address rather
    // than the one kept from the first OK.
    PressOkCollecting(dlg, 0);
    EXPECT_EQ(dlg.Entry().interfaceName, "2001:db8::7");

    // A blank would split the route line.
    CRouteDlg blank(nullptr, doc, true);
    // editingFinished is not sent this time, so the refusal has to come from the check made on OK.
    Control<QComboBox>(&blank, ctl::kInterface)->setEditText(QStringLiteral("eth 0"));
    EXPECT_EQ(PressOkCollecting(blank, 1).value(0),
              FormatStr(str::kNoBlanksAllowed, {QStringLiteral("eth 0")}));

    // An edited route whose interface was not discovered is added to the list.
    document::CRoute route;
    // ppp3 is not among the interfaces set above. The editor must show it all the same, or an OK
    // without changes would move the route to another interface.
    route.interfaceName = "ppp3";
    route.destination = Net("office");
    CRouteDlg edit(nullptr, doc, false);
    edit.SetEntry(route);
    EXPECT_EQ(Control<QComboBox>(&edit, ctl::kInterface)->currentText(), QStringLiteral("ppp3"));
    PressOkCollecting(edit, 0);
    EXPECT_EQ(edit.Entry().interfaceName, "ppp3");
    EXPECT_EQ(edit.Entry().destination, Net("office"));
}

// --- Server aliases ------------------------------------------------------------------------------

TEST_F(EditorsTest, ServerAliasAddAndRefusals) {
    CServerDlg dlg(nullptr, doc, true);
    EXPECT_EQ(dlg.windowTitle(), LoadStr(str::kTitleAddServer));
    EXPECT_FALSE(dlg.OkButton()->isEnabled());
    // An alias may be typed with a blank: it is stored as "my_proxy", as the end of this test
    // checks. A host with a blank is refused instead, because changing it would name another host.
    SetText(&dlg, ctl::kAlias, QStringLiteral("my proxy"));
    SetText(&dlg, ctl::kHost, QStringLiteral("px.example"));
    // The alias and the host are enough to enable OK; the port has not been touched. Its value is
    // checked only when OK is pressed.
    EXPECT_TRUE(dlg.OkButton()->isEnabled());

    struct Case {
        const char* name;
        const char* port;
        QString message;
    };
    // kNeedMaxThreads is the message for a bad port, whatever its name suggests. 32769 is one
    // above the limit, as the accepted 32768 below shows, and "8o" ends in a letter. The other
    // three cases keep a good port, so that only the alias can be refused: up5 is taken, and ":"
    // and "#" may not occur in a name.
    const Case refusals[] = {
        {"my proxy", "32769", LoadStr(str::kNeedMaxThreads)},
        {"my proxy", "8o", LoadStr(str::kNeedMaxThreads)},
        {"up5", "1080", FormatStr(str::kServerAliasDefined, {QStringLiteral("up5")})},
        {"up:5", "1080",
         FormatStr(str::kBadAliasCharacter, {QStringLiteral("up:5"), QStringLiteral(":")})},
        {"a#b", "1080",
         FormatStr(str::kBadAliasCharacter, {QStringLiteral("a#b"), QStringLiteral("#")})},
    };
    for (const Case& c : refusals) {
        // One dialog serves all the refusals, since a refused OK leaves it open for correction.
        // Both fields are set each time, so nothing bad remains from the case before.
        SetText(&dlg, ctl::kAlias, QString::fromLatin1(c.name));
        SetText(&dlg, ctl::kPort, QString::fromLatin1(c.port));
        EXPECT_EQ(PressOkCollecting(dlg, 1).value(0), c.message) << c.name << " " << c.port;
        EXPECT_NE(dlg.result(), QDialog::Accepted);
    }

    SetText(&dlg, ctl::kAlias, QStringLiteral("my proxy"));
    SetText(&dlg, ctl::kHost, QStringLiteral("px example"));
    EXPECT_EQ(PressOkCollecting(dlg, 1).value(0),
              FormatStr(str::kNoBlanksAllowed, {QStringLiteral("px example")}));
    SetText(&dlg, ctl::kHost, QStringLiteral("px.example"));
    SetText(&dlg, ctl::kPort, QStringLiteral("32768"));
    Click(&dlg, ctl::kVersion4);
    EXPECT_TRUE(PressOkCollecting(dlg, 0).isEmpty());
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    const document::CServerAlias alias = dlg.Entry();
    EXPECT_EQ(alias.name, "my_proxy");
    EXPECT_EQ(alias.host, "px.example");
    EXPECT_EQ(alias.port, 32768);
    EXPECT_FALSE(alias.version5);
}

// The server line has the host and the port in fields of their own: a bracketed endpoint typed
// as the host is split; a bare IPv6 address stays as it is.
TEST_F(EditorsTest, ServerAliasSplitsABracketedEndpoint) {
    // Every case also types 1080 into the port field. A port typed with the host wins over it:
    // "[2001:db8::5]:1081" gives 1081, and "gw.example:1082" gives 1082. "[::1]" only loses its
    // brackets and keeps 1080. The bare "2001:db8::5" must not be cut at its last colon, which
    // would leave 5 as the port.
    const struct {
        const char* typed;
        const char* host;
        int port;
    } cases[] = {
        {"[2001:db8::5]:1081", "2001:db8::5", 1081},
        {"[::1]", "::1", 1080},
        {"2001:db8::5", "2001:db8::5", 1080},
        {"gw.example:1082", "gw.example", 1082},
    };
    for (const auto& c : cases) {
        CServerDlg dlg(nullptr, doc, true);
        SetText(&dlg, ctl::kAlias, QStringLiteral("v6"));
        SetText(&dlg, ctl::kHost, QString::fromLatin1(c.typed));
        SetText(&dlg, ctl::kPort, QStringLiteral("1080"));
        EXPECT_TRUE(PressOkCollecting(dlg, 0).isEmpty()) << c.typed;
        EXPECT_EQ(dlg.Entry().host, c.host);
        EXPECT_EQ(dlg.Entry().port, c.port) << c.typed;
    }
}

TEST_F(EditorsTest, ServerAliasKeepsItsOwnNameAndAFailedDetectVersionKeepsTheChoice) {
    CServerDlg dlg(nullptr, doc, false);
    dlg.SetEntry(*doc.serverAliases.at(0));
    EXPECT_TRUE(Control<QRadioButton>(&dlg, ctl::kVersion5)->isChecked());
    Control<QLineEdit>(&dlg, ctl::kHost)->setText(QStringLiteral("127.0.0.1"));
    // The port is free on the loopback address, so the attempt to connect fails at once and needs
    // no outside network.
    Control<QLineEdit>(&dlg, ctl::kPort)->setText(QString::number(testsupport::FreeLoopbackPort()));
    ModalDriver driver;
    QString text;
    driver.Expect(AnswerMessage(QMessageBox::Ok, &text));
    // The message comes from the detect button and not from OK, so the test runs a driver of its
    // own instead of PressOkCollecting.
    driver.Run([&] { Click(&dlg, ctl::kDetectVersion); });
    EXPECT_EQ(text, LoadStr(str::kNetNoConnection));  // nothing listens there
    // The free port may lie above 32768, which OK would refuse, so a good one is put back before
    // the last step.
    Control<QLineEdit>(&dlg, ctl::kPort)->setText(QStringLiteral("1080"));
    EXPECT_TRUE(Control<QRadioButton>(&dlg, ctl::kVersion5)->isChecked());
    // The check for a taken name has to pass over the entry being edited, or no alias could be
    // saved under the name it already has.
    EXPECT_TRUE(PressOkCollecting(dlg, 0).isEmpty());  // "up5" is its own name
    EXPECT_EQ(dlg.Entry().name, "up5");
}

// --- Network aliases -----------------------------------------------------------------------------

TEST_F(EditorsTest, NetworkAliasKinds) {
    // first and second serve two kinds: network and mask for kSubnet, and the two ends for kRange.
    // Every case sets all the fields, with those its kind does not use left empty.
    struct Case {
        const char* name;
        int kindRadio;
        const char* host;
        const char* ip;
        const char* domain;
        const char* first;
        const char* second;
        QString message;      // empty: accepted
        const char* pattern;  // the host pattern rules then carry
    };
    const QString missing = LoadStr(str::kRequiredEntryMissing);
    const QString incomplete = LoadStr(str::kAddressIncomplete);
    const Case cases[] = {
        {"net1", ctl::kSubnet, "", "", "", "10.1.", "255.255.", "", "10.1.0.0/255.255.0.0"},
        {"net2", ctl::kSubnet, "", "", "", "10.1.", "", "", "10.1."},
        {"net3", ctl::kSubnet, "", "", "", "10.1.0.0", "", missing, ""},
        {"net4", ctl::kSubnet, "", "", "", "", "255.0.0.0", missing, ""},
        {"host1", ctl::kSingleHost, "gw.example", "", "", "", "", "", "gw.example"},
        {"host2", ctl::kSingleHost, "", "10.2.3.4", "", "", "", "", "10.2.3.4"},
        {"host3", ctl::kSingleHost, "", "10.1.", "", "", "", incomplete, ""},
        {"host4", ctl::kSingleHost, "", "", "", "", "", missing, ""},
        {"dom1", ctl::kDomainKind, "", "", "corp.example", "", "", "", ".corp.example"},
        {"dom2", ctl::kDomainKind, "", "", "", "", "", missing, ""},
        {"range1", ctl::kRange, "", "", "", "10.0.0.1", "10.0.0.9", "", "10.0.0.1-10.0.0.9"},
        {"range2", ctl::kRange, "", "", "", "10.0.0.1", "", missing, ""},
        {"range3", ctl::kRange, "", "", "", "10.0.0.1", "10.0.", incomplete, ""},
        {"lan", ctl::kSingleHost, "x.example", "", "", "", "",
         FormatStr(str::kNetworkAliasDefined, {QStringLiteral("lan")}), ""},
        {"host5", ctl::kSingleHost, "gw example", "", "", "", "",
         FormatStr(str::kNoBlanksAllowed, {QStringLiteral("gw example")}), ""},
        {"dom3", ctl::kDomainKind, "", "", "corp example", "", "",
         FormatStr(str::kNoBlanksAllowed, {QStringLiteral("corp example")}), ""},
        {"a,b", ctl::kSingleHost, "x.example", "", "", "", "",
         FormatStr(str::kBadAliasCharacter, {QStringLiteral("a,b"), QStringLiteral(",")}), ""},
        {"v6host", ctl::kSingleHost, "", "2001:db8::1", "", "", "", "", "2001:db8::1"},
        {"v6mapped", ctl::kSingleHost, "", "::ffff:10.0.0.1", "", "", "", "", "::ffff:10.0.0.1"},
        {"v6host2", ctl::kSingleHost, "", "2001:db8:::1", "", "", "",
         FormatStr(str::kNotIpv6Address, {QStringLiteral("2001:db8:::1")}), ""},
        {"v6range", ctl::kRange, "", "", "", "2001:db8::1", "2001:db8::ff", "",
         "2001:db8::1-2001:db8::ff"},
        {"v6range2", ctl::kRange, "", "", "", "10.0.0.1", "2001:db8::ff",
         LoadStr(str::kMixedAddressFamilies), ""},
        {"v6range3", ctl::kRange, "", "", "", "2001:db8::1", "2001:db8::1:2:3:4:5:6:7",
         FormatStr(str::kNotIpv6Address, {QStringLiteral("2001:db8::1:2:3:4:5:6:7")}), ""},
        {"v6net", ctl::kSubnet, "", "", "", "2001:db8:1::", "48", "", "2001:db8:1::/48"},
        {"v6net2", ctl::kSubnet, "", "", "", "::", "0", "", "::/0"},
        {"v6net3", ctl::kSubnet, "", "", "", "2001:db8:1::", "", LoadStr(str::kNeedIpv6Prefix), ""},
        {"v6net4", ctl::kSubnet, "", "", "", "2001:db8:1::", "129", LoadStr(str::kNeedIpv6Prefix),
         ""},
        {"v6net5", ctl::kSubnet, "", "", "", "2001:db8:1::", "ffff:ffff:ffff::", "",
         "2001:db8:1::/ffff:ffff:ffff::"},
        {"v6net7", ctl::kSubnet, "", "", "",
         "2001:db8:1::", "ffff:::", LoadStr(str::kNeedIpv6Prefix), ""},
        {"v6net6", ctl::kSubnet, "", "", "", "10.0.0.0",
         "ffff::", LoadStr(str::kMixedAddressFamilies), ""},
    };
    for (const Case& c : cases) {
        CNetworkDlg dlg(nullptr, doc, true);
        EXPECT_EQ(dlg.windowTitle(), LoadStr(str::kTitleAddNetwork));
        SetText(&dlg, ctl::kAlias, QString::fromLatin1(c.name));
        // Subnet and range are choices within the network kind, so that radio button has to be
        // chosen first; the other kinds are reached with one click.
        if (c.kindRadio == ctl::kRange || c.kindRadio == ctl::kSubnet)
            Click(&dlg, ctl::kNetworkKind);
        Click(&dlg, c.kindRadio);
        SetText(&dlg, ctl::kHost, QString::fromLatin1(c.host));
        Control<CIpAddressEdit>(&dlg, ctl::kIpAddress)->SetText(QString::fromLatin1(c.ip));
        SetText(&dlg, ctl::kDomain, QString::fromLatin1(c.domain));
        Control<CIpAddressEdit>(&dlg, ctl::kFirstAddress)->SetText(QString::fromLatin1(c.first));
        Control<CIpAddressEdit>(&dlg, ctl::kSecondAddress)->SetText(QString::fromLatin1(c.second));
        // A case with a message must be refused with exactly that one, and a case without one must
        // raise none.
        const QStringList messages = PressOkCollecting(dlg, c.message.isEmpty() ? 0 : 1);
        if (c.message.isEmpty()) {
            EXPECT_EQ(dlg.result(), QDialog::Accepted) << c.name;
            // The pattern is compared rather than the single fields, since it is what the rules
            // carry.
            EXPECT_EQ(dlg.Entry().GetPattern(), c.pattern) << c.name;
        } else {
            EXPECT_EQ(messages.value(0), c.message) << c.name;
            EXPECT_NE(dlg.result(), QDialog::Accepted) << c.name;
        }
    }
}

TEST_F(EditorsTest, NetworkAliasEditShowsItsKindAndUnderscoresBlanks) {
    CNetworkDlg dlg(nullptr, doc, false);
    dlg.SetEntry(*Net("office"));
    // A range sets two radio buttons, the network kind and the range below it; the fields of the
    // other kinds, such as the host, are disabled.
    EXPECT_TRUE(Control<QRadioButton>(&dlg, ctl::kNetworkKind)->isChecked());
    EXPECT_TRUE(Control<QRadioButton>(&dlg, ctl::kRange)->isChecked());
    EXPECT_EQ(Control<CIpAddressEdit>(&dlg, ctl::kSecondAddress)->Text(),
              QStringLiteral("10.1.0.9"));
    EXPECT_FALSE(Control<QLineEdit>(&dlg, ctl::kHost)->isEnabled());
    SetText(&dlg, ctl::kAlias, QStringLiteral("branch office"));
    PressOkCollecting(dlg, 0);
    // Blanks in the name become underscores as in a server alias, and the addresses stay as they
    // were.
    EXPECT_EQ(dlg.Entry().name, "branch_office");
    EXPECT_EQ(dlg.Entry().address, "10.1.0.1");
}

// The tool names the alias of a file's pattern after its address, which for IPv6 holds ":";
// the alias opens, keeps that name and writes its pattern back, but is not renamed to another.
TEST_F(EditorsTest, AnIpv6AliasFromTheFileKeepsItsName) {
    Load(std::string(kPolicy) + "deny - - - 2001:db8::/32 - -\n");
    CNetworkDlg dlg(nullptr, doc, false);
    // The alias is named after the address without its prefix length, so it is looked up as
    // "2001:db8::" and not as "2001:db8::/32".
    dlg.SetEntry(*Net("2001:db8::"));
    EXPECT_TRUE(Control<QRadioButton>(&dlg, ctl::kSubnet)->isChecked());
    EXPECT_TRUE(Control<CIpAddressEdit>(&dlg, ctl::kFirstAddress)->IsIpv6());
    // The first field is in its IPv6 form, but a prefix length is a plain number and sits in the
    // first octet box of the second.
    EXPECT_EQ(Control<CIpAddressEdit>(&dlg, ctl::kSecondAddress)->Octet(0)->text(),
              QStringLiteral("32"));
    // The name holds ":", which a new alias may not. It passes because it is unchanged; the rename
    // to "a:b" below is checked like any other name.
    EXPECT_TRUE(PressOkCollecting(dlg, 0).isEmpty());
    EXPECT_EQ(dlg.Entry().GetPattern(), "2001:db8::/32");
    SetText(&dlg, ctl::kAlias, QStringLiteral("a:b"));
    EXPECT_EQ(PressOkCollecting(dlg, 1).value(0),
              FormatStr(str::kBadAliasCharacter, {QStringLiteral("a:b"), QStringLiteral(":")}));
}

// A network the file writes with a prefix length shows its mask in the four boxes (read as
// an address, "24" would be the mask 24.0.0.0) and is written back as it was unless edited.
TEST_F(EditorsTest, AnIpv4PrefixLengthShowsAsItsMaskAndSurvivesOk) {
    Load(std::string(kPolicy) + "alias network net24 10.0.0.0/24\n");
    struct Case {
        const char* mask;  // typed into the mask boxes, or null to leave them
        const char* pattern;
    };
    for (const Case& c :
         {Case{nullptr, "10.0.0.0/24"}, Case{"255.255.0.0", "10.0.0.0/255.255.0.0"}}) {
        CNetworkDlg dlg(nullptr, doc, false);
        dlg.SetEntry(*Net("net24"));
        EXPECT_EQ(Control<CIpAddressEdit>(&dlg, ctl::kSecondAddress)->Text(),
                  QStringLiteral("255.255.255.0"));
        if (c.mask != nullptr)
            Control<CIpAddressEdit>(&dlg, ctl::kSecondAddress)
                ->SetText(QString::fromLatin1(c.mask));
        EXPECT_TRUE(PressOkCollecting(dlg, 0).isEmpty());
        EXPECT_EQ(dlg.Entry().GetPattern(), c.pattern);
    }
}

TEST_F(EditorsTest, LookupNeedsExactlyOneOfNameAndAddress) {
    CNetworkDlg dlg(nullptr, doc, true);
    ModalDriver driver;
    // No answer is queued for either run, so a message raised by the lookup would be listed as
    // unexpected. With neither field or both filled in, the lookup must leave quietly and change
    // nothing, since it could not tell which one to look up.
    driver.Run([&] { dlg.OnLookup(); });  // neither
    SetText(&dlg, ctl::kHost, QStringLiteral("gw.example"));
    Control<CIpAddressEdit>(&dlg, ctl::kIpAddress)->SetText(QStringLiteral("10.0.0.1"));
    driver.Run([&] { dlg.OnLookup(); });  // both
    EXPECT_TRUE(driver.Unexpected().isEmpty());
    EXPECT_EQ(Control<QLineEdit>(&dlg, ctl::kHost)->text(), QStringLiteral("gw.example"));
    EXPECT_EQ(Control<CIpAddressEdit>(&dlg, ctl::kIpAddress)->Text(), QStringLiteral("10.0.0.1"));
}

TEST_F(EditorsTest, AddressFieldClampsOctetsAndKeepsPartialDots) {
    CIpAddressEdit edit;
    edit.show();
    // The number is cut to the highest octet as it is typed: 300 becomes 255.
    QTest::keyClicks(edit.Octet(0), QStringLiteral("300"));
    EXPECT_EQ(edit.Octet(0)->text(), QStringLiteral("255"));
    edit.SetText(QStringLiteral("10.1."));
    // The trailing dot has to survive, because it marks the address as partial: a subnet without a
    // mask takes "10.1." as a prefix.
    EXPECT_EQ(edit.Text(), QStringLiteral("10.1."));
    edit.SetText(QString());
    EXPECT_TRUE(edit.IsEmpty());
    edit.SetText(QStringLiteral("192.168.001.020"));
    // Leading zeros are kept as given; the field does not rewrite the octets as numbers.
    EXPECT_EQ(edit.Text(), QStringLiteral("192.168.001.020"));
    EXPECT_TRUE(IsCompleteAddress(QStringLiteral("1.2.3.4")));
    EXPECT_FALSE(IsCompleteAddress(QStringLiteral("1.2.3.")));
    EXPECT_EQ(CompleteAddress(QStringLiteral("255.255.")), QStringLiteral("255.255.0.0"));
    EXPECT_EQ(CompleteAddress(QStringLiteral("10")), QStringLiteral("10.0.0.0"));
}

// A ":" or a hexadecimal letter in the first octet turns the field into one IPv6 line, with
// what was typed; emptying the line gives the octets back.
TEST_F(EditorsTest, AddressFieldTakesIpv6) {
    CIpAddressEdit edit;
    edit.show();
    // The digits go into the octet box, and the ":" then turns the field into the IPv6 line
    // holding "20:". The remaining keys must go to that line, since the octet box is no longer the
    // one in use.
    QTest::keyClicks(edit.Octet(0), QStringLiteral("20:"));
    ASSERT_TRUE(edit.IsIpv6());
    QTest::keyClicks(edit.Ipv6Line(), QStringLiteral("db8::1"));
    EXPECT_EQ(edit.Text(), QStringLiteral("20:db8::1"));
    // Nine key presses are exactly the length of "20:db8::1", so the last one empties the line and
    // brings the octets back.
    for (int i = 0; i < 9; ++i) QTest::keyClick(edit.Ipv6Line(), Qt::Key_Backspace);
    EXPECT_FALSE(edit.IsIpv6());
    EXPECT_TRUE(edit.IsEmpty());

    // A single letter is enough, as no IPv4 octet can hold it. The "f" is carried over, and
    // "e80::1" completes it to "fe80::1".
    QTest::keyClicks(edit.Octet(0), QStringLiteral("f"));
    EXPECT_TRUE(edit.IsIpv6());
    QTest::keyClicks(edit.Ipv6Line(), QStringLiteral("e80::1"));
    EXPECT_EQ(edit.Text(), QStringLiteral("fe80::1"));
    // SetText picks the form from the text it is given, so it switches from the IPv6 line to the
    // octets here and back again further down.
    edit.SetText(QStringLiteral("10.1.2.3"));
    EXPECT_FALSE(edit.IsIpv6());
    EXPECT_EQ(edit.Text(), QStringLiteral("10.1.2.3"));
    // Once an octet after the first holds digits, letters are refused as before.
    QTest::keyClicks(edit.Octet(0), QStringLiteral("a"));
    EXPECT_FALSE(edit.IsIpv6());
    edit.SetText(QStringLiteral("2001:db8::5"));
    EXPECT_TRUE(edit.IsIpv6());
    EXPECT_EQ(edit.Text(), QStringLiteral("2001:db8::5"));
}

// --- Time aliases --------------------------------------------------------------------------------

TEST_F(EditorsTest, TimeAliasHoursOnTheTwelveHourClock) {
    struct Case {
        int hour12, minute;
        bool pm;
        int hour24;
    };
    // On this clock 12 counts as 0 and PM adds 12: 12 AM gives 0, 12:30 PM gives 12, and 11:59 PM
    // gives 23. The two cases with 12 are the ones that simply adding 12 for PM would get wrong.
    const Case cases[] = {{12, 0, false, 0},
                          {12, 30, true, 12},
                          {1, 0, true, 13},
                          {11, 59, false, 11},
                          {11, 59, true, 23}};
    for (const Case& c : cases) {
        CTimeDlg dlg(nullptr, doc, true);
        // A new alias opens on 8 AM to 5 PM. The end is never changed below, so every case must
        // store 17 as its end hour. The last case starts at 23:59, after its end, and is accepted
        // too.
        EXPECT_EQ(Control<QSpinBox>(&dlg, ctl::kStartHour)->value(), 8);
        EXPECT_EQ(Control<QSpinBox>(&dlg, ctl::kEndHour)->value(), 5);
        EXPECT_EQ(Control<QComboBox>(&dlg, ctl::kEndHalf)->currentText(), QStringLiteral("PM"));
        SetText(&dlg, ctl::kAlias, QStringLiteral("Shift"));
        EXPECT_FALSE(dlg.OkButton()->isEnabled());  // no day ticked yet
        Click(&dlg, ctl::kMonday);
        Click(&dlg, ctl::kSunday);
        EXPECT_TRUE(dlg.OkButton()->isEnabled());
        Control<QSpinBox>(&dlg, ctl::kStartHour)->setValue(c.hour12);
        Control<QSpinBox>(&dlg, ctl::kStartMinute)->setValue(c.minute);
        Control<QComboBox>(&dlg, ctl::kStartHalf)->setCurrentIndex(c.pm ? 1 : 0);
        PressOkCollecting(dlg, 0);
        const document::CTimeAlias alias = dlg.Entry();
        EXPECT_EQ(alias.startHour, c.hour24) << c.hour12 << (c.pm ? " PM" : " AM");
        EXPECT_EQ(alias.startMinute, c.minute);
        EXPECT_EQ(alias.endHour, 17);
        EXPECT_EQ(alias.kind, document::CTimeAlias::kDays);
        // The days are stored from Monday at index 0 to Sunday at index 6, so index 1, Tuesday,
        // must stay off.
        EXPECT_TRUE(alias.days[0]);
        EXPECT_TRUE(alias.days[6]);
        EXPECT_FALSE(alias.days[1]);
        EXPECT_EQ(alias.startYear, 0);  // a new days-of-week alias has no dates
    }
}

TEST_F(EditorsTest, TimeAliasExactDates) {
    // The editor offers years counted from the current one, so the test works from today's date
    // instead of fixed years.
    const int year = QDate::currentDate().year();
    EXPECT_EQ(MonthLength(2, 2028), 29);
    EXPECT_EQ(MonthLength(2, 2027), 28);
    EXPECT_EQ(MonthLength(4, 2027), 30);

    CTimeDlg dlg(nullptr, doc, true);
    SetText(&dlg, ctl::kAlias, QStringLiteral("Fair"));
    Click(&dlg, ctl::kExactKind);
    EXPECT_FALSE(Control<QCheckBox>(&dlg, ctl::kMonday)->isEnabled());
    // Exact dates need no day of the week, so the name alone enables OK, unlike in the days kind.
    EXPECT_TRUE(dlg.OkButton()->isEnabled());
    auto* years = Control<QComboBox>(&dlg, ctl::kStartYear);
    ASSERT_EQ(years->count(), 5);
    // The list starts at the current year, so the index is the number of years to the next leap
    // year: 2026 % 4 is 2, which gives 4 - 2 = 2, the entry for 2028. The result is at most 3 and
    // so lies within the five entries.
    const int leap = (year % 4 == 0) ? 0 : 4 - year % 4;  // index of the leap year offered
    Control<QComboBox>(&dlg, ctl::kStartMonth)->setCurrentIndex(1);  // February
    years->setCurrentIndex(leap);
    EXPECT_EQ(Control<QSpinBox>(&dlg, ctl::kStartDay)->maximum(), 29);
    // A spin box cuts a value to its maximum, so the month and the year are chosen before the day.
    Control<QSpinBox>(&dlg, ctl::kStartDay)->setValue(29);
    // A neighbour of the leap year is never one itself. Index 0 has no entry before it, so the
    // next one is taken there. Changing only the year must lower the maximum to 28 and pull the
    // chosen 29 down with it.
    years->setCurrentIndex(leap == 0 ? 1 : leap - 1);
    EXPECT_EQ(Control<QSpinBox>(&dlg, ctl::kStartDay)->maximum(), 28);
    EXPECT_EQ(Control<QSpinBox>(&dlg, ctl::kStartDay)->value(), 28);
    Control<QComboBox>(&dlg, ctl::kEndMonth)->setCurrentIndex(11);  // December
    Control<QSpinBox>(&dlg, ctl::kEndDay)->setValue(31);
    PressOkCollecting(dlg, 0);
    const document::CTimeAlias alias = dlg.Entry();
    EXPECT_EQ(alias.kind, document::CTimeAlias::kExact);
    // The month lists count from 0 and the alias from 1, so index 1 is stored as 2 and index 11 as
    // 12.
    EXPECT_EQ(alias.startMonth, 2);
    EXPECT_EQ(alias.startDay, 28);
    EXPECT_EQ(alias.endMonth, 12);
    EXPECT_EQ(alias.endDay, 31);

    // An alias from a past year is shown, and stored, as this year.
    document::CTimeAlias old = alias;
    old.startYear = year - 3;
    // The alias is of the exact kind, where the days are disabled. Setting one here shows that the
    // editor carries it through OK.
    old.days[2] = true;
    CTimeDlg edit(nullptr, doc, false);
    edit.SetEntry(old);
    EXPECT_EQ(edit.windowTitle(), LoadStr(str::kTitleEditTimeAlias));
    PressOkCollecting(edit, 0);
    EXPECT_EQ(edit.Entry().startYear, year);
    EXPECT_TRUE(edit.Entry().days[2]);  // the other kind's values stay as they were
}

TEST_F(EditorsTest, TimeAliasNameRefusals) {
    for (const char* name : {"Night", "a%b"}) {
        CTimeDlg dlg(nullptr, doc, true);
        SetText(&dlg, ctl::kAlias, QString::fromLatin1(name));
        // A day is ticked so that OK is enabled and the name alone decides the refusal.
        Click(&dlg, ctl::kFriday);
        const QString expected =
            QString::fromLatin1(name) == QLatin1String("Night")
                ? FormatStr(str::kTimeAliasDefined, {QStringLiteral("Night")})
                : FormatStr(str::kBadAliasCharacter, {QStringLiteral("a%b"), QStringLiteral("%")});
        EXPECT_EQ(PressOkCollecting(dlg, 1).value(0), expected);
        EXPECT_NE(dlg.result(), QDialog::Accepted);
    }
}

TEST_F(EditorsTest, EveryEditorFitsASmallScreen) {
    // The dialogs have no parent widget, so this vector owns them and destroys them at the end of
    // the test.
    std::vector<std::unique_ptr<QDialog>> dialogs;
    dialogs.push_back(std::make_unique<CRuleDlg>(nullptr, doc, CRuleDlg::Mode::Access, true));
    dialogs.push_back(std::make_unique<CRuleDlg>(nullptr, doc, CRuleDlg::Mode::Filter, true));
    dialogs.push_back(std::make_unique<CAuthDlg>(nullptr, doc, true));
    dialogs.push_back(std::make_unique<CProxyChainDlg>(nullptr, doc, true));
    dialogs.push_back(std::make_unique<CRouteDlg>(nullptr, doc, true));
    dialogs.push_back(std::make_unique<CServerDlg>(nullptr, doc, true));
    dialogs.push_back(std::make_unique<CNetworkDlg>(nullptr, doc, true));
    dialogs.push_back(std::make_unique<CTimeDlg>(nullptr, doc, true));
    // 1366 x 768 less a panel and the window frame.
    for (auto& dialog : dialogs) {
        dialog->adjustSize();
        // adjustSize limits a window to two thirds of the screen, so its size alone could hide a
        // layout that needs more. Widening it to the minimum size hint brings that need into the
        // comparison.
        const QSize size = dialog->size().expandedTo(dialog->minimumSizeHint());
        EXPECT_LE(size.width(), 1300) << dialog->objectName().toStdString();
        EXPECT_LE(size.height(), 680) << dialog->objectName().toStdString();
    }
}

TEST_F(EditorsTest, TabOrderFollowsTheLayout) {
    CServerDlg dlg(nullptr, doc, true);
    dlg.show();
    std::vector<int> ids;
    // The focus chain is a ring, so the walk ends when it comes back to the dialog. Widgets
    // without a control id, such as labels, are part of the ring too and are skipped.
    for (QWidget* w = dlg.nextInFocusChain(); w != &dlg; w = w->nextInFocusChain()) {
        const QVariant id = w->property("controlId");
        if (id.isValid()) ids.push_back(id.toInt());
    }
    // The order follows the fields down the dialog and ends with OK and Cancel. A control inserted
    // out of turn, or one added without updating this list, fails the comparison.
    EXPECT_EQ(ids, (std::vector<int>{ctl::kAlias, ctl::kHost, ctl::kPort, ctl::kVersion4,
                                     ctl::kVersion5, ctl::kDetectVersion, ctl::kOk, ctl::kCancel}));
}

}  // namespace
}  // namespace guitest
