// The Logging page: for each of the server's three log categories (security, system, misc)
// the level and the destinations (event viewer, logging tool, a file), and the audit
// directory. Values live in the document; the page shows and changes them, and the Choose
// Folder dialog serves the audit directory.
//
// The page fills itself when it is first shown, and again on every Clear and Reload after
// that. Filling writes every path it shows back into the document (an empty file path takes
// the default shown, the audit path takes the server directory while auditing is off), so
// the document counts as modified after each fill.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <array>
#include <functional>

#include "admin/gui/shell/sheet_page.h"

namespace document {
class CPolicyDoc;
struct LogSettings;
}  // namespace document

namespace ruleadm {

// Where the log files and the accounting directory go by default, for a server in
// `serverDirectory` (ending in "/"): the checkout's .run/ for a build tree beside
// scripts/run, else /var/log/sentryd/. The log directory ends in "/", the audit directory
// does not.
QString DefaultLogDirectory(const QString& serverDirectory);
QString DefaultAuditDirectory(const QString& serverDirectory);

class CLogTab : public CSheetPage {
    Q_OBJECT
  public:
    // `serverDirectory` gives the server program directory ending in "/" (empty when unknown;
    // it reports that itself).
    CLogTab(document::CPolicyDoc& doc, std::function<QString()> serverDirectory,
            QWidget* parent = nullptr);

    void Clear() override { Refill(); }
    void Reload() override { Refill(); }
    bool IsCreated() const { return created_; }

    // The Browse buttons.
    void OnBrowseLog(int category);
    void OnBrowseAudit();

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    struct Column {
        document::LogSettings* settings;
        QComboBox* level;
        QCheckBox* eventLog;
        QCheckBox* loggingTool;
        QCheckBox* toFile;
        QLineEdit* file;
        QPushButton* browse;
    };
    void Refill();
    void Fill(bool atCreation);
    void EnableFile(const Column& column, bool enabled);
    void EnableAudit(bool enabled);
    void Changed();

    document::CPolicyDoc& doc_;
    std::function<QString()> serverDirectory_;
    bool created_ = false;
    bool filling_ = false;
    std::array<Column, 3> columns_{};  // security, system, misc
    QCheckBox* audit_;
    QLabel* auditLabel_;
    QLineEdit* auditPath_;
    QPushButton* auditBrowse_;
};

// What the Choose Folder dialog makes of a folder text before asking or creating anything.
struct FolderCheck {
    enum Verdict { kRefused, kAccepted, kMissing };
    Verdict verdict = kRefused;
    QString folder;  // the text without its trailing "/"
};
// Refused: a wildcard, quote, angle bracket or bar in it, or not an absolute path. Accepted:
// the root, or a folder that exists. Missing: anything else (the dialog offers to create it).
FolderCheck CheckFolderText(const QString& text);

// Choose Folder: a folder name edit (1001) and a list of the folder's path and sub-folders
// (1007). The result is taken on OK only.
class CChooseFolderDlg : public QDialog {
    Q_OBJECT
  public:
    CChooseFolderDlg(QWidget* parent, const QString& initial);

    // Runs the dialog; an initial folder that is refused ends it at once as if cancelled.
    int exec() override;
    QString Folder() const { return folder_; }

    // Checks a folder text as OK does: the "Setup" warning for a refused text, the question
    // for a missing folder (Yes creates it). True with *folder set when it is taken.
    static bool ValidateFolder(QWidget* parent, const QString& text, QString* folder);

    void ShowFolder(const QString& folder);
    void accept() override;

  private:
    QString ItemPath(const QListWidgetItem* item) const;
    void OnActivated(QListWidgetItem* item);

    QString initial_;
    QString folder_;
    QLineEdit* edit_;
    QListWidget* list_;
};

}  // namespace ruleadm
