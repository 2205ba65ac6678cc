/*
 * Offers accounts, aliases, single users and certificate subjects in a tree, and holds the members
 * picked from them in a sorted list beside it. items_ owns the MemberItem objects; Qt rows carry
 * raw pointers to them, and an item has at most one row, so choosing a member moves it out of the
 * tree. Build comes before PlaceMembers because it clears both panes. PlaceMembers parses a stored
 * string, opening domains and users folders as needed to find accounts, and MemberString turns the
 * list back into such a string. Confirmed dialog changes update the tree, the list and the
 * document together.
 */
#include "admin/gui/editors/group_members_dialog.h"
#include "admin/gui/editors/control_ids.h"

#include <strings.h>
#include <QApplication>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>
#include <cctype>

#include "admin/gui/shell/controls.h"
#include "admin/gui/shell/message.h"
#include "admin/gui/shell/strings.h"
#include "platform/accounts.h"

namespace ruleadm {

namespace {

constexpr int kItemRole = Qt::UserRole + 1;   // MemberItem*
constexpr int kImageRole = Qt::UserRole + 2;  // image-list index, for tests and the picture

// Works byte by byte. The cast to unsigned char is needed because toupper is undefined for
// negative char values other than EOF.
std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The size test comes first because the comparison covers only a.size() characters: without it
// "HOST" would equal "HOST2".
bool SameNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool LessNoCase(const std::string& a, const std::string& b) {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

// Knows one domain, the machine itself. For another name the domain calls return nullopt, which
// Expand tells apart from an empty vector: the first means the domain is unknown, the second that
// it has no accounts.
class LocalDirectory : public CAccountDirectory {
  public:
    std::string MachineName() const override { return platform::LocalMachineName(); }
    std::vector<std::string> MachineGroups() const override { return platform::LocalGroupNames(); }
    std::vector<std::string> MachineUsers() const override { return platform::LocalUserNames(); }
    std::optional<std::vector<std::string>> DomainGroups(const std::string& d) const override {
        if (!SameNoCase(d, MachineName())) return std::nullopt;
        return MachineGroups();
    }
    std::optional<std::vector<std::string>> DomainUsers(const std::string& d) const override {
        if (!SameNoCase(d, MachineName())) return std::nullopt;
        return MachineUsers();
    }
};

// Holds null until SetAccountDirectory is called. A chooser copies the pointer in its constructor,
// so a later change reaches new choosers only, and the shared ownership keeps the old directory
// alive for those still using it.
std::shared_ptr<CAccountDirectory>& CurrentDirectory() {
    static std::shared_ptr<CAccountDirectory> directory;
    return directory;
}

// The fixed properties of a kind, copied into an item by NewItem and SetSubjectKind. The image
// numbers are indexes for MemberImage.
struct KindInfo {
    const char* category;
    const char* prefix;
    int image, selectedImage;
};

// The prefixes must agree with the table in ParseMember, or a string written by MemberString would
// be read back as another kind. The categories of the SSL, alias and single-user folders also
// serve as their item names, by which FolderOf looks them up. A kind without its own case is
// treated as a single user.
KindInfo Info(int kind) {
    switch (kind) {
        case MemberItem::kDomain:
            return {"Account Domain", "", 3, 3};
        case MemberItem::kMachine:
            return {"Local Accounts", "", 2, 2};
        case MemberItem::kNtGroup:
            return {"Group", "+NT:", 1, 1};
        case MemberItem::kNtUsersFolder:
            return {" Users", "", 7, 8};
        case MemberItem::kNtUser:
            return {"User", "NT:", 0, 0};
        case MemberItem::kNdsTree:
            return {"Novell NDS Tree", "", 5, 5};
        case MemberItem::kNdsOrganization:
            return {"Novell NDS Organization", "", 6, 6};
        case MemberItem::kNdsGroup:
            return {"Novell NDS Group", "+NDS:", 1, 1};
        case MemberItem::kNdsUsersFolder:
            return {" Users", "", 7, 8};
        case MemberItem::kNdsUser:
            return {"Novell NDS User", "NDS:", 0, 0};
        case MemberItem::kSslFolder:
            return {"SSL Users", "", 7, 8};
        case MemberItem::kSslGroup:
            return {"SSL Certificate Group", "+SSL:", 1, 1};
        case MemberItem::kSslUser:
            return {"SSL Certificate User", "SSL:", 0, 0};
        case MemberItem::kAliasFolder:
            return {"Quorvane User Aliases", "", 7, 8};
        case MemberItem::kAlias:
            return {"Quorvane User Alias", "@", 4, 4};
        case MemberItem::kSingleUserFolder:
            return {"Single Users", "", 7, 8};
        default:
            return {"Single User", "", 0, 0};
    }
}

// The text of a tree row; rows of the chosen list show the path instead. With the name HOST, the
// machine reads "HOST - Local Accounts" and its users folder "HOST Users", while an account shows
// its bare name.
QString Label(const MemberItem& item) {
    const QString name = QString::fromStdString(item.name);
    switch (item.kind) {
        case MemberItem::kDomain:
        case MemberItem::kMachine:
        case MemberItem::kNdsTree:
            return name + QStringLiteral(" - ") + QString::fromLatin1(Info(item.kind).category);
        case MemberItem::kNtUsersFolder:
        case MemberItem::kNdsUsersFolder:
            return name + QStringLiteral(" Users");
        case MemberItem::kSslFolder:
        case MemberItem::kAliasFolder:
        case MemberItem::kSingleUserFolder:
            return QString::fromLatin1(Info(item.kind).category);
        default:
            return name;
    }
}

// Groups before users folders and users; otherwise by name, ignoring case.
int Side(int kind) {
    // The result ranks siblings: 0 goes before 1. Kinds that return -1 have no rank and are
    // ordered by name alone.
    switch (kind) {
        case MemberItem::kNtGroup:
        case MemberItem::kNdsGroup:
        case MemberItem::kSslGroup:
            return 0;
        case MemberItem::kNtUsersFolder:
        case MemberItem::kNtUser:
        case MemberItem::kNdsUsersFolder:
        case MemberItem::kNdsUser:
        case MemberItem::kSslUser:
            return 1;
        default:
            return -1;
    }
}

bool SiblingLess(const MemberItem* a, const MemberItem* b) {
    // Rank decides before the name: the group "zeta" (0) precedes the users folder "HOST" (1),
    // although "host" sorts before "zeta". Two groups have equal rank and fall through to the name
    // comparison.
    const int sa = Side(a->kind), sb = Side(b->kind);
    if (sa >= 0 && sb >= 0 && sa != sb) return sa < sb;
    return LessNoCase(a->name, b->name);
}

// Kinds whose items are found by name rather than path.
bool FoundByName(int kind) {
    switch (kind) {
        case MemberItem::kDomain:
        case MemberItem::kMachine:
        case MemberItem::kNdsTree:
        case MemberItem::kNdsOrganization:
        case MemberItem::kSslFolder:
        case MemberItem::kAliasFolder:
        case MemberItem::kSingleUserFolder:
            return true;
        default:
            return false;
    }
}

// Kinds whose names Find compares without regard to case, so a stored "host/Bob" finds "HOST/bob".
// The other kinds need an exact match.
bool IsNtKind(int kind) {
    return kind == MemberItem::kNtGroup || kind == MemberItem::kNtUser ||
           kind == MemberItem::kDomain || kind == MemberItem::kMachine ||
           kind == MemberItem::kNtUsersFolder;
}

}  // namespace

std::shared_ptr<CAccountDirectory> LocalAccountDirectory() {
    return std::make_shared<LocalDirectory>();
}

void SetAccountDirectory(std::shared_ptr<CAccountDirectory> directory) {
    CurrentDirectory() = std::move(directory);
}

// The table follows the order of the image numbers in Info, and the limit 8 is its last index, so
// a new picture needs both changed. An index out of range shows picture 0. The application object
// must exist, since the icon comes from its style.
QIcon MemberImage(int index) {
    static const QStyle::StandardPixmap pictures[] = {
        QStyle::SP_FileIcon,     QStyle::SP_FileDialogDetailedView, QStyle::SP_ComputerIcon,
        QStyle::SP_DriveNetIcon, QStyle::SP_FileLinkIcon,           QStyle::SP_DirHomeIcon,
        QStyle::SP_DirLinkIcon,  QStyle::SP_DirClosedIcon,          QStyle::SP_DirOpenIcon};
    if (index < 0 || index > 8) index = 0;
    return QApplication::style()->standardIcon(pictures[index]);
}

// True for kinds that can be stored as a member, false for machines, domains, trees and folders.
// AddSelected and the Add button rely on it to refuse containers.
bool MemberItem::IsMember() const {
    switch (kind) {
        case kNtGroup:
        case kNtUser:
        case kNdsGroup:
        case kNdsUser:
        case kSslGroup:
        case kSslUser:
        case kAlias:
        case kSingleUser:
            return true;
        default:
            return false;
    }
}

// Takes one member without surrounding blanks; PlaceMembers has already split and trimmed the
// list. "+NT:HOST/staff" gives kNtGroup, the prefix "+NT:" and the decoded rest as path.
StoredMember ParseMember(std::string_view member) {
    static const std::pair<const char*, int> prefixes[] = {
        {"+NT:", MemberItem::kNtGroup},   {"NT:", MemberItem::kNtUser},
        {"+NDS:", MemberItem::kNdsGroup}, {"NDS:", MemberItem::kNdsUser},
        {"+SSL:", MemberItem::kSslGroup}, {"SSL:", MemberItem::kSslUser},
        {"@", MemberItem::kAlias}};
    // No prefix in the table begins with another one, so the order of the entries does not affect
    // the result. The match is case-sensitive: "nt:HOST/bob" matches nothing here and becomes a
    // single user with that whole text as path.
    for (const auto& [prefix, kind] : prefixes) {
        const std::string_view p(prefix);
        if (member.substr(0, p.size()) == p)
            return {kind, std::string(p), document::DecodeName(member.substr(p.size()))};
    }
    return {MemberItem::kSingleUser, "", document::DecodeName(member)};
}

CMemberChooser::CMemberChooser(document::CPolicyDoc& doc, QWidget* parent)
    : QWidget(parent), doc_(doc) {
    // The directory is fixed for the life of this chooser. The local accounts serve when none has
    // been set.
    directory_ = CurrentDirectory() ? CurrentDirectory() : LocalAccountDirectory();
    chosen_ = Tag(new QTreeWidget(this), ctl::kChosen, "chosen");
    chosen_->setColumnCount(1);
    chosen_->setHeaderLabels({tr("User")});
    chosen_->setRootIsDecorated(false);
    // Several chosen rows can be removed at once, whereas the tree allows one selected item, which
    // is why AddSelected looks at the first selected item alone.
    chosen_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    chosen_->header()->setStretchLastSection(true);
    tree_ = Tag(new QTreeWidget(this), ctl::kAvailable, "available");
    tree_->setHeaderHidden(true);
    tree_->setSelectionMode(QAbstractItemView::SingleSelection);
    add_ = Tag(new QPushButton(MemberImage(8), tr("<< &Add"), this), ctl::kAdd, "add");
    remove_ = Tag(new QPushButton(MemberImage(7), tr("&Remove >>"), this), ctl::kRemove, "remove");
    auto* single =
        Tag(new QPushButton(tr("Si&ngle Users..."), this), ctl::kSingleUsers, "singleUsers");
    auto* ssl = Tag(new QPushButton(tr("SSL &Users..."), this), ctl::kSslUsers, "sslUsers");

    auto* chosenLabel = new QLabel(tr("&Selected users and groups:"), this);
    chosenLabel->setBuddy(chosen_);
    auto* treeLabel = new QLabel(tr("A&vailable users and groups:"), this);
    treeLabel->setBuddy(tree_);
    auto* middle = new QVBoxLayout;
    middle->addStretch();
    middle->addWidget(add_);
    middle->addWidget(remove_);
    middle->addStretch();
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->addWidget(chosenLabel, 0, 0);
    grid->addWidget(treeLabel, 0, 2);
    grid->addWidget(chosen_, 1, 0);
    grid->addLayout(middle, 1, 1);
    grid->addWidget(tree_, 1, 2);
    auto* below = new QHBoxLayout;
    below->addStretch();
    below->addWidget(single);
    below->addWidget(ssl);
    grid->addLayout(below, 2, 0, 1, 3);

    connect(tree_, &QTreeWidget::itemSelectionChanged, this, &CMemberChooser::UpdateButtons);
    connect(chosen_, &QTreeWidget::itemSelectionChanged, this, &CMemberChooser::UpdateButtons);
    // A double click takes the same route as the button, and the enabled test keeps it from acting
    // on a container or a placeholder.
    connect(tree_, &QTreeWidget::itemDoubleClicked, this, [this] {
        if (add_->isEnabled()) AddSelected();
    });
    connect(chosen_, &QTreeWidget::itemDoubleClicked, this, [this] {
        if (remove_->isEnabled()) RemoveSelected();
    });
    // Opening a node loads its children. Expand returns at once for an item already loaded, so
    // closing and reopening a node, or the setExpanded call in SortChildren, does not load them
    // again.
    connect(tree_, &QTreeWidget::itemExpanded, this,
            [this](QTreeWidgetItem* t) { Expand(ItemOf(t)); });
    connect(add_, &QPushButton::clicked, this, &CMemberChooser::AddSelected);
    connect(remove_, &QPushButton::clicked, this, &CMemberChooser::RemoveSelected);
    connect(single, &QPushButton::clicked, this, &CMemberChooser::OnSingleUsers);
    connect(ssl, &QPushButton::clicked, this, &CMemberChooser::OnSslUsers);
    UpdateButtons();
}

CMemberChooser::~CMemberChooser() = default;

// Gives null for a null row. The pointer is borrowed from items_ and stays good until the item is
// discarded or Build runs.
MemberItem* CMemberChooser::ItemOf(QTreeWidgetItem* treeItem) const {
    if (treeItem == nullptr) return nullptr;
    return static_cast<MemberItem*>(treeItem->data(0, kItemRole).value<void*>());
}

// Creates the item and its tree row in one step. A non-null parent must already have a row,
// because Attach adds the new row beneath it.
MemberItem* CMemberChooser::NewItem(int kind, const std::string& name, const std::string& path,
                                    MemberItem* parent) {
    auto item = std::make_unique<MemberItem>();
    const KindInfo info = Info(kind);
    item->kind = kind;
    item->name = name;
    item->path = path;
    item->category = info.category;
    item->prefix = info.prefix;
    item->image = info.image;
    item->selectedImage = info.selectedImage;
    item->parent = parent;
    MemberItem* raw = item.get();
    // The vector holds unique_ptrs, so its growth moves the pointers and not the items: the raw
    // pointers in rows and in parent fields stay valid.
    items_.push_back(std::move(item));
    Attach(raw, parent);
    return raw;
}

void CMemberChooser::AddPlaceholder(MemberItem* container) {
    // The placeholder has the kind of the container's first children.
    int kind = MemberItem::kNtUser;
    switch (container->kind) {
        case MemberItem::kDomain:
            kind = MemberItem::kNtGroup;
            break;
        case MemberItem::kNdsTree:
            kind = MemberItem::kNdsOrganization;
            break;
        case MemberItem::kNdsOrganization:
            kind = MemberItem::kNdsGroup;
            break;
        case MemberItem::kNdsUsersFolder:
            kind = MemberItem::kNdsUser;
            break;
        default:
            break;
    }
    // A child row is what makes Qt show the expander on a container not yet loaded. The flag hides
    // this item from Find and from adding, and tells Expand which child to drop.
    MemberItem* null = NewItem(kind, "Null", "", container);
    null->placeholder = true;
}

// Puts `item` into the tree under `parent` (top level when null).
void CMemberChooser::Attach(MemberItem* item, MemberItem* parent) {
    // Builds a fresh row and overwrites treeItem, so an item that already has a row must go
    // through Detach first. The text and icon are fixed here: after a change of name or kind the
    // row has to be rebuilt.
    auto* t = new QTreeWidgetItem;
    t->setText(0, Label(*item));
    t->setIcon(0, MemberImage(item->image));
    t->setData(0, kItemRole, QVariant::fromValue<void*>(item));
    t->setData(0, kImageRole, item->image);
    if (item->IsMember()) t->setToolTip(0, QString::fromStdString(item->category));
    item->treeItem = t;
    item->parent = parent;
    if (parent != nullptr)
        parent->treeItem->addChild(t);
    else
        tree_->addTopLevelItem(t);
}

// Deleting the row also removes it from its widget, along with its child rows. It is therefore
// meant for items without children, whose treeItem pointers would otherwise dangle. The item
// itself stays in items_ with its parent link.
void CMemberChooser::Detach(MemberItem* item) {
    delete item->treeItem;
    item->treeItem = nullptr;
}

// Membership of the list is not stored in a flag: it follows from which widget holds the row.
bool CMemberChooser::IsChosen(const MemberItem* item) const {
    return item->treeItem != nullptr && item->treeItem->treeWidget() == chosen_;
}

// Leaves item->parent untouched, which is how RemoveSelected later knows where the item belongs in
// the tree. A non-empty unresolved text must be set before this call, since it decides the look of
// the row.
void CMemberChooser::MoveToChosen(MemberItem* item) {
    Detach(item);
    auto* row = new QTreeWidgetItem;
    row->setText(0, QString::fromStdString(item->path));
    row->setIcon(0, MemberImage(item->image));
    row->setData(0, kItemRole, QVariant::fromValue<void*>(item));
    row->setData(0, kImageRole, item->image);
    if (!item->unresolved.empty()) {
        QFont font = row->font(0);
        font.setItalic(true);
        row->setFont(0, font);
        row->setForeground(0, palette().brush(QPalette::Disabled, QPalette::Text));
        row->setToolTip(0, LoadStr(str::kAccountNotFound));
    }
    item->treeItem = row;
    // Sorted by path, ignoring case.
    int at = 0;
    // Stops at the first row whose path is greater, so equal paths keep their order of arrival.
    // "HOST/bob" put into "admins", "HOST/amy", "zed" passes two rows and goes in at index 2.
    while (at < chosen_->topLevelItemCount() &&
           !LessNoCase(item->path, ItemOf(chosen_->topLevelItem(at))->path))
        ++at;
    chosen_->insertTopLevelItem(at, row);
}

// Reorders the rows under a parent, or the top level when it is null. Does nothing when the parent
// has no row.
void CMemberChooser::SortChildren(MemberItem* parent) {
    QTreeWidgetItem* p = parent != nullptr ? parent->treeItem : tree_->invisibleRootItem();
    if (p == nullptr) return;
    std::vector<std::pair<MemberItem*, bool>> children;
    // The expanded state is noted before the rows are taken out, because Qt keeps it in the view
    // and drops it with the row.
    for (int i = 0; i < p->childCount(); ++i)
        children.emplace_back(ItemOf(p->child(i)), p->child(i)->isExpanded());
    std::stable_sort(children.begin(), children.end(),
                     [](const auto& a, const auto& b) { return SiblingLess(a.first, b.first); });
    const QList<QTreeWidgetItem*> taken = p->takeChildren();
    for (const auto& [item, expanded] : children) {
        p->addChild(item->treeItem);
        // This has to follow addChild: setExpanded has no effect on a row outside a tree widget.
        item->treeItem->setExpanded(expanded);
    }
}

// Searches the tree and the list alike, in order of creation. Placeholders, items without a row
// and unresolved members are passed over, so a stored member that was not found cannot match a
// later lookup.
MemberItem* CMemberChooser::Find(int kind, const std::string& path) const {
    for (const auto& item : items_) {
        if (item->kind != kind || item->placeholder || item->treeItem == nullptr ||
            !item->unresolved.empty())
            continue;
        // Machines and domains have a path with a trailing slash, such as "HOST/", and the three
        // top-level folders have an empty one, so callers look these up by name.
        const std::string& key = FoundByName(kind) ? item->name : item->path;
        if (IsNtKind(kind) ? SameNoCase(key, path) : key == path) return item.get();
    }
    return nullptr;
}

// Returns the single top-level folder of this kind. With `create` false the result is null when
// there is none; with it true the caller always gets a folder.
MemberItem* CMemberChooser::FolderOf(int kind, bool create) {
    if (MemberItem* folder = Find(kind, Info(kind).category)) return folder;
    if (!create) return nullptr;
    MemberItem* folder = NewItem(kind, Info(kind).category, "", nullptr);
    // The caller fills the folder itself and there is no placeholder to replace, so Expand has
    // nothing to do for it.
    folder->expanded = true;
    return folder;
}

// Frees the item, so the pointer is dead on return. The erase also shifts items_: callers collect
// their items first or leave their loop over items_ straight afterwards.
void CMemberChooser::Discard(MemberItem* item) {
    Detach(item);
    auto it = std::find_if(items_.begin(), items_.end(),
                           [item](const auto& p) { return p.get() == item; });
    if (it != items_.end()) items_.erase(it);
}

void CMemberChooser::Build(const std::string& editedAlias) {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // Rows point into items_, so both widgets are emptied before the items are freed.
    tree_->clear();
    chosen_->clear();
    items_.clear();
    machine_ = Upper(directory_->MachineName());

    MemberItem* machine = NewItem(MemberItem::kMachine, machine_, machine_ + "/", nullptr);
    // Marked as loaded because its groups and users folder are created right here. The users
    // themselves are read when that folder is first opened.
    machine->expanded = true;
    for (const std::string& group : directory_->MachineGroups())
        NewItem(MemberItem::kNtGroup, group, machine_ + "/" + group, machine);
    AddPlaceholder(NewItem(MemberItem::kNtUsersFolder, machine_, machine_ + "/", machine));
    SortChildren(machine);

    // The machine is its own primary domain here: its item already lists those accounts.
    std::vector<std::string> domains = {doc_.caches.PrimaryDomain()};
    for (const std::string& d : doc_.caches.TrustedDomains()) domains.push_back(d);
    for (size_t i = 0; i < domains.size(); ++i) {
        // Index 0 is the primary domain, which may be empty or the machine itself: with machine_
        // "HOST", a primary domain "host" is skipped. The test does not apply to the trusted
        // domains that follow.
        if (i == 0 && (domains[i].empty() || SameNoCase(domains[i], machine_))) continue;
        AddPlaceholder(NewItem(MemberItem::kDomain, domains[i], domains[i] + "/", nullptr));
    }
    const std::vector<std::string> trees = doc_.caches.NdsTrees();
    if (!trees.empty())
        AddPlaceholder(NewItem(MemberItem::kNdsTree, trees.front(), "." + trees.front(), nullptr));

    std::vector<std::string> aliases;
    // Leaving out the edited alias keeps it from being picked as a member of itself.
    for (const auto& g : doc_.groupAliases)
        if (g->name != editedAlias) aliases.push_back(g->name);
    if (!aliases.empty()) {
        MemberItem* folder = FolderOf(MemberItem::kAliasFolder, true);
        for (const std::string& a : aliases) NewItem(MemberItem::kAlias, a, a, folder);
        SortChildren(folder);
    }
    if (!doc_.singleUsers.empty()) {
        MemberItem* folder = FolderOf(MemberItem::kSingleUserFolder, true);
        for (const std::string& u : doc_.singleUsers)
            NewItem(MemberItem::kSingleUser, u, u, folder);
        SortChildren(folder);
    }
    if (!doc_.certificateSubjects.empty()) {
        MemberItem* folder = FolderOf(MemberItem::kSslFolder, true);
        for (const auto& attributes : doc_.certificateSubjects) {
            const std::string subject = subjects::SubjectString(attributes);
            // A subject is a user or a group depending on its attributes, and its text serves as
            // both name and path. A later lookup must derive the kind in the same way, as
            // ApplySubjects does.
            NewItem(subjects::IsUser(attributes) ? MemberItem::kSslUser : MemberItem::kSslGroup,
                    subject, subject, folder);
        }
        SortChildren(folder);
    }
    QApplication::restoreOverrideCursor();
    UpdateButtons();
}

// Runs once per container between two calls of Build.
void CMemberChooser::Expand(MemberItem* item) {
    if (item == nullptr || item->expanded || item->placeholder) return;
    // Set before the directory is asked. When a domain gives no answer, the placeholder is gone as
    // well, so the node stays empty and is not asked again until Build.
    item->expanded = true;
    // Gathered first because Discard erases from items_, which would upset the loop over it.
    std::vector<MemberItem*> placeholders;
    for (const auto& p : items_)
        if (p->parent == item && p->placeholder) placeholders.push_back(p.get());
    for (MemberItem* p : placeholders) Discard(p);

    switch (item->kind) {
        case MemberItem::kDomain: {
            const auto groups = directory_->DomainGroups(item->name);
            if (!groups) {
                ShowStr(this, str::kBadDomainName);
                return;
            }
            for (const std::string& g : *groups)
                NewItem(MemberItem::kNtGroup, g, item->name + "/" + g, item);
            AddPlaceholder(NewItem(MemberItem::kNtUsersFolder, item->name, item->name + "/", item));
            SortChildren(item);
            break;
        }
        case MemberItem::kNtUsersFolder: {
            // The part before the slash names the owner of the accounts: "HOST/" gives "HOST", and
            // a user bob then gets the path "HOST/bob".
            const std::string owner = item->path.substr(0, item->path.find('/'));
            const auto users = directory_->DomainUsers(owner);
            for (const std::string& u : users ? *users : directory_->MachineUsers()) {
                const std::string path = owner + "/" + u;
                // A name already present under this owner, in the tree or in the list, gets no
                // second item.
                if (Find(MemberItem::kNtUser, path) == nullptr)
                    NewItem(MemberItem::kNtUser, u, path, item);
            }
            SortChildren(item);
            break;
        }
        default:
            // Directory trees need the NetWare client, which this system does not have.
            break;
    }
}

// Looks among the loaded items first, then loads the container the account would be in and looks
// again, and finally falls back to an unresolved item that keeps the stored text.
void CMemberChooser::PlaceOne(const std::string& member) {
    const StoredMember stored = ParseMember(member);
    MemberItem* item = Find(stored.kind, stored.path);
    if (item == nullptr &&
        (stored.kind == MemberItem::kNtGroup || stored.kind == MemberItem::kNtUser)) {
        // "HOST/bob" gives "HOST". A path without a slash is taken whole, since substr accepts
        // npos as a length.
        const std::string domain = stored.path.substr(0, stored.path.find('/'));
        MemberItem* container = Find(MemberItem::kDomain, domain);
        if (container == nullptr) container = Find(MemberItem::kMachine, domain);
        if (container != nullptr) {
            Expand(container);
            // Groups sit directly under the container, but users are one level deeper, so their
            // folder has to be loaded too.
            if (stored.kind == MemberItem::kNtUser) {
                for (const auto& p : items_) {
                    if (p->parent == container && p->kind == MemberItem::kNtUsersFolder) {
                        Expand(p.get());
                        // Expand may add to and erase from items_, which invalidates this loop's
                        // iterators. Leaving at once is what makes the call possible here.
                        break;
                    }
                }
            }
            item = Find(stored.kind, stored.path);
        }
    }
    if (item != nullptr && IsChosen(item)) return;  // listed twice: once is enough
    if (item == nullptr) {
        // Find passes over unresolved items, so a repeated one is caught here by its exact stored
        // text.
        for (int i = 0; i < chosen_->topLevelItemCount(); ++i)
            if (ItemOf(chosen_->topLevelItem(i))->unresolved == member) return;
        item = NewItem(stored.kind, stored.path, stored.path, nullptr);
        // NewItem has put the item at the top level of the tree for a moment; MoveToChosen takes
        // it out again. The text is set in between so that the row is drawn as unresolved.
        item->unresolved = member;
    }
    MoveToChosen(item);
}

// Adds to the current list without clearing it. Splitting happens before ParseMember decodes, so a
// comma in the stored text always separates two members. ChosenChanged is sent once, after the
// last member.
void CMemberChooser::PlaceMembers(const std::string& members) {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    size_t start = 0;
    // The last piece sets start to size + 1, which ends the loop. " a, ,b" has pieces starting at
    // 0, 3 and 5: they give "a", an empty piece that is skipped, and "b". An empty string gives
    // one empty piece and places nothing.
    while (start <= members.size()) {
        size_t end = members.find(',', start);
        if (end == std::string::npos) end = members.size();
        std::string member = members.substr(start, end - start);
        const size_t b = member.find_first_not_of(" \t");
        member = b == std::string::npos ? std::string() : member.substr(b);
        while (!member.empty() && (member.back() == ' ' || member.back() == '\t'))
            member.pop_back();
        if (!member.empty()) PlaceOne(member);
        start = end + 1;
    }
    QApplication::restoreOverrideCursor();
    UpdateButtons();
    emit ChosenChanged();
}

// The inverse of PlaceMembers, except that the order is that of the sorted list and repeated
// members appear once. An empty list gives an empty string.
std::string CMemberChooser::MemberString() const {
    std::string out;
    for (int i = 0; i < chosen_->topLevelItemCount(); ++i) {
        const MemberItem* item = ItemOf(chosen_->topLevelItem(i));
        if (!out.empty()) out += ",";
        // An unresolved member goes out as its stored text, without being encoded again. The
        // others are rebuilt: path "HOST/bob" of kind kNtUser becomes "NT:" and the encoded path.
        out += item->unresolved.empty() ? item->prefix + document::EncodeName(item->path)
                                        : item->unresolved;
    }
    return out;
}

int CMemberChooser::ChosenCount() const {
    return chosen_->topLevelItemCount();
}

void CMemberChooser::AddSelected() {
    const QList<QTreeWidgetItem*> selected = tree_->selectedItems();
    if (selected.isEmpty()) return;
    MemberItem* item = ItemOf(selected.front());
    // The same conditions as in UpdateButtons, repeated because this method is public and can be
    // called without the button.
    if (item == nullptr || !item->IsMember() || item->placeholder) return;
    MoveToChosen(item);
    UpdateButtons();
    emit ChosenChanged();
}

void CMemberChooser::RemoveSelected() {
    // The items are collected before the first row is deleted, since deleting rows changes the
    // indexes and the selection being read.
    std::vector<MemberItem*> rows;
    for (int i = chosen_->topLevelItemCount() - 1; i >= 0; --i)
        if (chosen_->topLevelItem(i)->isSelected())
            rows.push_back(ItemOf(chosen_->topLevelItem(i)));
    for (MemberItem* item : rows) {
        if (!item->unresolved.empty() ||
            (item->parent != nullptr && item->parent->treeItem == nullptr)) {
            Discard(item);  // nowhere to go back to
            continue;
        }
        Detach(item);
        // The item returns to the parent it had before it was chosen. Attach appends it at the
        // end, and SortChildren puts it back in its place.
        Attach(item, item->parent);
        SortChildren(item->parent);
    }
    UpdateButtons();
    emit ChosenChanged();
}

void CMemberChooser::UpdateButtons() {
    const QList<QTreeWidgetItem*> selected = tree_->selectedItems();
    const MemberItem* item = selected.isEmpty() ? nullptr : ItemOf(selected.front());
    add_->setEnabled(item != nullptr && item->IsMember() && !item->placeholder);
    remove_->setEnabled(!chosen_->selectedItems().isEmpty());
}

// Recomputes everything that depends on the attributes, since an edit can turn a group into a user
// and so change its prefix and icon. The row is not touched: callers rebuild it to show the new
// values.
void CMemberChooser::SetSubjectKind(MemberItem* item, const std::vector<std::string>& attributes) {
    const int kind = subjects::IsUser(attributes) ? MemberItem::kSslUser : MemberItem::kSslGroup;
    const KindInfo info = Info(kind);
    item->kind = kind;
    item->category = info.category;
    item->prefix = info.prefix;
    item->image = info.image;
    item->selectedImage = info.selectedImage;
    item->name = item->path = subjects::SubjectString(attributes);
}

// An empty previous name means an addition, an empty current name a deletion, and two different
// names a rename. A change with equal names, or with both empty, does nothing.
void CMemberChooser::ApplySingleUsers(const std::vector<NameChange>& changes) {
    for (const NameChange& c : changes) {
        if (c.previous.empty() && !c.current.empty()) {
            // The tree and the document are checked separately, so a name missing from one of them
            // is added there without being doubled in the other.
            if (Find(MemberItem::kSingleUser, c.current) == nullptr) {
                MemberItem* folder = FolderOf(MemberItem::kSingleUserFolder, true);
                NewItem(MemberItem::kSingleUser, c.current, c.current, folder);
                SortChildren(folder);
            }
            if (std::find(doc_.singleUsers.begin(), doc_.singleUsers.end(), c.current) ==
                doc_.singleUsers.end())
                doc_.singleUsers.push_back(c.current);
            doc_.MarkModified();
        } else if (!c.previous.empty() && !c.current.empty() && c.previous != c.current) {
            if (MemberItem* item = Find(MemberItem::kSingleUser, c.previous)) {
                if (Find(MemberItem::kSingleUser, c.current) != nullptr) {
                    Discard(item);  // renamed onto another single user: the two are one now
                } else {
                    // Read before Detach, which deletes the row that IsChosen looks at. The
                    // renamed item then gets a new row on the same side, in its new sorted place.
                    const bool chosen = IsChosen(item);
                    item->name = item->path = c.current;
                    Detach(item);
                    if (chosen) {
                        MoveToChosen(item);
                    } else {
                        Attach(item, item->parent);
                        SortChildren(item->parent);
                    }
                }
            }
            doc_.RenameMember("", c.previous, c.current);
            // A rename onto an existing name leaves that name listed once.
            auto& users = doc_.singleUsers;
            // Keeps the first of equal names: {"amy", "bob", "amy"} becomes {"amy", "bob"}. The
            // range begins after i, so users[i], which remove compares by reference, is not moved
            // during the pass.
            for (size_t i = 0; i < users.size(); ++i)
                users.erase(
                    std::remove(users.begin() + static_cast<long>(i) + 1, users.end(), users[i]),
                    users.end());
        } else if (!c.previous.empty() && c.current.empty()) {
            if (MemberItem* item = Find(MemberItem::kSingleUser, c.previous)) Discard(item);
            doc_.RenameMember("", c.previous, "");
        }
    }
    // Comes after the document calls, because deleting a member can make the document drop an
    // alias.
    PruneAliases();
    UpdateButtons();
    emit ChosenChanged();
}

// Works like ApplySingleUsers, with attribute lists for names: empty `stored` attributes mean a
// new subject, empty `working` ones a deletion. Equal lists match no branch.
void CMemberChooser::ApplySubjects(const std::vector<SubjectRecord>& records) {
    for (const SubjectRecord& r : records) {
        if (r.stored.empty() && !r.working.empty()) {
            doc_.certificateSubjects.push_back(r.working);
            MemberItem* folder = FolderOf(MemberItem::kSslFolder, true);
            // Created with a provisional kind and no text; SetSubjectKind supplies the real ones.
            // The row made here is blank, so it is detached and built again.
            MemberItem* item = NewItem(MemberItem::kSslGroup, "", "", folder);
            SetSubjectKind(item, r.working);
            Detach(item);
            Attach(item, folder);
            SortChildren(folder);
            doc_.MarkModified();
        } else if (!r.stored.empty() && !r.working.empty() && r.stored != r.working) {
            // The kind comes from the stored attributes, because the item still has its old kind
            // and text at this point, and Find needs both to match.
            const int oldKind =
                subjects::IsUser(r.stored) ? MemberItem::kSslUser : MemberItem::kSslGroup;
            if (MemberItem* item = Find(oldKind, subjects::SubjectString(r.stored))) {
                // Noted while the old row exists, so that a chosen subject stays chosen after its
                // edit.
                const bool chosen = IsChosen(item);
                SetSubjectKind(item, r.working);
                Detach(item);
                if (chosen) {
                    MoveToChosen(item);
                } else {
                    Attach(item, item->parent);
                    SortChildren(item->parent);
                }
            }
            doc_.RenameCertificateSubject(r.stored, r.working);
        } else if (!r.stored.empty() && r.working.empty()) {
            const int kind =
                subjects::IsUser(r.stored) ? MemberItem::kSslUser : MemberItem::kSslGroup;
            if (MemberItem* item = Find(kind, subjects::SubjectString(r.stored))) Discard(item);
            doc_.RenameCertificateSubject(r.stored, {});
        }
    }
    PruneAliases();
    UpdateButtons();
    emit ChosenChanged();
}

// Aliases the document removed (their last member deleted) are no longer offered.
void CMemberChooser::PruneAliases() {
    // Collected first because Discard erases from items_. Aliases in the chosen list go too, while
    // unresolved ones stay, as their stored text is to be written back.
    std::vector<MemberItem*> gone;
    for (const auto& item : items_)
        if (item->kind == MemberItem::kAlias && item->unresolved.empty() &&
            doc_.FindGroupAlias(item->name) < 0)
            gone.push_back(item.get());
    for (MemberItem* item : gone) Discard(item);
}

void CMemberChooser::OnSingleUsers() {
    CSingleUsersDlg dlg(doc_.singleUsers, this);
    // A cancelled dialog, or one without changes, leaves the document and the lists as they were
    // and sends no ChosenChanged.
    if (dlg.exec() != QDialog::Accepted || dlg.Changes().empty()) return;
    ApplySingleUsers(dlg.Changes());
}

void CMemberChooser::OnSslUsers() {
    CSslUsersDlg dlg(doc_.certificateSubjects, this);
    if (dlg.exec() != QDialog::Accepted) return;
    ApplySubjects(dlg.Records());
}

}  // namespace ruleadm
