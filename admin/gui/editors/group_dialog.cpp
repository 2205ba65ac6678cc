/*
 * Edits one group alias as a copy: SetEntry() loads the fields and the member chooser, and Entry()
 * builds the result from them. Changes in either text field or in the chosen members run
 * UpdateOk(), which allows OK only when all three are filled. Validate() then checks the name's
 * characters and that no other group has it.
 */
#include "admin/gui/editors/group_dialog.h"
#include "admin/gui/editors/control_ids.h"

#include <QFormLayout>
#include <QVBoxLayout>

#include "admin/gui/editors/validate.h"
#include "admin/gui/shell/controls.h"
#include "admin/gui/shell/strings.h"

namespace ruleadm {

CGroupAliasDlg::CGroupAliasDlg(QWidget* parent, document::CPolicyDoc& doc, bool add)
    : CEditorDialog(parent, doc, 16) {
    setObjectName(QStringLiteral("dialog_145"));
    setWindowTitle(LoadStr(add ? str::kTitleAddGroupAlias : str::kTitleEditGroupAlias));
    name_ = Tag(new QLineEdit(this), ctl::kGroupName, "alias");
    description_ = Tag(new QLineEdit(this), ctl::kDescription, "description");
    members_ = new CMemberChooser(doc, this);
    members_->Build({});
    auto* form = new QFormLayout;
    form->addRow(tr("Group a&lias:"), name_);
    form->addRow(tr("&Description:"), description_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(members_);
    layout->addWidget(Buttons());
    resize(640, 480);
    for (QLineEdit* edit : {name_, description_})
        connect(edit, &QLineEdit::textChanged, this, &CGroupAliasDlg::UpdateOk);
    connect(members_, &CMemberChooser::ChosenChanged, this, &CGroupAliasDlg::UpdateOk);
    // The signals are connected only after the first Build, so the initial state of OK is set by
    // hand.
    UpdateOk();
}

// The whole entry is kept so that Entry() can start from it and carry over whatever has no field
// here. Build comes before PlaceMembers, since it sets up the chooser for this alias.
void CGroupAliasDlg::SetEntry(const document::CGroupAlias& alias) {
    entry_ = alias;
    startName_ = alias.name;
    name_->setText(QString::fromStdString(alias.name));
    description_->setText(QString::fromStdString(alias.description));
    members_->Build(alias.name);
    members_->PlaceMembers(alias.members);
}

document::CGroupAlias CGroupAliasDlg::Entry() const {
    document::CGroupAlias alias = entry_;
    alias.name = UnderscoreBlanks(name_->text().trimmed()).toStdString();
    alias.description = description_->text().trimmed().toStdString();
    alias.members = members_->MemberString();
    return alias;
}

void CGroupAliasDlg::UpdateOk() {
    OkButton()->setEnabled(!name_->text().trimmed().isEmpty() &&
                           !description_->text().trimmed().isEmpty() &&
                           members_->ChosenCount() > 0);
}

bool CGroupAliasDlg::Validate() {
    // The name is formed just as in Entry(), so the name checked is the name returned.
    const QString name = UnderscoreBlanks(name_->text().trimmed());
    if (!CheckAliasName(name_, name, {})) return false;
    // An unchanged name skips the search, which would otherwise find the edited alias itself.
    if (name.toStdString() != startName_ && doc_.FindGroupAlias(name.toStdString()) >= 0)
        return Refuse(name_, FormatStr(str::kGroupAliasDefined, {name}));
    return true;
}

}  // namespace ruleadm
