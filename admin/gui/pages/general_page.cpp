#include "admin/gui/pages/general_page.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "admin/document/policy_doc.h"
#include "admin/gui/pages/control_ids.h"
#include "admin/gui/shell/controls.h"
#include "admin/gui/shell/strings.h"

namespace ruleadm {

namespace {
constexpr int kHelpTopic = 1;
constexpr int kMaxPort = 65535;
}  // namespace

CGeneralTab::CGeneralTab(document::CPolicyDoc& doc, QWidget* parent)
    : CSheetPage(tr("General"), kHelpTopic, parent), doc_(doc) {
    setObjectName(QStringLiteral("page_131"));
    port_ = Tag(new QLineEdit(this), ctl::kListenPort, "port");
    port_->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,5}")), port_));
    port_->setMaximumWidth(90);
    identd_ = Tag(new QCheckBox(tr("Use &IDENTD"), this), ctl::kUseIdentd, "identd");
    reverse_ = Tag(new QCheckBox(tr("Perform &reverse DNS"), this), ctl::kReverseDns, "reverse");
    udpAnyone_ =
        Tag(new QCheckBox(tr("Receive &UDP from anyone"), this), ctl::kUdpFromAnyone, "udpAnyone");
    udpBind_ = Tag(new QCheckBox(tr("Handle UDP &bind"), this), ctl::kUdpBind, "udpBind");
    // `set SOCKS5_IPV6`: IPv6 clients and destinations. Off by default: deny lines for IPv4
    // ranges do not reach the IPv6 addresses of the same hosts.
    ipv6_ = Tag(new QCheckBox(tr("Accept and connect over IPv&6"), this), ctl::kUseIpv6, "ipv6");
    ipv6_->setToolTip(
        tr("Rules for IPv4 networks do not cover IPv6 addresses: add IPv6 deny "
           "lines for the same hosts before turning this on."));
    // The edit (1006) and its spin buttons (1003) are one control here. Its range holds what a
    // file may carry, so a value read is shown as it is; 0 is shown but never taken.
    timeout_ = Tag(new QSpinBox(this), ctl::kTimeoutSpin, "spin");
    timeout_->setRange(0, 999999);
    Tag(timeout_->findChild<QLineEdit*>(), ctl::kTimeout, "timeout");
    unit_ = Tag(new QComboBox(this), ctl::kTimeoutUnit, "unit");
    unit_->addItems(
        {tr("Seconds"), tr("Minutes"), tr("Hours"), tr("Days"), tr("Weeks"), tr("Fortnights")});

    auto* form = new QFormLayout;
    form->addRow(tr("SOC&KS port:"), port_);
    auto* timeoutRow = new QHBoxLayout;
    timeoutRow->addWidget(timeout_);
    timeoutRow->addWidget(unit_);
    timeoutRow->addStretch();
    auto* timeoutLabel = new QLabel(tr("&Timeout:"), this);
    timeoutLabel->setBuddy(timeout_);
    form->addRow(timeoutLabel, timeoutRow);
    // Two groups side by side across the page: what the server listens with, and what it
    // does for each client.
    auto* listening = new QGroupBox(LoadStr(str::kGroupListening), this);
    auto* listeningBoxes = new QVBoxLayout(listening);
    listeningBoxes->addLayout(form);
    listeningBoxes->addWidget(ipv6_);
    listeningBoxes->addStretch();
    auto* clients = new QGroupBox(LoadStr(str::kGroupEachClient), this);
    auto* clientBoxes = new QVBoxLayout(clients);
    for (QCheckBox* box : {identd_, reverse_, udpAnyone_, udpBind_}) clientBoxes->addWidget(box);
    clientBoxes->addStretch();
    auto* groups = new QHBoxLayout;
    groups->addWidget(listening, 1);
    groups->addWidget(clients, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(groups);
    layout->addStretch();

    connect(port_, &QLineEdit::textChanged, this, &CGeneralTab::OnPortChanged);
    // A port the document did not take shows the document's port again.
    connect(port_, &QLineEdit::editingFinished, this, [this] {
        filling_ = true;
        port_->setText(QString::number(doc_.socksPort));
        filling_ = false;
    });
    const struct {
        QCheckBox* box;
        bool document::CPolicyDoc::*field;
    } boxes[] = {{identd_, &document::CPolicyDoc::useIdentd},
                 {reverse_, &document::CPolicyDoc::reverseLookup},
                 {udpAnyone_, &document::CPolicyDoc::recvFromAnyone},
                 {udpBind_, &document::CPolicyDoc::handleUdpBind},
                 {ipv6_, &document::CPolicyDoc::ipv6}};
    for (const auto& b : boxes) {
        QCheckBox* box = b.box;
        auto field = b.field;
        connect(box, &QCheckBox::clicked, this, [this, box, field] {
            if (filling_) return;
            doc_.*field = box->isChecked();
            Accept();
        });
    }
    connect(timeout_->findChild<QLineEdit*>(), &QLineEdit::textChanged, this,
            &CGeneralTab::OnTimeoutChanged);
    connect(unit_, &QComboBox::activated, this, [this](int index) {
        if (filling_) return;
        doc_.timeout.unit = index;
        Accept();
    });
    Fill();
}

void CGeneralTab::Fill() {
    filling_ = true;
    port_->setText(QString::number(doc_.socksPort));
    identd_->setChecked(doc_.useIdentd);
    reverse_->setChecked(doc_.reverseLookup);
    udpAnyone_->setChecked(doc_.recvFromAnyone);
    udpBind_->setChecked(doc_.handleUdpBind);
    ipv6_->setChecked(doc_.ipv6);
    timeout_->setValue(doc_.timeout.value);
    unit_->setCurrentIndex(doc_.timeout.unit);
    filling_ = false;
}

void CGeneralTab::OnPortChanged(const QString& text) {
    if (filling_) return;
    // The server cannot listen on port 0 or above 65535: such a value is not taken.
    bool ok = false;
    const int port = text.toInt(&ok);
    if (!ok || port <= 0 || port > kMaxPort) return;
    doc_.socksPort = port;
    Accept();
}

void CGeneralTab::OnTimeoutChanged(const QString& text) {
    if (filling_) return;
    // 0 or an empty field leaves the time-out as it was.
    bool ok = false;
    const int value = text.trimmed().toInt(&ok);
    if (!ok || value <= 0) return;
    doc_.timeout.value = value;
    Accept();
}

void CGeneralTab::Accept() {
    doc_.MarkModified();
}

}  // namespace ruleadm
