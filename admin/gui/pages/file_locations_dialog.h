// File Locations (File menu): the registry value "Configuration File" under the server key,
// which names the policy file the server reads and the tool opens at its next start. OK writes
// a non-empty field; an empty field leaves the value as it was. The open document and its
// file are not affected.
#pragma once

#include <QDialog>
#include <QLineEdit>

namespace ruleadm {

class CFileLocationsDlg : public QDialog {
    Q_OBJECT
  public:
    explicit CFileLocationsDlg(QWidget* parent = nullptr);

    void OnBrowse();
    // Writes the value; str::kCannotOpenRegistry when the key cannot be opened or written.
    void accept() override;

  private:
    QLineEdit* path_;
};

}  // namespace ruleadm
