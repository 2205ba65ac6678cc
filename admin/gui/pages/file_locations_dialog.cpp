/*
 * Shows one path field filled from ReadConfigurationFile() and, on OK, stores its text as a string
 * value under kServerKey in HKEY_LOCAL_MACHINE. Browse changes the field alone, so nothing is
 * written until accept() runs, and Cancel goes straight to reject(). An empty field skips the
 * registry step altogether.
 */
#include "admin/gui/pages/file_locations_dialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "admin/gui/pages/control_ids.h"
#include "admin/gui/shell/browse.h"
#include "admin/gui/shell/controls.h"
#include "admin/gui/shell/message.h"
#include "admin/gui/shell/settings.h"
#include "platform/registry.h"

namespace ruleadm {

namespace {
constexpr int kMaxPath = 1023;  // the value is read into 1024 bytes
}

CFileLocationsDlg::CFileLocationsDlg(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("dialog_142"));
    setWindowTitle(tr("File Locations"));
    path_ = Tag(new QLineEdit(this), ctl::kConfigurationFile, "configuration");
    path_->setMaxLength(kMaxPath);
    path_->setText(QString::fromStdString(ReadConfigurationFile()));
    path_->setMinimumWidth(360);
    auto* browse = Tag(new QPushButton(tr("Browse..."), this), ctl::kBrowseConfiguration, "browse");
    auto* row = new QHBoxLayout;
    row->addWidget(path_);
    row->addWidget(browse);
    auto* form = new QFormLayout;
    auto* label = new QLabel(tr("&Configuration:"), this);
    label->setBuddy(path_);
    form->addRow(label, row);
    auto* buttons = new QDialogButtonBox(this);
    Tag(buttons->addButton(QDialogButtonBox::Ok), ctl::kOk, "ok");
    Tag(buttons->addButton(QDialogButtonBox::Cancel), ctl::kCancel, "cancel");
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(buttons);
    connect(browse, &QPushButton::clicked, this, &CFileLocationsDlg::OnBrowse);
    connect(buttons, &QDialogButtonBox::accepted, this, &CFileLocationsDlg::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

void CFileLocationsDlg::OnBrowse() {
    // Browse works on a copy of the text, so a cancelled choice leaves what was typed untouched.
    QString text = path_->text();
    if (Browse(this, str::kTitleOpenPolicy, str::kFilterPolicyFiles, QStringLiteral(".conf"), &text,
               true))
        path_->setText(text);
}

// Both registry calls report through ok, so a failed create and a failed write end in the same
// single message. The dialog closes in either case.
void CFileLocationsDlg::accept() {
    const std::string path = path_->text().toStdString();
    if (!path.empty()) {
        // The server key is created when missing: a fresh store has nothing to open yet.
        platform::HKEY key = nullptr;
        bool ok = platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, kServerKey, &key) ==
                  platform::ERROR_SUCCESS;
        if (ok) {
            // A REG_SZ value is stored with its terminating null, hence size() + 1: "C:\a.conf"
            // has 9 characters and is written as 10 bytes.
            ok = platform::RegSetValueEx(key, "Configuration File", platform::REG_SZ, path.c_str(),
                                         static_cast<platform::DWORD>(path.size() + 1)) ==
                 platform::ERROR_SUCCESS;
            // The key is closed whether or not the write succeeded; after a failed create there is
            // no handle to close.
            platform::RegCloseKey(key);
        }
        if (!ok) ShowStr(this, str::kCannotOpenRegistry);
    }
    QDialog::accept();
}

}  // namespace ruleadm
