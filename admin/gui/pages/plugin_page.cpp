/*
 * Builds a tree of the document's modules, grouped by kind, and carries out the commands that add,
 * delete, edit and describe them. The module list in the document is the master copy: tree items
 * hold just an index into it, so a handler that changes the list or an entry marks the document
 * modified and calls Reload, which throws the tree away and builds it again. Handlers start from
 * the selected item, which SelectedModule turns back into an entry. AddFile goes from a file
 * through stub choice, identification and a duplicate check to a new entry, while EditModule picks
 * a dialog by stub name.
 */
#include "admin/gui/pages/plugin_page.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QStyle>
#include <QVBoxLayout>
#include <memory>

#include "admin/gui/modules/module_dialogs.h"
#include "admin/gui/modules/module_identify.h"
#include "admin/gui/modules/ssl_config_sheet.h"
#include "admin/gui/pages/control_ids.h"
#include "admin/gui/shell/browse.h"
#include "admin/gui/shell/controls.h"
#include "admin/gui/shell/message.h"
#include "admin/gui/shell/strings.h"

namespace ruleadm {
namespace {

// The values index both kCategories and categories_, so the order here and in those arrays must
// agree. kAuthentication has to come before kIncoming and kOutgoing, because Reload hangs these
// two under an item it must already have created.
enum Category { kAuthentication, kIncoming, kOutgoing, kFilters, kCommands, kAccess, kUnknown };

// Label and about message of each category, in tree order.
constexpr struct {
    str::Id text;
    str::Id about;
} kCategories[] = {{str::kCategoryAuthentication, str::kAboutAuthorizationHandlers},
                   {str::kCategoryIncoming, str::kAboutClientAuthentication},
                   {str::kCategoryOutgoing, str::kAboutServerToServer},
                   {str::kCategoryFilters, str::kAboutContentFilters},
                   {str::kCategoryCommands, str::kAboutCommandFilters},
                   {str::kCategoryAccessControl, str::kAboutAuthorizationFilters},
                   {str::kCategoryUnknown, str::kAboutUnknownModules}};

// Matches the whole value, not single bits: 2 and 1026 give kIncoming, but a combination such as 6
// (2 and 4 together) matches no case and lands in kUnknown, as does 0.
int CategoryOf(int kindFlags) {
    switch (kindFlags) {
        case 1:
        case 1025:
            return kOutgoing;
        case 2:
        case 1026:
            return kIncoming;
        case 4:
            return kFilters;
        case 32:
            return kAccess;
        default:
            return kUnknown;
    }
}

// The whole name must match, ignoring case: "HTTP_Filter" equals "http_filter", but "http_filter2"
// does not.
bool IsStub(const std::string& stub, std::initializer_list<const char*> names) {
    const QString s = QString::fromStdString(stub);
    for (const char* n : names)
        if (s.compare(QLatin1String(n), Qt::CaseInsensitive) == 0) return true;
    return false;
}

// Runs a parameter dialog; on OK stores its string into the entry.
template <class D, class... Args>
bool RunDialog(QWidget* parent, document::CModuleEntry& entry, Args... args) {
    // The extra arguments go between the entry and the parent, so a dialog used here needs its
    // constructor parameters in that order. On Cancel this function returns before it assigns
    // anything to the entry.
    D dialog(entry, args..., parent);
    if (dialog.exec() != QDialog::Accepted) return false;
    entry.parameters = dialog.Parameters();
    return true;
}

}  // namespace

// Keeps a reference to the document, which must therefore outlive the page. The widgets have to
// exist before the closing Reload, since that reaches UpdateButtons, which uses the tree and two
// of the buttons.
CPluginTab::CPluginTab(document::CPolicyDoc& doc, QWidget* parent)
    : CSheetPage(tr("Plugins"), 2, parent), doc_(doc) {
    setObjectName(QStringLiteral("page_134"));
    tree_ = Tag(new QTreeWidget(this), ctl::kModuleTree, "tree");
    tree_->setHeaderHidden(true);
    tree_->setColumnCount(1);
    add_ = Tag(new QPushButton(tr("&Add..."), this), ctl::kAddModule, "add");
    delete_ = Tag(new QPushButton(tr("&Delete"), this), ctl::kDeleteModule, "delete");
    edit_ = Tag(new QPushButton(tr("&Edit..."), this), ctl::kEditModule, "edit");
    about_ = Tag(new QPushButton(tr("A&bout..."), this), ctl::kAboutModule, "about");
    auto* buttons = new QVBoxLayout;
    for (QPushButton* b : {add_, delete_, edit_, about_}) buttons->addWidget(b);
    buttons->addStretch();
    auto* layout = new QHBoxLayout(this);
    layout->addWidget(tree_, 1);
    layout->addLayout(buttons);

    connect(add_, &QPushButton::clicked, this, &CPluginTab::OnAdd);
    connect(delete_, &QPushButton::clicked, this, &CPluginTab::OnDelete);
    connect(edit_, &QPushButton::clicked, this, &CPluginTab::OnEdit);
    connect(about_, &QPushButton::clicked, this, &CPluginTab::OnAbout);
    connect(tree_, &QTreeWidget::itemSelectionChanged, this, &CPluginTab::UpdateButtons);
    connect(tree_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
        // Category items have no index under kModuleRole, so a double click on one does nothing.
        if (item->data(0, kModuleRole).isValid()) OnEdit();
    });
    // The tree always stays fully expanded.
    connect(tree_, &QTreeWidget::itemCollapsed, this,
            [this](QTreeWidgetItem* item) { tree_->expandItem(item); });
    Reload();
}

