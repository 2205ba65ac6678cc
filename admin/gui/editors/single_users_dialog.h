// The Single Users dialog: creates, renames and deletes the single users of the document.
// It edits change pairs only; the User/Group dialog applies them on OK (CMemberChooser).
// Single-thread (GUI thread).
#pragma once

#include <QDialog>
#include <string>
#include <vector>

class QListWidget;
class QListWidgetItem;
class QPushButton;

namespace ruleadm {

// previous empty: made in this dialog; current empty: deleted.
struct NameChange {
    std::string previous;
    std::string current;
};

class CSingleUsersDlg : public QDialog {
    Q_OBJECT
  public:
    CSingleUsersDlg(const std::vector<std::string>& users, QWidget* parent = nullptr);

    // The pairs in the order they were made.
    const std::vector<NameChange>& Changes() const { return changes_; }
    QListWidget* List() const { return list_; }

    void OnAdd();
    void OnEdit();
    void OnDelete();

  private:
    void OnLabelEdited(QListWidgetItem* item);

    std::vector<NameChange> changes_;
    QListWidget* list_;
    QPushButton* delete_;
    bool filling_ = false;
};

}  // namespace ruleadm
