/*
 * Edits the log settings and audit directory held in the document, and lets the user pick that
 * directory by walking the folder tree. The page builds one column per log category, each bound to
 * its own settings object, and fills the controls from the document on first show and on later
 * refills. User actions go the other way: a handler writes the value into the document and then
 * marks it modified. A flag raised during a fill keeps the text handlers from writing back what is
 * merely displayed. The folder dialog passes every candidate text through one validation routine,
 * both before it opens and before it takes a result.
 */
#include "admin/gui/pages/logging_page.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QShowEvent>
#include <QVBoxLayout>
#include <algorithm>

#include "admin/document/policy_doc.h"
#include "admin/gui/pages/control_ids.h"
#include "admin/gui/shell/browse.h"
#include "admin/gui/shell/controls.h"

namespace ruleadm {

namespace {

constexpr int kHelpTopic = 13;

// Texts and control ids of one column. The entry at index i is used with columns_[i] and with the
// i-th settings object in the constructor, so all three must keep the same order.
struct CategoryIds {
    const char* caption;
    const char* fileName;     // shown for an empty path
    const char* createdName;  // shown for an empty path when the page is first created
    const char* browseTitle;
    const char* initialName;
    int level, eventLog, loggingTool, toFile, file, browse;
};
// Security, system, misc, as the columns stand.
constexpr CategoryIds kCategories[] = {
    {"Security", "Security.log", "security.log", "Select Security Log File", "Security",
     ctl::kSecurityLevel, ctl::kSecurityEventLog, ctl::kSecurityLoggingTool, ctl::kSecurityToFile,
     ctl::kSecurityFile, ctl::kSecurityBrowse},
    {"System", "System.log", "system.log", "Select System Log File", "System", ctl::kSystemLevel,
     ctl::kSystemEventLog, ctl::kSystemLoggingTool, ctl::kSystemToFile, ctl::kSystemFile,
     ctl::kSystemBrowse},
    {"Miscellaneous", "Misc.log", "misc.log", "Select Miscellaneous Log File", "Misc",
     ctl::kMiscLevel, ctl::kMiscEventLog, ctl::kMiscLoggingTool, ctl::kMiscToFile, ctl::kMiscFile,
     ctl::kMiscBrowse},
};

// The position in this list is the level stored in the document, 0 for Fatal up to 7 for Debug 3.
// Reordering or inserting items would change the meaning of stored levels, and the clamp in Fill
// has to follow the item count.
const char* const kLevelItems[] = {"Fatal",   "Error",   "Warning", "Information",
                                   "Verbose", "Debug 1", "Debug 2", "Debug 3"};

QMessageBox::StandardButton SetupBox(QWidget* parent, QMessageBox::Icon icon, const QString& text,
                                     QMessageBox::StandardButtons buttons) {
    QMessageBox box(icon, QStringLiteral("Setup"), text, buttons, parent);
    box.setObjectName(QStringLiteral("message"));
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

}  // namespace

// Looks two levels above the server directory for the marker file scripts/run. For
// "/src/build/bin/" that is "/src", so if /src/scripts/run is a file the result is "/src/.run/".
QString DefaultLogDirectory(const QString& serverDirectory) {
    // A server run from a checkout's build tree (scripts/run) keeps its state in .run/ there;
    // an installed one logs where this system's services do, never under /usr.
    if (!serverDirectory.isEmpty()) {
        // The text is joined without a separator, so a non-empty serverDirectory must already end
        // in "/".
        const QDir top(serverDirectory + QStringLiteral("../.."));
        if (QFileInfo(top.filePath(QStringLiteral("scripts/run"))).isFile())
            return QDir::cleanPath(top.absoluteFilePath(QStringLiteral(".run"))) + QLatin1Char('/');
    }
    return QStringLiteral("/var/log/sentryd/");
}

// Relies on the log directory ending in "/": "/var/log/sentryd/" gives
// "/var/log/sentryd/accounting".
QString DefaultAuditDirectory(const QString& serverDirectory) {
    return DefaultLogDirectory(serverDirectory) + QStringLiteral("accounting");
}

// Builds the controls and connects them, but leaves them without document values; the first
// showEvent fills them. The document is held by reference and the columns point into it, so it
// must outlive the page.
CLogTab::CLogTab(document::CPolicyDoc& doc, std::function<QString()> serverDirectory,
                 QWidget* parent)
    : CSheetPage(tr("Logging"), kHelpTopic, parent),
      doc_(doc),
      serverDirectory_(std::move(serverDirectory)) {
    setObjectName(QStringLiteral("page_186"));
    auto* columnsRow = new QHBoxLayout;
    // Same order as kCategories: security, system, misc.
    document::LogSettings* settings[] = {&doc_.securityLog, &doc_.systemLog, &doc_.miscLog};
    for (int i = 0; i < 3; ++i) {
        const CategoryIds& ids = kCategories[i];
        auto* group = new QGroupBox(tr(ids.caption), this);
        Column& c = columns_[static_cast<size_t>(i)];
        c.settings = settings[i];
        c.level = Tag(new QComboBox(group), ids.level, "level");
        for (const char* item : kLevelItems) c.level->addItem(tr(item));
        c.eventLog = Tag(new QCheckBox(tr("Output to event viewer"), group), ids.eventLog, "event");
        c.loggingTool =
            Tag(new QCheckBox(tr("Output to Zq logging tool"), group), ids.loggingTool, "zlog");
        c.toFile = Tag(new QCheckBox(tr("Output to file"), group), ids.toFile, "toFile");
        c.file = Tag(new QLineEdit(group), ids.file, "file");
        c.browse = Tag(new QPushButton(tr("Browse..."), group), ids.browse, "browse");
        auto* fileRow = new QHBoxLayout;
        fileRow->addWidget(c.file);
        fileRow->addWidget(c.browse);
        auto* box = new QVBoxLayout(group);
        box->addWidget(c.level);
        box->addWidget(c.eventLog);
        box->addWidget(c.loggingTool);
        box->addWidget(c.toFile);
        box->addLayout(fileRow);
        box->addStretch();
        columnsRow->addWidget(group);

        // The handlers keep this pointer for the life of the page. That works because columns_ is
        // a fixed array inside the page, so its elements never move.
        const Column* column = &c;
        // activated, like clicked on the check boxes below, is emitted for user actions only.
        // Setting these controls from Fill therefore does not reach the handlers, and they need no
        // filling_ test.
        connect(c.level, &QComboBox::activated, this, [this, column](int index) {
            column->settings->level = index;
            Changed();
        });
        connect(c.eventLog, &QCheckBox::clicked, this, [this, column](bool checked) {
            column->settings->toEventLog = checked;
            Changed();
        });
        connect(c.loggingTool, &QCheckBox::clicked, this, [this, column](bool checked) {
            column->settings->toLoggingTool = checked;
            Changed();
        });
        connect(c.toFile, &QCheckBox::clicked, this, [this, column](bool checked) {
            column->settings->toFile = checked;
            // The default shown becomes the document's once the user asks for a file.
            if (checked && column->settings->file.empty())
                column->settings->file = column->file->text().toStdString();
            // Enabling has to come before setFocus, because a disabled edit cannot take the focus.
            EnableFile(*column, checked);
            if (checked) {
                column->file->setFocus();
                column->file->selectAll();
            }
            Changed();
        });
        // textChanged also fires for setText, which has two effects: Fill must be shut out through
        // filling_, while a path set by OnBrowseLog is stored here without further code.
        connect(c.file, &QLineEdit::textChanged, this, [this, column](const QString& text) {
            if (filling_) return;
            column->settings->file = text.toStdString();
            Changed();
        });
        connect(c.browse, &QPushButton::clicked, this, [this, i] { OnBrowseLog(i); });
    }

    audit_ = Tag(new QCheckBox(tr("Output to Audit Log"), this), ctl::kAudit, "audit");
    auditLabel_ = Tag(new QLabel(tr("Path:"), this), ctl::kAuditPathLabel, "pathLabel");
    auditPath_ = Tag(new QLineEdit(this), ctl::kAuditPath, "auditPath");
    auditBrowse_ = Tag(new QPushButton(tr("Browse..."), this), ctl::kAuditBrowse, "auditBrowse");
    auditLabel_->setBuddy(auditPath_);
    auto* auditRow = new QHBoxLayout;
    auditRow->addWidget(auditLabel_);
    auditRow->addWidget(auditPath_);
    auditRow->addWidget(auditBrowse_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(columnsRow);
    layout->addWidget(audit_);
    layout->addLayout(auditRow);
    layout->addStretch();

    // Ticking takes over the path on display, which may be the default. Unticking leaves auditRoot
    // as it was, but the next fill shows the default again because auditRootSet is off.
    connect(audit_, &QCheckBox::clicked, this, [this](bool checked) {
        doc_.auditRootSet = checked;
        if (checked) doc_.auditRoot = auditPath_->text().toStdString();
        EnableAudit(checked);
        Changed();
    });
    connect(auditPath_, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (filling_) return;
        doc_.auditRoot = text.toStdString();
        Changed();
    });
    connect(auditBrowse_, &QPushButton::clicked, this, &CLogTab::OnBrowseAudit);
}

// Only the first show fills the page; hiding and showing it again keeps the controls as they are.
// From then on Refill takes effect.
void CLogTab::showEvent(QShowEvent* event) {
    CSheetPage::showEvent(event);
    if (created_) return;
    created_ = true;
    Fill(true);
}

void CLogTab::Refill() {
    // Nothing to show into before the page exists.
    if (created_) Fill(false);
}

// Copies the document into the controls without marking it modified. atCreation only picks the
// spelling of the default name: an empty security path shows "security.log" on the first show and
// "Security.log" on later refills.
void CLogTab::Fill(bool atCreation) {
    QString directory;
    bool directoryKnown = false;
    // Asks for the server directory only when some default is needed, and at most once per fill.
    // The callback may report an unknown directory to the user, so calling it for each empty path
    // could repeat that report.
    auto serverDirectory = [&] {
        if (!directoryKnown) directory = serverDirectory_ ? serverDirectory_() : QString();
        directoryKnown = true;
        return directory;
    };
    // Must be set before the first setText and cleared after the last one; otherwise displayed
    // defaults would be stored in the document and mark it modified.
    filling_ = true;
    for (size_t i = 0; i < columns_.size(); ++i) {
        const Column& c = columns_[i];
        document::LogSettings& s = *c.settings;
        // A level outside the list shows the nearest item, so 9 appears as Debug 3. The document
        // keeps its 9 until the user picks a level.
        c.level->setCurrentIndex(std::clamp(s.level, 0, 7));
        c.eventLog->setChecked(s.toEventLog);
        c.loggingTool->setChecked(s.toLoggingTool);
        c.toFile->setChecked(s.toFile);
        EnableFile(c, s.toFile);
        // An empty path shows the default; looking at the page changes nothing, so the
        // document keeps it empty until the user edits the path or turns the file on.
        QString path = QString::fromStdString(s.file);
        if (path.isEmpty())
            path = DefaultLogDirectory(serverDirectory()) +
                   QLatin1String(atCreation ? kCategories[i].createdName : kCategories[i].fileName);
        c.file->setText(path);
    }
    audit_->setChecked(doc_.auditRootSet);
    // While auditing is off the default is shown, even if auditRoot still holds an earlier path.
    auditPath_->setText(doc_.auditRootSet ? QString::fromStdString(doc_.auditRoot)
                                          : DefaultAuditDirectory(serverDirectory()));
    EnableAudit(doc_.auditRootSet);
    filling_ = false;
}

void CLogTab::EnableFile(const Column& column, bool enabled) {
    column.file->setEnabled(enabled);
    column.browse->setEnabled(enabled);
}

void CLogTab::EnableAudit(bool enabled) {
    auditLabel_->setEnabled(enabled);
    auditPath_->setEnabled(enabled);
    auditBrowse_->setEnabled(enabled);
}

void CLogTab::Changed() {
    doc_.MarkModified();
}

// category indexes both kCategories and columns_, so it must be 0 to 2. The chosen path goes only
// into the edit, whose textChanged handler stores it.
void CLogTab::OnBrowseLog(int category) {
    const CategoryIds& ids = kCategories[category];
    const Column& c = columns_[static_cast<size_t>(category)];
    QFileDialog* dialog =
        MakeFileDialog(this, tr(ids.browseTitle), str::kNoString, QStringLiteral("log"), {});
    dialog->setNameFilters({tr("Log Files (*.log)")});
    // AnyFile lets the user name a log file that does not exist yet, although the dialog is in
    // open mode.
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    // In the directory of the current path when it exists, else in the server's directory.
    const QFileInfo current(c.file->text());
    const QString dir =
        !c.file->text().isEmpty() && current.dir().exists()
            ? current.absolutePath()
            : DefaultLogDirectory(serverDirectory_ ? serverDirectory_() : QString());
    if (!dir.isEmpty()) dialog->setDirectory(dir);
    dialog->selectFile(QString::fromLatin1(ids.initialName));
    if (dialog->exec() == QDialog::Accepted && !dialog->selectedFiles().isEmpty())
        c.file->setText(QFileInfo(dialog->selectedFiles().constFirst()).absoluteFilePath());
    delete dialog;
}

// On OK the new text reaches the document through the textChanged handler of auditPath_; on Cancel
// nothing changes.
void CLogTab::OnBrowseAudit() {
    CChooseFolderDlg dialog(this, auditPath_->text());
    if (dialog.exec() == QDialog::Accepted) auditPath_->setText(dialog.Folder());
}

// --- Choose Folder -------------------------------------------------------------------------

FolderCheck CheckFolderText(const QString& text) {
    // The verdict starts as kRefused, so each early return below is a refusal.
    FolderCheck check;
    for (QChar c : QStringLiteral("*?\"<>|"))
        if (text.contains(c)) return check;
    // The size test keeps the root from being cut to nothing: "/var/log//" becomes "/var/log" and
    // "//" becomes "/".
    QString folder = text;
    while (folder.size() > 1 && folder.endsWith(QLatin1Char('/'))) folder.chop(1);
    check.folder = folder;
    // Refuses relative and empty texts. Here folder is already filled in, so callers must go by
    // the verdict and not by whether folder is empty.
    if (!folder.startsWith(QLatin1Char('/'))) return check;
    check.verdict = folder == QLatin1String("/") || QFileInfo(folder).isDir()
                        ? FolderCheck::kAccepted
                        : FolderCheck::kMissing;
    return check;
}

// Writes *folder only when it returns true. A refused text, any answer but Yes and a failed
// creation all return false and leave it alone.
bool CChooseFolderDlg::ValidateFolder(QWidget* parent, const QString& text, QString* folder) {
    const FolderCheck check = CheckFolderText(text);
    switch (check.verdict) {
        case FolderCheck::kRefused:
            SetupBox(parent, QMessageBox::Warning,
                     QStringLiteral("The current folder cannot be changed to '") + text +
                         QStringLiteral("'."),
                     QMessageBox::Ok);
            return false;
        case FolderCheck::kMissing:
            if (SetupBox(parent, QMessageBox::Question,
                         QStringLiteral("The folder '") + check.folder +
                             QStringLiteral(
                                 "' does not exist.\n\nDo you want the folder to be created?"),
                         QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
                return false;
            // Creates missing parent folders as well.
            if (!QDir().mkpath(check.folder)) return false;
            break;
        case FolderCheck::kAccepted:
            break;
    }
    *folder = check.folder;
    return true;
}

CChooseFolderDlg::CChooseFolderDlg(QWidget* parent, const QString& initial)
    : QDialog(parent), initial_(initial) {
    setObjectName(QStringLiteral("dialog_130"));
    setWindowTitle(tr("Choose Folder"));
    edit_ = Tag(new QLineEdit(this), ctl::kFolder, "folder");
    list_ = Tag(new QListWidget(this), ctl::kFolders, "folders");
    auto* ok = Tag(new QPushButton(tr("OK"), this), ctl::kOk, "ok");
    auto* cancel = Tag(new QPushButton(tr("Cancel"), this), ctl::kCancel, "cancel");
    ok->setDefault(true);
    auto* form = new QFormLayout;
    form->addRow(tr("&Folder name:"), edit_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(list_);
    layout->addLayout(buttons);
    connect(ok, &QPushButton::clicked, this, &CChooseFolderDlg::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(list_, &QListWidget::itemActivated, this, &CChooseFolderDlg::OnActivated);
    resize(380, 360);
}

// Checks the initial folder before the dialog is visible, so the message boxes belong to the
// parent widget. A missing initial folder can be created at this point, even if the user later
// cancels the dialog.
int CChooseFolderDlg::exec() {
    QString folder;
    if (!ValidateFolder(parentWidget(), initial_, &folder)) return QDialog::Rejected;
    ShowFolder(folder);
    return QDialog::exec();
}

// Rebuilds the list for a folder in the form ValidateFolder returns. For "/var/log" the rows are
// "/", "var" indented by 4 spaces, "log" by 8, and the sub-folders by 12. The full path is kept as
// item data, since the row text holds only an indented name.
void CChooseFolderDlg::ShowFolder(const QString& folder) {
    edit_->setText(folder);
    list_->clear();
    // The root, each component down to the folder one step deeper each, then its sub-folders.
    auto add = [this](const QString& text, const QString& path, int depth) {
        auto* item = new QListWidgetItem(QString(depth * 4, QLatin1Char(' ')) + text, list_);
        item->setData(Qt::UserRole, path);
        return item;
    };
    QListWidgetItem* current = add(QStringLiteral("/"), QStringLiteral("/"), 0);
    QString path;
    int depth = 0;
    for (const QString& part : folder.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        path += QLatin1Char('/') + part;
        current = add(part, path, ++depth);
    }
    QStringList children = QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    std::sort(children.begin(), children.end(), [](const QString& a, const QString& b) {
        return a.compare(b, Qt::CaseInsensitive) < 0;
    });
    // Empty for the root, so that its children become "/etc" and not "//etc".
    const QString prefix = folder == QLatin1String("/") ? QString() : folder;
    for (const QString& child : children) add(child, prefix + QLatin1Char('/') + child, depth + 1);
    // Selects the folder itself, so activating the selection straight away takes this folder
    // instead of moving on.
    list_->setCurrentItem(current);
}

QString CChooseFolderDlg::ItemPath(const QListWidgetItem* item) const {
    return item != nullptr ? item->data(Qt::UserRole).toString() : QString();
}

// Activating an entry other than the folder in the edit moves there; activating the entry that
// matches the edit takes it as the result. Choosing a sub-folder thus needs two activations.
void CChooseFolderDlg::OnActivated(QListWidgetItem* item) {
    // A copy is needed because ShowFolder clears the list, which deletes item.
    const QString path = ItemPath(item);
    if (!path.isEmpty() && path != edit_->text()) {
        ShowFolder(path);
        return;
    }
    QString folder;
    if (!ValidateFolder(this, edit_->text(), &folder)) return;
    folder_ = folder;
    // Calls the base version on purpose: the dialog's own accept would come back here while the
    // list has the focus, and never end.
    QDialog::accept();
}

void CChooseFolderDlg::accept() {
    // OK while the list has the focus acts on the selected entry.
    if (list_->hasFocus() && list_->currentItem() != nullptr) {
        OnActivated(list_->currentItem());
        return;
    }
    QString folder;
    // When the text is not taken, the dialog stays open and folder_ keeps its earlier value.
    if (!ValidateFolder(this, edit_->text(), &folder)) return;
    folder_ = folder;
    QDialog::accept();
}

}  // namespace ruleadm
