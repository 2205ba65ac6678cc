// CPluginTab: the "Plugins" page. The document's modules as a tree by what each one does
// (kind flags), with Add, Delete, Edit and About. Adding identifies the chosen file through
// the identification helper (module_identify.h); Edit opens the module's parameter dialog
// (module_dialogs.h) by its stub.
//
// Each module item carries its index in the document's module list (role kModuleRole); a
// category item carries its about message id (role kAboutRole). The tree stays expanded.
// Single-thread (GUI thread).
#pragma once

#include <QPushButton>
#include <QString>
#include <QTreeWidget>

#include "admin/document/policy_doc.h"
#include "admin/gui/shell/sheet_page.h"

namespace ruleadm {

class CPluginTab : public CSheetPage {
    Q_OBJECT
  public:
    static constexpr int kModuleRole = Qt::UserRole + 1;
    static constexpr int kAboutRole = Qt::UserRole + 2;

    explicit CPluginTab(document::CPolicyDoc& doc, QWidget* parent = nullptr);

    void Clear() override;
    void Reload() override;

    QTreeWidget* Tree() const { return tree_; }
    // The category item of a kind-flags value (Incoming, Outgoing, Filters, ...).
    QTreeWidgetItem* CategoryFor(int kindFlags) const;
    // The string id of a category's label for a kind-flags value (701-706).
    static int CategoryTextId(int kindFlags);
    QString ModuleDirectoryShown() const { return moduleDir_; }

    // The buttons' commands.
    void OnAdd();
    // Adds `path` as OnAdd does after its file dialog (tests call it too).
    void AddFile(const QString& path);
    void OnDelete();
    void OnEdit();
    void OnAbout();

    // Opens the parameter dialog of `entry` by its stub; true when the entry changed.
    bool EditModule(document::CModuleEntry& entry);

  private:
    void UpdateButtons();
    document::CModuleEntry* SelectedModule() const;

    document::CPolicyDoc& doc_;
    QTreeWidget* tree_;
    QPushButton* add_;
    QPushButton* delete_;
    QPushButton* edit_;
    QPushButton* about_;
    QTreeWidgetItem* categories_[7] = {};
    QString moduleDir_;
};

}  // namespace ruleadm
