/*
 * Lists the product's services with state and start type, and lets the user start, stop,
 * reconfigure or edit them. ServiceControl wraps the handles: an operation opens the service, uses
 * it and closes it, while the last configuration stays readable afterwards. CServicesDialog keeps
 * a ServiceControl for each row and passes slow calls through Await, which runs them on a worker
 * thread and returns when they are done. A one-second timer gathers snapshots in the background
 * through separate wrappers, and ApplyRefresh puts them into the rows on the GUI thread.
 */
#include "admin/gui/shell/services_dialog.h"

#include <strings.h>
#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QEventLoop>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QRadioButton>
#include <QVBoxLayout>
#include <atomic>
#include <chrono>
#include <thread>

#include "admin/gui/shell/control_ids.h"
#include "admin/gui/shell/controls.h"
#include "admin/gui/shell/message.h"
#include "admin/gui/shell/strings.h"

namespace ruleadm {

using namespace platform;

namespace {

// Milliseconds, shared by all ServiceControl objects. Atomic because Start() and Stop() read it on
// a worker thread.
std::atomic<int> pollInterval{1000};

void Pause() {
    std::this_thread::sleep_for(std::chrono::milliseconds(pollInterval.load()));
}

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

}  // namespace

// --- ServiceControl --------------------------------------------------------------------------

ServiceControl::ServiceControl(std::string serviceName) : name_(std::move(serviceName)) {}

ServiceControl::~ServiceControl() {
    CloseService();
    if (manager_ != nullptr) CloseServiceHandle(manager_);
}

void ServiceControl::SetPollInterval(int milliseconds) {
    pollInterval = milliseconds;
}

// Opens the manager on first use and keeps it; if that fails, manager_ stays null and the next
// call tries again. A service handle that is already open is closed first, so a second call does
// not leak it.
bool ServiceControl::OpenService(DWORD access) {
    if (manager_ == nullptr) manager_ = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager_ == nullptr) return false;
    CloseService();
    service_ = platform::OpenService(manager_, name_.c_str(), access);
    return service_ != nullptr;
}

void ServiceControl::CloseService() {
    if (service_ != nullptr) CloseServiceHandle(service_);
    service_ = nullptr;
}

// A failed query also gives 0. No service state has that value, so it matches none of the callers'
// comparisons and StateText() turns it into the unknown text.
DWORD ServiceControl::QueryState() {
    if (service_ == nullptr) return 0;
    SERVICE_STATUS status;
    if (!QueryServiceStatus(service_, &status)) return 0;
    return status.dwCurrentState;
}

bool ServiceControl::QueryConfig() {
    // Cleared first, so that after a failed read the accessors return empty or 0 instead of values
    // from an earlier read.
    hasConfig_ = false;
    if (service_ == nullptr) return false;
    hasConfig_ = QueryServiceConfig(service_, &config_);
    return hasConfig_;
}

// True means the request was accepted, not that the service runs, so callers query the state
// afterwards. With the default interval the pauses add up to at most 1 + 60 = 61 seconds. A failed
// query reads as 0 and ends the loop.
bool ServiceControl::Start() {
    if (service_ == nullptr || !StartService(service_, 0, nullptr)) return false;
    Pause();
    for (int i = 0; i < kPendingPollLimit && QueryState() == SERVICE_START_PENDING; ++i) Pause();
    return true;
}

bool ServiceControl::Stop() {
    if (!SendControl(SERVICE_CONTROL_STOP)) return false;
    Pause();
    for (int i = 0; i < kPendingPollLimit && QueryState() == SERVICE_STOP_PENDING; ++i) Pause();
    return true;
}

bool ServiceControl::SendControl(DWORD code) {
    if (service_ == nullptr) return false;
    SERVICE_STATUS status;
    return ControlService(service_, code, &status);
}

