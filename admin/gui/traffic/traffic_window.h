// The live traffic window (Tools > Traffic Monitor...): the server's connections as the
// monitor channel reports them, read with the same socket, checks, frame decoder and
// connection table as sentryd-monitor (monitor_client/).
//
// A reader thread owns the listening socket and only collects decoded records; the GUI
// thread takes them a few times a second, applies them to the table and redraws. Nothing the
// window does can hold up the server: the server's writer has its own bounded wait, and the
// reader accepts and reads whatever arrives regardless of how busy the GUI is.
#pragma once

#include <QAbstractTableModel>
#include <QLabel>
#include <QLineEdit>
#include <QSortFilterProxyModel>
#include <QSpinBox>
#include <QTableView>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "monitor_client/connection_table.h"

namespace ruleadm {

// The listening socket and the thread that reads it.
class CMonitorReader {
  public:
    struct Batch {
        std::vector<monitor::DecodedRecord> records;
        std::vector<std::string> refusals;  // frames refused, with the reason
    };

    CMonitorReader() = default;
    ~CMonitorReader() { Stop(); }
    CMonitorReader(const CMonitorReader&) = delete;
    CMonitorReader& operator=(const CMonitorReader&) = delete;

    // Listens on `path` (see monitorview::OpenMonitorSocket) and starts reading. False with
    // *error set when the socket cannot be made.
    bool Start(const std::string& path, std::string* error);
    // Ends the thread, closes and removes the socket.
    void Stop();
    bool Listening() const { return fd_ >= 0; }
    // What arrived since the last call.
    Batch Take();

  private:
    void Run();

    int fd_ = -1;
    std::string path_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    Batch pending_;
};

// One row per connection of the table; columns client, user, command, destination, in, out,
// rate, age, state. Qt::UserRole gives the value a column sorts by.
class CTrafficModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    enum Column { kClient, kUser, kCommand, kDestination, kIn, kOut, kRate, kAge, kState, kCount };

    explicit CTrafficModel(const monitorview::ConnectionTable& table, QObject* parent = nullptr)
        : QAbstractTableModel(parent), table_(table) {}

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

    // Follows the table: rows that went are removed, new ones appended, the others changed in
    // place (so selection and sorting survive). `now` and `wallNow` give rates and ages.
    void Sync(monitorview::Clock::time_point now, uint32_t wallNow);

  private:
    const monitorview::Row* RowAt(int row) const;

    const monitorview::ConnectionTable& table_;
    std::vector<monitorview::ConnectionTable::Key> keys_;
    monitorview::Clock::time_point now_{};
    uint32_t wallNow_ = 0;
};

// Total throughput (both directions) of the last minutes, one sample a second, as a filled
// curve under a labelled scale.
class CThroughputGraph : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kSamples = 300;  // five minutes

    explicit CThroughputGraph(QWidget* parent = nullptr);
    void AddSample(double bytesPerSecond);
    const std::deque<double>& Samples() const { return samples_; }
    QSize sizeHint() const override { return {600, 120}; }
    QSize minimumSizeHint() const override { return {200, 80}; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    std::deque<double> samples_;
};

class CTrafficWindow : public QWidget {
    Q_OBJECT
  public:
    // Not shown, not listening: Listen() starts it, as Tools > Traffic Monitor does.
    explicit CTrafficWindow(QWidget* parent = nullptr);
    ~CTrafficWindow() override;

    // Listens on the socket the registry names ("NamedPipe File"), or on `path` when given.
    // The status line says what happened; false when nothing listens.
    bool Listen(const QString& path = QString());
    void StopListening();

    // One GUI update: takes what the reader collected, applies it, redraws. The window's timer
    // calls it; tests call it to step without waiting.
    void Tick() { TickAt(monitorview::Clock::now()); }
    void TickAt(monitorview::Clock::time_point now);
    // Applies records as if they had arrived (what Tick does with a batch).
    void Apply(const std::vector<monitor::DecodedRecord>& records,
               monitorview::Clock::time_point now);

    QString StatusText() const { return status_->text(); }
    QString CountsText() const { return counts_->text(); }
    CTrafficModel* Model() const { return model_; }
    QSortFilterProxyModel* View() const { return sorter_; }
    QTableView* Table() const { return table_; }
    CThroughputGraph* Graph() const { return graph_; }
    QLineEdit* FilterBox() const { return filter_; }
    QSpinBox* KeepBox() const { return keep_; }
    size_t EndedCount() const { return ended_; }
    size_t RefusedCount() const { return refused_; }

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void ShowStatus(monitorview::Clock::time_point now = monitorview::Clock::now());
    void ShowCounts();

    CMonitorReader reader_;
    monitorview::ConnectionTable connections_{std::chrono::seconds(60)};
    QString path_;
    QString openError_;
    monitorview::Clock::time_point listeningSince_{}, lastRecord_{}, lastSample_{};
    uint64_t received_ = 0;
    size_t ended_ = 0;    // connections that ended since the window listened
    size_t refused_ = 0;  // connections whose setup failed (the server refused them)
    size_t badFrames_ = 0;
    std::string lastBadFrame_;
    uint64_t movedSinceSample_ = 0;

    QLabel* status_;
    QLabel* counts_;
    QLineEdit* filter_;
    QSpinBox* keep_;
    QTableView* table_;
    CTrafficModel* model_;
    QSortFilterProxyModel* sorter_;
    CThroughputGraph* graph_;
    QTimer timer_;
};

}  // namespace ruleadm
