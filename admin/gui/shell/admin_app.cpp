/*
 * Runs the administration tool from start-up to exit around a single policy document. InitInstance
 * claims the instance, prepares and loads the document, then builds the Policy View and the sheet,
 * which work on that same document. The command handlers run on the GUI thread afterwards and
 * report failures in message boxes owned by the sheet. The start-up worker shares the document's
 * caches with this thread, so the document must outlive it. ExitInstance writes the settings the
 * handlers have changed.
 */
#include "admin/gui/shell/admin_app.h"

#include <QApplication>
#include <QCursor>
#include <QFile>
#include <QFileInfo>
#include <QHostInfo>
#include <QProcess>
#include <cerrno>

#include "admin/gui/editors/directory_worker.h"
#include "admin/gui/modules/module_identify.h"
#include "admin/gui/pages/file_locations_dialog.h"
#include "admin/gui/pages/policy_view_window.h"
#include "admin/gui/shell/about_dialog.h"
#include "admin/gui/shell/help_window.h"
#include "admin/gui/shell/message.h"
#include "admin/gui/shell/services_dialog.h"
#include "admin/gui/shell/single_instance.h"
#include "admin/gui/shell/strings.h"
#include "admin/gui/shell/zq_sheet.h"
#include "admin/gui/traffic/traffic_window.h"
#include "platform/registry.h"

