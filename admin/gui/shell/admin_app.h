// CAdminApp: the administration tool's application object. It owns the one policy document,
// the window settings, the Policy View window and the main sheet for the life of the process,
// runs the start-up sequence and the commands that are not the sheet's own (About, Help,
// View > Policy, Tools, log files).
//
// Single-thread (GUI thread), except the start-up worker, which only fills the document's
// thread-safe directory caches.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QThread>
#include <memory>

#include "admin/document/policy_doc.h"
#include "admin/gui/shell/settings.h"

namespace ruleadm {

class CZqSheet;
class CPolicyViewWindow;
class CTrafficWindow;
class CInstanceGuard;

// Menu and command ids of the main menu.
enum CommandId : int {
    kCmdNew = 57600,
    kCmdOpen = 57601,
    kCmdSave = 57603,
    kCmdSaveAs = 57604,
    kCmdFileLocations = 32772,
    kCmdExit = 57665,
    kCmdServices = 32806,
    kCmdViewPolicy = 32778,
    kCmdEventLog = 32804,
    kCmdViewSystemLog = 32808,
    kCmdViewSecurityLog = 32809,
    kCmdViewMiscLog = 32810,
    kCmdClearSystemLog = 32811,
    kCmdClearSecurityLog = 32812,
    kCmdClearMiscLog = 32813,
    kCmdLoggingTool = 32807,
    kCmdTrafficMonitor = 32795,
    kCmdConfigWizard = 32796,
    kCmdKeyWizard = 32797,
    kCmdCertPassword = 32805,
    kCmdOverview = 32777,
    kCmdAbout = 57664,
};

// The sibling program a Tools command starts, by command id; empty for other ids.
QString ToolProgram(int commandId);

// The text after the last "/" of a path, or after the last "\" when it has no "/".
QString FileTitle(const QString& path);

// The caption's file title after loading `path` gave `result`, and the path Save is to use
// accordingly: the file's own title on success, and after a failure to open a file that does
// not exist yet (Save creates it); after any other failure "untitled", with the document's
// path cleared so that Save asks for a name instead of writing over a file it never read.
QString TitleAfterLoad(document::CPolicyDoc& doc, const QString& path,
                       const document::FileResult& result);

class CAdminApp : public QObject {
    Q_OBJECT
  public:
    struct Options {
        bool instanceGuard = true;  // tests run several tools side by side
        bool startWorker = true;
        bool showWindows = true;  // show the sheet (and the Policy View when it was visible)
    };

    CAdminApp();
    explicit CAdminApp(Options options);
    ~CAdminApp() override;

    // The application object of the process (the last one constructed).
    static CAdminApp* Instance();

    // The start-up sequence. `arguments` are the program's arguments after the program name;
    // the first one names the policy file to open. False: the program must end.
    bool InitInstance(const QStringList& arguments);

    document::CPolicyDoc& Doc() { return doc_; }
    AdminSettings& Settings() { return settings_; }
    CZqSheet* Sheet() const { return sheet_.get(); }
    CPolicyViewWindow* PolicyView() const { return policyView_.get(); }
    // Tools > Traffic Monitor: the live traffic window, made on first use, listening while
    // shown. Null before the first use.
    CTrafficWindow* TrafficWindow() const { return traffic_.get(); }
    void OnTrafficMonitor();
    bool NetwareAvailable() const { return false; }
    // Waits until the start-up worker has filled the directory caches.
    void WaitForWorker();

    // Caption of the sheet for a file title: str::kSheetCaption.
    static QString Caption(const QString& fileTitle);

    // Redraws the Policy View window from the document.
    void RefreshPolicyView();

    // Directory of the server program, ending in "/", from the registry (App Paths "Path") or,
    // failing that, the directory of this program when the server sits beside it. Empty (and
    // str::kServerProgramNotFound when `report`) when neither is known.
    QString ServerProgramDirectory(bool report = true);

    // Settings save and the rest of the exit routine; safe to run twice.
    void ExitInstance();

    // Commands of the application object.
    void OnAbout();
    void OnHelp();
    void OnViewPolicy();
    void OnTool(int commandId);
    void OnViewLog(int commandId);
    void OnClearLog(int commandId);
    void OnEventLog();
    void OnFileLocations();
    void OnServices();

  signals:
    void PolicyViewVisibilityChanged(bool visible);

  private:
    QString LogFileFor(int commandId) const;

    Options options_;
    document::CPolicyDoc doc_;
    AdminSettings settings_;
    std::unique_ptr<CInstanceGuard> guard_;
    std::unique_ptr<CPolicyViewWindow> policyView_;
    std::unique_ptr<CZqSheet> sheet_;
    std::unique_ptr<CTrafficWindow> traffic_;
    QThread* worker_ = nullptr;
    bool exited_ = false;
};

}  // namespace ruleadm
