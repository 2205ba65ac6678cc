/*
 * Builds the main window around one policy document: the pages as tabs, the menu, and a status bar
 * that a timer keeps current. Menu items are registered by command id, and their signals run
 * either the file handlers here or the application object. File New and File Open follow the same
 * path: ask about unsaved changes, reset the document, clear the pages, then reload them from it.
 * Both save commands end in one routine that changes the caption only on success. Closing asks the
 * same question, hands the window position to the settings and then closes the other windows.
 */
#include "admin/gui/shell/zq_sheet.h"

#include <QCloseEvent>
#include <QFileInfo>
#include <QMenuBar>
#include <QMoveEvent>
#include <QShortcut>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTabBar>
#include <algorithm>

#include "admin/gui/pages/general_page.h"
#include "admin/gui/pages/list_tabs.h"
#include "admin/gui/pages/logging_page.h"
#include "admin/gui/pages/plugin_page.h"
#include "admin/gui/pages/policy_view_window.h"
#include "admin/gui/shell/admin_app.h"
#include "admin/gui/shell/browse.h"
#include "admin/gui/shell/control_ids.h"
#include "admin/gui/shell/controls.h"
#include "admin/gui/shell/help_window.h"
#include "admin/gui/shell/message.h"
#include "admin/gui/shell/service_status.h"
#include "admin/gui/shell/sheet_page.h"
#include "admin/gui/shell/strings.h"