// Compares against the configuration last read, so QueryConfig() must come first. That copy is not
// updated here; read it again to see the new values.
bool ServiceControl::ChangeConfig(int startType, int serviceType) {
    if (service_ == nullptr) return false;
    DWORD newStart = SERVICE_NO_CHANGE;
    DWORD newType = SERVICE_NO_CHANGE;
    // The sign is tested before the cast, since -1 as an unsigned DWORD would look like a new
    // start type.
    if (startType >= 0 && static_cast<DWORD>(startType) != StartType())
        newStart = static_cast<DWORD>(startType);
    // A positive value sets the bit and 0 clears it; the other type bits are carried over. With a
    // current type of 0x110, 0 gives 0x10, while 0x100 gives 0x110 again and leaves newType at no
    // change.
    if (serviceType >= 0) {
        const DWORD current = ServiceType();
        const DWORD wanted = serviceType != 0 ? (current | kServiceInteractiveProcess)
                                              : (current & ~kServiceInteractiveProcess);
        if (wanted != current) newType = wanted;
    }
    if (newStart == SERVICE_NO_CHANGE && newType == SERVICE_NO_CHANGE) return true;
    // Each registry write of the service database is atomic; no separate database lock.
    return ChangeServiceConfig(service_, newType, newStart, SERVICE_NO_CHANGE, nullptr);
}

QString StateText(DWORD state) {
    // SERVICE_STOPPED (1) .. SERVICE_PAUSED (7), in that order.
    static constexpr str::Id kStates[] = {
        str::kStateStopped,    str::kStateStarting, str::kStateStopping, str::kStateRunning,
        str::kStateContinuing, str::kStatePausing,  str::kStatePaused};
    // Guards the table index below: 0 from a failed query is under the range. State 4 gives index
    // 3, the running text.
    if (state < SERVICE_STOPPED || state > SERVICE_PAUSED) return LoadStr(str::kStateUnknown);
    return LoadStr(kStates[state - SERVICE_STOPPED]);
}

QString StartTypeText(DWORD startType) {
    switch (startType) {
        case SERVICE_AUTO_START:
            return LoadStr(str::kStartAutomatic);
        case SERVICE_DEMAND_START:
            return LoadStr(str::kStartManual);
        case SERVICE_DISABLED:
            return LoadStr(str::kStartDisabled);
        default:
            return QString();
    }
}

// --- CServicesDialog -------------------------------------------------------------------------

std::vector<CServicesDialog::Service> CServicesDialog::Services() {
    return {{"sentryd", true}, {"Monitor", false}};
}