int CPluginTab::CategoryTextId(int kindFlags) {
    return kCategories[CategoryOf(kindFlags)].text;
}

// Returns null between a Clear and the next Reload, when there are no category items.
QTreeWidgetItem* CPluginTab::CategoryFor(int kindFlags) const {
    return categories_[CategoryOf(kindFlags)];
}

void CPluginTab::Clear() {
    // Clearing the tree deletes its items, so the pointers in categories_ would dangle if they
    // were not reset with it.
    tree_->clear();
    for (auto*& c : categories_) c = nullptr;
    UpdateButtons();
}

void CPluginTab::Reload() {
    // Puts the directory back to the default on each reload; a caller that wants to keep the last
    // one used has to save and restore it, as AddFile does.
    moduleDir_ = ModuleDirectory();
    Clear();
    const QIcon empty = style()->standardIcon(QStyle::SP_DirClosedIcon);
    const QIcon filled = style()->standardIcon(QStyle::SP_DirOpenIcon);
    const QIcon module = style()->standardIcon(QStyle::SP_FileIcon);
    for (int i = 0; i < 7; ++i) {
        auto* item = new QTreeWidgetItem(QStringList{LoadStr(kCategories[i].text)});
        item->setData(0, kAboutRole, kCategories[i].about);
        // Authentication starts with the open icon because it is given two child categories even
        // when there are no modules. The others start closed and change once a module is put in
        // them.
        item->setIcon(0, i == kAuthentication ? filled : empty);
        if (i == kIncoming || i == kOutgoing) {
            categories_[kAuthentication]->addChild(item);
        } else {
            tree_->addTopLevelItem(item);
        }
        categories_[i] = item;
    }
    for (size_t i = 0; i < doc_.modules.size(); ++i) {
        const document::CModuleEntry& m = *doc_.modules[i];
        QTreeWidgetItem* category = categories_[CategoryOf(m.kindFlags)];
        auto* item = new QTreeWidgetItem(QStringList{QString::fromStdString(m.displayName)});
        // The index holds good just as long as the list keeps its order and length. After an erase
        // at 2, the entry that was at 3 is at 2, so old items would point to the wrong module
        // until the tree is rebuilt.
        item->setData(0, kModuleRole, static_cast<int>(i));
        item->setIcon(0, module);
        category->addChild(item);
        category->setIcon(0, filled);
    }
    tree_->expandAll();
    UpdateButtons();
}

// Returns null for no selection, for a category and for an index past the end of the list. The
// pointer belongs to the document and dies when the entry is erased.
document::CModuleEntry* CPluginTab::SelectedModule() const {
    QTreeWidgetItem* item = tree_->currentItem();
    // An item can stay current after it has been deselected, so being current is not enough to
    // count as the user's choice.
    if (item == nullptr || !item->isSelected()) return nullptr;
    const QVariant index = item->data(0, kModuleRole);
    if (!index.isValid()) return nullptr;
    const size_t i = static_cast<size_t>(index.toInt());
    return i < doc_.modules.size() ? doc_.modules[i].get() : nullptr;
}

void CPluginTab::UpdateButtons() {
    // Edit and Delete need a module. About is left alone because it also works on a category.
    const bool module = SelectedModule() != nullptr;
    edit_->setEnabled(module);
    delete_->setEnabled(module);
}