namespace ruleadm {

namespace {
// Used only in the timer's object name, "timer_555"; QTimer gets its real id by itself.
constexpr int kStatusTimerId = 555;
}  // namespace

// The order of the calls counts: BuildPages needs tabs_ as the parent of its pages, and BuildMenu
// creates the Tools menu and the action map that PruneTools then trims.
CZqSheet::CZqSheet(CAdminApp& app) : QMainWindow(nullptr), app_(app) {
    setObjectName(QStringLiteral("mainSheet"));
    tabs_ = new QTabWidget(this);
    tabs_->setObjectName(QStringLiteral("pages"));
    tabs_->setDocumentMode(false);
    setCentralWidget(tabs_);
    BuildPages();
    BuildMenu();
    PruneTools();

    // kUseDefault as the x setting means there is no stored position, and the window system places
    // the window. A stored position is recorded here as well, because a window that is not yet
    // shown gets its move event only later.
    if (app_.Settings().adminX != kUseDefault) {
        move(app_.Settings().adminX, app_.Settings().adminY);
        recorded_ = QPoint(app_.Settings().adminX, app_.Settings().adminY);
        positionKnown_ = true;
    }

    // Status bar: a stretching empty pane, then "SERVER" and "MONITOR".
    serverPane_ = Tag(new QLabel(this), ctl::kServerPane, "pane");
    monitorPane_ = Tag(new QLabel(this), ctl::kMonitorPane, "pane");
    for (QLabel* pane : {serverPane_, monitorPane_}) {
        // The minimum width fits "MONITOR" plus 16 pixels, so a pane keeps its place when its
        // service stops and its text becomes empty.
        pane->setMinimumWidth(pane->fontMetrics().horizontalAdvance(QStringLiteral("MONITOR")) +
                              16);
        pane->setAlignment(Qt::AlignCenter);
        statusBar()->addPermanentWidget(pane);
    }
    // Called once directly, since the timer's first timeout comes only after a full interval.
    RefreshStatus();
    statusTimer_.setObjectName(QStringLiteral("timer_%1").arg(kStatusTimerId));
    connect(&statusTimer_, &QTimer::timeout, this, &CZqSheet::RefreshStatus);
    statusTimer_.start(static_cast<int>(app_.Settings().statusUpdateTime));

    // F1 opens the current page's topic.
    auto* help = new QShortcut(QKeySequence::HelpContents, this);
    connect(help, &QShortcut::activated, this, [this] {
        // With no current page the cast gives null and F1 does nothing.
        if (auto* page = qobject_cast<CSheetPage*>(tabs_->currentWidget()))
            CHelpWindow::Instance()->ShowTopic(page->HelpTopic());
    });
    // Wide enough to show every tab without scrolling, within a 1366 x 768 screen.
    const int tabsWidth = tabs_->tabBar()->sizeHint().width() + 24;
    // A width of 700 becomes 780 and one of 1500 becomes 1300; anything between is used as it is.
    resize(std::clamp(tabsWidth, 780, 1300), 540);
}

// The window can be destroyed without a close event, so the help window is shut down here as well
// as in closeEvent.
CZqSheet::~CZqSheet() {
    CHelpWindow::Quit();
}

void CZqSheet::BuildPages() {
    document::CPolicyDoc& doc = app_.Doc();
    // The order here is the tab order, and Page(index) follows it. The tab widget owns the pages
    // as their Qt ancestor; pages_ holds plain pointers and must not be used to delete them.
    pages_ = {
        new CGeneralTab(doc, tabs_),
        new CPluginTab(doc, tabs_),
        new CLogTab(
            doc, [this] { return app_.ServerProgramDirectory(); }, tabs_),
        new CServerTab(doc, tabs_),
        new CNetworkTab(doc, tabs_),
        new CUserTab(doc, tabs_),
        new CTimeTab(doc, tabs_),
        new CRouteTab(doc, tabs_),
        new CInterfaceTab(doc, tabs_),
        new CAuthTab(doc, tabs_),
        new CFilterTab(doc, tabs_),
        new CAccessTab(doc, tabs_),
    };
    for (CSheetPage* page : pages_) {
        tabs_->addTab(page, page->Caption());
        if (auto* list = qobject_cast<CListTab*>(page)) {
            // An alias changed: the pages that show alias names draw them again.
            connect(list, &CListTab::AliasesChanged, this, [this, list] {
                // The page that sent the signal is left out, so it is not reloaded in the middle
                // of its own change.
                for (CSheetPage* other : pages_)
                    if (other != list) other->Reload();
            });
        }
    }
    // The first fill of the pages from the document; later ones come from File New, OpenPath and
    // alias changes.
    ReloadPages();
}

// Registers the item under its command id, which is how Action and PruneTools find it. An id may
// be used only once: a second insert would replace the first action in actions_. The menu owns the
// action.
QAction* CZqSheet::AddCommand(QMenu* menu, const QString& text, int id) {
    QAction* action = menu->addAction(text);
    action->setProperty("commandId", id);
    action->setObjectName(QStringLiteral("command_%1").arg(id));
    actions_.insert(id, action);
    return action;
}

void CZqSheet::BuildMenu() {
    QMenuBar* bar = menuBar();
    QMenu* file = bar->addMenu(tr("&File"));
    connect(AddCommand(file, tr("&New"), kCmdNew), &QAction::triggered, this, &CZqSheet::OnFileNew);
    connect(AddCommand(file, tr("&Open..."), kCmdOpen), &QAction::triggered, this,
            &CZqSheet::OnFileOpen);
    connect(AddCommand(file, tr("&Save"), kCmdSave), &QAction::triggered, this,
            &CZqSheet::OnFileSave);
    connect(AddCommand(file, tr("Save &As..."), kCmdSaveAs), &QAction::triggered, this,
            &CZqSheet::OnFileSaveAs);
    // Action is used without a null check here because the three items were registered just above.
    Action(kCmdNew)->setShortcut(QKeySequence::New);
    Action(kCmdOpen)->setShortcut(QKeySequence::Open);
    Action(kCmdSave)->setShortcut(QKeySequence::Save);
    file->addSeparator();
    connect(AddCommand(file, tr("&File Locations..."), kCmdFileLocations), &QAction::triggered,
            &app_, &CAdminApp::OnFileLocations);
    file->addSeparator();
    QAction* exit = AddCommand(file, tr("E&xit"), kCmdExit);
    exit->setShortcut(QKeySequence(Qt::ALT | Qt::Key_F4));
    // close() sends a close event, so Exit goes through the same save prompt as the window's close
    // button.
    connect(exit, &QAction::triggered, this, &QWidget::close);

    QMenu* services = bar->addMenu(tr("&Services"));
    connect(AddCommand(services, tr("&Configure..."), kCmdServices), &QAction::triggered, &app_,
            &CAdminApp::OnServices);

    QMenu* view = bar->addMenu(tr("&View"));
    QAction* policy = AddCommand(view, tr("&Policy"), kCmdViewPolicy);
    // A click flips the check mark by itself. The visibility signal connected below then sets it
    // from what the application reports, whether or not a click caused the change.
    policy->setCheckable(true);
    connect(policy, &QAction::triggered, this, [this] { app_.OnViewPolicy(); });
    connect(&app_, &CAdminApp::PolicyViewVisibilityChanged, this, &CZqSheet::SetPolicyChecked);

    toolsMenu_ = bar->addMenu(tr("T&ools"));
    QMenu* log = toolsMenu_->addMenu(tr("&Log"));
    connect(AddCommand(log, tr("View &Event Log..."), kCmdEventLog), &QAction::triggered, &app_,
            &CAdminApp::OnEventLog);
    QMenu* viewLog = log->addMenu(tr("View &Log File"));
    QMenu* clearLog = log->addMenu(tr("&Clear Log File"));
    const struct {
        const char* view;
        const char* clear;
        int viewId;
        int clearId;
    } logs[] = {{"&System Log...", "&System Log", kCmdViewSystemLog, kCmdClearSystemLog},
                {"S&ecurity Log...", "S&ecurity Log", kCmdViewSecurityLog, kCmdClearSecurityLog},
                {"&Miscellaneous Log...", "&Miscellaneous Log", kCmdViewMiscLog, kCmdClearMiscLog}};
    for (const auto& l : logs) {
        // The ids are copied into the lambdas by value, since the logs array is gone by the time
        // an item is clicked.
        const int viewId = l.viewId;
        const int clearId = l.clearId;
        connect(AddCommand(viewLog, tr(l.view), viewId), &QAction::triggered, &app_,
                [this, viewId] { app_.OnViewLog(viewId); });
        connect(AddCommand(clearLog, tr(l.clear), clearId), &QAction::triggered, &app_,
                [this, clearId] { app_.OnClearLog(clearId); });
    }
    const struct {
        const char* text;
        int id;
    } tools[] = {{"&Zq Logging Tool...", kCmdLoggingTool}};
    for (const auto& t : tools) {
        const int id = t.id;
        connect(AddCommand(log, tr(t.text), id), &QAction::triggered, &app_,
                [this, id] { app_.OnTool(id); });
    }
    const struct {
        const char* text;
        int id;
    } siblings[] = {{"&Traffic Monitor...", kCmdTrafficMonitor},
                    {"&Configuration Wizard...", kCmdConfigWizard},
                    {"&Key Wizard...", kCmdKeyWizard},
                    {"&Modify Certificate Password...", kCmdCertPassword}};
    for (const auto& t : siblings) {
        const int id = t.id;
        connect(AddCommand(toolsMenu_, tr(t.text), id), &QAction::triggered, &app_,
                [this, id] { app_.OnTool(id); });
    }

    QMenu* help = bar->addMenu(tr("&Help"));
    connect(AddCommand(help, tr("&Overview"), kCmdOverview), &QAction::triggered, &app_,
            &CAdminApp::OnHelp);
    connect(AddCommand(help, tr("&About..."), kCmdAbout), &QAction::triggered, &app_,
            &CAdminApp::OnAbout);
}

// Removes the Tools items whose program cannot be found. When the server directory is known only
// that directory is checked; otherwise the search goes through the PATH.
void CZqSheet::PruneTools() {
    // One lookup for the three checks: a missing server directory is reported once.
    const QString dir = app_.ServerProgramDirectory(true);
    // The traffic monitor is the tool's own window and always there.
    for (int id : {kCmdKeyWizard, kCmdCertPassword, kCmdConfigWizard}) {
        const QString program = ToolProgram(id);
        // The program name is appended as it stands, so dir has to end with its separator already.
        const bool present = dir.isEmpty() ? !QStandardPaths::findExecutable(program).isEmpty()
                                           : QFileInfo::exists(dir + program);
        if (present) continue;
        // take() removes the id from the map before the action is deleted, so Action returns null
        // for it afterwards and not a dangling pointer.
        QAction* action = actions_.take(id);
        toolsMenu_->removeAction(action);
        delete action;
    }
}

// setChecked emits toggled but not triggered, so setting the mark from here does not call
// OnViewPolicy again.
void CZqSheet::SetPolicyChecked(bool checked) {
    if (QAction* policy = Action(kCmdViewPolicy)) policy->setChecked(checked);
}

QLabel* CZqSheet::Pane(int id) const {
    if (id == ctl::kServerPane) return serverPane_;
    if (id == ctl::kMonitorPane) return monitorPane_;
    return nullptr;
}

void CZqSheet::RefreshStatus() {
    // A call that arrives while another is still querying returns at once, and the outer call sets
    // both panes.
    if (refreshing_) return;
    refreshing_ = true;
    serverPane_->setText(IsServiceRunning("sentryd") ? LoadStr(str::kServerPane) : QString());
    monitorPane_->setText(IsServiceRunning("Monitor") ? LoadStr(str::kMonitorPane) : QString());
    refreshing_ = false;
}

void CZqSheet::ClearPages() {
    for (CSheetPage* page : pages_) page->Clear();
}

void CZqSheet::ReloadPages() {
    for (CSheetPage* page : pages_) page->Reload();
}

// Yes passes on the result of the save, so a failed save also stops the caller. For example, New
// on a changed document without a path, answered Yes, leads to Save As; cancelling that dialog
// returns false and New is abandoned.
bool CZqSheet::PromptSave() {
    if (!app_.Doc().IsModified()) return true;
    switch (AskSaveChanges(this)) {
        case QMessageBox::Yes:
            return OnFileSave();
        case QMessageBox::No:
            return true;
        default:
            return false;
    }
}

void CZqSheet::OnFileNew() {
    // Nothing is touched before the prompt agrees, so Cancel leaves the document, pages and
    // caption as they are.
    if (!PromptSave()) return;
    setWindowTitle(CAdminApp::Caption(LoadStr(str::kUntitled)));
    app_.Doc().Reset();
    ClearPages();
    ReloadPages();
}

void CZqSheet::OnFileOpen() {
    if (!PromptSave()) return;
    QFileDialog* dialog =
        MakeFileDialog(this, LoadStr(str::kTitleOpenPolicy), str::kFilterPolicyFiles,
                       QStringLiteral(".conf"), QString::fromStdString(app_.Doc().filePath));
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    QString chosen;
    if (dialog->exec() == QDialog::Accepted && !dialog->selectedFiles().isEmpty())
        chosen = dialog->selectedFiles().constFirst();
    // The chosen path is copied out first, so the dialog is already gone when OpenPath loads the
    // file and shows its messages.
    delete dialog;
    if (!chosen.isEmpty()) OpenPath(chosen);
}

// Does not ask about unsaved changes: the current document is dropped at once, so a caller that
// wants the question runs PromptSave first. A failed load does not bring the old document back.
bool CZqSheet::OpenPath(const QString& path) {
    document::CPolicyDoc& doc = app_.Doc();
    doc.Reset();
    ClearPages();
    const document::FileResult result = doc.Load(path.toStdString());
    // The pages and the caption are updated after a failed load too, and before any message
    // appears, so the window behind the message already shows the new state.
    ReloadPages();
    setWindowTitle(CAdminApp::Caption(TitleAfterLoad(doc, path, result)));
    if (!result.ok()) {
        ShowStr(this, str::kCannotOpenPolicy, {path, QString::fromStdString(result.message)});
        return false;
    }
    if (result.oldFormat) ShowStr(this, str::kOldFormat);
    return true;
}

bool CZqSheet::SaveTo(const QString& path) {
    document::CPolicyDoc& doc = app_.Doc();
    // A copy and not a reference, because it has to keep the old path if Save changes the
    // document's.
    const std::string previous = doc.filePath;
    const document::FileResult result = doc.Save(path.toStdString());
    if (!result.ok()) {
        // A failed Save As leaves the document's path as it was.
        doc.filePath = previous;
        ShowStr(this, str::kCannotSave, {path, QString::fromStdString(result.message)});
        return false;
    }
    doc.filePath = path.toStdString();
    setWindowTitle(CAdminApp::Caption(FileTitle(path)));
    return true;
}

bool CZqSheet::OnFileSave() {
    const std::string& path = app_.Doc().filePath;
    if (path.empty()) return OnFileSaveAs();
    // The conversion makes a separate string. That matters because `path` refers to the document's
    // own filePath, which SaveTo assigns.
    return SaveTo(QString::fromStdString(path));
}

bool CZqSheet::OnFileSaveAs() {
    QFileDialog* dialog =
        MakeFileDialog(this, LoadStr(str::kTitleSavePolicy), str::kFilterPolicyFiles,
                       QStringLiteral("conf"), QString::fromStdString(app_.Doc().filePath));
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    QString chosen;
    if (dialog->exec() == QDialog::Accepted && !dialog->selectedFiles().isEmpty())
        chosen = dialog->selectedFiles().constFirst();
    delete dialog;
    // A cancelled dialog counts as not saved, which makes PromptSave stop the New, Open or close
    // that asked.
    if (chosen.isEmpty()) return false;
    return SaveTo(chosen);
}

void CZqSheet::moveEvent(QMoveEvent* event) {
    QMainWindow::moveEvent(event);
    // The minimised position is not recorded.
    if (isMinimized() || (x() < 0 && y() < 0)) return;
    // A position is skipped only when both coordinates are negative: (-5, 40), a window slightly
    // off the left edge, is recorded, while (-5, -5) is not.
    recorded_ = pos();
    positionKnown_ = true;
}

void CZqSheet::closeEvent(QCloseEvent* event) {
    if (!PromptSave()) {
        event->ignore();
        return;
    }
    // The position goes into the settings before ExitInstance runs, so that call sees the new
    // values. If neither the settings nor a move event gave a position, the stored default stays.
    if (positionKnown_) {
        app_.Settings().adminX = recorded_.x();
        app_.Settings().adminY = recorded_.y();
    }
    app_.ExitInstance();
    // The other top-level windows go with the main window, so the program ends.
    if (app_.PolicyView() != nullptr) app_.PolicyView()->close();
    CHelpWindow::Quit();
    event->accept();
}

}  // namespace ruleadm
