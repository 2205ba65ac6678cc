// CZqSheet: the main window. A sheet of pages (tabs in a fixed order) with the main menu and
// a status bar whose panes say whether the server ("SERVER") and the traffic monitor
// ("MONITOR") services run. It handles File New, Open, Save and Save As with their save
// prompts, and the close prompt.
#pragma once

#include <QHash>
#include <QLabel>
#include <QMainWindow>
#include <QPoint>
#include <QTabWidget>
#include <QTimer>
#include <vector>

namespace ruleadm {

class CAdminApp;
class CSheetPage;

class CZqSheet : public QMainWindow {
    Q_OBJECT
  public:
    explicit CZqSheet(CAdminApp& app);
    ~CZqSheet() override;

    QTabWidget* Tabs() const { return tabs_; }
    int PageCount() const { return static_cast<int>(pages_.size()); }
    CSheetPage* Page(int index) const { return pages_.at(static_cast<size_t>(index)); }
    template <class T>
    T* PageOf() const {
        for (CSheetPage* page : pages_)
            if (auto* p = qobject_cast<T*>(page)) return p;
        return nullptr;
    }

    // The menu item of a command id, or null when the menu does not carry it.
    QAction* Action(int commandId) const { return actions_.value(commandId, nullptr); }
    void SetPolicyChecked(bool checked);
    QLabel* Pane(int id) const;

    // File commands. The Save commands return whether the document was written.
    void OnFileNew();
    void OnFileOpen();
    bool OnFileSave();
    bool OnFileSaveAs();

    // Opens `path` as File Open does after its dialog: reset, clear the pages, load, reload
    // the pages, caption. False (with a message) when the file could not be read.
    bool OpenPath(const QString& path);
    // Writes the document to `path` (which becomes its path); a failure is shown.
    bool SaveTo(const QString& path);

    // Asks str::kAskSaveChanges when the document is modified. True: go on (saved or not wanted).
    bool PromptSave();

    void ClearPages();
    void ReloadPages();
    // Re-queries the services and sets the two panes.
    void RefreshStatus();

    // The last recorded position (not the minimised one).
    QPoint RecordedPosition() const { return recorded_; }

  protected:
    void closeEvent(QCloseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

  private:
    void BuildMenu();
    void BuildPages();
    void PruneTools();
    QAction* AddCommand(QMenu* menu, const QString& text, int id);

    CAdminApp& app_;
    QTabWidget* tabs_;
    std::vector<CSheetPage*> pages_;
    QHash<int, QAction*> actions_;
    QMenu* toolsMenu_ = nullptr;
    QLabel* serverPane_ = nullptr;
    QLabel* monitorPane_ = nullptr;
    QTimer statusTimer_;
    bool refreshing_ = false;
    QPoint recorded_;
    bool positionKnown_ = false;
};

}  // namespace ruleadm
