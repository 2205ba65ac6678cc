/*
 * Shows and edits the parameter string of an SSL client or server module in a tabbed dialog. The
 * string is parsed once into an SslSettings that the sheet owns, and the pages work on it by
 * reference. A page takes its values into the settings at the latest in Leave, which may refuse
 * and so hold the user on that tab; Shown runs when a tab is entered. On OK the sheet leaves the
 * current page, checks the combined settings, asks about insecure choices and writes a new string.
 * The certificate password and the roots file go straight to their own stores, apart from that
 * string.
 */
#include "admin/gui/modules/ssl_config_sheet.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>
#include <cerrno>
#include <cstring>

#include "admin/gui/modules/control_ids.h"
#include "admin/gui/modules/module_params.h"
#include "admin/gui/shell/browse.h"
#include "admin/gui/shell/controls.h"
#include "admin/gui/shell/help_window.h"
#include "admin/gui/shell/message.h"
#include "admin/gui/shell/strings.h"
#include "platform/service/service.h"

namespace ruleadm {

namespace {

// Compares only the bits of one suite group. With all = 28, a mask of 28 gives Checked, 8 gives
// PartiallyChecked and 0 gives Unchecked.
Qt::CheckState GroupState(int mask, int all) {
    if ((mask & all) == all) return Qt::Checked;
    return (mask & all) != 0 ? Qt::PartiallyChecked : Qt::Unchecked;
}

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

QPlainTextEdit* ReadOnlyText(QWidget* parent, int id, const char* name) {
    auto* text = Tag(new QPlainTextEdit(parent), id, name);
    text->setReadOnly(true);
    return text;
}

// The Certificate Information dialog: the text and OK.
void ShowCertificateInfo(QWidget* parent, const std::string& text) {
    // The dialog lives on the stack and exec() blocks until it closes, so its child widgets go
    // with it on return.
    QDialog dlg(parent);
    dlg.setObjectName(QStringLiteral("dialog_164"));
    dlg.setWindowTitle(QObject::tr("Certificate Information"));
    auto* info = ReadOnlyText(&dlg, ctl::kCertificateInformation, "information");
    info->setPlainText(Q(text));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, &dlg);
    Tag(buttons->button(QDialogButtonBox::Ok), ctl::kOk, "ok");
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dlg, &QDialog::accept);
    auto* layout = new QVBoxLayout(&dlg);
    layout->addWidget(info);
    layout->addWidget(buttons);
    dlg.resize(460, 360);
    dlg.exec();
}

// A label whose mnemonic moves the focus to `buddy`.
QLabel* Buddy(const QString& text, QWidget* buddy) {
    // The label gets the same parent as the field, so the field must already have been created
    // with one.
    auto* label = new QLabel(text, buddy->parentWidget());
    label->setBuddy(buddy);
    return label;
}

// The text of a file-name field with a Browse button beside it.
QHBoxLayout* FileRow(QLineEdit* edit, QPushButton* browse) {
    // The row is created without a parent; the form layout it is added to takes ownership of it.
    auto* row = new QHBoxLayout;
    row->addWidget(edit);
    row->addWidget(browse);
    return row;
}

}  // namespace

// --- General -------------------------------------------------------------------------------

