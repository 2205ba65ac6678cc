/*
 * Edits the parameter string of a module through a dialog for its kind. A constructor decodes the
 * string with a params::Read function, fills the controls and calls Finish for the button row; OK
 * runs CModuleDialog::accept, which asks the dialog's Compose to check the input and leave the new
 * string in result_. Finish has to run before anything touches OkButton. CSecretEdit holds a
 * stored password behind placeholders until it is edited, and the HTTP filter joins its string
 * from three pages, using the stored part of a page that was not opened. CSelectModuleDialog
 * stands apart and just returns a chosen name.
 */
#include "admin/gui/modules/module_dialogs.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QRegularExpressionValidator>
#include <QSpinBox>
#include <QStyle>
#include <QVBoxLayout>

#include "admin/gui/modules/control_ids.h"
#include "admin/gui/shell/browse.h"
#include "admin/gui/shell/controls.h"
#include "admin/gui/shell/help_window.h"
#include "admin/gui/shell/message.h"
#include "admin/gui/shell/strings.h"
#include "platform/service/service.h"

namespace ruleadm {
namespace {

// A label whose mnemonic moves the focus to `buddy`.
QLabel* LabelFor(const QString& text, QWidget* buddy, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setBuddy(buddy);
    return label;
}

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}
std::string S(const QString& s) {
    return s.toStdString();
}

// How str::kBadParameterCharacter names a character the string cannot carry.
QString Describe(char c) {
    // Line breaks and blanks would be invisible in a message, so they are named in words; any
    // other character is shown as it is.
    switch (c) {
        case '\n':
        case '\r':
            return LoadStr(str::kWhatLineBreak);
        case ' ':
        case '\t':
            return LoadStr(str::kWhatBlanks);
        default:
            return QStringLiteral("%1").arg(QLatin1Char(c));
    }
}

// The button comes without a click handler: the caller connects its own and passes the id, as the
// RADIUS cache button has a different one from the others.
QPushButton* MakeBrowse(QWidget* parent, int id) {
    auto* b = Tag(new QPushButton(QObject::tr("..."), parent), id, "browse");
    b->setToolTip(QObject::tr("Browse"));
    return b;
}

}  // namespace

// --- CSecretEdit ---------------------------------------------------------------------------

CSecretEdit::CSecretEdit(QWidget* parent) : QLineEdit(parent) {
    // Neither the placeholders nor typed characters can be read on the screen.
    setEchoMode(QLineEdit::Password);
    // textEdited reports the user's edits and not setText, so filling the field in SetStored does
    // not count as an edit, and the setText in OnEdited does not call it again.
    connect(this, &QLineEdit::textEdited, this, &CSecretEdit::OnEdited);
}

// Shows a fixed number of asterisks whatever the secret's length, so the length is not given away.
// An empty secret has nothing to protect: the field counts as touched from the start and its text
// is taken as typed. Both members are set before setText, because handlers of textChanged run
// inside that call and should find the new state.
void CSecretEdit::SetStored(const std::string& secret) {
    stored_ = secret;
    touched_ = secret.empty();
    setText(secret.empty() ? QString() : QString(kPlaceholderLength, QLatin1Char('*')));
}

void CSecretEdit::OnEdited() {
    // One edit is enough to give up the stored secret; after it the field behaves like an ordinary
    // password field until SetStored is called again.
    if (touched_) return;
    touched_ = true;
    // The first edit replaces the placeholders: keep only what was typed besides them.
    const QString placeholder(kPlaceholderLength, QLatin1Char('*'));
    QString t = text();
    // Typing "x" before or after the untouched run of asterisks leaves the run whole, so cutting
    // it out leaves "x". Typing over a selection of the whole field leaves no run to remove.
    const qsizetype at = t.indexOf(placeholder);
    if (at >= 0) {
        t.remove(at, placeholder.size());
    } else if (t.count(QLatin1Char('*')) == t.size()) {
        // Just asterisks are left, for example after Backspace took one of them: these are remains
        // of the placeholder, so the field is emptied.
        t.clear();
    }
    // From now on Secret() reads the field. The setText after it emits textChanged when it alters
    // the text, so the dialogs' OK state follows the corrected content.
    stored_.clear();
    setText(t);
}

std::string CSecretEdit::Secret() const {
    // Without an edit the stored secret comes back exactly as it was given, so confirming an
    // unchanged dialog does not write asterisks over it.
    return touched_ ? S(text()) : stored_;
}

// --- CModuleDialog -------------------------------------------------------------------------

CModuleDialog::CModuleDialog(const document::CModuleEntry& entry, int helpTopic, QWidget* parent)
    : QDialog(parent), entry_(entry) {
    setObjectName(QStringLiteral("moduleDialog"));
    setWindowTitle(FormatStr(str::kTitleConfigureModule, {Q(entry.name)}));
    setModal(true);
    InstallHelp(this, helpTopic);
}

// Each derived constructor calls this once, after its content layout is filled. It creates
// buttons_, so OkButton() and any update function that uses it must wait until this has run.
void CModuleDialog::Finish(QLayout* content) {
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(content);
    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    Tag(buttons_->button(QDialogButtonBox::Ok), ctl::kOk, "ok");
    Tag(buttons_->button(QDialogButtonBox::Cancel), ctl::kCancel, "cancel");
    // With the help role the button box neither accepts nor rejects on a click, so About leaves
    // the dialog open.
    QPushButton* about = Tag(buttons_->addButton(tr("A&bout..."), QDialogButtonBox::HelpRole),
                             ctl::kParametersAbout, "about");
    connect(about, &QPushButton::clicked, this, [this] {
        ShowMessage(this, Q(entry_.aboutText), QMessageBox::Ok, QMessageBox::Information);
    });
    // Connected to the override below and not to QDialog::accept, which would close the dialog
    // without composing the string.
    connect(buttons_, &QDialogButtonBox::accepted, this, &CModuleDialog::accept);
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons_);
}

QPushButton* CModuleDialog::OkButton() const {
    return buttons_->button(QDialogButtonBox::Ok);
}

