// The list pages of the main sheet: one list of the document each, with add, edit, delete,
// rename (alias pages) and, where the order is the policy's order, moving entries up and down.
//
// CListTab is the common page: a list view over a CListModel with the buttons of its layout.
// Alias pages show their rows sorted by name; arrangeable pages show the document order.
// Every change marks the document modified (which redraws the Policy View) and refreshes the
// page; alias changes also announce AliasesChanged so the sheet redraws the pages that show
// alias names.
#pragma once

#include <QMenu>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QToolButton>
#include <QTreeView>

#include "admin/document/policy_doc.h"
#include "admin/gui/pages/list_model.h"
#include "admin/gui/shell/sheet_page.h"
#include "admin/gui/shell/strings.h"

namespace ruleadm {

// Control and command ids of the list pages.
enum ListControlId : int {
    kListView = 1035,
    kAddButton = 1043,
    kDeleteButton = 1044,
    kEditButton = 1055,
    kUpButton = 1046,
    kDownButton = 1047,
    kMenuAdd = 32818,
    kMenuEdit = 32819,
    kMenuDelete = 32820,
    kMenuRename = 32821,
};

// The list view: columns share its width by fixed fractions; on an arrangeable page a row
// can be dragged to another place.
class CListView : public QTreeView {
    Q_OBJECT
  public:
    explicit CListView(QWidget* parent = nullptr);
    void SetFractions(QList<double> fractions);
    void SetDragMoves(bool on) { dragMoves_ = on; }

  signals:
    void RowDragged(int from, int to);

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    void ApplyFractions();
    QList<double> fractions_;
    bool dragMoves_ = false;
    int dragRow_ = -1;
    QPoint pressPos_;
    bool dragging_ = false;
};

class CListTab : public CSheetPage {
    Q_OBJECT
  public:
    // `arrange`: the layout with up and down buttons and the document order; otherwise rows
    // are sorted by name and, with `renamable`, the first column can be edited.
    CListTab(document::CPolicyDoc& doc, QString caption, int helpTopic, CListModel* model,
             bool arrange, bool renamable, QWidget* parent = nullptr);

    CListView* List() const { return list_; }
    CListModel* Model() const { return model_; }
    // The document index of the selected row, -1 without a selection.
    int SelectedIndex() const;
    void SelectIndex(int index);

    void Clear() override;
    void Reload() override;

    // The page's operations, as the buttons, the context menu and the keys run them.
    virtual void OnAdd() = 0;
    virtual void OnEdit() = 0;
    virtual void OnDelete() = 0;
    void OnRename();  // starts editing the selected row's label
    void OnUp();
    void OnDown();
    // Moves the entry at document index `from` to `to`; `byArrow` sets its changed flag.
    virtual void MoveEntry(int, int, bool) {}
    // Renames the entry at document index `index`; refusals are shown. True when taken.
    virtual bool Rename(int, const QString&) { return false; }

    // The context menu as it would open now (for the list's right click).
    QMenu* BuildContextMenu();

  signals:
    void AliasesChanged();

  protected:
    document::CPolicyDoc& doc_;
    // After a change: mark modified, refresh, select `index` (when >= 0), update buttons.
    void Changed(int selectIndex);
    void UpdateButtons();
    // Asks str::kConfirmDelete; true on Yes. No returns the focus to the list.
    bool ConfirmDelete();

  private:
    void ShowContextMenu(const QPoint& pos);

    CListModel* model_;
    QSortFilterProxyModel* sorter_ = nullptr;
    CListView* list_;
    QPushButton* add_;
    QPushButton* delete_;
    QPushButton* edit_;
    QToolButton* up_ = nullptr;
    QToolButton* down_ = nullptr;
    bool arrange_;
    bool renamable_;
};

class CServerDlg;
class CNetworkDlg;
class CGroupAliasDlg;
class CTimeDlg;

// Pages over an alias list, edited with `Dialog`: sorted by name, renamed in place; a change
// announces AliasesChanged.
template <class T, class Dialog>
class CAliasTabT : public CListTab {
  public:
    CAliasTabT(document::CPolicyDoc& doc, document::EntryList<T>& list, QString caption,
               int helpTopic, CListModel* model, str::Id duplicateId, QWidget* parent)
        : CListTab(doc, std::move(caption), helpTopic, model, false, true, parent),
          entries_(list),
          duplicateId_(duplicateId) {}

    void OnAdd() override;
    void OnEdit() override;
    void OnDelete() override;
    bool Rename(int index, const QString& text) override;

  protected:
    // Runs the page's editor on `entry`; true on OK with the result in `entry`.
    bool RunEditor(T& entry, bool add);
    // Deletes the alias unless something uses it; false (and says why) when it stays.
    virtual bool Delete(const T* alias) = 0;
    // Renames the alias and what refers to it; false when the document refuses.
    virtual bool ApplyRename(T& alias, const std::string& name) = 0;
    // An alias the page shows but does not change (str::kCannotEditAnywhere says so).
    virtual bool BuiltIn(const T&) const { return false; }
    // After an editor's OK, before the alias takes the edited entry.
    virtual void Edited(const T& /*alias*/, const T& /*edited*/) {}
    // A new alias is in the list.
    virtual void Added(T& /*alias*/) {}
    // An editor was cancelled.
    virtual void Cancelled() {}

