/*
 * Lets the user add, rename and delete names in a sorted list while recording the net effect as
 * pairs of original and current name. Each row carries the index of its pair, so sorting can move
 * rows freely. Pairs are appended and changed but never removed, because that would shift the
 * indexes held by other rows. Starting from "ann" and "bob", renaming "ann" to "eve", deleting
 * "bob" and adding "carl" gives ("ann", "eve"), ("bob", "") and ("", "carl").
 */
#include "admin/gui/editors/single_users_dialog.h"
#include "admin/gui/editors/control_ids.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "admin/gui/shell/controls.h"
#include "admin/gui/shell/help_window.h"

namespace ruleadm {

namespace {

constexpr int kPairRole = Qt::UserRole;  // index into the pairs, -1 for a row without one

// Rows sort by their label ignoring case; the list keeps them sorted as labels change.
class NameRow : public QListWidgetItem {
  public:
    // List items are not editable by default; without this flag editItem could not open an editor
    // on the row.
    NameRow(const QString& text, int pair) : QListWidgetItem(text) {
        setFlags(flags() | Qt::ItemIsEditable);
        setData(kPairRole, pair);
    }
    bool operator<(const QListWidgetItem& other) const override {
        return text().compare(other.text(), Qt::CaseInsensitive) < 0;
    }
};

}  // namespace

CSingleUsersDlg::CSingleUsersDlg(const std::vector<std::string>& users, QWidget* parent)
    : QDialog(parent) {
    setObjectName(QStringLiteral("dialog_198"));
    setWindowTitle(tr("Single Users"));
    list_ = Tag(new QListWidget(this), ctl::kList, "list");
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setEditTriggers(QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked);
    auto* add = Tag(new QPushButton(tr("&Add"), this), ctl::kAdd, "add");
    auto* edit = Tag(new QPushButton(tr("&Edit"), this), ctl::kEdit, "edit");
    delete_ = Tag(new QPushButton(tr("&Delete"), this), ctl::kRemove, "delete");
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    Tag(buttons->button(QDialogButtonBox::Ok), ctl::kOk, "ok");
    Tag(buttons->button(QDialogButtonBox::Cancel), ctl::kCancel, "cancel");

    auto* side = new QVBoxLayout;
    side->addWidget(add);
    side->addWidget(edit);
    side->addWidget(delete_);
    side->addStretch();
    auto* top = new QHBoxLayout;
    top->addWidget(list_);
    top->addLayout(side);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(buttons);

    filling_ = true;
    for (const std::string& user : users) {
        // The size before the push is the index the new pair will get, so the row must be built
        // first. Repeated names each get a row and a pair of their own.
        list_->addItem(
            new NameRow(QString::fromStdString(user), static_cast<int>(changes_.size())));
        changes_.push_back({user, user});
    }
    filling_ = false;
    // Switched on after filling, so the list is sorted once; from here on, added or renamed rows
    // move to their place by themselves.
    list_->setSortingEnabled(true);
    list_->sortItems();
    if (list_->count() > 0) list_->setCurrentRow(0);
    delete_->setEnabled(list_->count() > 0);

    connect(add, &QPushButton::clicked, this, &CSingleUsersDlg::OnAdd);
    connect(edit, &QPushButton::clicked, this, &CSingleUsersDlg::OnEdit);
    connect(delete_, &QPushButton::clicked, this, &CSingleUsersDlg::OnDelete);
    connect(list_, &QListWidget::itemChanged, this, &CSingleUsersDlg::OnLabelEdited);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    InstallHelp(this, 16);
}

void CSingleUsersDlg::OnAdd() {
    filling_ = true;
    // The row starts without a pair and gets one when OnLabelEdited accepts its first label; until
    // then it adds nothing to the changes.
    auto* row = new NameRow(tr("New Single User"), -1);
    list_->addItem(row);
    filling_ = false;
    // Uses the item and not a row number, since sorting decides where the new row ends up.
    list_->setCurrentItem(row);
    delete_->setEnabled(true);
    list_->editItem(row);
}

void CSingleUsersDlg::OnEdit() {
    if (QListWidgetItem* row = list_->currentItem()) list_->editItem(row);
}

void CSingleUsersDlg::OnLabelEdited(QListWidgetItem* row) {
    // setText and setData on a row raise itemChanged again; the flag stops this handler from
    // reacting to its own writes.
    if (filling_) return;
    const std::string text = row->text().trimmed().toStdString();
    const int pair = row->data(kPairRole).toInt();
    if (text.empty()) {
        // An edit that ends without text changes nothing: the label comes back.
        filling_ = true;
        // A row with a pair returns to its last accepted name, which may already differ from the
        // original; one never named returns to the placeholder.
        row->setText(pair >= 0 ? QString::fromStdString(changes_[static_cast<size_t>(pair)].current)
                               : tr("New Single User"));
        filling_ = false;
        return;
    }
    filling_ = true;
    if (pair < 0) {
        row->setData(kPairRole, static_cast<int>(changes_.size()));
        changes_.push_back({"", text});
    } else {
        changes_[static_cast<size_t>(pair)].current = text;
    }
    // Writes the trimmed text back, so the label matches the recorded name. This can move the row,
    // which does no harm as nothing here depends on its position.
    row->setText(QString::fromStdString(text));
    filling_ = false;
}

void CSingleUsersDlg::OnDelete() {
    const int at = list_->currentRow();
    if (at < 0) return;
    QListWidgetItem* row = list_->item(at);
    const int pair = row->data(kPairRole).toInt();
    // An empty current name marks the deletion while the original stays on record. A row added and
    // deleted in the same session leaves a pair with both names empty.
    if (pair >= 0) changes_[static_cast<size_t>(pair)].current.clear();
    // takeItem hands over ownership, so the row must be deleted here, after its pair index has
    // been read.
    delete list_->takeItem(at);
    // Selects the row above the deleted one, or the new first row when the top one went: deleting
    // row 2 selects row 1, deleting row 0 selects row 0.
    if (list_->count() > 0) list_->setCurrentRow(std::max(0, at - 1));
    delete_->setEnabled(list_->count() > 0);
}

}  // namespace ruleadm