void CModuleDialog::accept() {
    // accept can be reached by other ways than a click on OK, so the state of the button is tested
    // here too. Compose functions may rely on what that state guarantees.
    if (!OkButton()->isEnabled()) return;
    // When Compose refuses, the dialog stays open with the input as typed. result_ is meaningful
    // only after this has accepted.
    if (Compose()) QDialog::accept();
}

// Returns true when params::Unsafe finds nothing to object to. Otherwise it tells the user which
// field holds which character, moves the focus there and returns false, so a Compose can chain
// several calls with "||" and stop at the first message. `quoted` is handed on to Unsafe and says
// whether the value will stand in quotes; `field` may be null, and then just the message appears.
bool CModuleDialog::CheckValue(QWidget* field, const QString& label, const std::string& value,
                               bool quoted) {
    const char c = params::Unsafe(value, quoted);
    if (c == 0) return true;
    // Callers pass the form's label with its mnemonic and colon, so StripMnemonic runs over it
    // before it goes into the message.
    ShowMessage(this, FormatStr(str::kBadParameterCharacter, {StripMnemonic(label), Describe(c)}));
    if (field) field->setFocus();
    return false;
}

// Shared by the dialogs that can export user information. Its check and, where it depends on the
// method number, its visibility are set by the caller.
QCheckBox* CModuleDialog::MakeExportBox() {
    return Tag(new QCheckBox(tr("E&xport additional user information"), this), ctl::kExportUserInfo,
               "export");
}

// --- User name and password ------------------------------------------------------------------

CUserPasswordDialog::CUserPasswordDialog(const document::CModuleEntry& entry, QWidget* parent)
    : CModuleDialog(
          entry,
          QString::fromStdString(entry.name)
                      .compare(QLatin1String("client_chap_basic"), Qt::CaseInsensitive) == 0
              ? 10
              : 9,
          parent) {
    // The base class has already received the help topic: 10 when the entry is named
    // client_chap_basic in any letter case, otherwise 9. The fields are the same for both.
    const params::UserPassword p = params::ReadUserPassword(entry.parameters);
    user_ = Tag(new QLineEdit(Q(p.username), this), ctl::kUserName, "username");
    password_ = Tag(new CSecretEdit(this), ctl::kPassword, "password");
    password_->SetStored(p.password);
    auto* form = new QFormLayout;
    form->addRow(tr("&Username:"), user_);
    form->addRow(tr("&Password:"), password_);
    Finish(form);
    // Connected after Finish, since UpdateOk needs the button box. The direct call at the end sets
    // the button for the values just loaded, whose signals had no receiver yet.
    connect(user_, &QLineEdit::textChanged, this, &CUserPasswordDialog::UpdateOk);
    connect(password_, &QLineEdit::textChanged, this, &CUserPasswordDialog::UpdateOk);
    UpdateOk();
}

void CUserPasswordDialog::UpdateOk() {
    // Both fields are required. accept stops at a disabled button, so Compose does not have to
    // test for empty input.
    OkButton()->setEnabled(!user_->text().isEmpty() && !password_->IsEmpty());
}

bool CUserPasswordDialog::Compose() {
    params::UserPassword p{S(user_->text()), password_->Secret()};
    // The first refusal skips the second check, so the user sees one message at a time and result_
    // keeps its old content.
    if (!CheckValue(user_, tr("&Username:"), p.username) ||
        !CheckValue(password_, tr("&Password:"), p.password))
        return false;
    result_ = params::Write(p);
    return true;
}

// --- Password file ---------------------------------------------------------------------------

CPasswordFileDialog::CPasswordFileDialog(const document::CModuleEntry& entry, bool queryOption,
                                         QWidget* parent)
    : CModuleDialog(entry, queryOption ? 4 : 6, parent), queryOption_(queryOption) {
    // queryOption has already chosen the help topic, 4 with it and 6 without; it is kept because
    // Compose hands it to params::Write.
    const params::PasswordFile p = params::ReadPasswordFile(entry.parameters);
    file_ = Tag(new QLineEdit(Q(p.file), this), ctl::kPasswordFile, "file");
    QPushButton* browse = MakeBrowse(this, ctl::kBrowse);
    export_ = MakeExportBox();
    export_->setChecked(p.exportInfo);
    // The box is offered for method number 2 alone. For other methods it is hidden but still
    // carries the stored setting, so Compose writes that setting back unchanged.
    export_->setVisible(entry.methodNumber == 2);
    export_->setEnabled(entry.methodNumber == 2);
    auto* grid = new QGridLayout;
    grid->addWidget(LabelFor(tr("Password &file:"), file_, this), 0, 0);
    grid->addWidget(file_, 0, 1);
    grid->addWidget(browse, 0, 2);
    grid->addWidget(export_, 1, 0, 1, 3);
    Finish(grid);
    connect(browse, &QPushButton::clicked, this, [this] {
        // Browse works on a copy, so cancelling the file dialog leaves the field as it was.
        QString text = file_->text();
        if (Browse(this, str::kTitlePasswordFile, str::kFilterPasswordFiles, QString(), &text,
                   true))
            file_->setText(text);
    });
    connect(file_, &QLineEdit::textChanged, this,
            [this] { OkButton()->setEnabled(!file_->text().isEmpty()); });
    // The handler above runs on later changes only, so the state for the stored file name is set
    // here.
    OkButton()->setEnabled(!file_->text().isEmpty());
}

bool CPasswordFileDialog::Compose() {
    params::PasswordFile p{S(file_->text()), export_->isChecked()};
    // The check comes before result_ is assigned, so a refused file name leaves no new string
    // behind.
    if (!CheckValue(file_, tr("Password &file:"), p.file)) return false;
    result_ = params::Write(p, queryOption_);
    return true;
}

// --- System account logon ----------------------------------------------------------------------