    document::EntryList<T>& entries_;

  private:
    str::Id duplicateId_;
};

extern template class CAliasTabT<document::CServerAlias, CServerDlg>;
extern template class CAliasTabT<document::CNetworkAlias, CNetworkDlg>;
extern template class CAliasTabT<document::CGroupAlias, CGroupAliasDlg>;
extern template class CAliasTabT<document::CTimeAlias, CTimeDlg>;

// The pages, in the order of the sheet.
class CServerTab : public CAliasTabT<document::CServerAlias, CServerDlg> {
    Q_OBJECT
  public:
    explicit CServerTab(document::CPolicyDoc& doc, QWidget* parent = nullptr);

  protected:
    bool Delete(const document::CServerAlias* alias) override;
    bool ApplyRename(document::CServerAlias& alias, const std::string& name) override;
};

class CNetworkTab : public CAliasTabT<document::CNetworkAlias, CNetworkDlg> {
    Q_OBJECT
  public:
    explicit CNetworkTab(document::CPolicyDoc& doc, QWidget* parent = nullptr);

  protected:
    bool Delete(const document::CNetworkAlias* alias) override;
    bool ApplyRename(document::CNetworkAlias& alias, const std::string& name) override;
    bool BuiltIn(const document::CNetworkAlias& alias) const override;
};

// The Single Users and SSL Users dialogs the group editor opens change the aliases at once,
// even on Cancel: the page draws itself again after every editor and finds the edited alias
// again (or adds it back) after an OK.
class CUserTab : public CAliasTabT<document::CGroupAlias, CGroupAliasDlg> {
    Q_OBJECT
  public:
    explicit CUserTab(document::CPolicyDoc& doc, QWidget* parent = nullptr);
    void OnEdit() override;

  protected:
    bool Delete(const document::CGroupAlias* alias) override;
    bool ApplyRename(document::CGroupAlias& alias, const std::string& name) override;
    void Added(document::CGroupAlias& alias) override;
    void Cancelled() override;
};

class CTimeTab : public CAliasTabT<document::CTimeAlias, CTimeDlg> {
    Q_OBJECT
  public:
    explicit CTimeTab(document::CPolicyDoc& doc, QWidget* parent = nullptr);

  protected:
    bool Delete(const document::CTimeAlias* alias) override;
    bool ApplyRename(document::CTimeAlias& alias, const std::string& name) override;
    void Edited(const document::CTimeAlias& alias, const document::CTimeAlias& edited) override;
};

// Pages over an ordered rule list.
template <class T>
class CArrangeTabT : public CListTab {
  public:
    CArrangeTabT(document::CPolicyDoc& doc, document::EntryList<T>& list, QString caption,
                 int helpTopic, CListModel* model, QWidget* parent)
        : CListTab(doc, std::move(caption), helpTopic, model, true, false, parent),
          entries_(list) {}

    void OnAdd() override;
    void OnEdit() override;
    void OnDelete() override;
    void MoveEntry(int from, int to, bool byArrow) override;

  protected:
    // Runs the page's editor on `entry`; true on OK with the result in `entry`.
    virtual bool RunEditor(T& entry, bool add) = 0;

  private:
    document::EntryList<T>& entries_;
};

extern template class CArrangeTabT<document::CProxyChain>;
extern template class CArrangeTabT<document::CRoute>;
extern template class CArrangeTabT<document::CAuthRule>;
extern template class CArrangeTabT<document::CFilterRule>;
extern template class CArrangeTabT<document::CAccessRule>;

class CRouteTab : public CArrangeTabT<document::CProxyChain> {
    Q_OBJECT
  public:
    explicit CRouteTab(document::CPolicyDoc& doc, QWidget* parent = nullptr);

  protected:
    bool RunEditor(document::CProxyChain& entry, bool add) override;
};

class CInterfaceTab : public CArrangeTabT<document::CRoute> {
    Q_OBJECT
  public:
    explicit CInterfaceTab(document::CPolicyDoc& doc, QWidget* parent = nullptr);

  protected:
    bool RunEditor(document::CRoute& entry, bool add) override;
};

class CAuthTab : public CArrangeTabT<document::CAuthRule> {
    Q_OBJECT
  public:
    explicit CAuthTab(document::CPolicyDoc& doc, QWidget* parent = nullptr);

  protected:
    bool RunEditor(document::CAuthRule& entry, bool add) override;
};

class CFilterTab : public CArrangeTabT<document::CFilterRule> {
    Q_OBJECT
  public:
    explicit CFilterTab(document::CPolicyDoc& doc, QWidget* parent = nullptr);

  protected:
    bool RunEditor(document::CFilterRule& entry, bool add) override;
};

class CAccessTab : public CArrangeTabT<document::CAccessRule> {
    Q_OBJECT
  public:
    explicit CAccessTab(document::CPolicyDoc& doc, QWidget* parent = nullptr);

  protected:
    bool RunEditor(document::CAccessRule& entry, bool add) override;
};

}  // namespace ruleadm
