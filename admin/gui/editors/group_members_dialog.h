// The membership part of the User/Group dialog: the tree of everything that can be a member
// (the accounts and groups of this machine and of the primary domain, the other group
// aliases, the single users and the certificate subjects of the document), the chosen-members
// list, the add and remove buttons, and the Single Users and SSL Users dialogs, whose changes
// reach the document and every group alias at once.
//
// Accounts come from a CAccountDirectory: on Linux the local account database, where the
// machine is the primary domain and there are no trusted domains. The NetWare client is not
// present, so no directory tree is shown and NDS members are never found.
//
// A stored member that is not among the available items (an account of a domain this machine
// cannot reach) is still shown, greyed and in italics, and written back unchanged on OK; only
// removing it drops it.
//
// Single-thread (GUI thread). The directory caches are read through their own lock.
#pragma once

#include <QTreeWidget>
#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "admin/document/policy_doc.h"
#include "admin/gui/editors/single_users_dialog.h"
#include "admin/gui/editors/ssl_users_dialog.h"

class QPushButton;

namespace ruleadm {

// Where the accounts of a machine or a domain come from.
class CAccountDirectory {
  public:
    virtual ~CAccountDirectory() = default;
    virtual std::string MachineName() const = 0;
    virtual std::vector<std::string> MachineGroups() const = 0;
    virtual std::vector<std::string> MachineUsers() const = 0;
    // A domain's global groups and users; nothing when no controller of it answers.
    virtual std::optional<std::vector<std::string>> DomainGroups(
        const std::string& domain) const = 0;
    virtual std::optional<std::vector<std::string>> DomainUsers(
        const std::string& domain) const = 0;
};

// The local account database; its one domain is the machine itself (any case).
std::shared_ptr<CAccountDirectory> LocalAccountDirectory();
// The directory new choosers use; null restores the local one (tests substitute their own).
void SetAccountDirectory(std::shared_ptr<CAccountDirectory> directory);

// One node of the tree or row of the chosen list.
struct MemberItem {
    enum Kind {
        kDomain = 0,
        kMachine = 1,
        kNtGroup = 2,
        kNtUsersFolder = 3,
        kNtUser = 4,
        kNdsTree = 5,
        kNdsOrganization = 6,
        kNdsGroup = 7,
        kNdsUsersFolder = 8,
        kNdsUser = 9,
        kSslFolder = 10,
        kSslGroup = 11,
        kSslUser = 12,
        kAliasFolder = 13,
        kAlias = 14,
        kSingleUserFolder = 15,
        kSingleUser = 16,
    };
    int kind = kSingleUser;
    std::string name;
    std::string path;
    std::string category;
    std::string prefix;
    QTreeWidgetItem* treeItem = nullptr;  // in the tree or in the chosen list
    MemberItem* parent = nullptr;
    int image = 0, selectedImage = 0;
    bool expanded = false;
    bool placeholder = false;  // the "Null" child of an unexpanded container
    // A stored member not found among the available items: written back as this text.
    std::string unresolved;

    bool IsMember() const;
};

// The kind and decoded path of a stored member, by its prefix ("+NT:", "NT:", "+NDS:",
// "NDS:", "+SSL:", "SSL:", "@", else a single user).
struct StoredMember {
    int kind;
    std::string prefix;
    std::string path;
};
StoredMember ParseMember(std::string_view member);

class CMemberChooser : public QWidget {
    Q_OBJECT
  public:
    CMemberChooser(document::CPolicyDoc& doc, QWidget* parent = nullptr);
    ~CMemberChooser() override;

    // Builds the tree anew; the alias named `editedAlias` is not offered.
    void Build(const std::string& editedAlias);
    // Places each member of a stored member string into the chosen list.
    void PlaceMembers(const std::string& members);
    // The chosen members in list order, prefix and encoded path, joined by ",".
    std::string MemberString() const;
    int ChosenCount() const;

    QTreeWidget* Tree() const { return tree_; }
    QTreeWidget* Chosen() const { return chosen_; }
    // The item of this kind and path (name for containers), in the tree or the chosen list.
    MemberItem* Find(int kind, const std::string& path) const;
    bool IsChosen(const MemberItem* item) const;
    // Expands a container for the first time (tree expansion does the same).
    void Expand(MemberItem* item);

    // Add and remove, as the buttons and double clicks do.
    void AddSelected();
    void RemoveSelected();

    // The confirmed dialogs' changes, carried into the tree, the list and the document.
    void ApplySingleUsers(const std::vector<NameChange>& changes);
    void ApplySubjects(const std::vector<SubjectRecord>& records);

  signals:
    void ChosenChanged();

  private:
    MemberItem* NewItem(int kind, const std::string& name, const std::string& path,
                        MemberItem* parent);
    void AddPlaceholder(MemberItem* container);
    void Attach(MemberItem* item, MemberItem* parent);
    void Detach(MemberItem* item);
    void MoveToChosen(MemberItem* item);
    void SortChildren(MemberItem* parent);
    MemberItem* FolderOf(int kind, bool create);
    MemberItem* ItemOf(QTreeWidgetItem* treeItem) const;
    void Discard(MemberItem* item);
    void SetSubjectKind(MemberItem* item, const std::vector<std::string>& attributes);
    void PlaceOne(const std::string& member);
    void PruneAliases();
    void UpdateButtons();
    void OnSingleUsers();
    void OnSslUsers();

    document::CPolicyDoc& doc_;
    std::shared_ptr<CAccountDirectory> directory_;
    std::string machine_;
    std::vector<std::unique_ptr<MemberItem>> items_;
    QTreeWidget* tree_;
    QTreeWidget* chosen_;
    QPushButton* add_;
    QPushButton* remove_;
};

// The icon of an image-list index (0 user, 1 group, 2 machine, 3 domain, 4 alias, 5 tree,
// 6 organisation, 7 and 8 closed and open folder).
QIcon MemberImage(int index);

}  // namespace ruleadm