CNtLogonDialog::CNtLogonDialog(const document::CModuleEntry& entry, QWidget* parent)
    : CModuleDialog(entry, 3, parent) {
    const params::NtLogon p = params::ReadNtLogon(entry.parameters);
    // The two radio buttons get the group as their parent, which makes them exclude each other.
    auto* group = new QGroupBox(tr("Authorization Scope"), this);
    local_ = Tag(new QRadioButton(tr("SOCKS &server only"), group), ctl::kLocalAccounts, "local");
    global_ = Tag(new QRadioButton(tr("SOCKS Server and &directory accounts"), group),
                  ctl::kDirectoryAccounts, "global");
    userSpecified_ =
        Tag(new QCheckBox(tr("Let &user specify domain"), group), ctl::kUserDomain, "userdomain");
    auto* g = new QVBoxLayout(group);
    g->addWidget(local_);
    g->addWidget(global_);
    g->addWidget(userSpecified_);
    export_ = MakeExportBox();
    (p.global ? global_ : local_)->setChecked(true);
    userSpecified_->setChecked(p.userSpecified);
    export_->setChecked(p.exportInfo);
    auto* layout = new QVBoxLayout;
    layout->addWidget(group);
    layout->addWidget(export_);
    Finish(layout);
    // Letting the user name a domain goes with the directory scope, so the box is disabled for the
    // server-only scope. Disabling keeps its check: Compose passes the check on in either case,
    // and returning to the directory scope shows it again.
    auto update = [this] { userSpecified_->setEnabled(global_->isChecked()); };
    connect(global_, &QRadioButton::toggled, this, update);
    update();
}

bool CNtLogonDialog::Compose() {
    // The dialog has no text input, so there is nothing to check and this Compose does not refuse.
    result_ = params::Write(
        params::NtLogon{global_->isChecked(), userSpecified_->isChecked(), export_->isChecked()});
    return true;
}

// --- NetWare ---------------------------------------------------------------------------------

CNetwareDialog::CNetwareDialog(const document::CModuleEntry& entry, QWidget* parent)
    : CModuleDialog(entry, 8, parent) {
    // This one stub offers NDS alone. The flag hides the other controls below and makes
    // UpdateStates and Compose treat NDS as chosen.
    chapNds_ = QString::fromStdString(entry.name)
                   .compare(QLatin1String("server_chap_nds"), Qt::CaseInsensitive) == 0;
    const params::Netware p = params::ReadNetware(entry.parameters);

    // In the chap variant the check box that names the group is hidden, so the frame carries the
    // title instead.
    auto* group = Tag(new QGroupBox(chapNds_ ? tr("NDS Authentication") : QString(), this),
                      ctl::kNdsGroup, "ndsgroup");
    nds_ = Tag(new QCheckBox(tr("NDS (NetWare Directory Services) Authentication"), group),
               ctl::kNds, "nds");
    name_ = Tag(new QLineEdit(Q(p.username), group), ctl::kNdsName, "name");
    password_ = Tag(new CSecretEdit(group), ctl::kPassword, "password");
    password_->SetStored(p.password);
    tree_ = Tag(new QComboBox(group), ctl::kNdsTree, "tree");
    tree_->setEditable(true);
    tree_->setInsertPolicy(QComboBox::InsertAlphabetically);
    // No NetWare client on this system: the tree list is empty; the stored tree stays.
    tree_->setEditText(Q(p.tree));
    auto* nameLabel = Tag(new QLabel(tr("Name:"), group), ctl::kNdsNameLabel, "namelabel");
    auto* passwordLabel =
        Tag(new QLabel(tr("Password:"), group), ctl::kNdsPasswordLabel, "passwordlabel");
    auto* treeLabel = Tag(new QLabel(tr("Tree:"), group), ctl::kNdsTreeLabel, "treelabel");
    auto* g = new QGridLayout(group);
    g->addWidget(nds_, 0, 0, 1, 2);
    g->addWidget(nameLabel, 1, 0);
    g->addWidget(name_, 1, 1);
    g->addWidget(passwordLabel, 2, 0);
    g->addWidget(password_, 2, 1);
    g->addWidget(treeLabel, 3, 0);
    g->addWidget(tree_, 3, 1);
    // UpdateStates enables and disables these together. A control added to the NDS group has to be
    // listed here as well, or it stays enabled when NDS is off.
    ndsControls_ = {nameLabel, name_, passwordLabel, password_, treeLabel, tree_};
    nds_->setChecked(p.nds);

    bindery_ = Tag(new QCheckBox(tr("NetWare Bindery Servers"), this), ctl::kBindery, "bindery");
    server_ = Tag(new QLineEdit(this), ctl::kBinderyServer, "server");
    add_ = Tag(new QPushButton(tr("&Add ->"), this), ctl::kAddServer, "add");
    remove_ = Tag(new QPushButton(tr("&Remove"), this), ctl::kRemoveServer, "remove");
    list_ = Tag(new QListWidget(this), ctl::kBinderyServers, "servers");
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    up_ = Tag(new QPushButton(style()->standardIcon(QStyle::SP_ArrowUp), QString(), this),
              ctl::kServerUp, "up");
    down_ = Tag(new QPushButton(style()->standardIcon(QStyle::SP_ArrowDown), QString(), this),
                ctl::kServerDown, "down");
    // The stored order is kept: Move lets the user change it and Compose writes the servers from
    // top to bottom.
    for (const std::string& s : p.servers) list_->addItem(Q(s));
    bindery_->setChecked(p.bindery);
    auto* b = new QGridLayout;
    b->addWidget(bindery_, 0, 0, 1, 3);
    b->addWidget(server_, 1, 0, Qt::AlignTop);
    auto* middle = new QVBoxLayout;
    middle->addWidget(add_);
    middle->addWidget(remove_);
    middle->addStretch();
    b->addLayout(middle, 1, 1);
    b->addWidget(list_, 1, 2);
    auto* arrows = new QVBoxLayout;
    arrows->addWidget(up_);
    arrows->addWidget(down_);
    arrows->addStretch();
    b->addLayout(arrows, 1, 3);
    export_ = MakeExportBox();
    export_->setChecked(p.exportInfo);

    auto* layout = new QVBoxLayout;
    layout->addWidget(group);
    layout->addLayout(b);
    layout->addWidget(export_);
    Finish(layout);

    // The bindery controls are created in this variant too and merely hidden, so UpdateStates and
    // Compose can use them without testing for null. The export box stays visible in both
    // variants.
    if (chapNds_) {
        nds_->hide();
        for (QWidget* w : {static_cast<QWidget*>(bindery_), static_cast<QWidget*>(server_),
                           static_cast<QWidget*>(add_), static_cast<QWidget*>(remove_),
                           static_cast<QWidget*>(list_), static_cast<QWidget*>(up_),
                           static_cast<QWidget*>(down_)})
            w->hide();
    }
    // Connected after the controls are filled, so loading the stored values does not run
    // UpdateStates on a half-built dialog. The one call at the end sets all states.
    connect(nds_, &QCheckBox::toggled, this, &CNetwareDialog::UpdateStates);
    connect(bindery_, &QCheckBox::toggled, this, &CNetwareDialog::UpdateStates);
    connect(server_, &QLineEdit::textChanged, this, &CNetwareDialog::UpdateStates);
    connect(list_, &QListWidget::currentRowChanged, this, &CNetwareDialog::UpdateStates);
    connect(add_, &QPushButton::clicked, this, &CNetwareDialog::OnAdd);
    connect(remove_, &QPushButton::clicked, this, &CNetwareDialog::OnRemove);
    connect(up_, &QPushButton::clicked, this, [this] { Move(-1); });
    connect(down_, &QPushButton::clicked, this, [this] { Move(1); });
    UpdateStates();
}

