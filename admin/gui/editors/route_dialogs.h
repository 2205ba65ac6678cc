// The proxy-chain editor (how a destination is reached: directly or through a server alias)
// and the route editor (which local interface serves a destination).
#pragma once

#include <QLabel>

#include "admin/gui/editors/editor_dialog.h"

namespace ruleadm {

class CProxyChainDlg : public CEditorDialog {
    Q_OBJECT
  public:
    CProxyChainDlg(QWidget* parent, const document::CPolicyDoc& doc, bool add);

    void SetEntry(const document::CProxyChain& chain);
    document::CProxyChain Entry() const;

  protected:
    bool Validate() override;

  private:
    document::CProxyChain entry_;
    QComboBox* destination_;
    PortChoice ports_;
    QRadioButton* direct_;
    QRadioButton* proxy_;
    QComboBox* server_;
};

class CRouteDlg : public CEditorDialog {
    Q_OBJECT
  public:
    CRouteDlg(QWidget* parent, const document::CPolicyDoc& doc, bool add);

    void SetEntry(const document::CRoute& route);
    document::CRoute Entry() const;

  protected:
    bool Validate() override;

  private:
    // Selects the adapter named `name`, adding it (without address) when it is not listed.
    void ChooseInterface(const QString& name);
    void ShowAddress();

    document::CRoute entry_;
    QComboBox* interface_;
    QLabel* address_;
    QComboBox* network_;
    PortChoice ports_;
};

}  // namespace ruleadm