CServicesDialog::CServicesDialog(document::CPolicyDoc& doc, std::function<bool()> save,
                                 std::function<void()> refreshStatus, QWidget* parent)
    : QDialog(parent), doc_(doc), save_(std::move(save)), refreshStatus_(std::move(refreshStatus)) {
    setObjectName(QStringLiteral("servicesDialog"));
    setWindowTitle(tr("Services"));
    list_ = Tag(new QTreeWidget(this), ctl::kServiceList, "services");
    list_->setColumnCount(3);
    list_->setHeaderLabels(
        {LoadStr(str::kColumnService), LoadStr(str::kColumnStatus), LoadStr(str::kColumnStartup)});
    list_->setRootIsDecorated(false);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->header()->setSectionsClickable(false);
    list_->setMinimumWidth(420);
    // The name takes what the two fifths of the state columns leave.
    const int fifth = (list_->minimumWidth() - 2 * list_->frameWidth()) / 5;
    // The last section would otherwise stretch and ignore its fixed width. With a frame of 1
    // pixel, fifth is (420 - 2) / 5 = 83, which leaves 418 - 166 = 252 for the name.
    list_->header()->setStretchLastSection(false);
    list_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    list_->header()->setSectionResizeMode(1, QHeaderView::Fixed);
    list_->header()->setSectionResizeMode(2, QHeaderView::Fixed);
    list_->setColumnWidth(1, fifth);
    list_->setColumnWidth(2, fifth);

    auto* buttons = new QVBoxLayout;
    auto* close = Tag(new QPushButton(tr("Close"), this), ctl::kCloseServices, "close");
    close->setDefault(true);
    start_ = Tag(new QPushButton(tr("&Start"), this), ctl::kStartService, "start");
    reconfigure_ =
        Tag(new QPushButton(tr("&Reconfigure"), this), ctl::kReconfigureService, "reconfigure");
    stop_ = Tag(new QPushButton(tr("S&top"), this), ctl::kStopService, "stop");
    properties_ =
        Tag(new QPushButton(tr("&Properties..."), this), ctl::kServiceProperties, "properties");
    for (QPushButton* b : {close, start_, reconfigure_, stop_, properties_}) buttons->addWidget(b);
    buttons->addStretch();
    auto* layout = new QHBoxLayout(this);
    layout->addWidget(list_, 1);
    layout->addLayout(buttons);

    for (const Service& s : Services()) {
        auto control = std::make_unique<ServiceControl>(s.name);
        DWORD state = 0;
        bool listed = false;
        // Opening reads the database; the state query may wait on the service's socket.
        Await([&] {
            if (!control->OpenService()) return;
            listed = true;
            control->QueryConfig();
            state = control->QueryState();
            control->CloseService();
        });
        // A service that cannot be opened gets no row.
        if (!listed) continue;
        auto* item = new QTreeWidgetItem(QStringList{Q(control->DisplayName()), StateText(state),
                                                     StartTypeText(control->StartType())});
        item->setData(0, Qt::UserRole, static_cast<int>(rows_.size()));
        rows_.push_back(std::make_unique<Row>(Row{std::move(control), s.reconfigurable, item}));
        list_->addTopLevelItem(item);
    }
    list_->setSortingEnabled(true);
    list_->sortByColumn(0, Qt::AscendingOrder);
    list_->header()->setSortIndicatorShown(false);
    list_->clearSelection();
    list_->setCurrentItem(nullptr);
    for (QPushButton* b : {start_, reconfigure_, stop_, properties_}) b->setEnabled(false);

    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    connect(start_, &QPushButton::clicked, this, &CServicesDialog::OnStart);
    connect(stop_, &QPushButton::clicked, this, &CServicesDialog::OnStop);
    connect(reconfigure_, &QPushButton::clicked, this, &CServicesDialog::OnReconfigure);
    connect(properties_, &QPushButton::clicked, this, &CServicesDialog::OnProperties);
    connect(list_, &QTreeWidget::itemClicked, this, [this] {
        if (Row* row = SelectedRow()) UpdateButtons(row);
    });
    connect(list_, &QTreeWidget::itemDoubleClicked, this, &CServicesDialog::OnProperties);

    timer_.setObjectName(QStringLiteral("refreshTimer"));
    connect(&timer_, &QTimer::timeout, this, [this] {
        // Await() holds back user input only, so this timer still fires during an operation.
        // Leaving here keeps refresh_ untouched while Refresh() or a button handler is waiting.
        if (busy_) return;
        if (refresh_.valid()) {
            // At most one background read is pending. One begun at second 1 that takes 2.5 seconds
            // is passed over at 2 and 3 and applied at 4, when the next one starts.
            if (refresh_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
            ApplyRefresh();
        }
        std::vector<std::string> names;
        for (const auto& r : rows_) names.push_back(r->control->Name());
        // The async policy is required: a deferred task never reports ready, so the check above
        // would return on every tick. The names are copied, so the task touches no dialog member.
        refresh_ = std::async(std::launch::async, [names] { return TakeSnapshots(names); });
    });
    timer_.start(1000);
}

CServicesDialog::~CServicesDialog() {
    timer_.stop();
    if (refresh_.valid()) refresh_.wait();
}

QPushButton* CServicesDialog::Button(int id) const {
    return FindControlAs<QPushButton>(this, id);
}

// Override cursors form a stack in Qt, so each true must be matched by one false; Await() calls
// this only at the outermost level.
void CServicesDialog::SetBusy(bool busy) {
    busy_ = busy;
    list_->setEnabled(!busy);
    if (busy) {
        QApplication::setOverrideCursor(Qt::WaitCursor);
    } else {
        QApplication::restoreOverrideCursor();
    }
}

// Returns only after `work` has ended, so `work` may capture locals by reference. It runs off the
// GUI thread and must not touch widgets. A nested call leaves the busy state to the outer one.
void CServicesDialog::Await(const std::function<void()>& work) {
    const bool wasBusy = busy_;
    if (!wasBusy) SetBusy(true);
    QEventLoop loop;
    std::thread worker([&] {
        work();
        // Queued to the thread that owns loop, so the quit is still delivered when work ends
        // before exec() starts; a direct quit() at that point would be lost.
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    // With user input held back, no click can start a second operation on the same wrapper
    // meanwhile.
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    worker.join();
    if (!wasBusy) SetBusy(false);
}

// Null unless exactly one item is selected. The stored number is a position in rows_, not on
// screen: the item added second holds 1 even when sorting puts it on top.
CServicesDialog::Row* CServicesDialog::SelectedRow() {
    const QList<QTreeWidgetItem*> selected = list_->selectedItems();
    if (selected.size() != 1) return nullptr;
    const size_t index = static_cast<size_t>(selected.first()->data(0, Qt::UserRole).toInt());
    return index < rows_.size() ? rows_[index].get() : nullptr;
}

// Reads the service afresh and closes it again, so a handle the caller still had open is gone
// afterwards. If the service cannot be opened, only Properties is enabled.
void CServicesDialog::UpdateButtons(Row* row) {
    bool open = false;
    DWORD state = 0;
    DWORD startType = 0;
    ServiceControl& c = *row->control;
    Await([&] {
        open = c.OpenService();
        if (!open) return;
        state = c.QueryState();
        c.QueryConfig();
        startType = c.StartType();
        c.CloseService();
    });
    start_->setEnabled(open && state == SERVICE_STOPPED && startType != SERVICE_DISABLED);
    stop_->setEnabled(open && state == SERVICE_RUNNING);
    reconfigure_->setEnabled(open && state == SERVICE_RUNNING && row->reconfigurable);
    properties_->setEnabled(true);
}

// On success the service handle stays open and the caller has to close it. On failure *state is
// left as the caller set it.
CServicesDialog::Row* CServicesDialog::OpenSelected(DWORD* state) {
    Row* row = SelectedRow();
    if (row == nullptr) return nullptr;
    ServiceControl& c = *row->control;
    bool open = false;
    Await([&] {
        open = c.OpenService();
        if (!open) return;
        *state = c.QueryState();
        c.QueryConfig();
    });
    return open ? row : nullptr;
}

void CServicesDialog::OnStart() {
    DWORD state = 0;
    Row* row = OpenSelected(&state);
    if (row == nullptr) return;
    ServiceControl& c = *row->control;
    const QString display = Q(c.DisplayName());
    if (state == SERVICE_RUNNING) {
        ShowStr(this, str::kServiceAlreadyRunning, {display});
    } else if (c.StartType() == SERVICE_DISABLED) {
        ShowStr(this, str::kServiceDisabled, {display});
    } else {
        // A refused start has no message of its own: the row shows the state reached.
        Await([&] {
            // A start that was accepted but then failed or stayed pending shows only in the state
            // read next.
            c.Start();
            state = c.QueryState();
        });
        row->item->setText(1, StateText(state));
    }
    c.CloseService();
    UpdateButtons(row);
    if (refreshStatus_) refreshStatus_();
}

void CServicesDialog::OnStop() {
    DWORD state = 0;
    Row* row = OpenSelected(&state);
    if (row == nullptr) return;
    ServiceControl& c = *row->control;
    if (state == SERVICE_STOPPED) {
        ShowStr(this, str::kServiceAlreadyStopped, {Q(c.DisplayName())});
    } else {
        bool accepted = false;
        Await([&] {
            accepted = c.Stop();
            state = c.QueryState();
        });
        if (accepted) {
            // The stop was accepted, but the service had not stopped when Stop() gave up polling,
            // or its state could not be read.
            if (state != SERVICE_STOPPED) ShowStr(this, str::kCannotStopService);
            row->item->setText(1, StateText(state));
        }
    }
    c.CloseService();
    UpdateButtons(row);
    if (refreshStatus_) refreshStatus_();
}

void CServicesDialog::OnReconfigure() {
    // Asked before the service is opened, so Cancel leaves no handle to close. No goes on with the
    // changes still unsaved.
    if (doc_.IsModified()) {
        const QMessageBox::StandardButton answer = AskSaveChanges(this);
        if (answer == QMessageBox::Cancel) return;
        if (answer == QMessageBox::Yes && save_) save_();
    }
    DWORD state = 0;
    Row* row = OpenSelected(&state);
    if (row == nullptr) return;
    ServiceControl& c = *row->control;
    if (state == SERVICE_RUNNING) {
        Await([&] {
            c.SendControl(kReconfigureControl);
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            state = c.QueryState();
        });
        row->item->setText(1, StateText(state));
    } else {
        ShowStr(this, str::kServiceNotRunning, {Q(c.DisplayName())});
    }
    c.CloseService();
}

// The properties dialog works on the row's own wrapper. It closes the handle in accept() and again
// in its destructor, which is harmless because CloseService() nulls the handle.
void CServicesDialog::OnProperties() {
    Row* row = SelectedRow();
    if (row == nullptr) return;
    ServiceControl& c = *row->control;
    CServicePropertiesDialog dialog(c, this);
    if (dialog.exec() != QDialog::Accepted) return;
    if (c.OpenService()) {
        c.QueryConfig();
        row->item->setText(2, StartTypeText(c.StartType()));
        c.CloseService();
    }
}

// A service that cannot be opened still gets an entry, with ok false, so that ApplyRefresh() can
// mark its row as unknown.
std::vector<CServicesDialog::Snapshot> CServicesDialog::TakeSnapshots(
    const std::vector<std::string>& names) {
    std::vector<Snapshot> out;
    for (const std::string& name : names) {
        // A wrapper of its own: the rows' wrappers belong to the GUI thread's calls.
        ServiceControl control(name);
        Snapshot s{name, control.OpenService(), 0, 0};
        if (s.ok) {
            control.QueryConfig();
            s.state = control.QueryState();
            s.startType = control.StartType();
        }
        out.push_back(s);
    }
    return out;
}

// Returns with the rows updated. A timer read in progress is waited for and its result dropped in
// favour of the fresh one.
void CServicesDialog::Refresh() {
    if (refresh_.valid()) refresh_.wait();
    std::vector<std::string> names;
    for (const auto& r : rows_) names.push_back(r->control->Name());
    std::vector<Snapshot> out;
    Await([&] { out = TakeSnapshots(names); });
    // Wraps the finished result as a future, because ApplyRefresh() takes its input from refresh_.
    // Deferred means no thread is started: get() runs the lambda on this thread.
    refresh_ = std::async(std::launch::deferred, [out] { return out; });
    ApplyRefresh();
}

// Needs a valid refresh_. The get() leaves it invalid, which lets the timer start the next read.
void CServicesDialog::ApplyRefresh() {
    const std::vector<Snapshot> snapshots = refresh_.get();
    Row* selected = SelectedRow();
    for (const Snapshot& s : snapshots) {
        for (const auto& r : rows_) {
            if (r->control->Name() != s.name) continue;
            // A service that could not be opened shows the unknown state but keeps its last start
            // type text.
            r->item->setText(1, StateText(s.ok ? s.state : 0));
            if (s.ok) r->item->setText(2, StartTypeText(s.startType));
            // Same conditions as UpdateButtons(), applied without opening the service again; keep
            // the two in step.
            if (r.get() == selected) {
                start_->setEnabled(s.ok && s.state == SERVICE_STOPPED &&
                                   s.startType != SERVICE_DISABLED);
                stop_->setEnabled(s.ok && s.state == SERVICE_RUNNING);
                reconfigure_->setEnabled(s.ok && s.state == SERVICE_RUNNING && r->reconfigurable);
            }
        }
    }
}

// --- CServicePropertiesDialog ----------------------------------------------------------------

CServicePropertiesDialog::CServicePropertiesDialog(ServiceControl& service, QWidget* parent)
    : QDialog(parent), service_(service) {
    setObjectName(QStringLiteral("servicePropertiesDialog"));
    auto* group = new QGroupBox(tr("Startup Type"), this);
    automatic_ =
        Tag(new QRadioButton(tr("&Automatic"), group), ctl::kStartupAutomatic, "automatic");
    manual_ = Tag(new QRadioButton(tr("&Manual"), group), ctl::kStartupManual, "manual");
    disabled_ = Tag(new QRadioButton(tr("&Disabled"), group), ctl::kStartupDisabled, "disabled");
    auto* g = new QVBoxLayout(group);
    for (QRadioButton* r : {automatic_, manual_, disabled_}) g->addWidget(r);
    interact_ = Tag(new QCheckBox(tr("Allow service to i&nteract with desktop"), this),
                    ctl::kInteractWithDesktop, "interact");
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    Tag(buttons->button(QDialogButtonBox::Ok), ctl::kOk, "ok");
    Tag(buttons->button(QDialogButtonBox::Cancel), ctl::kCancel, "cancel");
    connect(buttons, &QDialogButtonBox::accepted, this, &CServicePropertiesDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(group);
    layout->addWidget(interact_);
    layout->addWidget(buttons);

    automatic_->setChecked(true);
    // The handle stays open for accept(); Cancel leaves it to the destructor. If opening fails,
    // Automatic stays selected.
    if (!service_.OpenService()) return;
    service_.QueryConfig();
    setWindowTitle(Q(service_.DisplayName()));
    const DWORD start = service_.StartType();
    (start == SERVICE_AUTO_START     ? automatic_
     : start == SERVICE_DEMAND_START ? manual_
                                     : disabled_)
        ->setChecked(true);
    const std::string account = service_.AccountName();
    // Only services under the LocalSystem account can interact with the desktop. An empty account
    // name counts as LocalSystem, and case is ignored.
    if (!account.empty() && strcasecmp(account.c_str(), "LocalSystem") != 0) {
        interact_->setEnabled(false);
    } else {
        interact_->setChecked((service_.ServiceType() & kServiceInteractiveProcess) != 0);
    }
}

// Reads the configuration again, so that changes are measured against the service as it is now,
// not as it was when the dialog opened.
void CServicePropertiesDialog::accept() {
    service_.QueryConfig();
    const int start = automatic_->isChecked() ? SERVICE_AUTO_START
                      : manual_->isChecked()  ? SERVICE_DEMAND_START
                                              : SERVICE_DISABLED;
    const bool current = (service_.ServiceType() & kServiceInteractiveProcess) != 0;
    // -1 leaves the service type alone, as happens when the box is disabled or unchanged. Ticking
    // a clear box sends 0x100, and clearing a ticked one sends 0.
    int type = -1;
    if (interact_->isEnabled() && interact_->isChecked() != current)
        type = interact_->isChecked() ? static_cast<int>(kServiceInteractiveProcess) : 0;
    service_.ChangeConfig(start, type);
    service_.CloseService();
    QDialog::accept();
}

}  // namespace ruleadm