// Works everything out from the present state of the controls, so it may be called after any
// change and in any order. It leaves OK alone: a missing server or method is reported by Compose.
void CNetwareDialog::UpdateStates() {
    const bool nds = chapNds_ || nds_->isChecked();
    for (QWidget* w : ndsControls_) w->setEnabled(nds);
    const bool bindery = bindery_->isChecked();
    // Without a current item the row counts as -1, which turns off Remove, Up and Down.
    const int row = list_->currentItem() != nullptr ? list_->currentRow() : -1;
    server_->setEnabled(bindery);
    list_->setEnabled(bindery);
    add_->setEnabled(bindery && !server_->text().isEmpty());
    remove_->setEnabled(bindery && row >= 0);
    // With three servers, row 0 can move down but not up, row 1 both ways, and row 2 up only,
    // since 2 < 3 - 1 is false.
    up_->setEnabled(bindery && row > 0);
    down_->setEnabled(bindery && row >= 0 && row < list_->count() - 1);
}

void CNetwareDialog::OnAdd() {
    const QString name = server_->text().trimmed();
    // A name of blanks alone is empty after trimming and is ignored without a message.
    if (name.isEmpty()) return;
    // MatchFixedString compares whole names without regard to case, so "FS1" is refused when "fs1"
    // is in the list.
    if (!list_->findItems(name, Qt::MatchFixedString).isEmpty()) {
        ShowStr(this, str::kServerAlreadyListed, {name});
    } else if (name.contains(QLatin1Char(','))) {
        // A comma separates the servers in the string.
        ShowMessage(this, FormatStr(str::kBadParameterCharacter,
                                    {tr("NetWare Bindery Servers"), QStringLiteral(",")}));
    } else if (CheckValue(server_, tr("NetWare Bindery Servers"), S(name), false)) {
        list_->addItem(name);
    }
    // Done after success and refusal alike: the next name can be typed straight over the old one,
    // and a refused name is ready to be corrected.
    server_->setFocus();
    server_->selectAll();
    UpdateStates();
}

void CNetwareDialog::OnRemove() {
    // takeItem hands the item over to the caller, so it has to be deleted here. For row -1 it
    // returns null, and deleting null does nothing.
    delete list_->takeItem(list_->currentRow());
    // The number of servers has changed, and the Down button depends on it even where the current
    // row keeps its number.
    UpdateStates();
}

// delta is -1 for Up and 1 for Down. A move past either end, or without a current row, does
// nothing.
void CNetwareDialog::Move(int delta) {
    const int row = list_->currentRow();
    const int to = row + delta;
    if (row < 0 || to < 0 || to >= list_->count()) return;
    QListWidgetItem* item = list_->takeItem(row);
    // takeItem did not delete the item, and `to` counts in the shortened list. Moving B down in A,
    // B, C takes it out to leave A, C and puts it back at 2, giving A, C, B.
    list_->insertItem(to, item);
    // The selection follows the server, so repeated clicks move the same one further.
    list_->setCurrentRow(to);
    UpdateStates();
}

bool CNetwareDialog::Compose() {
    // The chap variant offers NDS only: it counts as chosen whatever the stored "nds" said.
    const bool nds = chapNds_ || nds_->isChecked();
    // The hidden bindery box may still carry a stored check; the chap variant ignores it.
    const bool bindery = !chapNds_ && bindery_->isChecked();
    // Bindery without a server is refused first, even when NDS is chosen as well. Next comes the
    // case where neither method is chosen.
    if (bindery && list_->count() == 0) {
        ShowStr(this, str::kNeedBinderyServer);
        return false;
    }
    if (!bindery && !nds) {
        ShowStr(this, str::kNeedNetwareMethod);
        return false;
    }
    params::Netware p;
    p.nds = nds;
    p.username = S(name_->text());
    p.password = password_->Secret();
    p.tree = S(tree_->currentText());
    p.bindery = bindery;
    // The servers are collected also when bindery is off; p.bindery tells params::Write whether
    // the method is in use.
    for (int i = 0; i < list_->count(); ++i) p.servers.push_back(S(list_->item(i)->text()));
    p.exportInfo = export_->isChecked();
    // The three NDS fields are disabled and cannot be corrected while NDS is off, so they are
    // checked only when it is on. Server names are not checked again here, as OnAdd checks them on
    // entry.
    if (nds && (!CheckValue(name_, tr("Name:"), p.username, false) ||
                !CheckValue(password_, tr("Password:"), p.password, false) ||
                !CheckValue(tree_, tr("Tree:"), p.tree, false)))
        return false;
    result_ = params::Write(p);
    return true;
}

// --- RADIUS ----------------------------------------------------------------------------------

