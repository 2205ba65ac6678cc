// The group alias editor. This build edits the member string as text (members separated by
// commas, each with its kind prefix); the membership browser replaces the text field.
#pragma once

#include <QLineEdit>

#include "admin/gui/editor_dialog.h"

namespace ruleadm {

class CGroupAliasDlg : public CEditorDialog {
    Q_OBJECT
  public:
    CGroupAliasDlg(QWidget* parent, const document::CPolicyDoc& doc, bool add);

    void SetEntry(const document::CGroupAlias& alias);
    document::CGroupAlias Entry() const;

  protected:
    bool Validate() override;

  private:
    void UpdateOk();

    document::CGroupAlias entry_;
    std::string startName_;
    QLineEdit* name_;
    QLineEdit* description_;
    QLineEdit* members_;
};

}  // namespace ruleadm
