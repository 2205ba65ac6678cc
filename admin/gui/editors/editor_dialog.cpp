/*
 * Gives the entry editors their shared frame, field checks and common controls. OK runs accept(),
 * which asks the virtual Validate() and closes the dialog only on true; the Check methods report a
 * bad field through Refuse(), so a derived Validate() can stop at the first false. The network
 * combo carries raw alias pointers as item data, so those aliases must stay alive while it is in
 * use.
 */
#include "admin/gui/editors/editor_dialog.h"
#include "admin/gui/editors/control_ids.h"

#include <QButtonGroup>
#include <QCollator>
#include <QVBoxLayout>
#include <algorithm>

#include "admin/gui/editors/validate.h"
#include "admin/gui/shell/controls.h"
#include "admin/gui/shell/help_window.h"
#include "admin/gui/shell/message.h"
#include "admin/gui/shell/strings.h"

namespace ruleadm {

CEditorDialog::~CEditorDialog() {
    // Once the dialog's layout has taken the button row, Qt deletes it with the other children; a
    // row that was never laid out has no parent and must be freed here.
    if (buttons_->parent() == nullptr) delete buttons_;
}

CEditorDialog::CEditorDialog(QWidget* parent, const document::CPolicyDoc& doc, int helpTopic)
    : QDialog(parent), doc_(doc) {
    // Without a parent until the editor lays it out last, so that the buttons also come last
    // in the tab order.
    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel |
                                    QDialogButtonBox::Help);
    Tag(buttons_->button(QDialogButtonBox::Ok), ctl::kOk, "ok");
    Tag(buttons_->button(QDialogButtonBox::Cancel), ctl::kCancel, "cancel");
    // F1 opens the help; a mnemonic on Help would clash with the fields' ones.
    buttons_->button(QDialogButtonBox::Help)->setText(tr("Help"));
    // OK goes through the overridden accept() and so through Validate(); Cancel goes straight to
    // QDialog::reject() and checks nothing.
    connect(buttons_, &QDialogButtonBox::accepted, this, &CEditorDialog::accept);
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(buttons_, &QDialogButtonBox::helpRequested, this,
            [helpTopic] { CHelpWindow::Instance()->ShowTopic(helpTopic); });
    InstallHelp(this, helpTopic);
}

void CEditorDialog::accept() {
    // accept() can be called without a click on the button, so the disabled state is checked here
    // too.
    if (!OkButton()->isEnabled()) return;
    if (Validate()) QDialog::accept();
}

bool CEditorDialog::Refuse(QWidget* field, const QString& text) {
    ShowMessage(this, text);
    if (field != nullptr) field->setFocus();
    return false;
}

// The normalised text is stored even on refusal, while the message quotes what was typed.
bool CEditorDialog::CheckPorts(QLineEdit* edit, QString* normalised) {
    *normalised = NormaliseList(edit->text());
    if (IsValidPortField(*normalised)) return true;
    return Refuse(edit, FormatStr(str::kBadPortField, {edit->text().trimmed()}));
}

bool CEditorDialog::CheckNoBlanks(QWidget* field, const QString& text) {
    for (const QChar c : text)
        if (c.isSpace()) return Refuse(field, FormatStr(str::kNoBlanksAllowed, {text}));
    return true;
}

bool CEditorDialog::CheckAliasName(QLineEdit* edit, const QString& name,
                                   const std::string& startName) {
    // A null character means nothing forbidden was found. An empty startName exempts no name.
    const QChar bad = ForbiddenAliasChar(name);
    if (bad.isNull() || (!startName.empty() && name.toStdString() == startName)) return true;
    return Refuse(edit, FormatStr(str::kBadAliasCharacter, {name, QString(bad)}));
}

QComboBox* MakeNetworkCombo(QWidget* parent, const document::CPolicyDoc& doc, int id, bool sorted) {
    auto* combo = Tag(new QComboBox(parent), id, "network");
    std::vector<document::CNetworkAlias*> aliases;
    for (const auto& alias : doc.networkAliases) aliases.push_back(alias.get());
    if (sorted) {
        QCollator collator;
        collator.setCaseSensitivity(Qt::CaseInsensitive);
        // The stable sort keeps names that compare equal, such as two that differ only in case, in
        // list order.
        std::stable_sort(aliases.begin(), aliases.end(), [&](const auto* a, const auto* b) {
            return collator.compare(QString::fromStdString(a->name),
                                    QString::fromStdString(b->name)) < 0;
        });
    }
    for (document::CNetworkAlias* alias : aliases)
        combo->addItem(QString::fromStdString(alias->name),
                       QVariant::fromValue(static_cast<void*>(alias)));
    // SelectAlias reads this back when given null, so it needs no document.
    combo->setProperty("builtIn", QVariant::fromValue(static_cast<void*>(doc.BuiltInAlias())));
    return combo;
}

// Aliases are matched by address, not by name, so a pointer to a copy finds nothing. On false the
// selection stays as it was.
bool SelectAlias(QComboBox* combo, const void* alias) {
    if (alias == nullptr) alias = combo->property("builtIn").value<void*>();
    for (int i = 0; i < combo->count(); ++i) {
        if (combo->itemData(i).value<void*>() == alias) {
            combo->setCurrentIndex(i);
            return true;
        }
    }
    return false;
}

void PortChoice::Set(const std::string& text) {
    const bool someChosen = !text.empty();
    (someChosen ? some : all)->setChecked(true);
    ports->setText(QString::fromStdString(text));
    // The toggled signal fires only when the state changes, so the edit is also set directly.
    ports->setEnabled(someChosen);
}

PortChoice MakePortChoice(QWidget* parent, int allId, int someId, int editId,
                          const QString& allText, const QString& someText) {
    PortChoice choice{Tag(new QRadioButton(allText, parent), allId, "all"),
                      Tag(new QRadioButton(someText, parent), someId, "some"),
                      Tag(new QLineEdit(parent), editId, "ports")};
    // The group keeps these two exclusive apart from other radio buttons under the same parent.
    auto* group = new QButtonGroup(parent);
    group->addButton(choice.all);
    group->addButton(choice.some);
    choice.all->setChecked(true);
    choice.ports->setEnabled(false);
    choice.ports->setPlaceholderText(QObject::tr("80, http or [1024,65535]"));
    FitPlaceholder(choice.ports);
    QLineEdit* edit = choice.ports;
    QObject::connect(choice.some, &QRadioButton::toggled, edit, &QLineEdit::setEnabled);
    return choice;
}

}  // namespace ruleadm