CRadiusDialog::CRadiusDialog(const document::CModuleEntry& entry, QWidget* parent)
    : CModuleDialog(entry, 5, parent) {
    const QString stub = Q(entry.name);
    // Only this stub offers the credential cache. The flag shows the cache group, decides whether
    // the cache file is checked, and is passed to params::Write.
    queryOption_ = stub.compare(QLatin1String("server_password_radius"), Qt::CaseInsensitive) == 0;
    // The base constructor installed topic 5. The chap and cram stubs have topics of their own, 7
    // and 12, which are installed after it.
    if (stub.compare(QLatin1String("server_chap_radius"), Qt::CaseInsensitive) == 0)
        InstallHelp(this, 7);
    if (stub.compare(QLatin1String("server_cram_radius"), Qt::CaseInsensitive) == 0)
        InstallHelp(this, 12);
    const params::Radius p = params::ReadRadius(entry.parameters);
    host_ = Tag(new QLineEdit(Q(p.host), this), ctl::kRadiusHost, "host");
    secret_ = Tag(new CSecretEdit(this), ctl::kRadiusSecret, "secret");
    secret_->SetStored(p.secret);
    identifier_ = Tag(new QLineEdit(Q(p.identifier), this), ctl::kRadiusIdentifier, "identifier");
    retry_ = Tag(new QLineEdit(Q(p.retry), this), ctl::kRadiusRetry, "retry");
    // Keeps everything but digits out while typing and allows an empty field. The range is left to
    // Compose, because a number can be too large while it is still being typed.
    retry_->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), retry_));
    export_ = MakeExportBox();
    export_->setChecked(p.exportInfo);
    // Hidden for methods other than number 2, but the stored setting stays in the box and is
    // written back by Compose.
    export_->setVisible(entry.methodNumber == 2);

    cacheGroup_ = Tag(new QGroupBox(this), ctl::kCacheGroup, "cachegroup");
    cache_ =
        Tag(new QCheckBox(tr("&Cache Credentials"), cacheGroup_), ctl::kCacheCredentials, "cache");
    // Not the shared temporary directory, where anyone could put a file of that name first:
    // the service's own runtime directory, as for the SSL caches.
    const QString defaultCache =
        QString::fromStdString(platform::ServiceRunDir()) + QStringLiteral("/radius.cache");
    // A stored file name is shown only when caching is on; otherwise the field proposes the
    // default path, ready for when the box is ticked.
    cacheFile_ = Tag(new QLineEdit(p.cache ? Q(p.cacheFile) : defaultCache, cacheGroup_),
                     ctl::kCacheFile, "cachefile");
    cacheBrowse_ = MakeBrowse(cacheGroup_, ctl::kBrowseCache);
    lifetime_ = Tag(new QSpinBox(cacheGroup_), ctl::kCacheLifetime, "lifetime");
    lifetime_->setRange(1, 768);
    // toInt gives 0 for empty or non-numeric text, which max raises to 1, and the spin box holds
    // larger values at its upper limit: "" shows 1, "24" shows 24 and "1000" shows 768.
    lifetime_->setValue(std::max(1, QString::fromStdString(p.lifetimeHours).toInt()));
    // The field and its arrows are one widget here but have two control ids. Tag took the first,
    // and the second is kept as a property.
    lifetime_->setProperty("spinId", ctl::kCacheLifetimeSpin);
    cache_->setChecked(p.cache);
    auto* c = new QGridLayout(cacheGroup_);
    c->addWidget(cache_, 0, 0, 1, 3);
    c->addWidget(Tag(LabelFor(tr("Cache &file:"), cacheFile_, cacheGroup_), ctl::kCacheFileLabel,
                     "cachefilelabel"),
                 1, 0);
    c->addWidget(cacheFile_, 1, 1);
    c->addWidget(cacheBrowse_, 1, 2);
    c->addWidget(Tag(LabelFor(tr("&Lifetime (hours):"), lifetime_, cacheGroup_),
                     ctl::kCacheLifetimeLabel, "lifetimelabel"),
                 2, 0);
    c->addWidget(lifetime_, 2, 1);
    // For the other stubs the group is hidden but still exists, so UpdateStates and Compose can
    // read its controls without a special case.
    cacheGroup_->setVisible(queryOption_);

    auto* form = new QFormLayout;
    form->addRow(tr("RADIUS &server:"), host_);
    form->addRow(tr("RADIUS &password:"), secret_);
    form->addRow(tr("RADIUS i&dentifier:"), identifier_);
    form->addRow(tr("&Transmission timeout:"), retry_);
    form->addRow(export_);
    form->addRow(cacheGroup_);
    Finish(form);
    connect(host_, &QLineEdit::textChanged, this, &CRadiusDialog::UpdateStates);
    connect(secret_, &QLineEdit::textChanged, this, &CRadiusDialog::UpdateStates);
    connect(cache_, &QCheckBox::toggled, this, &CRadiusDialog::UpdateStates);
    connect(cacheBrowse_, &QPushButton::clicked, this, &CRadiusDialog::OnBrowseCache);
    // Sets OK and the cache controls for the stored values, which were loaded before the signals
    // were connected.
    UpdateStates();
}

void CRadiusDialog::UpdateStates() {
    // Server and password are required. The identifier, the timeout and the cache settings do not
    // affect the button.
    OkButton()->setEnabled(!host_->text().isEmpty() && !secret_->IsEmpty());
    const bool on = cache_->isChecked();
    // findChildren also returns nested children, such as the edit field inside the spin box. The
    // check box itself is left out, because otherwise it could not be ticked again once it was
    // off.
    for (QWidget* w : cacheGroup_->findChildren<QWidget*>())
        if (w != cache_) w->setEnabled(on);
}