void CPluginTab::OnAdd() {
    QFileDialog* dialog =
        MakeFileDialog(this, LoadStr(str::kTitleAddModule), str::kFilterSharedModules,
                       QStringLiteral(".so"), QString());
    dialog->setDirectory(moduleDir_);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    QString chosen;
    if (dialog->exec() == QDialog::Accepted && !dialog->selectedFiles().isEmpty())
        chosen = dialog->selectedFiles().constFirst();
    // The path has been copied into chosen by now, so the dialog can go before AddFile opens
    // dialogs of its own.
    delete dialog;
    if (!chosen.isEmpty()) AddFile(chosen);
}

void CPluginTab::AddFile(const QString& path) {
    const QFileInfo info(path);
    // The file name without its last suffix is the first guess at the stub:
    // "/opt/m/http_filter.so" gives "http_filter". The guess stands if enumeration fails or yields
    // no names.
    QString stub = info.completeBaseName();
    // Set before identification, so the next Add opens in this directory even if this file is
    // refused.
    moduleDir_ = info.absolutePath();
    const QString file = info.absoluteFilePath();

    // A module file may hold several modules and names them through STUB_enumerate.
    QStringList stubs;
    IdentifyResult failure;
    if (EnumerateStubs(file, stub, &stubs, &failure)) {
        if (stubs.size() >= 2) {
            CSelectModuleDialog select(stubs, this);
            // Leaving the choice open cancels the whole addition; the document has not been
            // touched yet.
            if (select.exec() != QDialog::Accepted || select.Selected().isEmpty()) return;
            stub = select.Selected();
        } else if (stubs.size() == 1) {
            stub = stubs.constFirst();
        }
    }

    const IdentifyResult r = IdentifyModule(file, stub);
    if (!r.identity) {
        ShowStr(this, str::kLoadFailed, {path, IdentifyFailureText(r)});
        return;
    }
    const ModuleIdentity& id = *r.identity;
    // For these kinds the pair of kind flags and method number must be unique in the document.
    // With kind 2, method 5 present, another 2/5 is refused, but 1026/5 is accepted because the
    // flags differ. Modules of other kinds skip the check and may repeat.
    if (id.kindFlags == 1 || id.kindFlags == 2 || id.kindFlags == 4 || id.kindFlags == 32 ||
        id.kindFlags == 1025 || id.kindFlags == 1026) {
        for (const auto& m : doc_.modules) {
            if (m->kindFlags == id.kindFlags && m->methodNumber == id.methodNumber) {
                const QString newName =
                    QString::fromStdString(id.hasDisplayName ? id.displayName : file.toStdString());
                ShowStr(this, str::kModuleAlreadyProvides,
                        {QString::fromStdString(m->displayName), newName});
                return;
            }
        }
    }
    auto entry = std::make_unique<document::CModuleEntry>();
    entry->name = stub.toStdString();
    entry->file = file.toStdString();
    ApplyIdentity(*entry, id);
    doc_.modules.push_back(std::move(entry));
    // Reload resets moduleDir_, so the directory of the added file is carried across it.
    const QString keepDir = moduleDir_;
    doc_.MarkModified();
    Reload();
    moduleDir_ = keepDir;
}

// Looks through the rules for uses of the module's method first, and erases the entry only if none
// is found; otherwise it lists the tabs that hold those rules.
void CPluginTab::OnDelete() {
    document::CModuleEntry* m = SelectedModule();
    if (m == nullptr) return;
    QStringList tabs;
    auto note = [&tabs](str::Id id) {
        const QString name = LoadStr(id);
        // Several rules on one tab, or both checks below, can report the same tab, which should be
        // listed once.
        if (!tabs.contains(name)) tabs << name;
    };
    const std::string& method = m->methodName;
    // Bits are tested here, unlike in CategoryOf, so a module with both bits set goes through both
    // checks.
    if (m->kindFlags & document::CModuleEntry::kFilter) {
        for (const auto& f : doc_.filterRules)
            if (f->filterName == method) note(str::kTabFiltering);
    }
    // An empty name must be kept out: searching a string for "" succeeds at position 0, so each
    // rule would seem to use the module.
    if ((m->kindFlags & document::CModuleEntry::kServerAuthentication) && !method.empty()) {
        for (const auto& a : doc_.authRules)
            if (a->methods.find(method) != std::string::npos) note(str::kTabAuthentication);
        for (const auto& f : doc_.filterRules)
            if (f->methods.find(method) != std::string::npos) note(str::kTabFiltering);
        for (const auto& a : doc_.accessRules)
            if (a->methods.find(method) != std::string::npos) note(str::kTabAccessControl);
    }
    if (tabs.isEmpty()) {
        for (auto it = doc_.modules.begin(); it != doc_.modules.end(); ++it) {
            if (it->get() == m) {
                doc_.modules.erase(it);
                // The erase invalidates the iterator and destroys the entry, so the loop must
                // stop, and m and method must not be used from here on.
                break;
            }
        }
    } else {
        ShowStr(this, str::kModuleInUse,
                {QString::fromStdString(method), tabs.join(QLatin1Char('\n'))});
    }
    doc_.MarkModified();
    Reload();
}

