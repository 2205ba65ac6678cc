/*
 * Edits a SOCKS server alias on a copy and keeps OK disabled until name, host and port all hold
 * text. An address typed with its port into the host field is split over the two fields before
 * either version detection or validation reads them. Validation tests the name in the underscored
 * form that will be stored, and exempts the name the dialog was loaded with, so an alias can be
 * saved without being renamed.
 */
#include "admin/gui/editors/server_dialog.h"
#include "admin/gui/editors/control_ids.h"

#include <QButtonGroup>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QVBoxLayout>

#include "admin/gui/editors/socks_probe.h"
#include "admin/gui/editors/socks_probe_ui.h"
#include "admin/gui/editors/validate.h"
#include "admin/gui/shell/controls.h"
#include "admin/gui/shell/message.h"
#include "admin/gui/shell/strings.h"

namespace ruleadm {

namespace {
constexpr int kMaxPort = 32768;
constexpr int kMaxText = 256;
}  // namespace

CServerDlg::CServerDlg(QWidget* parent, const document::CPolicyDoc& doc, bool add)
    : CEditorDialog(parent, doc, 14) {
    setObjectName(QStringLiteral("dialog_132"));
    setWindowTitle(add ? LoadStr(str::kTitleAddServer) : tr("Edit SOCKS Server"));
    name_ = Tag(new QLineEdit(this), ctl::kAlias, "alias");
    host_ = Tag(new QLineEdit(this), ctl::kHost, "host");
    port_ = Tag(new QLineEdit(this), ctl::kPort, "port");
    name_->setMaxLength(kMaxText);
    host_->setMaxLength(kMaxText);
    port_->setMaxLength(5);
    v4_ = Tag(new QRadioButton(tr("SOCKS v&4"), this), ctl::kVersion4, "v4");
    v5_ = Tag(new QRadioButton(tr("SOCKS v&5"), this), ctl::kVersion5, "v5");
    auto* versions = new QButtonGroup(this);
    versions->addButton(v4_);
    versions->addButton(v5_);
    auto* detect = Tag(new QPushButton(tr("Detect &Version"), this), ctl::kDetectVersion, "detect");

    auto* form = new QFormLayout;
    form->addRow(tr("Server a&lias:"), name_);
    form->addRow(tr("&Host name or IP:"), host_);
    form->addRow(tr("&Port number:"), port_);
    auto* versionRow = new QHBoxLayout;
    versionRow->addWidget(v4_);
    versionRow->addWidget(v5_);
    versionRow->addStretch();
    versionRow->addWidget(detect);
    form->addRow(tr("Version:"), versionRow);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(Buttons());

    connect(name_, &QLineEdit::textChanged, this, &CServerDlg::UpdateOk);
    connect(host_, &QLineEdit::textChanged, this, &CServerDlg::UpdateOk);
    connect(port_, &QLineEdit::textChanged, this, &CServerDlg::UpdateOk);
    connect(detect, &QPushButton::clicked, this, &CServerDlg::OnDetectVersion);

    // Loads a default-constructed alias, so port and version always start from its values. For a
    // new server, name and host are then cleared and those defaults remain.
    SetEntry(entry_);
    if (add) {
        name_->clear();
        host_->clear();
    }
    UpdateOk();
}

void CServerDlg::SetEntry(const document::CServerAlias& alias) {
    entry_ = alias;
    // Remembered apart from the name field, which the user may change; Validate needs it to tell a
    // rename from an unchanged name.
    startName_ = alias.name;
    name_->setText(QString::fromStdString(alias.name));
    host_->setText(QString::fromStdString(alias.host));
    port_->setText(QString::number(alias.port));
    (alias.version5 ? v5_ : v4_)->setChecked(true);
    // Called explicitly because textChanged stays silent when the new text equals the old.
    UpdateOk();
}

// Uses the same trimming and underscoring as Validate, so the name checked is the name stored: "
// my gw " becomes "my_gw" in both.
document::CServerAlias CServerDlg::Entry() const {
    document::CServerAlias alias = entry_;
    alias.name = UnderscoreBlanks(name_->text().trimmed()).toStdString();
    alias.host = host_->text().trimmed().toStdString();
    alias.port = port_->text().trimmed().toInt();
    alias.version5 = v5_->isChecked();
    return alias;
}

void CServerDlg::UpdateOk() {
    OkButton()->setEnabled(!name_->text().trimmed().isEmpty() &&
                           !host_->text().trimmed().isEmpty() &&
                           !port_->text().trimmed().isEmpty());
}

void CServerDlg::OnDetectVersion() {
    // Off the GUI thread, under the wait cursor and a time limit; a failure leaves the
    // choice as it is.
    SplitHostField();
    // Reads the fields after the split, so "gw:1080" typed as the host is probed as host "gw" and
    // port 1080.
    const NetResult result = DetectVersion(host_->text(), port_->text().trimmed().toInt());
    if (result.error != 0) {
        ShowNetError(this, result.error);
        return;
    }
    (result.version == 5 ? v5_ : v4_)->setChecked(true);
}

// Rewrites the visible fields, so the user sees the result. Text that SplitEndpoint does not
// accept is left alone, and a port of 0 means none was given: "[::1]" changes the host and keeps
// the port already entered.
void CServerDlg::SplitHostField() {
    std::string host;
    int port = 0;
    if (!net::SplitEndpoint(host_->text().trimmed().toStdString(), &host, &port)) return;
    host_->setText(QString::fromStdString(host));
    if (port != 0) port_->setText(QString::number(port));
}

bool CServerDlg::Validate() {
    // Must come first, so that a port typed with the host is the one checked below.
    SplitHostField();
    bool ok = false;
    // The flag is needed because toInt returns 0 for text that is no number, and 0 itself is
    // within the accepted range.
    const int port = port_->text().trimmed().toInt(&ok);
    if (!ok || port < 0 || port > kMaxPort) return Refuse(port_, LoadStr(str::kNeedMaxThreads));
    const QString name = UnderscoreBlanks(name_->text().trimmed());
    if (!CheckAliasName(name_, name, startName_)) return false;
    if (!CheckNoBlanks(host_, host_->text().trimmed())) return false;
    const std::string key = name.toStdString();
    // Without the exemption for the starting name, an edited alias would find itself in the
    // document and be refused as a duplicate.
    if (key != startName_ && doc_.FindServerAlias(key) >= 0)
        return Refuse(name_, FormatStr(str::kServerAliasDefined, {name}));
    return true;
}

}  // namespace ruleadm