void CRadiusDialog::OnBrowseCache() {
    const QFileInfo current(cacheFile_->text());
    const QString dir = current.dir().exists() ? current.absolutePath() : QDir::tempPath();
    QFileDialog* dialog = MakeFileDialog(this, LoadStr(str::kTitleRadiusCache), str::kNoString,
                                         QStringLiteral("cache"), dir + QStringLiteral("/Radius"));
    dialog->setNameFilters({tr("Radius cache files (*.cache)")});
    // AnyFile and the save mode allow a name that does not exist yet, since the cache file may
    // still have to be created.
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    if (dialog->exec() == QDialog::Accepted && !dialog->selectedFiles().isEmpty())
        cacheFile_->setText(dialog->selectedFiles().constFirst());
    // The dialog has this window as its parent and would stay alive until the window goes, so it
    // is deleted once the chosen name has been read.
    delete dialog;
}

bool CRadiusDialog::Compose() {
    // The validator lets in any row of digits, so the range is tested here, before the other
    // fields are looked at. 40000 can be typed, for instance, but lies outside the 0 to 32000 that
    // the message names.
    if (!params::RetryValid(S(retry_->text()))) {
        ShowStr(this, str::kNeedIntegerBetween, {QStringLiteral("0"), QStringLiteral("32000")});
        retry_->setFocus();
        return false;
    }
    params::Radius p;
    p.host = S(host_->text());
    p.secret = secret_->Secret();
    p.identifier = S(identifier_->text());
    p.retry = S(retry_->text());
    p.exportInfo = export_->isChecked();
    p.cache = cache_->isChecked();
    p.cacheFile = S(cacheFile_->text());
    // Needs no check: the spin box keeps the number between 1 and 768.
    p.lifetimeHours = std::to_string(lifetime_->value());
    // Checked in the order of the form, stopping at the first refusal. The cache file counts only
    // where the group is offered and ticked; in other cases the user could not reach the field to
    // correct it.
    if (!CheckValue(host_, tr("RADIUS &server:"), p.host) ||
        !CheckValue(secret_, tr("RADIUS &password:"), p.secret) ||
        !CheckValue(identifier_, tr("RADIUS i&dentifier:"), p.identifier) ||
        (queryOption_ && p.cache && !CheckValue(cacheFile_, tr("Cache &file:"), p.cacheFile)))
        return false;
    result_ = params::Write(p, queryOption_);
    return true;
}

// --- Unknown module --------------------------------------------------------------------------

CUnknownModuleDialog::CUnknownModuleDialog(const document::CModuleEntry& entry, QWidget* parent)
    : CModuleDialog(entry, 2, parent) {
    // Replaces the title with the module's name that the base constructor had set.
    setWindowTitle(LoadStr(str::kTitleUnknownModule));
    // The module's format is not known, so file, stub and parameters are shown as plain text
    // without decoding. OK is not tied to the fields, which leaves all checks to Compose.
    file_ = Tag(new QLineEdit(Q(entry.file), this), ctl::kModuleFile, "file");
    QPushButton* browse = MakeBrowse(this, ctl::kBrowse);
    stub_ = Tag(new QLineEdit(Q(entry.name), this), ctl::kModuleStub, "stub");
    parameters_ =
        Tag(new QLineEdit(Q(entry.parameters), this), ctl::kModuleParameters, "parameters");
    auto* grid = new QGridLayout;
    grid->addWidget(LabelFor(tr("Module &file:"), file_, this), 0, 0);
    grid->addWidget(file_, 0, 1);
    grid->addWidget(browse, 0, 2);
    grid->addWidget(LabelFor(tr("&Stub:"), stub_, this), 1, 0);
    grid->addWidget(stub_, 1, 1, 1, 2);
    grid->addWidget(LabelFor(tr("&Parameters:"), parameters_, this), 2, 0);
    grid->addWidget(parameters_, 2, 1, 1, 2);
    Finish(grid);
    connect(browse, &QPushButton::clicked, this, [this] {
        QString text = file_->text();
        // The suffix ".so" and the shared-module filter fit a module file; the field changes only
        // when Browse reports a choice.
        if (Browse(this, str::kTitleAddModule, str::kFilterSharedModules, QStringLiteral(".so"),
                   &text, true))
            file_->setText(text);
    });
}

bool CUnknownModuleDialog::Compose() {
    // The stub is one word of the line and the file is quoted; nothing may start a new line.
    const std::string stub = S(stub_->text());
    if (stub.empty() || params::Unsafe(stub, false) != 0) {
        // An empty stub has no character that could be reported, so a blank is passed in its place
        // to give CheckValue something to name.
        CheckValue(stub_, tr("&Stub:"), stub.empty() ? std::string(" ") : stub, false);
        return false;
    }
    const std::string file = S(file_->text());
    // A file name may hold one kind of quote, because it can be enclosed in the other. With both
    // kinds neither would work.
    if (file.find_first_of("\r\n") != std::string::npos ||
        (file.find('"') != std::string::npos && file.find('\'') != std::string::npos)) {
        CheckValue(file_, tr("Module &file:"), file);
        return false;
    }
    // The parameters are taken over exactly as typed, and a line break is the one thing refused.
    // The text is assigned before that test, so result_ must not be used after a refusal.
    result_ = S(parameters_->text());
    if (result_.find_first_of("\r\n") != std::string::npos) {
        ShowMessage(this, FormatStr(str::kBadParameterCharacter,
                                    {tr("Parameters:"), LoadStr(str::kWhatLineBreak)}));
        parameters_->setFocus();
        return false;
    }
    return true;
}

// --- HTTP filter -----------------------------------------------------------------------------

