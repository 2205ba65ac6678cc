// The General page: the server's port, identification and reverse lookup switches, the UDP
// options and the relay time-out, shown from and written straight into the document. Every
// accepted change marks the document modified; filling the page from the document does not.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QSpinBox>

#include "admin/gui/shell/sheet_page.h"

namespace document {
class CPolicyDoc;
}

namespace ruleadm {

class CGeneralTab : public CSheetPage {
    Q_OBJECT
  public:
    explicit CGeneralTab(document::CPolicyDoc& doc, QWidget* parent = nullptr);

    void Clear() override { Fill(); }
    void Reload() override { Fill(); }

  private:
    void Fill();
    void OnPortChanged(const QString& text);
    void OnTimeoutChanged(const QString& text);
    void Accept();

    document::CPolicyDoc& doc_;
    bool filling_ = false;
    QLineEdit* port_;
    QCheckBox* identd_;
    QCheckBox* reverse_;
    QCheckBox* udpAnyone_;
    QCheckBox* udpBind_;
    QCheckBox* ipv6_;
    QSpinBox* timeout_;
    QComboBox* unit_;
};

}  // namespace ruleadm