CSslGeneral::CSslGeneral(ssl::SslSettings& settings, bool server, QWidget* parent)
    : CSslPage(settings, server, parent) {
    // The widgets are filled from s_ before the signals are connected, so that loading the page
    // does not count as an edit and changed_ tells user changes only.
    setObjectName(QStringLiteral("page_157"));
    rc4_ = Tag(new QCheckBox(tr("&RC4"), this), ctl::kRc4, "rc4");
    des_ = Tag(new QCheckBox(tr("&DES"), this), ctl::kDes, "des");
    null_ = Tag(new QCheckBox(tr("&NULL"), this), ctl::kNullCipher, "null");
    // Tristate is needed to show a group of which only some suites are allowed. The state that a
    // click itself would choose next is not used: Redraw sets it again from the mask.
    for (QCheckBox* box : {rc4_, des_, null_}) box->setTristate(true);
    dh_ = Tag(new QCheckBox(tr("Diffie-&Hellman"), this), ctl::kDiffieHellman, "dh");
    auto* advanced = Tag(new QPushButton(tr("Advanced..."), this), ctl::kAdvanced, "advanced");
    cacheFile_ = Tag(new QLineEdit(Q(s_.cacheFile), this), ctl::kSessionCacheFile, "cacheFile");
    auto* browse = Tag(new QPushButton(tr("Browse..."), this), ctl::kBrowse, "browse");
    lifetime_ = Tag(new QSpinBox(this), ctl::kSessionLifetime, "lifetime");
    // A stored value outside the range is shown as the nearest limit, while the setting keeps the
    // value read until the user moves the spin box: 0 hours is shown as 1 and stays 0 if left
    // alone.
    lifetime_->setRange(1, 32767);
    lifetime_->setValue(s_.cacheLifetimeHours);
    chain_ = Tag(new QSpinBox(this), ctl::kMaxChainLength, "chain");
    chain_->setRange(2, 32767);
    chain_->setValue(s_.maxChainLength);
    compress_ = Tag(new QCheckBox(tr("Enable &compression"), this), ctl::kCompression, "compress");
    compress_->setChecked(s_.compress == 1);
    checkNames_ = Tag(new QCheckBox(tr("Chec&k certificate names"), this),
                      ctl::kCheckCertificateNames, "checkNames");
    checkNames_->setChecked(s_.checkCertName);

    auto* ciphers = new QHBoxLayout;
    for (QWidget* w : std::initializer_list<QWidget*>{rc4_, des_, null_, dh_, advanced})
        ciphers->addWidget(w);
    auto* form = new QFormLayout;
    form->addRow(tr("Ciphers:"), ciphers);
    form->addRow(Buddy(tr("Cache &file:"), cacheFile_), FileRow(cacheFile_, browse));
    QLabel* lifetimeLabel = Buddy(tr("&Lifetime (hours):"), lifetime_);
    form->addRow(lifetimeLabel, lifetime_);
    form->addRow(tr("&Maximum certificate chain length:"), chain_);
    form->addRow(compress_);
    form->addRow(checkNames_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addStretch();
    // Both roles build the same widgets and hide what does not apply to them. The hidden ones
    // cannot be edited, so their settings go back as they were read.
    lifetimeLabel->setVisible(server);
    lifetime_->setVisible(server);
    checkNames_->setVisible(!server);

    // The boxes use clicked, which comes from the user, and not toggled or a state signal: Redraw
    // sets the boxes from code and would otherwise run these handlers again and flip the masks.
    connect(rc4_, &QCheckBox::clicked, this,
            [this] { OnGroupClicked(&s_.allowRc4, ssl::kAllRc4); });
    connect(des_, &QCheckBox::clicked, this,
            [this] { OnGroupClicked(&s_.allowDes, ssl::kAllDes); });
    connect(null_, &QCheckBox::clicked, this,
            [this] { OnGroupClicked(&s_.allowNull, ssl::kAllNull); });
    connect(dh_, &QCheckBox::clicked, this, [this](bool on) {
        s_.allowDh = on;
        changed_ = true;
    });
    connect(advanced, &QPushButton::clicked, this, &CSslGeneral::OnAdvanced);
    connect(browse, &QPushButton::clicked, this, [this] {
        QString path = cacheFile_->text();
        if (Browse(this, str::kTitleCacheFile, str::kFilterAllFiles, QString(), &path, true))
            cacheFile_->setText(path);
    });
    connect(cacheFile_, &QLineEdit::textChanged, this, [this](const QString& t) {
        s_.cacheFile = t.toStdString();
        changed_ = true;
    });
    connect(lifetime_, &QSpinBox::valueChanged, this, [this](int v) {
        s_.cacheLifetimeHours = v;
        changed_ = true;
    });
    connect(chain_, &QSpinBox::valueChanged, this, [this](int v) {
        s_.maxChainLength = v;
        changed_ = true;
    });
    // Just marks the page; the value 1 or -1 is worked out in Leave.
    connect(compress_, &QCheckBox::toggled, this, [this] { changed_ = true; });
    connect(checkNames_, &QCheckBox::toggled, this, [this](bool on) {
        s_.checkCertName = on;
        changed_ = true;
    });
    // Besides setting the boxes for the first time, this drops a stored allowDh that the stored
    // suites cannot carry.
    Redraw();
}

// A click on a group box: from checked to none, otherwise to all of the group's suites.
void CSslGeneral::OnGroupClicked(int* mask, int all) {
    *mask = (*mask & all) == all ? 0 : all;
    // A partial RC4 mask of 8 has just become 28, and a further click makes it 0. Suites picked
    // one by one in the Advanced dialog are therefore lost by a click on the group box.
    changed_ = true;
    Redraw();
}

// Brings the four cipher boxes in line with the masks. Code that changes a mask has to call it
// afterwards, because the Diffie-Hellman rule is applied here too.
void CSslGeneral::Redraw() {
    rc4_->setCheckState(GroupState(s_.allowRc4, ssl::kAllRc4));
    des_->setCheckState(GroupState(s_.allowDes, ssl::kAllDes));
    null_->setCheckState(GroupState(s_.allowNull, ssl::kAllNull));
    // Anonymous Diffie-Hellman only comes with the suites that can carry it.
    const bool dhPossible =
        (s_.allowRc4 & (ssl::kRc4Md5 | ssl::kRc4Export)) != 0 || (s_.allowDes & ssl::kAllDes) != 0;
    // RC4 with SHA alone (mask 4) does not make it possible, while RC4 with MD5 (8) or any DES
    // suite does. The choice is cleared in the settings, not just greyed out, so it does not come
    // back when a suitable suite is allowed again.
    if (!dhPossible) s_.allowDh = false;
    dh_->setEnabled(dhPossible);
    dh_->setChecked(s_.allowDh);
}

// The dialog gets copies of the masks, so Cancel leaves the settings alone. It may return three
// empty masks; the refusal for that comes in Leave.
void CSslGeneral::OnAdvanced() {
    CSslAdvancedDlg dlg(s_.allowRc4, s_.allowDes, s_.allowNull, this);
    if (dlg.exec() != QDialog::Accepted) return;
    s_.allowRc4 = dlg.Mask(ssl::kAllRc4);
    s_.allowDes = dlg.Mask(ssl::kAllDes);
    s_.allowNull = dlg.Mask(ssl::kAllNull);
    changed_ = true;
    Redraw();
}

// A page without edits passes unchecked and keeps its settings exactly as read. The confirming
// step in CSslSheet::accept still runs its own checks on the whole settings.
bool CSslGeneral::Leave() {
    if (!changed_) return true;
    if (s_.allowRc4 == 0 && s_.allowDes == 0 && s_.allowNull == 0) {
        ShowMessage(this, LoadStr(str::kSslNeedOneCipher));
        return false;
    }
    // A stored compress of 0 shows as unchecked and stays 0 while the page is unedited. After any
    // edit on this page it becomes 1 or -1.
    s_.compress = compress_->isChecked() ? 1 : -1;
    return true;
}

// Offers the suites of the three groups one by one. Each table row pairs a suite's bit with the
// mask of its own group, which decides whether its box starts checked.
CSslAdvancedDlg::CSslAdvancedDlg(int rc4, int des, int null, QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("dialog_192"));
    setWindowTitle(tr("Advanced SSL Server Options"));
    const struct {
        int id;
        const char* text;
        int bit;
        int mask;
    } suites[] = {{ctl::kRc4Md5Suite, "RC4 with MD5", ssl::kRc4Md5, rc4},
                  {ctl::kRc4ShaSuite, "RC4 with SHA", ssl::kRc4Sha, rc4},
                  {ctl::kRc4ExportSuite, "RC4 exportable (40-bit) with MD5", ssl::kRc4Export, rc4},
                  {ctl::kDesShaSuite, "DES with SHA", ssl::kDesSha, des},
                  {ctl::kTripleDesSuite, "Triple DES with SHA", ssl::kTripleDes, des},
                  {ctl::kDesExportSuite, "DES exportable (40-bit) with SHA", ssl::kDesExport, des},
                  {ctl::kNullShaSuite, "Null with SHA", ssl::kNullSha, null},
                  {ctl::kNullMd5Suite, "Null with MD5", ssl::kNullMd5, null}};
    auto* layout = new QVBoxLayout(this);
    for (const auto& s : suites) {
        auto* box = Tag(new QCheckBox(tr(s.text), this), s.id, "suite");
        box->setChecked((s.mask & s.bit) != 0);
        // Keeps the bit beside its box, so that Mask and the reset button need no second table. A
        // new suite takes a row above and a bit in its group's constant.
        boxes_.emplace_back(box, s.bit);
        layout->addWidget(box);
    }
    auto* reset = Tag(new QPushButton(tr("Reset Defaults"), this), ctl::kReset, "reset");
    connect(reset, &QPushButton::clicked, this, [this] {
        // Checks the six RC4 and DES suites and unchecks the two null ones. This changes the boxes
        // only; the settings follow when the dialog is confirmed.
        for (auto& [box, bit] : boxes_) box->setChecked((bit & (ssl::kAllRc4 | ssl::kAllDes)) != 0);
    });
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    Tag(buttons->button(QDialogButtonBox::Ok), ctl::kOk, "ok");
    Tag(buttons->button(QDialogButtonBox::Cancel), ctl::kCancel, "cancel");
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(reset);
    layout->addWidget(buttons);
}

