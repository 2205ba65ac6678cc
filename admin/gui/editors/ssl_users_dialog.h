// The SSL Users dialog: certificate subjects, each a list of attributes ("CN=\"Ann\"",
// "C=\"US\""), created, relabelled and deleted in working copies that the User/Group dialog
// applies on OK (CMemberChooser::ApplySubjects). The attribute rules are plain functions
// (namespace subjects) so tests check them without the dialog.
// Single-thread (GUI thread).
#pragma once

#include <QDialog>
#include <optional>
#include <string>
#include <vector>

class QComboBox;
class QListWidget;
class QListWidgetItem;
class QPushButton;

namespace ruleadm {

// stored: as in the document (empty for a subject added in the dialog); working: as edited
// (empty once deleted).
struct SubjectRecord {
    std::vector<std::string> stored;
    std::vector<std::string> working;
};

namespace subjects {

// "CN" 0, "OU" 1, "O" 2, "L" 3, "ST" 4, "C" 5, anything else 6, by the text before "=".
int Rank(const std::string& attribute);
std::string Key(const std::string& attribute);
// The text after "=", without surrounding double quotes.
std::string Value(const std::string& attribute);
// Attributes joined by ", ".
std::string SubjectString(const std::vector<std::string>& attributes);
// A certificate user: one attribute begins with "CN".
bool IsUser(const std::vector<std::string>& attributes);

// Sets the field of `key` (rank 0-5) to `value` with the attribute `selected` selected (-1:
// none): an empty value removes the key (the selected one when it occurs more than once); an
// absent key is inserted as key="value" before the first attribute of a higher rank; a key
// present once is replaced; when present more often (OU) the selected one is replaced.
void SetField(std::vector<std::string>* attributes, const std::string& key,
              const std::string& value, int selected);

// An edited subject label: refused (nothing) without "=" or empty; else split at "," with a
// piece holding exactly one '"' joined to the next, leading blanks trimmed.
std::optional<std::vector<std::string>> ParseLabel(const std::string& label);

// Where A&dd puts a new attribute: after the last attribute of rank 0 or 1.
int NewAttributePosition(const std::vector<std::string>& attributes);
// Whether up (-1) or down (+1) may move the attribute at `index`.
bool CanMove(const std::vector<std::string>& attributes, int index, int direction);
// Whether `text` may replace the attribute at `index` (-1: a new one).
bool AcceptAttribute(const std::vector<std::string>& attributes, int index,
                     const std::string& text);

// The Country list ("US United States", "CA Canada", ...) and the State list.
const std::vector<std::string>& Countries();
const std::vector<std::string>& States();

}  // namespace subjects

class CSslUsersDlg : public QDialog {
    Q_OBJECT
  public:
    CSslUsersDlg(const std::vector<std::vector<std::string>>& subjects, QWidget* parent = nullptr);

    // One record per stored subject, then the added ones; valid after OK.
    const std::vector<SubjectRecord>& Records() const { return records_; }

    QListWidget* SubjectList() const { return subjects_; }
    QListWidget* AttributeList() const { return attributes_; }
    int CurrentRecord() const;

    void OnAddSubject();
    void OnDeleteSubject();
    void OnAddAttribute();
    void OnDeleteAttribute();
    void OnMove(int direction);
    // The label of the subject row edited to `text` (as label editing ends).
    bool EditSubjectLabel(int row, const QString& text);
    // The attribute at `index` edited to `text`.
    bool EditAttribute(int index, const QString& text);

  private:
    void SelectSubject();
    void ShowAttributes(int selectAttribute);
    void FieldChanged(QComboBox* field, const std::string& key);
    void UpdateFieldStates();
    void UpdateAttributeButtons();
    void RefreshSubjectRow();
    QComboBox* Field(const std::string& key) const;

    std::vector<SubjectRecord> records_;
    QListWidget* subjects_;
    QListWidget* attributes_;
    QComboBox* cn_;
    QComboBox* ou_;
    QComboBox* o_;
    QComboBox* l_;
    QComboBox* st_;
    QComboBox* c_;
    QPushButton* editSubject_;
    QPushButton* deleteSubject_;
    QPushButton* addAttribute_;
    QPushButton* editAttribute_;
    QPushButton* deleteAttribute_;
    QPushButton* up_;
    QPushButton* down_;
    bool filling_ = false;
};

}  // namespace ruleadm
