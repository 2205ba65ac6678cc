/*
 * Edits two kinds of entry that pair a network alias with a choice of ports: proxy chains, which
 * add an optional server, and routes, which add an interface. In both dialogs SetEntry loads the
 * widgets, Validate checks what can be typed freely, and Entry writes the widgets over a copy of
 * the loaded entry, so that values not edited here are kept. An empty port list stands for all
 * ports.
 */
#include "admin/gui/editors/route_dialogs.h"
#include "admin/gui/editors/control_ids.h"

#include <QButtonGroup>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "admin/gui/editors/validate.h"
#include "admin/gui/shell/controls.h"
#include "admin/gui/shell/strings.h"

namespace ruleadm {

namespace {

// The three port widgets are created elsewhere and move into the box, which then owns them; the
// box itself belongs to parent. The stretch of 1 gives the port field the spare width.
QGroupBox* ServicesBox(QWidget* parent, const PortChoice& ports) {
    auto* box = new QGroupBox(QObject::tr("Services"), parent);
    ports.all->setParent(box);
    ports.some->setParent(box);
    ports.ports->setParent(box);
    auto* row = new QHBoxLayout(box);
    row->addWidget(ports.all);
    row->addWidget(ports.some);
    row->addWidget(ports.ports, 1);
    return box;
}

}  // namespace

// --- CProxyChainDlg -------------------------------------------------------------------------

CProxyChainDlg::CProxyChainDlg(QWidget* parent, const document::CPolicyDoc& doc, bool add)
    : CEditorDialog(parent, doc, 17) {
    setObjectName(QStringLiteral("dialog_155"));
    setWindowTitle(add ? LoadStr(str::kTitleAddProxyChain) : tr("Edit Proxy Chain"));
    destination_ = MakeNetworkCombo(this, doc_, ctl::kNetworkKind, true);
    // An empty list gets the index -1, meaning no selection.
    destination_->setCurrentIndex(destination_->count() > 0 ? 0 : -1);
    ports_ =
        MakePortChoice(this, ctl::kAllPorts, ctl::kSomePorts, ctl::kPorts, tr("&All"), tr("&Some"));

    auto* via = new QGroupBox(tr("Chain via"), this);
    direct_ = Tag(new QRadioButton(tr("D&irect"), via), ctl::kDirect, "direct");
    proxy_ = Tag(new QRadioButton(tr("&Proxy"), via), ctl::kProxy, "proxy");
    auto* group = new QButtonGroup(this);
    group->addButton(direct_);
    group->addButton(proxy_);
    server_ = Tag(new QComboBox(via), ctl::kServer, "server");
    // Each item carries the alias's address as a bare pointer, so SetEntry can find a server by
    // identity, not by name. The document owns the aliases and must keep them alive while the
    // dialog is in use.
    for (const auto& alias : doc_.serverAliases)
        server_->addItem(QString::fromStdString(alias->name),
                         QVariant::fromValue(static_cast<void*>(alias.get())));
    direct_->setChecked(true);
    // The toggled signal is connected only further down, so the list has to be disabled by hand to
    // match the Direct default.
    server_->setEnabled(false);
    // Without any server alias the proxy choice is disabled for the life of the dialog. The lambda
    // holds its own copy of this flag, so code that refills the list later would have to update
    // both.
    const bool haveServers = server_->count() > 0;
    proxy_->setEnabled(haveServers);
    connect(proxy_, &QRadioButton::toggled, server_,
            [this, haveServers](bool on) { server_->setEnabled(on && haveServers); });
    auto* viaLayout = new QGridLayout(via);
    viaLayout->addWidget(direct_, 0, 0);
    viaLayout->addWidget(proxy_, 1, 0);
    viaLayout->addWidget(server_, 1, 1);

    auto* form = new QFormLayout;
    form->addRow(tr("&Destination:"), destination_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(ServicesBox(this, ports_));
    layout->addWidget(via);
    layout->addWidget(Buttons());
}

void CProxyChainDlg::SetEntry(const document::CProxyChain& chain) {
    entry_ = chain;
    SelectAlias(destination_, chain.destination);
    ports_.Set(chain.ports);
    // A chain without a server is a direct one. The isEnabled() test keeps Proxy from being
    // checked when there is no server to select.
    if (chain.server != nullptr && proxy_->isEnabled()) {
        proxy_->setChecked(true);
        for (int i = 0; i < server_->count(); ++i)
            if (server_->itemData(i).value<void*>() == chain.server) server_->setCurrentIndex(i);
    } else {
        direct_->setChecked(true);
    }
}

document::CProxyChain CProxyChainDlg::Entry() const {
    document::CProxyChain chain = entry_;
    chain.destination = CurrentAlias<document::CNetworkAlias>(destination_);
    // Text left in the port field is ignored unless Some is checked. A null server likewise
    // records Direct, matching the way SetEntry reads it.
    chain.ports = ports_.some->isChecked() ? NormaliseList(ports_.ports->text()).toStdString()
                                           : std::string();
    chain.server = (proxy_->isChecked() && server_->currentIndex() >= 0)
                       ? CurrentAlias<document::CServerAlias>(server_)
                       : nullptr;
    return chain;
}

// Ports are checked only when Some is chosen. The normalised text is dropped here because Entry
// normalises the field again.
bool CProxyChainDlg::Validate() {
    QString normalised;
    return !ports_.some->isChecked() || CheckPorts(ports_.ports, &normalised);
}

// --- CRouteDlg ------------------------------------------------------------------------------

CRouteDlg::CRouteDlg(QWidget* parent, const document::CPolicyDoc& doc, bool add)
    : CEditorDialog(parent, doc, 18) {
    setObjectName(QStringLiteral("dialog_139"));
    setWindowTitle(add ? LoadStr(str::kTitleAddRoute) : tr("Edit Route"));
    interface_ = Tag(new QComboBox(this), ctl::kInterface, "interface");
    interface_->setEditable(true);
    // Qt must not insert typed text by itself: ChooseInterface does so, after looking for an
    // existing item and with the address data that ShowAddress expects.
    interface_->setInsertPolicy(QComboBox::NoInsert);
    // The item text is the adapter name and the item data its addresses, which ShowAddress
    // displays beside the box.
    for (const document::CInterfaceInfo& info : doc_.interfaces)
        interface_->addItem(QString::fromStdString(info.adapterName),
                            QString::fromStdString(info.AddressesText()));
    address_ = Tag(new QLabel(this), ctl::kIpAddress, "address");
    network_ = MakeNetworkCombo(this, doc_, ctl::kNetworkKind, false);
    network_->setCurrentIndex(network_->count() > 0 ? 0 : -1);
    ports_ =
        MakePortChoice(this, ctl::kAllPorts, ctl::kSomePorts, ctl::kPorts, tr("&All"), tr("&Some"));

    connect(interface_, &QComboBox::currentIndexChanged, this, &CRouteDlg::ShowAddress);
    // Typing a name and leaving the field selects that adapter or adds the text as new.
    connect(interface_->lineEdit(), &QLineEdit::editingFinished, this,
            [this] { ChooseInterface(interface_->currentText().trimmed()); });

    auto* interfaceRow = new QHBoxLayout;
    interfaceRow->addWidget(interface_, 1);
    interfaceRow->addWidget(address_);
    auto* form = new QFormLayout;
    // The label is made by hand because the row's field is a layout, for which QFormLayout cannot
    // choose a buddy; without one the shortcut key would not reach the box.
    auto* interfaceLabel = new QLabel(tr("&Destination:"), this);
    interfaceLabel->setBuddy(interface_);
    form->addRow(interfaceLabel, interfaceRow);
    form->addRow(tr("&Network:"), network_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(ServicesBox(this, ports_));
    layout->addWidget(Buttons());
    // The items were added before the signal was connected, so the first address has to be shown
    // explicitly.
    ShowAddress();
}

// Adds a name only when no item matches it, so leaving the field repeatedly creates no duplicates.
// findText compares exactly and by case: "eth0" and "ETH0" are two items. An empty name leaves the
// selection alone.
void CRouteDlg::ChooseInterface(const QString& name) {
    if (name.isEmpty()) return;
    int index = interface_->findText(name);
    if (index < 0) {
        interface_->addItem(name, QString());
        index = interface_->count() - 1;
    }
    interface_->setCurrentIndex(index);
    // Selecting the index that is already current sends no signal, so the address is refreshed
    // directly.
    ShowAddress();
}

void CRouteDlg::ShowAddress() {
    const QString address =
        interface_->currentIndex() >= 0 ? interface_->currentData().toString() : QString();
    // An interface added by name has empty data and shows the placeholder string, as does a box
    // with no selection.
    address_->setText(address.isEmpty() ? LoadStr(str::kUntitled) : address);
}

void CRouteDlg::SetEntry(const document::CRoute& route) {
    entry_ = route;
    // A route may name an adapter the document does not list; ChooseInterface adds it, so the name
    // survives opening and saving.
    ChooseInterface(QString::fromStdString(route.interfaceName));
    SelectAlias(network_, route.destination);
    ports_.Set(route.ports);
}

document::CRoute CRouteDlg::Entry() const {
    document::CRoute route = entry_;
    // The text is read from the edit field and not from the selected item, so a typed name counts
    // even if it was never made an item.
    route.interfaceName = interface_->currentText().trimmed().toStdString();
    route.destination = CurrentAlias<document::CNetworkAlias>(network_);
    route.ports = ports_.some->isChecked() ? NormaliseList(ports_.ports->text()).toStdString()
                                           : std::string();
    return route;
}

// The interface is checked before the ports because it can be typed freely. It is trimmed as in
// Entry, so blanks around the name are accepted while blanks inside it go to CheckNoBlanks.
bool CRouteDlg::Validate() {
    const QString name = interface_->currentText().trimmed();
    if (name.isEmpty()) return Refuse(interface_, LoadStr(str::kRequiredEntryMissing));
    if (!CheckNoBlanks(interface_, name)) return false;
    QString normalised;
    return !ports_.some->isChecked() || CheckPorts(ports_.ports, &normalised);
}

}  // namespace ruleadm