namespace ruleadm {
namespace {

CAdminApp* g_app = nullptr;

constexpr int kOverviewTopic = 40;
constexpr const char* kAppPathsKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\sentryd.exe";

}  // namespace

QString ToolProgram(int commandId) {
    switch (commandId) {
        case kCmdLoggingTool:
            return QStringLiteral("zlog");
        case kCmdConfigWizard:
            return QStringLiteral("cfgwizard");
        case kCmdKeyWizard:
            return QStringLiteral("certwizard");
        case kCmdCertPassword:
            return QStringLiteral("certpass");
        default:
            return QString();
    }
}

// With neither separator the cut is -1, so mid(0) returns the whole text. "C:\rules\a.pol" gives
// "a.pol"; once a "/" is present, backslashes count as part of the name.
QString FileTitle(const QString& path) {
    qsizetype cut = path.lastIndexOf(QLatin1Char('/'));
    if (cut < 0) cut = path.lastIndexOf(QLatin1Char('\\'));
    return path.mid(cut + 1);
}

QString TitleAfterLoad(document::CPolicyDoc& doc, const QString& path,
                       const document::FileResult& result) {
    // A missing file keeps its path in the document: loading an absent "/etc/new.pol" gives the
    // title "new.pol", and Save can create it there.
    if (result.ok() || result.error == ENOENT) return FileTitle(path);
    doc.filePath.clear();
    return LoadStr(str::kUntitled);
}

CAdminApp::CAdminApp() : CAdminApp(Options()) {}

CAdminApp::CAdminApp(Options options) : options_(options) {
    g_app = this;
    // Installed before the Policy View exists, which is why RefreshPolicyView tests the pointer.
    doc_.onChanged = [this] { RefreshPolicyView(); };
}

// The order matters: the worker writes into doc_.caches, so it must finish first, and the callback
// is cleared so that no document change reaches a view being torn down. The sheet and the view go
// while the document and settings they were built on still exist.
CAdminApp::~CAdminApp() {
    WaitForWorker();
    doc_.onChanged = nullptr;
    sheet_.reset();
    policyView_.reset();
    // An object constructed later has taken over the registration and must keep it.
    if (g_app == this) g_app = nullptr;
}

CAdminApp* CAdminApp::Instance() {
    return g_app;
}

QString CAdminApp::Caption(const QString& fileTitle) {
    return FormatStr(str::kSheetCaption, {fileTitle});
}

bool CAdminApp::InitInstance(const QStringList& arguments) {
    if (options_.instanceGuard) {
        guard_ = std::make_unique<CInstanceGuard>();
        switch (guard_->Claim()) {
            case CInstanceGuard::Result::AlreadyRuns:
                // The first instance has been asked to come forward.
                ShowStr(nullptr, str::kAlreadyRunning);
                return false;
            // Only AlreadyRuns ends the program; a failed claim is shown and start-up goes on.
            case CInstanceGuard::Result::Failed:
                ShowStr(nullptr, str::kCannotInitialize);
                break;
            case CInstanceGuard::Result::First:
                break;
        }
        // Connected before the sheet is made, so a request may arrive while there is none.
        // showNormal is limited to the minimized case because it would also undo a maximized
        // window.
        connect(guard_.get(), &CInstanceGuard::ActivationRequested, this, [this] {
            if (!sheet_) return;
            if (sheet_->isMinimized()) sheet_->showNormal();
            sheet_->raise();
            sheet_->activateWindow();
        });
    }

    settings_ = ReadAdminSettings();

    // Set before Reset and Load, so that both run with the alias name and the module callback in
    // place.
    doc_.SetBuiltInAliasName(LoadStr(str::kAnywhere).toStdString());
    doc_.identifyModule = IdentifyEntry;
    doc_.Reset();

    if (options_.startWorker) {
        // The thread has no parent; WaitForWorker deletes it.
        worker_ = QThread::create([this] { GatherDirectories(doc_.caches); });
        worker_->start(QThread::LowPriority);
    }

    QString path = arguments.isEmpty() ? QString() : arguments.constFirst();
    // An empty first argument counts as none. When the configuration names no file either, the
    // freshly reset document stays under the "untitled" title.
    if (path.isEmpty()) path = QString::fromStdString(ReadConfigurationFile());
    QString title = LoadStr(str::kUntitled);
    // Both load results are held back until the sheet exists, because their messages are shown
    // with it as parent.
    bool oldFormat = false;
    QString loadError;
    if (!path.isEmpty()) {
        const document::FileResult result = doc_.Load(path.toStdString());
        title = TitleAfterLoad(doc_, path, result);
        if (result.ok())
            oldFormat = result.oldFormat;
        else
            loadError =
                FormatStr(str::kCannotOpenPolicy, {path, QString::fromStdString(result.message)});
    }

    policyView_ = std::make_unique<CPolicyViewWindow>(doc_, settings_);
    connect(policyView_.get(), &CPolicyViewWindow::VisibilityChanged, this,
            &CAdminApp::PolicyViewVisibilityChanged);
    connect(policyView_.get(), &CPolicyViewWindow::AdministrationToolRequested, this, [this] {
        if (sheet_) sheet_->raise();
    });
    // The load above ran before there was a view to refresh, so the first drawing is asked for
    // here.
    policyView_->Refresh();
    const bool policyVisible = settings_.policyVisible != 0;

    sheet_ = std::make_unique<CZqSheet>(*this);
    sheet_->setWindowTitle(Caption(title));
    if (options_.showWindows) {
        if (policyVisible) policyView_->show();
        sheet_->show();
    }
    sheet_->SetPolicyChecked(policyVisible);
    if (!loadError.isEmpty()) ShowMessage(sheet_.get(), loadError);
    if (oldFormat) ShowStr(sheet_.get(), str::kOldFormat);
    return true;
}

// Blocks the caller until the thread ends, since destroying a running QThread aborts the program.
// Clearing the pointer makes a further call return at once.
void CAdminApp::WaitForWorker() {
    if (worker_ == nullptr) return;
    worker_->wait();
    delete worker_;
    worker_ = nullptr;
}

void CAdminApp::RefreshPolicyView() {
    if (policyView_) policyView_->Refresh();
}

// Takes the first source that gives a directory: the registry value, the installed service's
// program, then this program's own directory if it holds "sentryd". The later sources are asked
// only while dir is empty.
QString CAdminApp::ServerProgramDirectory(bool report) {
    QString dir = QString::fromStdString(
        platform::RegGetString(kAppPathsKey, "Path").value_or(std::string()));
    if (dir.isEmpty()) {
        // Nothing on this system writes the App Paths value: an installed service names its
        // program, whose directory holds the server's tools (ruleadm itself lives elsewhere).
        ServiceControl service("sentryd");
        if (service.OpenService() && service.QueryConfig()) {
            const QFileInfo program(QString::fromStdString(service.ProgramPath()));
            // A relative program path would be resolved against our own working directory, so it
            // is refused. "/opt/rules/sentryd" gives "/opt/rules".
            if (program.isAbsolute() && program.exists()) dir = program.absolutePath();
        }
    }
    if (dir.isEmpty()) {
        const QString own = QCoreApplication::applicationDirPath();
        if (QFileInfo::exists(own + QStringLiteral("/sentryd"))) dir = own;
    }
    if (dir.isEmpty()) {
        if (report) ShowStr(sheet_.get(), str::kServerProgramNotFound);
        return QString();
    }
    // Callers append a program name directly, so one separator must end the text; a registry value
    // may already bring either kind.
    if (!dir.endsWith(QLatin1Char('/')) && !dir.endsWith(QLatin1Char('\\')))
        dir += QLatin1Char('/');
    return dir;
}

void CAdminApp::ExitInstance() {
    // The flag is set before saving, so a second call does not write the settings again.
    if (exited_) return;
    exited_ = true;
    SaveAdminSettings(settings_);
}

void CAdminApp::OnAbout() {
    CAboutDlg about(sheet_.get());
    about.exec();
}

void CAdminApp::OnHelp() {
    CHelpWindow::Instance()->ShowTopic(kOverviewTopic);
}

void CAdminApp::OnViewPolicy() {
    if (!policyView_) return;
    // Toggles by the window's real state, not the stored setting, which is then brought into line
    // for ExitInstance to save. Qt counts a minimized window as visible, so the command hides it.
    const bool visible = !policyView_->isVisible();
    settings_.policyVisible = visible ? 1 : 0;
    if (visible) {
        policyView_->showNormal();
        // Showing the view may cover the sheet, so the sheet is raised again.
        if (sheet_) sheet_->raise();
    } else {
        policyView_->hide();
    }
    if (sheet_) sheet_->SetPolicyChecked(visible);
}

void CAdminApp::OnTrafficMonitor() {
    if (!traffic_) traffic_ = std::make_unique<CTrafficWindow>();
    // Each opening listens afresh, so a socket set or freed meanwhile is picked up.
    if (!traffic_->isVisible()) traffic_->Listen();
    if (options_.showWindows) {
        traffic_->show();
        traffic_->raise();
        traffic_->activateWindow();
    }
}

void CAdminApp::OnTool(int commandId) {
    // The traffic monitor is a window of this process and ToolProgram has no name for it, so it
    // must be handled before a program path is built.
    if (commandId == kCmdTrafficMonitor) return OnTrafficMonitor();
    const QString program = ServerProgramDirectory() + ToolProgram(commandId);
    // Started from an argument list, never through a shell; we do not wait for it.
    if (!QProcess::startDetached(program, {}))
        ShowStr(sheet_.get(), str::kCannotStartProgram, {program});
}

// View and Clear of the same log share one path, taken from the document as it is now, saved or
// not. Empty means the log has no file or the id is not a log command; both callers then do
// nothing.
QString CAdminApp::LogFileFor(int commandId) const {
    switch (commandId) {
        case kCmdViewSystemLog:
        case kCmdClearSystemLog:
            return QString::fromStdString(doc_.systemLog.file);
        case kCmdViewSecurityLog:
        case kCmdClearSecurityLog:
            return QString::fromStdString(doc_.securityLog.file);
        case kCmdViewMiscLog:
        case kCmdClearMiscLog:
            return QString::fromStdString(doc_.miscLog.file);
        default:
            return QString();
    }
}

void CAdminApp::OnViewLog(int commandId) {
    const QString path = LogFileFor(commandId);
    if (path.isEmpty()) return;
    // The result tells only whether xdg-open was started; it then runs on its own.
    if (!QProcess::startDetached(QStringLiteral("xdg-open"), {path}))
        ShowStr(sheet_.get(), str::kCannotStartProgram, {QStringLiteral("xdg-open")});
}

void CAdminApp::OnClearLog(int commandId) {
    const QString path = LogFileFor(commandId);
    if (path.isEmpty()) return;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    QFile file(path);
    // Opening with Truncate is what empties the log; nothing is written. ReadWrite also creates
    // the file when it does not exist.
    const bool opened = file.open(QIODevice::ReadWrite | QIODevice::Truncate);
    const QString error = file.errorString();
    file.close();
    // Restored before the message, so that the box does not appear under the wait cursor.
    QApplication::restoreOverrideCursor();
    if (!opened) ShowStr(sheet_.get(), str::kCannotOpenFile, {path, error});
}

void CAdminApp::OnEventLog() {
    // The server's messages to the system log, shown by the journal in a terminal.
    const QStringList args{QStringLiteral("-e"), QStringLiteral("journalctl"),
                           QStringLiteral("--identifier=sentryd"), QStringLiteral("--pager-end")};
    if (!QProcess::startDetached(QStringLiteral("x-terminal-emulator"), args))
        ShowStr(sheet_.get(), str::kLogViewerFailed);
}

void CAdminApp::OnFileLocations() {
    CFileLocationsDlg dialog(sheet_.get());
    dialog.exec();
}

void CAdminApp::OnServices() {
    CZqSheet* sheet = sheet_.get();
    // The callbacks hold a plain sheet pointer, so the dialog must not outlive the sheet; exec
    // keeps it within this call. Without a sheet the first callback answers false.
    CServicesDialog dialog(
        doc_, [sheet] { return sheet != nullptr && sheet->OnFileSave(); },
        [sheet] {
            if (sheet != nullptr) sheet->RefreshStatus();
        },
        sheet);
    dialog.exec();
}

}  // namespace ruleadm