CHttpFilterPage::CHttpFilterPage(Kind kind, const params::HttpFilter& stored, QWidget* parent)
    : QWidget(parent), kind_(kind) {
    QString enableText, file;
    // Stays null for kOwn, which has no categories. No list and no category buttons are made then,
    // and the other methods test list_ for that.
    const std::vector<params::Category>* categories = nullptr;
    std::string topics;
    // Each kind loads its settings twice: into the controls, and into storedEnabled_ and
    // storedContribution_, which answer for the page as long as it has not been opened.
    switch (kind) {
        case kOwn:
            setObjectName(QStringLiteral("page_152"));
            enableText = tr("Quorvane Filter");
            storedEnabled_ = stored.own;
            storedContribution_ = params::OwnContribution(stored);
            file = Q(stored.ownFile);
            break;
        case kCyberPatrol:
            setObjectName(QStringLiteral("page_153"));
            enableText = tr("Cyber Patrol Filter:");
            storedEnabled_ = stored.cyberPatrol;
            storedContribution_ = params::CyberPatrolContribution(stored);
            file = Q(stored.cpFile);
            categories = &params::CyberPatrolCategories();
            topics = stored.cpTopics;
            break;
        case kWebster:
            setObjectName(QStringLiteral("page_176"));
            enableText = tr("SmartFilter:");
            storedEnabled_ = stored.webster;
            storedContribution_ = params::WebsterContribution(stored);
            file = Q(stored.websterFile);
            categories = &params::WebsterCategories();
            topics = stored.websterTopics;
            break;
    }
    InstallHelp(this, 22);
    enable_ = Tag(new QCheckBox(enableText, this), ctl::kFilterEnable, "enable");
    enable_->setChecked(storedEnabled_);
    file_ = Tag(new QLineEdit(file, this), ctl::kModuleFile, "file");
    browse_ = MakeBrowse(this, ctl::kBrowse);
    auto* layout = new QGridLayout(this);
    layout->addWidget(enable_, 0, 0, 1, 2);
    layout->addWidget(file_, 1, 0);
    layout->addWidget(browse_, 1, 1);
    if (categories != nullptr) {
        list_ = Tag(new QListWidget(this), ctl::kFilterCategories, "categories");
        const std::vector<std::string> checked = params::SplitTopics(topics);
        for (const params::Category& c : *categories) {
            auto* item = new QListWidgetItem(QString::fromUtf8(c.text), list_);
            // The item shows the readable text and carries the keyword as data. Contribution reads
            // the keyword, so the text may change without touching the parameter string.
            item->setData(Qt::UserRole, QString::fromUtf8(c.keyword));
            item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsSelectable);
            bool on = false;
            // Keywords are compared without regard to case. A stored keyword that matches no
            // category gets no item and is therefore not among those an opened page writes.
            for (const std::string& k : checked)
                on = on || QString::fromStdString(k).compare(QString::fromUtf8(c.keyword),
                                                             Qt::CaseInsensitive) == 0;
            item->setCheckState(on ? Qt::Checked : Qt::Unchecked);
        }
        // Sorted by the visible text, so rows no longer follow the category table. Contribution
        // therefore passes the table to OrderedTopics along with the checked keywords.
        list_->sortItems();
        // Clicking an item's text toggles its check, as the check list did.
        connect(list_, &QListWidget::itemClicked, this, [](QListWidgetItem* item) {
            item->setCheckState(item->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
        });
        layout->addWidget(list_, 2, 0, 1, 2);
        auto* row = new QHBoxLayout;
        const struct {
            const char* text;
            int id;
        } buttons[] = {{"Select &All", ctl::kSelectAll},
                       {"&Clear All", ctl::kClearAll},
                       {"&Invert", ctl::kInvert}};
        for (const auto& b : buttons) {
            QPushButton* button = Tag(new QPushButton(tr(b.text), this), b.id, "category");
            // Copied because the handler runs long after the local array and the loop variable are
            // gone.
            const int id = b.id;
            connect(button, &QPushButton::clicked, this, [this, id] {
                for (int i = 0; i < list_->count(); ++i) {
                    QListWidgetItem* item = list_->item(i);
                    const bool on = item->checkState() == Qt::Checked;
                    // Select All checks every row, Invert checks the rows that were unchecked, and
                    // all remaining cases, Clear All among them, end unchecked.
                    item->setCheckState((id == ctl::kSelectAll || (id == ctl::kInvert && !on))
                                            ? Qt::Checked
                                            : Qt::Unchecked);
                }
            });
            listButtons_ << button;
            row->addWidget(button);
        }
        layout->addLayout(row, 3, 0, 1, 2);
    } else {
        // Without a list the empty row takes the spare height, so the controls stay at the top of
        // the page.
        layout->setRowStretch(2, 1);
    }
    connect(enable_, &QCheckBox::toggled, this, &CHttpFilterPage::UpdateStates);
    connect(browse_, &QPushButton::clicked, this, [this] {
        QString text = file_->text();
        const bool own = kind_ == kOwn;
        if (Browse(this, own ? str::kTitleOpenPolicy : str::kTitleDefinitionFile,
                   own                     ? str::kFilterPolicyFiles
                   : kind_ == kCyberPatrol ? str::kFilterCyberPatrolFiles
                                           : str::kFilterAllFiles,
                   kind_ == kCyberPatrol ? QStringLiteral(".ltl") : QString(), &text, true))
            file_->setText(text);
    });
    UpdateStates();
}

void CHttpFilterPage::UpdateStates() {
    const bool on = enable_->isChecked();
    file_->setEnabled(on);
    browse_->setEnabled(on);
    // The kOwn page has no list, and its listButtons_ is empty, so the loop below does nothing
    // there.
    if (list_ != nullptr) list_->setEnabled(on);
    for (QPushButton* b : listButtons_) b->setEnabled(on);
}

bool CHttpFilterPage::Enabled() const {
    // A page the user has not opened answers from the stored settings.
    return opened_ ? enable_->isChecked() : storedEnabled_;
}

bool CHttpFilterPage::Validate() {
    // An unopened page gives back its stored string and a disabled one contributes nothing, so
    // neither has input worth refusing.
    if (!opened_ || !enable_->isChecked()) return true;
    // Shows the message and returns false, so a failed check can return its result directly.
    auto refuse = [this](str::Id id) {
        ShowMessage(this, LoadStr(id), QMessageBox::Ok, QMessageBox::Critical);
        return false;
    };
    if (file_->text().isEmpty())
        return refuse(kind_ == kOwn           ? str::kNeedQuorvaneFile
                      : kind_ == kCyberPatrol ? str::kNeedCyberPatrolFile
                                              : str::kNeedWebsterFile);
    if (list_ != nullptr) {
        // An enabled filter with categories needs at least one of them checked; one hit is enough
        // to keep this true.
        bool any = false;
        for (int i = 0; i < list_->count(); ++i)
            any = any || list_->item(i)->checkState() == Qt::Checked;
        if (!any)
            return refuse(kind_ == kCyberPatrol ? str::kNeedCyberPatrolCategory
                                                : str::kNeedWebsterCategory);
    }
    // Checked last, once the field is known to hold something. The page is not a CModuleDialog and
    // cannot use CheckValue, so it builds the same message itself, with the check box text naming
    // the field.
    const char c = params::Unsafe(S(file_->text()), true);
    if (c != 0) {
        ShowMessage(this, FormatStr(str::kBadParameterCharacter,
                                    {StripMnemonic(enable_->text()), Describe(c)}));
        file_->setFocus();
        return false;
    }
    return true;
}

