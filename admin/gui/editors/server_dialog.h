// Edit SOCKS Server: the editor of a server alias (name, host, port, SOCKS version).
#pragma once

#include <QLineEdit>
#include <QRadioButton>

#include "admin/gui/editors/editor_dialog.h"

namespace ruleadm {

class CServerDlg : public CEditorDialog {
    Q_OBJECT
  public:
    CServerDlg(QWidget* parent, const document::CPolicyDoc& doc, bool add);

    void SetEntry(const document::CServerAlias& alias);
    // The edited copy; the name has its blanks turned into underscores.
    document::CServerAlias Entry() const;

    // Detect Version: asks the server which SOCKS version it speaks.
    void OnDetectVersion();

  protected:
    bool Validate() override;

  private:
    void UpdateOk();
    // "[2001:db8::5]:1080" (or "[::1]", "gw:1080") typed as the host: the file's server line
    // has the host and the port in fields of their own.
    void SplitHostField();

    document::CServerAlias entry_;
    std::string startName_;
    QLineEdit* name_;
    QLineEdit* host_;
    QLineEdit* port_;
    QRadioButton* v4_;
    QRadioButton* v5_;
};

}  // namespace ruleadm