// Collects the checked suites of one group, given by its full mask. With all = 28 and the boxes
// for RC4 with MD5 (8), RC4 with SHA (4) and Triple DES (64) checked, the result is 12, because 64
// shares no bit with 28.
int CSslAdvancedDlg::Mask(int all) const {
    int mask = 0;
    for (const auto& [box, bit] : boxes_)
        if ((bit & all) != 0 && box->isChecked()) mask |= bit;
    return mask;
}

// --- Certificates --------------------------------------------------------------------------

CSslCertificates::CSslCertificates(ssl::SslSettings& settings, bool server, QWidget* parent)
    : CSslPage(settings, server, parent) {
    setObjectName(QStringLiteral("page_159"));
    file_ = Tag(new QLineEdit(this), ctl::kSslFile, "file");
    // The path cannot be typed; it is put in after Load has accepted the file, so a path shown
    // here has been read at least once.
    file_->setReadOnly(true);
    auto* browse = Tag(new QPushButton(tr("Browse..."), this), ctl::kBrowse, "browse");
    info_ = ReadOnlyText(this, ctl::kCertificateInfo, "information");
    auto* password = Tag(new QPushButton(tr("&Password"), this), ctl::kPassword, "password");
    reset_ = Tag(new QPushButton(tr("&Reset"), this), ctl::kReset, "reset");
    auto* form = new QFormLayout;
    form->addRow(Buddy(tr("Certificate &file:"), file_), FileRow(file_, browse));
    form->addRow(tr("Certificate i&nformation:"), info_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(password);
    buttons->addWidget(reset_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addLayout(buttons);

    connect(browse, &QPushButton::clicked, this, [this] {
        QString path = file_->text();
        if (Browse(this, str::kTitleCertificateFile, str::kFilterAllFiles, QString(), &path,
                   true) &&
            Load(path))
            file_->setText(path);
        reset_->setEnabled(!file_->text().isEmpty());
    });
    connect(password, &QPushButton::clicked, this, [this] {
        CSslPasswordDlg dlg(server_, this);
        // When the password store cannot be read, the constructor has already told the user, and
        // the dialog must not be run.
        if (dlg.Opened()) dlg.exec();
    });
    connect(reset_, &QPushButton::clicked, this, [this] {
        if (ShowStr(this, str::kConfirmRemoveFile, {}, QMessageBox::Yes | QMessageBox::No) !=
            QMessageBox::Yes)
            return;
        // Only the page is emptied: the file on disk stays, and the setting is cleared later by
        // Leave.
        file_->clear();
        info_->clear();
        reset_->setEnabled(false);
    });
    reset_->setEnabled(false);
}

// Shows the first certificate of the file and tells whether the path may be used. The caller sets
// the path field, so a refused file leaves the earlier path in place. An empty path fails without
// a message.
bool CSslCertificates::Load(const QString& path) {
    info_->clear();
    if (path.isEmpty()) return false;
    CertificateList list;
    ReadCertificateFile(path.toStdString(), &list);
    // The number of entries decides, not the result of the read: a file that cannot be read and
    // one holding a single entry get the same message.
    if (list.size() < 2) {
        ShowStr(this, str::kCertificateFileTooShort);
        return false;
    }
    info_->setPlainText(Q(CertificateInfoText(list.front())));
    return true;
}

// The stored file is read on the first visit rather than in the constructor, so a message about it
// appears when the user opens this tab and not when the sheet opens. Later visits keep what the
// page shows.
void CSslCertificates::Shown() {
    if (shown_) return;
    shown_ = true;
    const QString stored = Q(s_.certFile);
    if (Load(stored)) file_->setText(stored);
    reset_->setEnabled(!file_->text().isEmpty());
}

bool CSslCertificates::Leave() {
    // Until the first visit the field is empty although a file may be stored; writing it back then
    // would erase the setting.
    if (shown_) s_.certFile = file_->text().toStdString();
    return true;
}

// --- Certificate authorities ---------------------------------------------------------------

CSslAuthorities::CSslAuthorities(ssl::SslSettings& settings, bool server, QWidget* parent)
    : CSslPage(settings, server, parent) {
    setObjectName(QStringLiteral("page_160"));
    file_ = Tag(new QLineEdit(this), ctl::kSslFile, "file");
    // Read-only because the path, the list and loaded_ have to change together, which Load takes
    // care of.
    file_->setReadOnly(true);
    auto* browse = Tag(new QPushButton(tr("Browse..."), this), ctl::kBrowse, "browse");
    list_ = Tag(new QListWidget(this), ctl::kRoots, "roots");
    add_ = Tag(new QPushButton(tr("&Add"), this), ctl::kAddRoot, "add");
    remove_ = Tag(new QPushButton(tr("&Remove"), this), ctl::kRemoveRoot, "remove");
    describe_ = Tag(new QPushButton(tr("&Describe"), this), ctl::kDescribeRoot, "describe");
    reset_ = Tag(new QPushButton(tr("Re&set"), this), ctl::kReset, "reset");
    auto* form = new QFormLayout;
    form->addRow(Buddy(tr("Roots &file:"), file_), FileRow(file_, browse));
    auto* side = new QVBoxLayout;
    for (QPushButton* b : {add_, remove_, describe_, reset_}) side->addWidget(b);
    side->addStretch();
    auto* row = new QHBoxLayout;
    row->addWidget(list_);
    row->addLayout(side);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addLayout(row);

    connect(browse, &QPushButton::clicked, this, [this] {
        QString path = file_->text();
        if (!Browse(this, str::kTitleRootsFile, str::kFilterAllFiles, QString(), &path, false))
            return;
        // A new file is created empty (by Load), once the administrator agrees.
        if (!QFileInfo::exists(path) &&
            ShowStr(this, str::kAskCreateFile, {path}, QMessageBox::Yes | QMessageBox::No) !=
                QMessageBox::Yes)
            return;
        // Load asks about unsaved changes to the old file first and, on Cancel, keeps the old file
        // and list.
        Load(path);
    });
    connect(add_, &QPushButton::clicked, this, &CSslAuthorities::OnAdd);
    connect(remove_, &QPushButton::clicked, this, &CSslAuthorities::OnRemove);
    connect(describe_, &QPushButton::clicked, this, &CSslAuthorities::OnDescribe);
    connect(list_, &QListWidget::itemDoubleClicked, this, &CSslAuthorities::OnDescribe);
    connect(list_, &QListWidget::itemSelectionChanged, this, &CSslAuthorities::UpdateButtons);
    // Reset loads an empty path, so unsaved roots are still asked about. Afterwards loaded_ is
    // false, which lets Leave pass with no roots and store an empty path.
    connect(reset_, &QPushButton::clicked, this, [this] {
        if (ShowStr(this, str::kConfirmRemoveFile, {}, QMessageBox::Yes | QMessageBox::No) ==
            QMessageBox::Yes)
            Load(QString());
    });
    UpdateButtons();
}

// Rebuilds the list from roots_. It has to follow every change to roots_, because the items hold
// positions in that vector, and these shift when an entry is erased.
void CSslAuthorities::Refill() {
    list_->clear();
    for (size_t i = 0; i < roots_.size(); ++i) {
        auto* item = new QListWidgetItem(Q(roots_[i].subject));
        // Sorting moves the rows, so the row number is no index into roots_. With the subjects Z
        // and A, A is shown in row 0 but carries index 1.
        item->setData(Qt::UserRole, static_cast<int>(i));
        list_->addItem(item);
    }
    list_->sortItems();
    UpdateButtons();
}

// Add and Reset depend on a roots file being loaded, and Remove and Describe on a selected entry,
// so this runs on a selection change as well as after each refill.
void CSslAuthorities::UpdateButtons() {
    const bool selected = !list_->selectedItems().isEmpty();
    remove_->setEnabled(selected);
    describe_->setEnabled(selected);
    add_->setEnabled(loaded_);
    reset_->setEnabled(loaded_);
}

// Question 539 about unsaved changes: Yes writes them, No drops them; false on Cancel.
bool CSslAuthorities::AskSave() {
    if (!changed_) return true;
    const auto answer = ShowStr(this, str::kAskSaveRoots, {file_->text()},
                                QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    if (answer == QMessageBox::Cancel) return false;
    // The roots go to the path still shown in the field, so this has to run before the field takes
    // a new path. After a failed write changed_ stays set and the caller stops, so the edits are
    // kept.
    if (answer == QMessageBox::Yes && !WriteRootsFile(file_->text().toStdString(), roots_)) {
        ShowStr(this, str::kCannotOpenFile,
                {file_->text(), QString::fromLocal8Bit(std::strerror(errno))});
        return false;
    }
    changed_ = false;
    return true;
}

// Switches the page to another roots file, or to none for an empty path. False means that the user
// cancelled or saving failed, and nothing was changed; true does not mean that the new file was
// usable, which loaded_ tells.
bool CSslAuthorities::Load(const QString& path) {
    if (!AskSave()) return false;
    roots_.clear();
    loaded_ = false;
    // The comparison needs the old path, so it comes before setText. Once set, the flag survives
    // later loads, even one that returns to the first path.
    fileChanged_ = fileChanged_ || path != file_->text();
    file_->setText(path);
    if (!path.isEmpty()) {
        const std::string p = path.toStdString();
        bool created = false;
        if (!ReadCertificateFile(p, &roots_)) {
            // A roots file that does not exist yet is created empty, to be filled with Add.
            const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            // O_EXCL makes open fail when the path exists, so an existing file that cannot be read
            // is neither emptied nor taken for a new one. Then created stays false and the message
            // below follows.
            if (fd >= 0) ::close(fd);
            created = fd >= 0 && ReadCertificateFile(p, &roots_);
        }
        // An empty list is accepted only from a file created just now. An existing file without
        // certificates is reported, and Add stays disabled because loaded_ is still false.
        if (roots_.empty() && !created) {
            ShowStr(this, str::kNotCertificateFile, {path});
        } else {
            loaded_ = true;
        }
    }
    Refill();
    return true;
}

void CSslAuthorities::Shown() {
    if (shown_) return;
    shown_ = true;
    Load(Q(s_.rootFile));
    // Load has just compared the stored path with the empty field and taken it for a change.
    // Clearing the flag afterwards makes it stand for the user's choices only.
    fileChanged_ = false;
}

bool CSslAuthorities::Leave() {
    if (!shown_) return true;
    if (!AskSave()) return false;
    // A loaded file must hold at least one root, so a newly created one has to be filled before
    // the page can be left. With no file loaded the check does not apply.
    if (loaded_ && roots_.empty()) {
        ShowStr(this, str::kRootsFileEmpty);
        return false;
    }
    if (fileChanged_) s_.rootFile = file_->text().toStdString();
    return true;
}

void CSslAuthorities::OnAdd() {
    QString path;
    if (!Browse(this, str::kTitleCertificateFile, str::kFilterAllFiles, QString(), &path, true))
        return;
    const size_t before = roots_.size();
    // The new certificates are added behind those already in roots_, so a growth in size shows
    // whether the file gave any. The roots file itself is written when AskSave gets a Yes.
    ReadCertificateFile(path.toStdString(), &roots_);
    if (roots_.size() != before) changed_ = true;
    Refill();
}

void CSslAuthorities::OnRemove() {
    const QList<QListWidgetItem*> selected = list_->selectedItems();
    if (selected.isEmpty()) return;
    // The list allows a single selection by default, so the first item is the one meant. The erase
    // makes the higher indexes held by the items stale until Refill.
    roots_.erase(roots_.begin() + selected.front()->data(Qt::UserRole).toInt());
    changed_ = true;
    Refill();
}

void CSslAuthorities::OnDescribe() {
    const QList<QListWidgetItem*> selected = list_->selectedItems();
    // A double click also leads here, not just the button that is disabled without a selection, so
    // the empty case gets a message.
    if (selected.isEmpty()) {
        ShowMessage(this, LoadStr(str::kNoCertificateInfo));
        return;
    }
    ShowCertificateInfo(
        this, CertificateInfoText(
                  roots_[static_cast<size_t>(selected.front()->data(Qt::UserRole).toInt())]));
}

// --- Client authentication -----------------------------------------------------------------

CSslSubAuth::CSslSubAuth(ssl::SslSettings& settings, const document::CPolicyDoc& doc,
                         QWidget* parent)
    : CSslPage(settings, true, parent) {
    setObjectName(QStringLiteral("page_158"));
    require_ = Tag(new QCheckBox(tr("&Require Client Authentication"), this),
                   ctl::kRequireClientAuth, "require");
    cacheFile_ = Tag(new QLineEdit(Q(s_.userCacheFile), this), ctl::kSessionCacheFile, "cacheFile");
    browse_ = Tag(new QPushButton(tr("Browse..."), this), ctl::kBrowse, "browse");
    comboLabel_ = new QLabel(tr("&Client Certificates are: "), this);
    combo_ = Tag(new QComboBox(this), ctl::kClientCertificates, "certificates");
    combo_->addItems({LoadStr(str::kSslChoiceNever), LoadStr(str::kSslChoiceOptional),
                      LoadStr(str::kSslChoiceRequired)});
    comboLabel_->setBuddy(combo_);
    explanation_ = ReadOnlyText(this, ctl::kExplanation, "explanation");
    methods_ = Tag(new QListWidget(this), ctl::kSecondaryMethods, "methods");
    // Offers the policy's server authentication modules as secondary methods. The name "ssl" is
    // left out because in the stored text that word is the marker for client certificates and not
    // a method.
    for (const auto& m : doc.modules) {
        if ((m->kindFlags & document::CModuleEntry::kServerAuthentication) == 0) continue;
        if (m->methodName.empty() || strcasecmp(m->methodName.c_str(), "ssl") == 0) continue;
        auto* item = new QListWidgetItem(Q(m->methodName), methods_);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Unchecked);
    }
    const ssl::SubAuth read = ssl::ReadSubAuth(s_.subAuth);
    require_->setChecked(read.enabled);
    // The combo's entries were added in the order of ClientCertificates, 0 to 2, so the value
    // serves as the index here and is cast back in Leave. Reordering either one would change the
    // meaning of stored settings.
    combo_->setCurrentIndex(static_cast<int>(read.certificates));
    // The methods read are in lower case while the items keep the modules' own spelling, so the
    // comparison ignores case. A method that no module offers finds no item and is not shown.
    for (const std::string& method : read.methods)
        for (int i = 0; i < methods_->count(); ++i)
            if (methods_->item(i)->text().compare(Q(method), Qt::CaseInsensitive) == 0)
                methods_->item(i)->setCheckState(Qt::Checked);

    auto* form = new QFormLayout;
    form->addRow(require_);
    form->addRow(Buddy(tr("Cache &file:"), cacheFile_), FileRow(cacheFile_, browse_));
    form->addRow(comboLabel_, combo_);
    form->addRow(explanation_);
    auto* methodsLabel = new QLabel(tr("&Secondary Authentication Methods:"), this);
    methodsLabel->setBuddy(methods_);
    form->addRow(methodsLabel);
    form->addRow(methods_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);

    connect(require_, &QCheckBox::toggled, this, [this] {
        changed_ = true;
        UpdateStates();
    });
    connect(combo_, &QComboBox::currentIndexChanged, this, [this] {
        changed_ = true;
        UpdateStates();
    });
    connect(methods_, &QListWidget::itemChanged, this, [this] { changed_ = true; });
    connect(cacheFile_, &QLineEdit::textChanged, this, [this] { changed_ = true; });
    connect(browse_, &QPushButton::clicked, this, [this] {
        QString path = cacheFile_->text();
        if (Browse(this, str::kTitleCacheFile, str::kFilterAllFiles, QString(), &path, true))
            cacheFile_->setText(path);
    });
    changed_ = false;
    UpdateStates();
}

// Runs on every visit, unlike on the file pages, because the certificate may have changed on
// another tab. That page's Leave has stored certFile by then. Moving the combo to its first entry
// counts as an edit, so the authentication text is rewritten too.
void CSslSubAuth::Shown() {
    // Without a server certificate no client certificate can be asked for.
    if (s_.certFile.empty()) combo_->setCurrentIndex(0);
    // Needed even if the combo did not move: a certificate chosen since the last visit has to
    // enable it.
    UpdateStates();
}

void CSslSubAuth::UpdateStates() {
    const bool on = require_->isChecked();
    for (QWidget* w : std::initializer_list<QWidget*>{cacheFile_, browse_, explanation_, methods_})
        w->setEnabled(on);
    // The certificate choice needs both the main check box and a server certificate; the other
    // fields need the check box alone.
    const bool certificates = on && !s_.certFile.empty();
    combo_->setEnabled(certificates);
    comboLabel_->setEnabled(certificates);
    // One explanation per choice of the combo, in its order.
    static constexpr str::Id kExplanations[] = {
        str::kSslClientCertNever, str::kSslClientCertOptional, str::kSslClientCertRequired};
    // The combo holds three fixed entries and one is current, so the index stays within the table.
    // A fourth choice would need its explanation in the same position.
    explanation_->setPlainText(LoadStr(kExplanations[combo_->currentIndex()]));
}

bool CSslSubAuth::Leave() {
    if (!changed_) return true;
    // Clears both settings but not the widgets, so checking the box again while the sheet is open
    // brings the earlier choices back.
    if (!require_->isChecked()) {
        s_.subAuth.clear();
        s_.userCacheFile.clear();
        return true;
    }
    std::vector<std::string> methods;
    for (int i = 0; i < methods_->count(); ++i)
        if (methods_->item(i)->checkState() == Qt::Checked)
            methods.push_back(methods_->item(i)->text().toStdString());
    // With methods a and b checked, the optional choice gives "ssl,a,b", the required one
    // "ssl+a,b" and the first one "a,b".
    s_.subAuth =
        ssl::WriteSubAuth(static_cast<ssl::ClientCertificates>(combo_->currentIndex()), methods);
    s_.userCacheFile = cacheFile_->text().toStdString();
    return true;
}

// --- Password ------------------------------------------------------------------------------

CSslPasswordDlg::CSslPasswordDlg(bool server, QWidget* parent) : QDialog(parent), server_(server) {
    setObjectName(QStringLiteral("dialog_162"));
    setWindowTitle(tr("Specify SSL Password"));
    password_ = Tag(new QLineEdit(this), ctl::kNewPassword, "password");
    confirm_ = Tag(new QLineEdit(this), ctl::kConfirmPassword, "confirm");
    bool error = false;
    // Asks only whether a password exists. On an error the message gets the parent as its owner,
    // since this dialog is not on screen yet, and opened_ tells the caller not to run it.
    const bool stored = ssl::HasPassword(server, &error);
    if (error) {
        ShowStr(parent, str::kCannotReadSslPassword);
        opened_ = false;
    }
    // A placeholder is not part of text(), so both fields still count as empty: OK stays disabled
    // and the asterisks cannot be stored as a password.
    for (QLineEdit* edit : {password_, confirm_}) {
        edit->setEchoMode(QLineEdit::Password);
        // The stored password is never read back into the dialog; placeholders say it exists.
        if (stored) edit->setPlaceholderText(QStringLiteral("********"));
    }
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    ok_ = Tag(buttons->button(QDialogButtonBox::Ok), ctl::kOk, "ok");
    Tag(buttons->button(QDialogButtonBox::Cancel), ctl::kCancel, "cancel");
    auto* form = new QFormLayout(this);
    form->addRow(tr("&Password:"), password_);
    form->addRow(tr("&Confirm:"), confirm_);
    form->addRow(buttons);
    auto update = [this] {
        ok_->setEnabled(!password_->text().isEmpty() && !confirm_->text().isEmpty());
    };
    connect(password_, &QLineEdit::textChanged, this, update);
    connect(confirm_, &QLineEdit::textChanged, this, update);
    connect(buttons, &QDialogButtonBox::accepted, this, &CSslPasswordDlg::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // No text has changed yet, so the first state of OK has to be set by hand.
    update();
}

void CSslPasswordDlg::accept() {
    // Holds the rule of two filled fields for a call that does not come from the OK button.
    if (!ok_->isEnabled()) return;
    if (password_->text() != confirm_->text()) {
        ShowMessage(this, LoadStr(str::kPasswordsDiffer), QMessageBox::Ok, QMessageBox::Critical);
        return;
    }
    // The password is stored at once, so cancelling the sheet afterwards does not take it back. If
    // storing fails, the dialog stays open with the text still in it.
    if (!ssl::StorePassword(server_, password_->text().toStdString())) {
        ShowStr(this, str::kCannotReadSslPassword);
        return;
    }
    QDialog::accept();
}

// --- The sheet -----------------------------------------------------------------------------

CSslSheet::CSslSheet(const document::CPolicyDoc& doc, const std::string& parameters, bool server,
                     QWidget* parent)
    : QDialog(parent), server_(server) {
    setObjectName(QStringLiteral("sslSheet"));
    setWindowTitle(LoadStr(server ? str::kTitleSslServer : str::kTitleSslClient));
    // Has to come before the pages, whose constructors read the settings through the reference
    // they are given. The "/" is added because the default cache file names are appended directly
    // to this directory.
    settings_ = ssl::ReadSettings(parameters, server, platform::ServiceRunDir() + "/");
    tabs_ = new QTabWidget(this);
    tabs_->addTab(new CSslGeneral(settings_, server, tabs_), tr("General"));
    tabs_->addTab(new CSslCertificates(settings_, server, tabs_), tr("Certificates"));
    tabs_->addTab(new CSslAuthorities(settings_, server, tabs_), tr("Certificate Authorities"));
    if (server) tabs_->addTab(new CSslSubAuth(settings_, doc, tabs_), tr("Client Authentication"));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    Tag(buttons->button(QDialogButtonBox::Ok), ctl::kOk, "ok");
    Tag(buttons->button(QDialogButtonBox::Cancel), ctl::kCancel, "cancel");
    connect(buttons, &QDialogButtonBox::accepted, this, &CSslSheet::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Connected after the tabs are in: adding the first tab makes it current, and that signal
    // would reach OnTabChanged while the sheet is still being built.
    connect(tabs_, &QTabWidget::currentChanged, this, &CSslSheet::OnTabChanged);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tabs_);
    layout->addWidget(buttons);
    InstallHelp(this, server ? 23 : 38);
    resize(520, 440);
}

// Every tab is added as a CSslPage, so the cast holds for a valid index; the callers use the
// result without testing it.
CSslPage* CSslSheet::Page(int index) const {
    return qobject_cast<CSslPage*>(tabs_->widget(index));
}

// The signal comes after the tab widget has switched, so the page being left is the one in
// current_ and a refusal has to switch back.
void CSslSheet::OnTabChanged(int index) {
    if (switching_) return;
    if (!Page(current_)->Leave()) {
        // Switching back emits the signal again. Without the flag, a refused move from tab 2 to
        // tab 1 would call Leave on page 2 a second time and repeat its message.
        switching_ = true;
        tabs_->setCurrentIndex(current_);
        switching_ = false;
        return;
    }
    // The left page has stored its values by now, so Shown of the new page sees current settings;
    // the client authentication page relies on this for certFile.
    current_ = index;
    Page(index)->Shown();
}

// Paths are written between double quotes as typed: one holding a quote or a line end would
// cut the parameter string.
bool CSslSheet::CheckValues() {
    // Covers the text values of the settings; the others are numbers and switches. Checking stops
    // at the first bad value, so the user is told of one at a time.
    for (const std::string* value : {&settings_.certFile, &settings_.rootFile, &settings_.cacheFile,
                                     &settings_.subAuth, &settings_.userCacheFile}) {
        const char bad = params::Unsafe(*value, true);
        if (bad == 0) continue;
        // Both kinds of quote share one description, "#" is shown as itself, and anything else
        // reported is described as a line break.
        const QString what = bad == '"' || bad == '\'' ? LoadStr(str::kWhatDoubleQuote)
                             : bad == '#'              ? QStringLiteral("\"#\"")
                                                       : LoadStr(str::kWhatLineBreak);
        ShowStr(this, str::kBadParameterCharacter, {Q(*value), what});
        return false;
    }
    return true;
}

void CSslSheet::accept() {
    // Only the page in view still has to be left; the others were left when the user switched away
    // from them. This has to come first, because the checks below read the settings and not the
    // widgets.
    if (!Page(tabs_->currentIndex())->Leave()) return;
    if (!CheckValues()) return;
    // kNoString has to convert to false for this test. A refusal cannot be overridden, unlike the
    // warnings that follow.
    if (const str::Id refusal = ssl::Refusal(settings_, server_)) {
        ShowStr(this, refusal);
        return;
    }
    const std::vector<str::Id> warnings = ssl::Warnings(settings_, server_);
    if (!warnings.empty()) {
        // The warnings are joined into one question, so the user answers once for all of them. Any
        // answer but Yes returns to the sheet with the entries intact.
        QString text = LoadStr(str::kSslInsecureIntro);
        for (str::Id id : warnings) text += LoadStr(id);
        text += LoadStr(str::kSslInsecureQuestion);
        if (ShowMessage(this, text, QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes) return;
    }
    // The string is built after the last question, so a cancelled sheet leaves no new result
    // behind.
    result_ = ssl::WriteParameters(settings_, server_);
    QDialog::accept();
}

// Ignores case and compares the whole name, so a longer name that merely begins with one of these
// does not match.
bool IsSslModule(const std::string& stub) {
    return strcasecmp(stub.c_str(), "client_ssl") == 0 ||
           strcasecmp(stub.c_str(), "server_ssl") == 0;
}

// The role comes from the entry's name: "server_ssl" in any case opens the server sheet, and any
// other name the client one.
bool EditSslModule(QWidget* parent, document::CPolicyDoc& doc, document::CModuleEntry& entry) {
    CSslSheet sheet(doc, entry.parameters, strcasecmp(entry.name.c_str(), "server_ssl") == 0,
                    parent);
    // Cancel leaves the entry and the document's modified state alone. A password stored or a
    // roots file saved while the sheet was open stays changed.
    if (sheet.exec() != QDialog::Accepted) return false;
    entry.parameters = sheet.Parameters();
    doc.MarkModified();
    return true;
}

}  // namespace ruleadm
