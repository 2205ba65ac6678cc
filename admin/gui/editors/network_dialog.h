// The network alias editor: a single host (name and/or address), a domain, an address range
// or a subnet (network and mask, or a prefix without mask). Addresses are IPv4 or IPv6; an
// IPv6 network takes its prefix length (0 .. 128) or an IPv6 mask in the mask field.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>

#include "admin/gui/editors/editor_dialog.h"
#include "admin/gui/editors/ip_address_edit.h"

namespace ruleadm {

class CNetworkDlg : public CEditorDialog {
    Q_OBJECT
  public:
    CNetworkDlg(QWidget* parent, const document::CPolicyDoc& doc, bool add);

    void SetEntry(const document::CNetworkAlias& alias);
    // The edited copy, stored as the kind demands (a domain gets its leading ".").
    document::CNetworkAlias Entry() const;

    // Lookup: fills the address from the host name, or the host name from the address.
    void OnLookup();

  protected:
    bool Validate() override;

  private:
    int Kind() const;
    void UpdateEnabling();
    // Refuses an address field that holds no complete IPv4 or valid IPv6 address.
    bool CheckAddress(CIpAddressEdit* edit);

    document::CNetworkAlias entry_;
    std::string startName_;
    QLineEdit* name_;
    QRadioButton* single_;
    QLineEdit* host_;
    CIpAddressEdit* ip_;
    QPushButton* lookup_;
    QRadioButton* domainRadio_;
    QLineEdit* domain_;
    QRadioButton* network_;
    QRadioButton* range_;
    QRadioButton* subnet_;
    QLabel* firstLabel_;
    QLabel* secondLabel_;
    CIpAddressEdit* first_;
    CIpAddressEdit* second_;
    // Set by Validate: the subnet fields as completed ("10.1." with a mask gives "10.1.0.0").
    QString completedFirst_, completedSecond_;
};

// Completes a partly typed subnet address: "0" after a final dot, then ".0" until it has
// three dots ("10.1." gives "10.1.0.0").
QString CompleteAddress(QString address);

}  // namespace ruleadm
