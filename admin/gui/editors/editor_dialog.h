// The common frame of the editor dialogs: OK and Cancel, F1 help, and the pieces several
// editors share (the network alias combo box, the "All/Some" port field).
//
// An editor works on a copy of an entry: the page fills it, runs it modally and, on OK only,
// takes the edited copy back. Validate() runs on OK; a refusal shows its message, puts the
// focus on the offending field and keeps the dialog open.
#pragma once

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include "admin/document/policy_doc.h"

namespace ruleadm {

class CEditorDialog : public QDialog {
    Q_OBJECT
  public:
    CEditorDialog(QWidget* parent, const document::CPolicyDoc& doc, int helpTopic);
    ~CEditorDialog() override;

    QPushButton* OkButton() const { return buttons_->button(QDialogButtonBox::Ok); }
    void accept() override;

  protected:
    // Checks the fields; false keeps the dialog open (the check showed why).
    virtual bool Validate() { return true; }
    // Refuses with `text`, focusing `field`.
    bool Refuse(QWidget* field, const QString& text);
    // Normalises the port text of `edit` and refuses it when the server would misread it.
    bool CheckPorts(QLineEdit* edit, QString* normalised);
    // Refuses a field of the file (host, domain, interface) that holds a blank.
    bool CheckNoBlanks(QWidget* field, const QString& text);
    // Refuses an alias name the file cannot carry, unless it is the name the entry opened with
    // (`startName`): the tool names the aliases of a file's patterns after them, and the
    // address an IPv6 pattern starts with holds ":".
    bool CheckAliasName(QLineEdit* edit, const QString& name, const std::string& startName);

    // The OK/Cancel/Help row; each editor adds it last to its layout.
    QDialogButtonBox* Buttons() const { return buttons_; }
    const document::CPolicyDoc& doc_;

  private:
    QDialogButtonBox* buttons_;
};

// A combo box listing the network aliases (item data: the alias), in list order or sorted.
QComboBox* MakeNetworkCombo(QWidget* parent, const document::CPolicyDoc& doc, int id, bool sorted);
// Selects `alias` (the built-in alias for null); false when the combo does not list it.
bool SelectAlias(QComboBox* combo, const void* alias);
// The alias item data of the current item, or null.
template <class T>
T* CurrentAlias(const QComboBox* combo) {
    return static_cast<T*>(combo->currentData().value<void*>());
}

// The "Services:" group used by the proxy-chain and route editors: radio "All" 1086, radio
// "Some" 1087 and the port edit 1126, enabled only with "Some".
struct PortChoice {
    QRadioButton* all;
    QRadioButton* some;
    QLineEdit* ports;
    void Set(const std::string& text);
};
PortChoice MakePortChoice(QWidget* parent, int allId, int someId, int editId,
                          const QString& allText, const QString& someText);

}  // namespace ruleadm
