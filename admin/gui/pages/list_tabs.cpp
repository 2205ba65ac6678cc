/*
 * Shows the document's entry lists as pages with Add, Edit, Delete and, where order counts, arrow
 * and drag moves. A list view reports drags, a common page maps the selected row to the entry's
 * index, and two page templates, one for aliases and one for ordered entries, run the dialogs and
 * change the list. Each change is made in the document first; Changed() then marks it modified,
 * refreshes the model and selects a row. Renaming in the list takes a different path, through a
 * handler the page gives its model. Small subclasses supply the dialog, the in-use checks and the
 * renaming of references.
 */
#include "admin/gui/pages/list_tabs.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMouseEvent>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "admin/gui/editors/group_dialog.h"
#include "admin/gui/editors/network_dialog.h"
#include "admin/gui/editors/route_dialogs.h"
#include "admin/gui/editors/rule_dialog.h"
#include "admin/gui/editors/server_dialog.h"
#include "admin/gui/editors/time_dialog.h"
#include "admin/gui/editors/validate.h"
#include "admin/gui/shell/controls.h"
#include "admin/gui/shell/message.h"
#include "admin/gui/shell/strings.h"

namespace ruleadm {

using document::CPolicyDoc;

// --- CListView ------------------------------------------------------------------------------

CListView::CListView(QWidget* parent) : QTreeView(parent) {
    setRootIsDecorated(false);
    setUniformRowHeights(true);
    setItemsExpandable(false);
    setAllColumnsShowFocus(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    // Editing a label starts on the platform's edit key or through OnRename(). Double click is
    // left out because CListTab opens the entry's dialog with it.
    setEditTriggers(QAbstractItemView::EditKeyPressed);
    setContextMenuPolicy(Qt::CustomContextMenu);
    header()->setSectionsClickable(false);
    header()->setSectionsMovable(false);
    // The widths come from ApplyFractions(); a stretching last section would override its share.
    header()->setStretchLastSection(false);
}

void CListView::SetFractions(QList<double> fractions) {
    fractions_ = std::move(fractions);
    ApplyFractions();
}

// Each width is cut to whole pixels, so shares that add up to 1 cannot exceed the viewport: at 400
// pixels, three thirds give 133 each and one pixel stays free.
void CListView::ApplyFractions() {
    const int width = viewport()->width();
    for (int i = 0; i < fractions_.size(); ++i)
        header()->resizeSection(i, static_cast<int>(width * fractions_.at(i)));
}

// Works the widths out again from the new viewport size, so the columns keep their proportions.
void CListView::resizeEvent(QResizeEvent* event) {
    QTreeView::resizeEvent(event);
    ApplyFractions();
}

// Runs the normal press first, so the row is selected, then notes the row as a possible drag
// start. dragRow_ stays -1 for another button, for a press below the last row and on pages without
// drag moves.
void CListView::mousePressEvent(QMouseEvent* event) {
    QTreeView::mousePressEvent(event);
    dragging_ = false;
    dragRow_ = -1;
    if (dragMoves_ && event->button() == Qt::LeftButton) {
        const QModelIndex index = indexAt(event->position().toPoint());
        dragRow_ = index.isValid() ? index.row() : -1;
        pressPos_ = event->position().toPoint();
    }
}

// While a noted row is held with the left button, the base class does not see the moves, so its
// own drag selection cannot interfere.
void CListView::mouseMoveEvent(QMouseEvent* event) {
    if (dragRow_ < 0 || !(event->buttons() & Qt::LeftButton)) {
        QTreeView::mouseMoveEvent(event);
        return;
    }
    // The drag begins once the cursor has gone the platform's drag distance from the press, so a
    // slightly shaky click does not move an entry.
    if (!dragging_ && (event->position().toPoint() - pressPos_).manhattanLength() >=
                          QApplication::startDragDistance()) {
        dragging_ = true;
        viewport()->setCursor(Qt::DragMoveCursor);
    }
    if (dragging_) {
        // The row under the cursor is the target.
        const QModelIndex target = indexAt(event->position().toPoint());
        // The selection serves as the drop marker. Over empty space it stays on the last row that
        // was hit.
        if (target.isValid())
            selectionModel()->setCurrentIndex(
                target, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
}

// Ends a drag or passes a plain click on. The drag state is cleared before RowDragged is emitted,
// because the connected page changes and refreshes the list during that signal.
void CListView::mouseReleaseEvent(QMouseEvent* event) {
    const bool wasDragging = dragging_;
    const int from = dragRow_;
    dragging_ = false;
    dragRow_ = -1;
    if (wasDragging) {
        viewport()->unsetCursor();
        const QModelIndex target = indexAt(event->position().toPoint());
        // A drop on empty space or on the starting row moves nothing.
        if (target.isValid() && target.row() != from) emit RowDragged(from, target.row());
        return;
    }
    QTreeView::mouseReleaseEvent(event);
}

// --- CListTab -------------------------------------------------------------------------------

CListTab::CListTab(CPolicyDoc& doc, QString caption, int helpTopic, CListModel* model, bool arrange,
                   bool renamable, QWidget* parent)
    : CSheetPage(std::move(caption), helpTopic, parent),
      doc_(doc),
      model_(model),
      arrange_(arrange),
      renamable_(renamable) {
    // The page takes the model over as its Qt child, so the model is deleted together with the
    // page.
    model_->setParent(this);
    list_ = Tag(new CListView(this), kListView, "list");
    // Ordered pages show the model directly, so a view row is the entry's index and can be moved.
    // The others sort by the first column through a proxy, so view rows differ from list indexes
    // and must be mapped.
    if (arrange_) {
        list_->setModel(model_);
        list_->SetDragMoves(true);
        connect(list_, &CListView::RowDragged, this,
                [this](int from, int to) { MoveEntry(from, to, false); });
    } else {
        sorter_ = new QSortFilterProxyModel(this);
        sorter_->setSourceModel(model_);
        sorter_->setSortCaseSensitivity(Qt::CaseInsensitive);
        sorter_->setSortLocaleAware(true);
        sorter_->sort(0, Qt::AscendingOrder);
        list_->setModel(sorter_);
    }
    // Has to follow setModel(), since the header has no sections to resize until a model is
    // attached.
    list_->SetFractions(model_->ColumnFractions());
    if (renamable_) {
        // The row passed in counts entries of the document's list, not rows of the sorted view.
        model_->SetRenameHandler(
            [this](int row, const QString& text) { return Rename(row, text); });
    }

    add_ = Tag(new QPushButton(tr("&Add..."), this), kAddButton, "add");
    delete_ = Tag(new QPushButton(tr("&Delete"), this), kDeleteButton, "delete");
    edit_ = Tag(new QPushButton(tr("&Edit..."), this), kEditButton, "edit");
    add_->setToolTip(tr("Add an entry"));
    delete_->setToolTip(tr("Delete the selected entry(s)"));
    edit_->setToolTip(tr("Edit the selected entry"));

    auto* rows = new QHBoxLayout;
    rows->addWidget(list_, 1);
    if (arrange_) {
        up_ = Tag(new QToolButton(this), kUpButton, "up");
        down_ = Tag(new QToolButton(this), kDownButton, "down");
        up_->setArrowType(Qt::UpArrow);
        down_->setArrowType(Qt::DownArrow);
        up_->setToolTip(tr("Move the selected entry up"));
        down_->setToolTip(tr("Move the selected entry down"));
        up_->setAccessibleName(tr("Move up"));
        down_->setAccessibleName(tr("Move down"));
        auto* arrows = new QVBoxLayout;
        arrows->addStretch();
        arrows->addWidget(up_);
        arrows->addWidget(down_);
        arrows->addStretch();
        rows->addLayout(arrows);
        connect(up_, &QToolButton::clicked, this, &CListTab::OnUp);
        connect(down_, &QToolButton::clicked, this, &CListTab::OnDown);
    }
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(add_);
    buttons->addWidget(edit_);
    buttons->addWidget(delete_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(rows, 1);
    layout->addLayout(buttons);

    // Tab order follows the layout: list, arrows, Add, Edit, Delete.
    QWidget* previous = list_;
    for (QWidget* w :
         {static_cast<QWidget*>(up_), static_cast<QWidget*>(down_), static_cast<QWidget*>(add_),
          static_cast<QWidget*>(edit_), static_cast<QWidget*>(delete_)}) {
        // The arrows do not exist on sorted pages, so the chain goes straight from the list to
        // Add.
        if (w == nullptr) continue;
        setTabOrder(previous, w);
        previous = w;
    }

    connect(add_, &QPushButton::clicked, this, [this] { OnAdd(); });
    connect(edit_, &QPushButton::clicked, this, [this] { OnEdit(); });
    connect(delete_, &QPushButton::clicked, this, [this] { OnDelete(); });
    connect(list_, &QTreeView::doubleClicked, this, [this] { OnEdit(); });
    connect(list_, &QWidget::customContextMenuRequested, this, &CListTab::ShowContextMenu);
    // Has to come after setModel(), which gives the view a new selection model; a connection to
    // the earlier one would no longer fire.
    connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &CListTab::UpdateButtons);
    // A model reset drops the selection without emitting selectionChanged, so the buttons need
    // this signal as well.
    connect(model_, &QAbstractItemModel::modelReset, this, &CListTab::UpdateButtons);
    auto* del = new QShortcut(QKeySequence::Delete, list_);
    // With this context the shortcut fires only while the list itself has the focus, so Delete
    // typed in an open label editor edits the text instead of deleting the entry.
    del->setContext(Qt::WidgetShortcut);
    connect(del, &QShortcut::activated, this, [this] { OnDelete(); });
    auto* enter = new QShortcut(QKeySequence(Qt::Key_Return), list_);
    enter->setContext(Qt::WidgetShortcut);
    connect(enter, &QShortcut::activated, this, [this] { OnEdit(); });
    UpdateButtons();
}

// Returns the index into the document's list, or -1 with nothing selected. On sorted pages the
// view row is mapped back: if the third entry sorts first, selecting view row 0 gives 2.
int CListTab::SelectedIndex() const {
    const QModelIndexList rows = list_->selectionModel()->selectedRows();
    if (rows.isEmpty()) return -1;
    QModelIndex index = rows.constFirst();
    if (sorter_ != nullptr) index = sorter_->mapToSource(index);
    return index.row();
}

// Takes an index into the document's list and maps it to the view where that is sorted. An index
// out of range, such as the -1 passed after an alias is deleted, clears the selection.
void CListTab::SelectIndex(int index) {
    if (index < 0 || index >= model_->rowCount()) {
        list_->clearSelection();
        return;
    }
    QModelIndex view = model_->index(index, 0);
    if (sorter_ != nullptr) view = sorter_->mapFromSource(view);
    list_->selectionModel()->setCurrentIndex(
        view, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    list_->scrollTo(view);
}

// Removes no entry itself: the model reads the document's list again and, unlike in Reload(), no
// row is chosen.
void CListTab::Clear() {
    model_->Refresh();
}

void CListTab::Reload() {
    // Read before the refresh, because a model reset drops the selection.
    const int selected = SelectedIndex();
    model_->Refresh();
    // Keeps the same index if it still exists, otherwise takes the top row shown. With entry 5
    // selected and 3 entries after the reload, that is entry 0 on an ordered page, or whichever
    // entry sorts first on the others.
    if (selected >= 0 && selected < model_->rowCount())
        SelectIndex(selected);
    else if (model_->rowCount() > 0)
        SelectIndex(arrange_ ? 0 : (sorter_->mapToSource(sorter_->index(0, 0)).row()));
}

// Call this after the document's list has been changed; selectIndex counts in the new list. The
// refresh comes before the selection because SelectIndex() checks the index against the model's
// row count.
void CListTab::Changed(int selectIndex) {
    doc_.MarkModified();
    model_->Refresh();
    SelectIndex(selectIndex);
    UpdateButtons();
}

void CListTab::UpdateButtons() {
    const int selected = SelectedIndex();
    const bool has = selected >= 0;
    edit_->setEnabled(has);
    delete_->setEnabled(has);
    if (arrange_) {
        // The arrows stop at the ends: with 3 entries and index 2 selected, Up is on and Down is
        // off, as 2 + 1 is not below 3.
        up_->setEnabled(has && selected > 0);
        down_->setEnabled(has && selected + 1 < model_->rowCount());
    }
}

bool CListTab::ConfirmDelete() {
    if (ShowStr(this, str::kConfirmDelete, {}, QMessageBox::Yes | QMessageBox::No) ==
        QMessageBox::Yes)
        return true;
    // After a No the keyboard goes back to the list, so the user can carry on from the selected
    // row.
    list_->setFocus();
    return false;
}

// Hands the view its own index, unmapped, since the editor opens in the view. The typed text then
// comes back through the rename handler.
void CListTab::OnRename() {
    const QModelIndexList rows = list_->selectionModel()->selectedRows();
    if (!renamable_ || rows.isEmpty()) return;
    list_->edit(rows.constFirst());
}

void CListTab::OnUp() {
    const int selected = SelectedIndex();
    // Covers both no selection (-1) and the first row (0), neither of which can move up.
    if (selected <= 0) {
        list_->setFocus();
        return;
    }
    MoveEntry(selected, selected - 1, true);
}

void CListTab::OnDown() {
    const int selected = SelectedIndex();
    if (selected < 0 || selected + 1 >= model_->rowCount()) {
        list_->setFocus();
        return;
    }
    MoveEntry(selected, selected + 1, true);
}

// Builds a new menu for each request, so the enabled states match the current selection. Add needs
// no selection; the other commands do. The caller has to see to the menu's deletion.
QMenu* CListTab::BuildContextMenu() {
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("contextMenu_%1").arg(renamable_ ? 225 : 224));
    const bool has = SelectedIndex() >= 0;
    const auto add = [menu](const QString& text, int id, bool enabled) {
        QAction* action = menu->addAction(text);
        action->setProperty("commandId", id);
        action->setEnabled(enabled);
        return action;
    };
    connect(add(tr("&Add..."), kMenuAdd, true), &QAction::triggered, this, [this] { OnAdd(); });
    connect(add(tr("&Edit..."), kMenuEdit, has), &QAction::triggered, this, [this] { OnEdit(); });
    connect(add(tr("&Delete"), kMenuDelete, has), &QAction::triggered, this,
            [this] { OnDelete(); });
    if (renamable_)
        connect(add(tr("&Rename"), kMenuRename, has), &QAction::triggered, this,
                &CListTab::OnRename);
    return menu;
}

void CListTab::ShowContextMenu(const QPoint& pos) {
    UpdateButtons();
    QMenu* menu = BuildContextMenu();
    // popup() returns at once, so the menu cannot be deleted here and deletes itself when it
    // closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // For a scrolling view the requested position is relative to the viewport, so the viewport
    // does the mapping.
    menu->popup(list_->viewport()->mapToGlobal(pos));
}

// --- Shared pieces of the alias pages --------------------------------------------------------

namespace {

// Shows a refusal once the label editor has closed, so the box cannot re-enter the edit.
void ShowLater(QWidget* parent, const QString& text) {
    // The parent is also the timer's context: if the page is destroyed before the event loop runs
    // the call, no message is shown.
    QTimer::singleShot(0, parent, [parent, text] { ShowMessage(parent, text); });
}

// The checks every rename of an alias label runs: a label left as it was is kept (true with
// nothing to do); a name another row shows, ignoring case, and a name with a character the
// file cannot carry are refused (false, message shown later).
template <class T>
bool CheckNewName(QWidget* page, const document::EntryList<T>& list, const T& entry, QString& text,
                  str::Id duplicateId, bool* unchanged) {
    // The cleaned-up text is written back to the caller's string, so what is compared here is also
    // what gets stored. Blanks typed around the old name therefore still count as unchanged.
    text = UnderscoreBlanks(text.trimmed());
    *unchanged = text == QString::fromStdString(entry.name);
    if (*unchanged) return true;
    // An empty name is refused without a message.
    if (text.isEmpty()) return false;
    const QChar bad = ForbiddenAliasChar(text);
    if (!bad.isNull()) {
        ShowLater(page, FormatStr(str::kBadAliasCharacter, {text, QString(bad)}));
        return false;
    }
    for (const auto& other : list) {
        if (QString::fromStdString(other->name).compare(text, Qt::CaseInsensitive) == 0) {
            ShowLater(page, FormatStr(duplicateId, {text}));
            return false;
        }
    }
    return true;
}

// Says which pages still use an alias that stays (message `id`: name, pages); false.
bool SayWhereUsed(QWidget* page, str::Id id, const std::string& name,
                  const document::AliasUsage& usage) {
    ShowStr(page, id, {QString::fromStdString(name), QString::fromStdString(usage.tabs)});
    return false;
}

}  // namespace

// --- Alias pages ------------------------------------------------------------------------------

template <class T, class Dialog>
bool CAliasTabT<T, Dialog>::RunEditor(T& entry, bool add) {
    // The entry is overwritten only on acceptance, so after a cancel the caller still has what it
    // passed in.
    Dialog dlg(this, doc_, add);
    if (!add) dlg.SetEntry(entry);
    if (dlg.exec() != QDialog::Accepted) return false;
    entry = dlg.Entry();
    return true;
}

// The entry joins the list only after the dialog is accepted. Added() runs on the stored object
// before the model refreshes, so the new row already shows what that hook fills in.
template <class T, class Dialog>
void CAliasTabT<T, Dialog>::OnAdd() {
    T entry;
    if (!RunEditor(entry, true)) {
        Cancelled();
        return;
    }
    entries_.push_back(std::make_unique<T>(std::move(entry)));
    Added(*entries_.back());
    Changed(static_cast<int>(entries_.size()) - 1);
    emit AliasesChanged();
}

// The dialog works on a copy. Built-in aliases are refused before it opens.
template <class T, class Dialog>
void CAliasTabT<T, Dialog>::OnEdit() {
    const int index = SelectedIndex();
    if (index < 0) return;
    T& alias = *entries_.at(static_cast<size_t>(index));
    if (BuiltIn(alias)) {
        ShowStr(this, str::kCannotEditAnywhere);
        return;
    }
    T edited = alias;
    if (!RunEditor(edited, false)) return;
    // The hook has to run before the assignment below, while the old values, such as the name to
    // be replaced in references, can still be read.
    Edited(alias, edited);
    // Assigns into the existing object, so its address stays the same and pointers to the alias
    // remain valid.
    alias = std::move(edited);
    Changed(index);
    emit AliasesChanged();
}

// Delete() decides whether the alias may go and tells the user when it may not; in that case the
// document is not marked as modified. After a deletion no row is selected.
template <class T, class Dialog>
void CAliasTabT<T, Dialog>::OnDelete() {
    const int index = SelectedIndex();
    if (index < 0 || !ConfirmDelete()) return;
    if (!Delete(entries_.at(static_cast<size_t>(index)).get())) return;
    Changed(-1);
    emit AliasesChanged();
}

// Runs from the model's rename handler while the label is being edited, which is why refusals are
// shown later. True means the name stands, and an unchanged name returns true without marking the
// document modified.
template <class T, class Dialog>
bool CAliasTabT<T, Dialog>::Rename(int index, const QString& typed) {
    T& alias = *entries_.at(static_cast<size_t>(index));
    if (BuiltIn(alias)) {
        ShowLater(this, LoadStr(str::kCannotEditAnywhere));
        return false;
    }
    QString text = typed;
    bool unchanged = false;
    if (!CheckNewName(this, entries_, alias, text, duplicateId_, &unchanged)) return false;
    if (unchanged) return true;
    if (!ApplyRename(alias, text.toStdString())) return false;
    doc_.MarkModified();
    emit AliasesChanged();
    return true;
}

// The template members are defined in this source file, so each alias type and dialog pair needs
// an instantiation here; without it a new alias page would not link.
template class CAliasTabT<document::CServerAlias, CServerDlg>;
template class CAliasTabT<document::CNetworkAlias, CNetworkDlg>;
template class CAliasTabT<document::CGroupAlias, CGroupAliasDlg>;
template class CAliasTabT<document::CTimeAlias, CTimeDlg>;

// --- CServerTab -----------------------------------------------------------------------------

CServerTab::CServerTab(CPolicyDoc& doc, QWidget* parent)
    : CAliasTabT(doc, doc.serverAliases, LoadStr(str::kTabServerAliases), 14,
                 new CServerAliasModel(doc), str::kServerAliasDefined, parent) {}

// Checks for use first and deletes only when the alias is unused.
bool CServerTab::Delete(const document::CServerAlias* alias) {
    if (doc_.ServerAliasInUse(*alias)) {
        ShowStr(this, str::kServerAliasInUse, {QString::fromStdString(alias->name)});
        return false;
    }
    doc_.DeleteServerAlias(alias);
    return true;
}

bool CServerTab::ApplyRename(document::CServerAlias& alias, const std::string& name) {
    return doc_.RenameServerAlias(alias, name);
}

// --- CNetworkTab ----------------------------------------------------------------------------

CNetworkTab::CNetworkTab(CPolicyDoc& doc, QWidget* parent)
    : CAliasTabT(doc, doc.networkAliases, LoadStr(str::kTabNetworkAliases), 15,
                 new CNetworkAliasModel(doc), str::kNetworkAliasDefined, parent) {}

bool CNetworkTab::Delete(const document::CNetworkAlias* alias) {
    const document::AliasUsage usage = doc_.NetworkAliasUsers(*alias);
    if (!usage.free) {
        // An alias that is not free but has no pages to name gets the general refusal, since the
        // in-use message would have no pages to list.
        if (usage.tabs.empty()) {
            ShowStr(this, str::kCannotEditAnywhere);
            return false;
        }
        return SayWhereUsed(this, str::kNetworkAliasInUse, alias->name, usage);
    }
    doc_.DeleteNetworkAlias(alias);
    return true;
}

bool CNetworkTab::ApplyRename(document::CNetworkAlias& alias, const std::string& name) {
    return doc_.RenameNetworkAlias(alias, name);
}

bool CNetworkTab::BuiltIn(const document::CNetworkAlias& alias) const {
    return doc_.IsBuiltIn(&alias);
}

// --- CUserTab -------------------------------------------------------------------------------

CUserTab::CUserTab(CPolicyDoc& doc, QWidget* parent)
    : CAliasTabT(doc, doc.groupAliases, LoadStr(str::kTabGroupAliases), 16,
                 new CGroupAliasModel(doc), str::kGroupAliasDefined, parent) {}

// Runs once the alias is in the document's list, as the members are collected by the document for
// the stored entry.
void CUserTab::Added(document::CGroupAlias& alias) {
    doc_.CollectMembers(alias);
}

// The list may have changed even though the dialog was cancelled, so the rows and buttons are
// brought up to date anyway.
void CUserTab::Cancelled() {
    Model()->Refresh();
    UpdateButtons();
}

// Replaces the shared editing because the alias object may be gone when the dialog closes. The old
// address is then only compared with the list's entries and not dereferenced.
void CUserTab::OnEdit() {
    const int index = SelectedIndex();
    if (index < 0) return;
    const document::CGroupAlias* original = doc_.groupAliases.at(static_cast<size_t>(index)).get();
    CGroupAliasDlg dlg(this, doc_, false);
    dlg.SetEntry(*original);
    const bool accepted = dlg.exec() == QDialog::Accepted;
    // The dialogs may have dropped the alias whose last member they deleted: find the edited
    // one again, or add it back.
    auto it = std::find_if(doc_.groupAliases.begin(), doc_.groupAliases.end(),
                           [original](const auto& g) { return g.get() == original; });
    if (!accepted) {
        Cancelled();
        return;
    }
    const document::CGroupAlias edited = dlg.Entry();
    // A dropped alias comes back as an empty entry at the end and is filled below. If 4 groups
    // shrank to 3, it gets index 3, which is also the row selected afterwards.
    if (it == doc_.groupAliases.end()) {
        doc_.groupAliases.push_back(std::make_unique<document::CGroupAlias>());
        it = doc_.groupAliases.end() - 1;
    }
    document::CGroupAlias& alias = **it;
    // The old name comes from the dialog, since the original object may no longer exist to be
    // asked.
    doc_.RenameGroupAlias(dlg.StartName(), edited.name);
    alias = edited;
    doc_.CollectMembers(alias);
    Changed(static_cast<int>(it - doc_.groupAliases.begin()));
    emit AliasesChanged();
}

// The document checks and deletes in one call. The name is read only when the alias was kept,
// because the right side of || is skipped once usage.free is true.
bool CUserTab::Delete(const document::CGroupAlias* alias) {
    const document::AliasUsage usage = doc_.DeleteGroupAlias(alias);
    return usage.free || SayWhereUsed(this, str::kGroupAliasInUse, alias->name, usage);
}

bool CUserTab::ApplyRename(document::CGroupAlias& alias, const std::string& name) {
    // The document needs the old name to find the references, so this has to come before the name
    // is overwritten.
    doc_.RenameGroupAlias(alias.name, name);
    alias.name = name;
    return true;
}

// --- CTimeTab -------------------------------------------------------------------------------

CTimeTab::CTimeTab(CPolicyDoc& doc, QWidget* parent)
    : CAliasTabT(doc, doc.timeAliases, LoadStr(str::kTabTimeAliases), 30, new CTimeAliasModel(doc),
                 str::kTimeAliasDefined, parent) {}

// Called before the edited values are stored, so alias still holds the old name. References are
// renamed only if the name differs.
void CTimeTab::Edited(const document::CTimeAlias& alias, const document::CTimeAlias& edited) {
    if (edited.name != alias.name) doc_.RenameTimeAlias(alias.name, edited.name);
}

bool CTimeTab::Delete(const document::CTimeAlias* alias) {
    const document::AliasUsage usage = doc_.DeleteTimeAlias(alias);
    return usage.free || SayWhereUsed(this, str::kTimeAliasInUse, alias->name, usage);
}

bool CTimeTab::ApplyRename(document::CTimeAlias& alias, const std::string& name) {
    doc_.RenameTimeAlias(alias.name, name);
    alias.name = name;
    return true;
}

// --- Arrangeable pages ----------------------------------------------------------------------

namespace {

// Sets the entry's changed mark for the shared page code below.
template <class T>
void MarkChanged(T& entry) {
    entry.changed = true;
}
// Routes get no mark; the empty version lets the shared template serve them too. It has to be
// declared before the instantiation for routes below.
template <>
void MarkChanged(document::CRoute&) {}

}  // namespace

template <class T>
void CArrangeTabT<T>::OnAdd() {
    T entry;
    if (!RunEditor(entry, true)) return;
    MarkChanged(entry);
    entries_.push_back(std::make_unique<T>(std::move(entry)));
    Changed(static_cast<int>(entries_.size()) - 1);
}

// Edits a copy, so a cancelled dialog leaves the entry and its mark as they were. An accepted one
// is marked even if no value differs.
template <class T>
void CArrangeTabT<T>::OnEdit() {
    const int index = SelectedIndex();
    if (index < 0) return;
    T& target = *entries_.at(static_cast<size_t>(index));
    T draft = target;
    if (!RunEditor(draft, false)) return;
    MarkChanged(draft);
    target = std::move(draft);
    Changed(index);
}

template <class T>
void CArrangeTabT<T>::OnDelete() {
    const int index = SelectedIndex();
    if (index < 0 || !ConfirmDelete()) return;
    doc_.Remove(entries_, entries_.at(static_cast<size_t>(index)).get());
    // Selects the entry that moved into the gap, or the new last one: deleting index 2 of 3 gives
    // min(2, 1) = 1. An emptied list gives -1, which clears the selection.
    Changed(std::min(index, static_cast<int>(entries_.size()) - 1));
}

// Moves an entry so that it ends up at index to. Since it is taken out first, to needs no
// correction: in A B C D, moving 0 to 2 leaves B C D and then gives B C A D. For the last position
// the insertion falls exactly on the end.
template <class T>
void CArrangeTabT<T>::MoveEntry(int from, int to, bool byArrow) {
    const int count = static_cast<int>(entries_.size());
    if (from < 0 || from >= count || to < 0 || to >= count || from == to) return;
    std::unique_ptr<T> moved = std::move(entries_.at(static_cast<size_t>(from)));
    entries_.erase(entries_.begin() + from);
    // Only an arrow move marks the entry as changed; a drag passes false and leaves the mark as it
    // was.
    if (byArrow) MarkChanged(*moved);
    entries_.insert(entries_.begin() + to, std::move(moved));
    Changed(to);
    List()->setFocus();
}

// Each entry type with an ordered page needs an instantiation here, as the template's members are
// defined in this source file.
template class CArrangeTabT<document::CProxyChain>;
template class CArrangeTabT<document::CRoute>;
template class CArrangeTabT<document::CAuthRule>;
template class CArrangeTabT<document::CFilterRule>;
template class CArrangeTabT<document::CAccessRule>;

// This page edits doc.proxyChains, whatever its name suggests; doc.routes belongs to
// CInterfaceTab.
CRouteTab::CRouteTab(CPolicyDoc& doc, QWidget* parent)
    : CArrangeTabT(doc, doc.proxyChains, LoadStr(str::kTabProxyChaining), 17,
                   new CProxyChainModel(doc), parent) {}

// Fills the entry and returns true only on acceptance, which the shared OnAdd() and OnEdit() rely
// on. An existing entry is loaded into the dialog first; a new one starts from the dialog's own
// defaults.
bool CRouteTab::RunEditor(document::CProxyChain& entry, bool add) {
    CProxyChainDlg dlg(this, doc_, add);
    if (!add) dlg.SetEntry(entry);
    if (dlg.exec() != QDialog::Accepted) return false;
    entry = dlg.Entry();
    return true;
}

CInterfaceTab::CInterfaceTab(CPolicyDoc& doc, QWidget* parent)
    : CArrangeTabT(doc, doc.routes, LoadStr(str::kTabNetworkInterfaces), 18, new CRouteModel(doc),
                   parent) {}

bool CInterfaceTab::RunEditor(document::CRoute& entry, bool add) {
    CRouteDlg dlg(this, doc_, add);
    if (!add) dlg.SetEntry(entry);
    if (dlg.exec() != QDialog::Accepted) return false;
    entry = dlg.Entry();
    return true;
}

CAuthTab::CAuthTab(CPolicyDoc& doc, QWidget* parent)
    : CArrangeTabT(doc, doc.authRules, LoadStr(str::kTabAuthentication), 19,
                   new CAuthRuleModel(doc), parent) {}

bool CAuthTab::RunEditor(document::CAuthRule& entry, bool add) {
    CAuthDlg dlg(this, doc_, add);
    if (!add) dlg.SetEntry(entry);
    if (dlg.exec() != QDialog::Accepted) return false;
    entry = dlg.Entry();
    return true;
}

CFilterTab::CFilterTab(CPolicyDoc& doc, QWidget* parent)
    : CArrangeTabT(doc, doc.filterRules, LoadStr(str::kTabFiltering), 20, new CFilterRuleModel(doc),
                   parent) {}

// Filter and access rules share one dialog class, so the mode has to match the setter and getter
// used here.
bool CFilterTab::RunEditor(document::CFilterRule& entry, bool add) {
    CRuleDlg dlg(this, doc_, CRuleDlg::Mode::Filter, add);
    if (!add) dlg.SetFilterRule(entry);
    if (dlg.exec() != QDialog::Accepted) return false;
    entry = dlg.FilterRule();
    return true;
}

CAccessTab::CAccessTab(CPolicyDoc& doc, QWidget* parent)
    : CArrangeTabT(doc, doc.accessRules, LoadStr(str::kTabAccessControl), 21,
                   new CAccessRuleModel(doc), parent) {}

// The access counterpart of the filter page's editor: same dialog class, but Access mode with the
// access rule calls.
bool CAccessTab::RunEditor(document::CAccessRule& entry, bool add) {
    CRuleDlg dlg(this, doc_, CRuleDlg::Mode::Access, add);
    if (!add) dlg.SetAccessRule(entry);
    if (dlg.exec() != QDialog::Accepted) return false;
    entry = dlg.AccessRule();
    return true;
}

}  // namespace ruleadm
