// The group alias editor (the User/Group dialog): name, description and the membership
// chooser (group_members_dialog.h). The Single Users and SSL Users dialogs it opens change
// the document at once, so it takes the document writable.
#pragma once

#include <QLineEdit>

#include "admin/gui/editors/editor_dialog.h"
#include "admin/gui/editors/group_members_dialog.h"

namespace ruleadm {

class CGroupAliasDlg : public CEditorDialog {
    Q_OBJECT
  public:
    CGroupAliasDlg(QWidget* parent, document::CPolicyDoc& doc, bool add);
    CMemberChooser* Chooser() const { return members_; }

    void SetEntry(const document::CGroupAlias& alias);
    document::CGroupAlias Entry() const;
    // The alias name the dialog was opened with.
    const std::string& StartName() const { return startName_; }

  protected:
    bool Validate() override;

  private:
    void UpdateOk();

    document::CGroupAlias entry_;
    std::string startName_;
    QLineEdit* name_;
    QLineEdit* description_;
    CMemberChooser* members_;
};

}  // namespace ruleadm
