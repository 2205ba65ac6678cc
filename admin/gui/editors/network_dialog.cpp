/*
 * Edits one network alias whose kind decides which fields count. SetEntry spreads an alias over
 * the fields, UpdateEnabling follows the radio buttons and the name, Validate checks the fields of
 * the chosen kind, and Entry builds the alias from those same fields. Kind() makes the choice for
 * both Validate and Entry, so the two must stay in step. entry_ keeps the alias as loaded, as the
 * base for the result and as the record of how its mask was written.
 */
#include "admin/gui/editors/network_dialog.h"
#include "admin/gui/editors/control_ids.h"

#include <QApplication>
#include <QButtonGroup>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "admin/gui/editors/socks_probe_ui.h"
#include "admin/gui/editors/validate.h"
#include "admin/gui/shell/controls.h"
#include "admin/gui/shell/message.h"
#include "admin/gui/shell/strings.h"

namespace ruleadm {

using document::CNetworkAlias;

namespace {

// A colon settles only the address family, since dotted IPv4 text has none. Whether the address is
// valid is tested separately.
bool IsIpv6Text(const QString& address) {
    return address.contains(QLatin1Char(':'));
}

// The mask of an IPv6 network as the mask field holds it: an IPv6 mask, or a prefix length
// in its first octet ("48.").
QString Ipv6Mask(const QString& field) {
    QString mask = field;
    // The octet boxes add a dot after a filled octet, which must go before the length can follow a
    // "/". An empty field stays empty, and a mask with a colon is returned as it is.
    if (!IsIpv6Text(mask))
        while (mask.endsWith(QLatin1Char('.'))) mask.chop(1);
    return mask;
}

// An IPv4 prefix length as files write it ("10.0.0.0/24"), or -1 for a dotted mask or a word.
int Ipv4PrefixLength(const std::string& mask) {
    if (mask.empty() || mask.size() > 2) return -1;
    for (char c : mask)
        if (c < '0' || c > '9') return -1;
    const int bits = std::stoi(mask);
    return bits <= 32 ? bits : -1;
}

// The dotted form of a prefix length, which is what the four mask boxes can show: "24" in
// them would read as the mask 24.0.0.0.
QString DottedMask(int bits) {
    // Zero is handled apart because shifting a 32-bit value by 32 is undefined. For 20 bits the
    // shift is 12, giving 0xFFFFF000 and so 255.255.240.0. The argument must lie in 0 to 32, so
    // callers rule out the -1 of Ipv4PrefixLength first.
    const uint32_t mask = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
    return QStringLiteral("%1.%2.%3.%4")
        .arg(mask >> 24)
        .arg((mask >> 16) & 0xFF)
        .arg((mask >> 8) & 0xFF)
        .arg(mask & 0xFF);
}

}  // namespace

QString CompleteAddress(QString address) {
    // Empty text stays empty so that a missing mask is still recognised as missing; the loop would
    // turn it into ".0.0.0".
    if (address.isEmpty()) return address;
    if (address.endsWith(QLatin1Char('.'))) address += QLatin1Char('0');
    while (address.count(QLatin1Char('.')) < 3) address += QStringLiteral(".0");
    return address;
}

CNetworkDlg::CNetworkDlg(QWidget* parent, const document::CPolicyDoc& doc, bool add)
    : CEditorDialog(parent, doc, 15) {
    setObjectName(QStringLiteral("dialog_137"));
    setWindowTitle(add ? LoadStr(str::kTitleAddNetwork) : tr("Edit Network"));
    name_ = Tag(new QLineEdit(this), ctl::kAlias, "alias");
    single_ = Tag(new QRadioButton(tr("&Single Host"), this), ctl::kSingleHost, "single");
    host_ = Tag(new QLineEdit(this), ctl::kHost, "host");
    ip_ = Tag(new CIpAddressEdit(this), ctl::kIpAddress, "ip");
    lookup_ = Tag(new QPushButton(tr("&Lookup"), this), ctl::kLookup, "lookup");
    domainRadio_ = Tag(new QRadioButton(tr("&Domain"), this), ctl::kDomainKind, "domainKind");
    domain_ = Tag(new QLineEdit(this), ctl::kDomain, "domain");
    network_ = Tag(new QRadioButton(tr("&Network"), this), ctl::kNetworkKind, "networkKind");
    range_ = Tag(new QRadioButton(tr("Address &range"), this), ctl::kRange, "range");
    subnet_ = Tag(new QRadioButton(tr("S&ubnet"), this), ctl::kSubnet, "subnet");
    first_ = Tag(new CIpAddressEdit(this), ctl::kFirstAddress, "first");
    second_ = Tag(new CIpAddressEdit(this), ctl::kSecondAddress, "second");
    // The two labels get their text from UpdateEnabling, because the same pair of fields serves
    // both ranges and subnets.
    firstLabel_ = new QLabel(this);
    secondLabel_ = new QLabel(this);
    firstLabel_->setBuddy(first_);
    secondLabel_->setBuddy(second_);

    // All five radio buttons share one parent, and Qt would treat them as a single exclusive set.
    // Two groups let the range or subnet choice stand beside the choice of kind.
    auto* kinds = new QButtonGroup(this);
    kinds->addButton(single_);
    kinds->addButton(domainRadio_);
    kinds->addButton(network_);
    auto* networkKinds = new QButtonGroup(this);
    networkKinds->addButton(range_);
    networkKinds->addButton(subnet_);
    // The defaults are set before the signals are connected; the UpdateEnabling call at the end of
    // the constructor brings the fields into line with them.
    single_->setChecked(true);
    range_->setChecked(true);

    auto* hostLabel = new QLabel(tr("&Host name:"), this);
    hostLabel->setBuddy(host_);
    auto* ipLabel = new QLabel(tr("I&P address:"), this);
    ipLabel->setBuddy(ip_);
    auto* domainLabel = new QLabel(tr("D&omain name:"), this);
    domainLabel->setBuddy(domain_);
    auto* nameLabel = new QLabel(tr("Network a&lias:"), this);
    nameLabel->setBuddy(name_);

    auto* grid = new QGridLayout;
    // row is advanced by the last widget placed in each grid row, so a widget added to a row must
    // go before the one holding row++.
    int row = 0;
    grid->addWidget(nameLabel, row, 0);
    grid->addWidget(name_, row++, 1, 1, 2);
    grid->addWidget(single_, row++, 0, 1, 3);
    grid->addWidget(hostLabel, row, 0);
    grid->addWidget(host_, row++, 1, 1, 2);
    grid->addWidget(ipLabel, row, 0);
    grid->addWidget(ip_, row, 1);
    grid->addWidget(lookup_, row++, 2);
    grid->addWidget(domainRadio_, row++, 0, 1, 3);
    grid->addWidget(domainLabel, row, 0);
    grid->addWidget(domain_, row++, 1, 1, 2);
    grid->addWidget(network_, row++, 0, 1, 3);
    auto* networkRow = new QHBoxLayout;
    networkRow->addWidget(range_);
    networkRow->addWidget(subnet_);
    networkRow->addStretch();
    grid->addLayout(networkRow, row++, 0, 1, 3);
    grid->addWidget(firstLabel_, row, 0);
    grid->addWidget(first_, row++, 1, 1, 2);
    grid->addWidget(secondLabel_, row, 0);
    grid->addWidget(second_, row++, 1, 1, 2);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addWidget(Buttons());

    // A switch of kind toggles two buttons and so runs UpdateEnabling twice. That does no harm, as
    // it works everything out afresh from the current state.
    for (QRadioButton* radio : {single_, domainRadio_, network_, range_, subnet_})
        connect(radio, &QRadioButton::toggled, this, &CNetworkDlg::UpdateEnabling);
    connect(name_, &QLineEdit::textChanged, this, &CNetworkDlg::UpdateEnabling);
    connect(lookup_, &QPushButton::clicked, this, &CNetworkDlg::OnLookup);
    UpdateEnabling();
}

int CNetworkDlg::Kind() const {
    if (single_->isChecked()) return CNetworkAlias::kSingleHost;
    if (domainRadio_->isChecked()) return CNetworkAlias::kDomain;
    // With neither of the first two checked, the exclusive group leaves network_ as the choice.
    // Only then does the range or subnet button count.
    return subnet_->isChecked() ? CNetworkAlias::kSubnet : CNetworkAlias::kRange;
}

// Disabled fields keep their text, so switching the kind back and forth loses nothing typed. Entry
// ignores them because it reads only the fields of the current kind.
void CNetworkDlg::UpdateEnabling() {
    const bool single = single_->isChecked();
    const bool domain = domainRadio_->isChecked();
    const bool network = network_->isChecked();
    host_->setEnabled(single);
    ip_->setEnabled(single);
    lookup_->setEnabled(single);
    domain_->setEnabled(domain);
    // The casts give the braced list one element type, without which the loop could not deduce it.
    for (QWidget* w : {static_cast<QWidget*>(range_), static_cast<QWidget*>(subnet_),
                       static_cast<QWidget*>(first_), static_cast<QWidget*>(second_),
                       static_cast<QWidget*>(firstLabel_), static_cast<QWidget*>(secondLabel_)})
        w->setEnabled(network);
    const bool subnet = subnet_->isChecked();
    firstLabel_->setText(LoadStr(subnet ? str::kLabelIpAddress : str::kLabelFrom));
    secondLabel_->setText(LoadStr(subnet ? str::kLabelNetMask : str::kLabelTo));
    // Only a name that is not blank is needed to enable OK; the other fields are left to Validate,
    // which can say what is wrong.
    OkButton()->setEnabled(!name_->text().trimmed().isEmpty());
}

void CNetworkDlg::SetEntry(const CNetworkAlias& alias) {
    entry_ = alias;
    // Validate compares against this name so that an alias keeping its own name is not refused as
    // a duplicate.
    startName_ = alias.name;
    name_->setText(QString::fromStdString(alias.name));
    const bool networkKind =
        alias.kind == CNetworkAlias::kRange || alias.kind == CNetworkAlias::kSubnet;
    // Fields that do not belong to the alias's kind are emptied, so nothing from an earlier entry
    // remains. hostName holds the host name or the domain, depending on the kind.
    host_->setText(alias.kind == CNetworkAlias::kSingleHost ? QString::fromStdString(alias.hostName)
                                                            : QString());
    ip_->SetText(alias.kind == CNetworkAlias::kSingleHost ? QString::fromStdString(alias.address)
                                                          : QString());
    domain_->setText(alias.kind == CNetworkAlias::kDomain ? QString::fromStdString(alias.hostName)
                                                          : QString());
    first_->SetText(networkKind ? QString::fromStdString(alias.address) : QString());
    QString second = networkKind ? QString::fromStdString(alias.secondAddress) : QString();
    if (alias.kind == CNetworkAlias::kSubnet && !IsIpv6Text(QString::fromStdString(alias.address)))
        if (int bits = Ipv4PrefixLength(alias.secondAddress); bits >= 0) second = DottedMask(bits);
    second_->SetText(second);
    switch (alias.kind) {
        case CNetworkAlias::kDomain:
            domainRadio_->setChecked(true);
            break;
        case CNetworkAlias::kRange:
            network_->setChecked(true);
            range_->setChecked(true);
            break;
        case CNetworkAlias::kSubnet:
            network_->setChecked(true);
            subnet_->setChecked(true);
            break;
        // A single host comes here, as does any kind not listed above.
        default:
            single_->setChecked(true);
            break;
    }
    UpdateEnabling();
}

CNetworkAlias CNetworkDlg::Entry() const {
    // Starting from the loaded alias preserves whatever it holds that this dialog does not edit.
    // The three address fields are then cleared so that values of a former kind do not survive a
    // change of kind.
    CNetworkAlias alias = entry_;
    alias.name = UnderscoreBlanks(name_->text().trimmed()).toStdString();
    alias.kind = Kind();
    alias.hostName.clear();
    alias.address.clear();
    alias.secondAddress.clear();
    switch (alias.kind) {
        case CNetworkAlias::kSingleHost:
            alias.hostName = host_->text().trimmed().toStdString();
            alias.address = ip_->Text().toStdString();
            break;
        case CNetworkAlias::kDomain: {
            QString domain = domain_->text().trimmed();
            // "example.com" is stored as ".example.com", and a name that already has the dot is
            // unchanged. Validate refuses an empty domain, which here would become a lone dot.
            if (!domain.startsWith(QLatin1Char('.'))) domain.prepend(QLatin1Char('.'));
            alias.hostName = domain.toStdString();
            break;
        }
        case CNetworkAlias::kRange:
            alias.address = first_->Text().toStdString();
            alias.secondAddress = second_->Text().toStdString();
            break;
        default: {
            // An IPv6 address must not go through CompleteAddress: "fe80::" has no dots and would
            // gain ".0.0.0".
            if (IsIpv6Text(first_->Text())) {
                alias.address = first_->Text().toStdString();
                alias.secondAddress = Ipv6Mask(second_->Text()).toStdString();
                break;
            }
            const QString mask = second_->Text();
            alias.address =
                (mask.isEmpty() ? first_->Text() : CompleteAddress(first_->Text())).toStdString();
            alias.secondAddress = CompleteAddress(mask).toStdString();
            // A prefix length the file wrote stays as written while its mask is unchanged.
            if (entry_.kind == CNetworkAlias::kSubnet)
                if (int bits = Ipv4PrefixLength(entry_.secondAddress);
                    bits >= 0 && alias.secondAddress == DottedMask(bits).toStdString())
                    alias.secondAddress = entry_.secondAddress;
            break;
        }
    }
    return alias;
}

// Checks stop at the first failure. The name is tested in the same UnderscoreBlanks form that
// Entry stores, so what is checked is what gets saved.
bool CNetworkDlg::Validate() {
    const QString name = UnderscoreBlanks(name_->text().trimmed());
    if (!CheckAliasName(name_, name, startName_)) return false;
    // For a new alias startName_ is empty, so the search for a duplicate takes place for any name
    // that passed the check above.
    if (name.toStdString() != startName_ && doc_.FindNetworkAlias(name.toStdString()) >= 0)
        return Refuse(name_, FormatStr(str::kNetworkAliasDefined, {name}));
    switch (Kind()) {
        case CNetworkAlias::kSingleHost: {
            const QString ip = ip_->Text();
            // Either the address or the host name is enough. An empty address skips CheckAddress,
            // which would refuse it as incomplete.
            if (!ip.isEmpty() && !CheckAddress(ip_)) return false;
            if (ip.isEmpty() && host_->text().trimmed().isEmpty())
                return Refuse(host_, LoadStr(str::kRequiredEntryMissing));
            return CheckNoBlanks(host_, host_->text().trimmed());
        }
        case CNetworkAlias::kDomain:
            if (domain_->text().trimmed().isEmpty())
                return Refuse(domain_, LoadStr(str::kRequiredEntryMissing));
            return CheckNoBlanks(domain_, domain_->text().trimmed());
        case CNetworkAlias::kRange:
            if (first_->IsEmpty()) return Refuse(first_, LoadStr(str::kRequiredEntryMissing));
            if (second_->IsEmpty()) return Refuse(second_, LoadStr(str::kRequiredEntryMissing));
            // Both ends must be acceptable on their own before their families are compared; a
            // range cannot run from IPv4 to IPv6.
            if (!CheckAddress(first_) || !CheckAddress(second_)) return false;
            if (IsIpv6Text(first_->Text()) != IsIpv6Text(second_->Text()))
                return Refuse(second_, LoadStr(str::kMixedAddressFamilies));
            return true;
        default:
            if (first_->IsEmpty()) return Refuse(first_, LoadStr(str::kRequiredEntryMissing));
            if (IsIpv6Text(first_->Text())) {
                // An IPv6 network is an address with a prefix length or an IPv6 mask; the
                // prefix forms of IPv4 ("10.1.") have no IPv6 counterpart.
                if (!CheckAddress(first_)) return false;
                // The address and mask are tested together as one network text: "2001:db8::" with
                // "48." in the mask field is checked as "2001:db8::/48".
                const QString mask = Ipv6Mask(second_->Text());
                if (mask.isEmpty() || !IsIpv6Network(first_->Text() + QLatin1Char('/') + mask))
                    return Refuse(second_, LoadStr(str::kNeedIpv6Prefix));
                return true;
            }
            if (IsIpv6Text(second_->Text()))
                return Refuse(second_, LoadStr(str::kMixedAddressFamilies));
            // Without a mask the network is a prefix such as 10.1.; a complete address
            // needs its mask.
            if (second_->IsEmpty() && IsCompleteAddress(first_->Text()))
                return Refuse(second_, LoadStr(str::kRequiredEntryMissing));
            return true;
    }
}

// The right side of each || runs only when the test fails, so a message appears only for a bad
// address. Callers with an optional field must test for empty text first.
bool CNetworkDlg::CheckAddress(CIpAddressEdit* edit) {
    const QString address = edit->Text();
    if (IsIpv6Text(address))
        return IsIpv6Address(address) || Refuse(edit, FormatStr(str::kNotIpv6Address, {address}));
    return IsCompleteAddress(address) || Refuse(edit, LoadStr(str::kAddressIncomplete));
}

void CNetworkDlg::OnLookup() {
    const QString ip = ip_->Text();
    const QString host = host_->text().trimmed();
    // The all-zero addresses of both families count as no address, so a host name beside them can
    // still be looked up.
    const bool noAddress =
        ip.isEmpty() || ip == QLatin1String("0.0.0.0") || ip == QLatin1String("::");
    // The two flags are equal when both fields are filled or both are empty. Past this line
    // exactly one is given, and noAddress alone tells the direction of the lookup.
    if (noAddress == host.isEmpty()) return;  // both or neither given: nothing to do
    // Off the GUI thread, under the wait cursor and a time limit.
    const NetResult result = noAddress ? LookupAddress(host) : LookupHostName(ip);
    if (result.error != 0) {
        ShowNetError(this, result.error);
        return;
    }
    // Only the missing field is filled. SetText switches the address field to its IPv6 line if the
    // result contains a colon.
    if (noAddress)
        ip_->SetText(result.text);
    else
        host_->setText(result.text);
}

}  // namespace ruleadm