std::string CHttpFilterPage::Contribution() const {
    // The stored part goes back as it was read, so pages the user did not look at keep their
    // settings.
    if (!opened_) return storedContribution_;
    params::HttpFilter p;
    // A filter switched off contributes an empty string, whatever file and categories its controls
    // still show.
    if (!enable_->isChecked()) return {};
    const std::string file = S(file_->text());
    if (kind_ == kOwn) {
        p.own = true;
        p.ownFile = file;
        return params::OwnContribution(p);
    }
    // Only the two kinds with categories get this far, so list_ is not null.
    std::vector<std::string> checked;
    for (int i = 0; i < list_->count(); ++i)
        if (list_->item(i)->checkState() == Qt::Checked)
            checked.push_back(S(list_->item(i)->data(Qt::UserRole).toString()));
    if (kind_ == kCyberPatrol) {
        p.cyberPatrol = true;
        p.cpFile = file;
        // The parts are built from a fresh HttpFilter in which this filter's fields alone are set,
        // so nothing from the other pages can slip in.
        p.cpTopics = params::OrderedTopics(params::CyberPatrolCategories(), checked);
        return params::CyberPatrolContribution(p);
    }
    p.webster = true;
    p.websterFile = file;
    p.websterTopics = params::OrderedTopics(params::WebsterCategories(), checked);
    return params::WebsterContribution(p);
}

CEditHttpFilter::CEditHttpFilter(const document::CModuleEntry& entry, QWidget* parent)
    : CModuleDialog(entry, 22, parent) {
    setWindowTitle(LoadStr(str::kTitleHttpFilter));
    const params::HttpFilter stored = params::ReadHttpFilter(entry.parameters);
    tabs_ = new QTabWidget(this);
    tabs_->setObjectName(QStringLiteral("pages"));
    pages_[0] = new CConfigHttpQuorvane(stored, tabs_);
    pages_[1] = new CConfigHttpCyberpatrol(stored, tabs_);
    pages_[2] = new CConfigHttpWebster(stored, tabs_);
    tabs_->addTab(pages_[0], tr("Quorvane"));
    tabs_->addTab(pages_[1], tr("Cyber Patrol"));
    tabs_->addTab(pages_[2], tr("SmartFilter"));
    // The first page is in front from the start, and currentChanged is not connected yet when it
    // is added, so it is marked by hand. The other pages are marked when they are first shown.
    pages_[0]->MarkOpened();
    auto* layout = new QVBoxLayout;
    layout->addWidget(tabs_);
    Finish(layout);
    // Leaving a page checks it; a refusal brings it back.
    connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) {
        if (index == current_) return;
        // current_ still names the page being left, because the tab widget has already switched
        // when this runs. It moves on only after that page has passed its check.
        if (!pages_[current_]->Validate()) {
            // Keeps the jump back from being announced as another page change.
            QSignalBlocker block(tabs_);
            tabs_->setCurrentIndex(current_);
            return;
        }
        current_ = index;
        pages_[index]->MarkOpened();
    });
}

bool CEditHttpFilter::Compose() {
    // The page in front is checked first, so its message comes before one about a page the user
    // cannot see.
    if (!pages_[current_]->Validate()) return false;
    for (int i = 0; i < 3; ++i) {
        if (!pages_[i]->Validate()) {
            QSignalBlocker block(tabs_);
            tabs_->setCurrentIndex(i);
            // The signal is blocked, so the change handler does not run and current_ has to be
            // kept in step by hand. Otherwise the next page change would check the wrong page.
            current_ = i;
            return false;
        }
    }
    // Each page may be off on its own, but not all three. Unopened pages count with their stored
    // state.
    if (!pages_[0]->Enabled() && !pages_[1]->Enabled() && !pages_[2]->Enabled()) {
        ShowMessage(this, LoadStr(str::kNeedFilterType), QMessageBox::Ok, QMessageBox::Warning);
        return false;
    }
    // The order is fixed by the tabs and does not depend on the order in which they were opened.
    result_ = params::Join(
        {pages_[0]->Contribution(), pages_[1]->Contribution(), pages_[2]->Contribution()});
    return true;
}

// --- Select Module -----------------------------------------------------------------------------

CSelectModuleDialog::CSelectModuleDialog(const QStringList& stubs, QWidget* parent)
    : QDialog(parent) {
    setObjectName(QStringLiteral("selectModule"));
    setWindowTitle(LoadStr(str::kTitleSelectModule));
    list_ = Tag(new QListWidget(this), ctl::kModuleStubs, "stubs");
    list_->addItems(stubs);
    list_->sortItems();
    // Done after sorting, so the first row in sorted order is selected and OK has a choice at
    // once. In an empty list nothing becomes current.
    list_->setCurrentRow(0);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    Tag(buttons->button(QDialogButtonBox::Ok), ctl::kOk, "ok");
    Tag(buttons->button(QDialogButtonBox::Cancel), ctl::kCancel, "cancel");
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // A double click on a name does the same as selecting it and pressing OK.
    connect(list_, &QListWidget::itemDoubleClicked, this, &QDialog::accept);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(list_);
    layout->addWidget(buttons);
}

QString CSelectModuleDialog::Selected() const {
    // Empty when the list has no current item; a caller must be ready for that even after OK,
    // which is not disabled in that case.
    return list_->currentItem() != nullptr ? list_->currentItem()->text() : QString();
}

}  // namespace ruleadm
