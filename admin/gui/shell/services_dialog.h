// The Services dialog (Services > Configure...): the product's services with their state and
// start type; Start, Stop, Reconfigure (control 128) and the Service properties dialog with
// the start type and desktop interaction.
//
// Every call that may wait on a service (start, stop, control, status query) runs on a worker
// thread while the dialog keeps painting; the buttons are disabled meanwhile. Start and Stop
// wait 1000 ms and then poll once a second while the service is pending, for at most
// kPendingPollLimit polls. A timer re-reads the states while the dialog is open.
//
// ServiceControl is used from one thread at a time; the dialogs live on the GUI thread.
#pragma once

#include <QDialog>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "admin/document/policy_doc.h"
#include "platform/service/service.h"

class QCheckBox;
class QRadioButton;

namespace ruleadm {

using platform::DWORD;

inline constexpr DWORD kServiceInteractiveProcess = 0x100;
inline constexpr DWORD kReconfigureControl = 128;
inline constexpr int kPendingPollLimit = 60;

// One listed service: the manager handle for the wrapper's life, the service handle for one
// operation at a time, and the last configuration read.
class ServiceControl {
  public:
    explicit ServiceControl(std::string serviceName);
    ~ServiceControl();
    ServiceControl(const ServiceControl&) = delete;
    ServiceControl& operator=(const ServiceControl&) = delete;

    const std::string& Name() const { return name_; }
    bool OpenService(DWORD access = platform::SERVICE_ALL_ACCESS);
    void CloseService();
    // 0 when no service handle is open.
    DWORD QueryState();
    bool QueryConfig();
    std::string DisplayName() const { return hasConfig_ ? config_.displayName : std::string(); }
    DWORD StartType() const { return hasConfig_ ? config_.dwStartType : 0; }
    DWORD ServiceType() const { return hasConfig_ ? config_.dwServiceType : 0; }
    std::string AccountName() const {
        return hasConfig_ ? config_.serviceStartName : std::string();
    }
    // The program the service runs (the image path's first word), or empty.
    std::string ProgramPath() const {
        return hasConfig_ && !config_.imagePath.empty() ? config_.imagePath.front() : std::string();
    }
    // StartService; when it succeeds, wait 1000 ms and poll while start pending.
    bool Start();
    // Stop control; when accepted, wait 1000 ms and poll while stop pending.
    bool Stop();
    bool SendControl(DWORD code);
    // startType / serviceType: the new value, or -1 for no change. A start type equal to the
    // current one is no change; a service type change sets or clears only the interaction
    // bit. No call is made when nothing changes.
    bool ChangeConfig(int startType, int serviceType);

    // Pause between polls; tests may shorten it.
    static void SetPollInterval(int milliseconds);

  private:
    std::string name_;
    platform::SC_HANDLE manager_ = nullptr;
    platform::SC_HANDLE service_ = nullptr;
    platform::QUERY_SERVICE_CONFIG config_;
    bool hasConfig_ = false;
};

// The text of a state (str::kStateUnknown for others) and of a start type (empty for others).
QString StateText(DWORD state);
QString StartTypeText(DWORD startType);

class CServicesDialog : public QDialog {
    Q_OBJECT
  public:
    struct Service {
        std::string name;
        bool reconfigurable;
    };
    // The listed services, in the order they are added: "sentryd", then "Monitor".
    static std::vector<Service> Services();

    // save: the main window's Save command (true when written); refreshStatus: its status
    // bar refresh. Either may be empty.
    CServicesDialog(document::CPolicyDoc& doc, std::function<bool()> save,
                    std::function<void()> refreshStatus, QWidget* parent = nullptr);
    ~CServicesDialog() override;

    QTreeWidget* List() const { return list_; }
    QPushButton* Button(int id) const;

    void OnStart();
    void OnStop();
    void OnReconfigure();
    void OnProperties();
    // Re-reads the rows' states and start types (the timer does this while open).
    void Refresh();

  private:
    struct Row {
        std::unique_ptr<ServiceControl> control;
        bool reconfigurable;
        QTreeWidgetItem* item;
    };
    Row* SelectedRow();
    // The selected row with its service opened and its state and configuration read; null
    // when there is no row or the service cannot be opened.
    Row* OpenSelected(DWORD* state);
    void UpdateButtons(Row* row);
    void SetBusy(bool busy);
    // Runs `work` on a worker thread, keeping the dialog painted until it returns.
    void Await(const std::function<void()>& work);
    void ApplyRefresh();

    document::CPolicyDoc& doc_;
    std::function<bool()> save_;
    std::function<void()> refreshStatus_;
    QTreeWidget* list_;
    QPushButton* start_;
    QPushButton* reconfigure_;
    QPushButton* stop_;
    QPushButton* properties_;
    std::vector<std::unique_ptr<Row>> rows_;
    bool busy_ = false;
    QTimer timer_;
    struct Snapshot {
        std::string name;
        bool ok;
        DWORD state;
        DWORD startType;
    };
    static std::vector<Snapshot> TakeSnapshots(const std::vector<std::string>& names);
    std::future<std::vector<Snapshot>> refresh_;
};

// Service properties: start type radios 5401-5403 and the interaction box 5413.
class CServicePropertiesDialog : public QDialog {
    Q_OBJECT
  public:
    CServicePropertiesDialog(ServiceControl& service, QWidget* parent = nullptr);
    ~CServicePropertiesDialog() override { service_.CloseService(); }
    void accept() override;

  private:
    ServiceControl& service_;
    QRadioButton* automatic_;
    QRadioButton* manual_;
    QRadioButton* disabled_;
    QCheckBox* interact_;
};

}  // namespace ruleadm