void CPluginTab::OnAbout() {
    QTreeWidgetItem* item = tree_->currentItem();
    if (item == nullptr || !item->isSelected()) return;
    const QVariant about = item->data(0, kAboutRole);
    // Only category items carry a message id, so this test separates them from modules, whose text
    // comes from the entry.
    if (about.isValid()) {
        ShowMessage(this, LoadStr(static_cast<str::Id>(about.toInt())), QMessageBox::Ok,
                    QMessageBox::Information);
        return;
    }
    const document::CModuleEntry* m = SelectedModule();
    ShowMessage(
        this,
        m != nullptr ? QString::fromStdString(m->aboutText) : LoadStr(str::kAboutUnknownModules),
        QMessageBox::Ok, QMessageBox::Information);
}

void CPluginTab::OnEdit() {
    document::CModuleEntry* m = SelectedModule();
    if (m == nullptr) return;
    if (EditModule(*m)) {
        doc_.MarkModified();
        // Editing an unidentified module can give it a kind and so move it to another category,
        // which is why the tree is rebuilt.
        Reload();
    }
}

bool CPluginTab::EditModule(document::CModuleEntry& m) {
    const std::string& stub = m.name;
    // Kind 0 marks a module that has not been identified. File and stub can then be edited too,
    // and identification is tried again with the new values. If it fails, the edits are kept and
    // the result is still true, as the entry has changed.
    if (m.kindFlags == 0) {
        CUnknownModuleDialog dialog(m, this);
        if (dialog.exec() != QDialog::Accepted) return false;
        m.file = dialog.File();
        m.name = dialog.Stub();
        m.parameters = dialog.Parameters();
        m.libraryHandle = nullptr;
        const IdentifyResult r =
            IdentifyModule(QString::fromStdString(m.file), QString::fromStdString(m.name));
        if (r.identity) ApplyIdentity(m, *r.identity);
        return true;
    }
    if (IsStub(stub, {"client_chap_basic", "client_password_basic"}))
        return RunDialog<CUserPasswordDialog>(this, m);
    if (IsStub(stub, {"server_chap_file"})) return RunDialog<CPasswordFileDialog>(this, m, false);
    if (IsStub(stub, {"server_password_file"}))
        return RunDialog<CPasswordFileDialog>(this, m, true);
    if (IsStub(stub, {"server_password_ntlogon"})) return RunDialog<CNtLogonDialog>(this, m);
    if (IsStub(stub, {"server_password_netware", "server_chap_nds"}))
        return RunDialog<CNetwareDialog>(this, m);
    if (IsStub(stub, {"server_cram_radius", "server_chap_radius", "server_password_radius"}))
        return RunDialog<CRadiusDialog>(this, m);
    if (IsStub(stub, {"http_filter"})) return RunDialog<CEditHttpFilter>(this, m);
    // Does not go through RunDialog because this editor also needs the document.
    if (IsStub(stub, {"client_ssl", "server_ssl"})) return EditSslModule(this, doc_, m);
    // What remains has no dialog. The stub names below exclude one another, so at most one
    // replaces the default message, and the result is false because nothing was changed.
    str::Id message = str::kCannotEditUnknownModule;
    if (IsStub(stub, {"server_chap_ms"})) message = str::kNoParametersLocalAccounts;
    if (IsStub(stub, {"server_cram_ace"})) message = str::kNoParametersSecureId;
    if (IsStub(stub, {"http_forward"})) message = str::kNoParameters;
    if (IsStub(stub, {"print"})) message = str::kNoParametersPrint;
    ShowMessage(this, LoadStr(message), QMessageBox::Ok, QMessageBox::Information);
    return false;
}

}  // namespace ruleadm
