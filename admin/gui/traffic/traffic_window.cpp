/*
 * Shows the connections reported over a monitor socket in a table that can be sorted and filtered,
 * with a throughput graph and running totals. A reader thread polls the socket and queues decoded
 * records and refusal texts under a mutex. A timer on the GUI thread takes that batch, applies it
 * to the connection table, prunes old rows, feeds the graph about once a second and then brings
 * the Qt model in line. The connection table and the widgets are used on the GUI thread alone; the
 * two threads meet in the pending batch and the stop flag. After a change to the connection table
 * the model must be synced before the view shows it.
 */
#include "admin/gui/traffic/traffic_window.h"

#include <unistd.h>

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <ctime>
#include <iterator>

#include "admin/gui/shell/controls.h"
#include "admin/gui/shell/help_window.h"
#include "admin/gui/shell/strings.h"
#include "monitor_client/channel_name.h"
#include "monitor_client/monitor_socket.h"
#include "platform/registry.h"

namespace ruleadm {

using monitorview::Clock;

namespace {

// Four ticks a second keep the table lively, while the graph takes a sample only once at least a
// second has passed.
constexpr auto kTickInterval = std::chrono::milliseconds(250);
// How long a listener may go without a record before it says that nothing is sending.
constexpr auto kSilence = std::chrono::seconds(5);

// Turns received bytes into text for one table cell. Control characters become "?", so "bob\n"
// shows as "bob?" and a line break or tab in a received name cannot disturb the row.
QString Text(const std::string& bytes) {
    QString text = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
    for (QChar& c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) c = QLatin1Char('?');
    return text;
}

// Wall-clock seconds, used for the ages in the table; rates, pruning and silence are measured with
// Clock instead.
uint32_t WallNow() {
    return static_cast<uint32_t>(std::time(nullptr));
}

}  // namespace

// --- CMonitorReader -------------------------------------------------------------------------

bool CMonitorReader::Start(const std::string& path, std::string* error) {
    // An earlier run is ended first. Otherwise fd_ would be overwritten with its socket still
    // open, and assigning to a std::thread that is still joinable terminates the program.
    Stop();
    fd_ = monitorview::OpenMonitorSocket(path, error);
    if (fd_ < 0) return false;
    path_ = path;
    // The flag is cleared before the thread starts, since Run would otherwise return at once after
    // an earlier Stop. For the same reason fd_ is already set: Run reads it as its first step.
    stop_ = false;
    thread_ = std::thread([this] { Run(); });
    return true;
}

// Joins the thread before closing the descriptor, because the thread polls it until it ends; a
// closed number could already belong to another file. The socket file is removed as well, which
// frees the path. A second call finds no joinable thread and fd_ at -1, and does nothing.
void CMonitorReader::Stop() {
    if (thread_.joinable()) {
        stop_ = true;
        thread_.join();
    }
    if (fd_ >= 0) {
        close(fd_);
        unlink(path_.c_str());
        fd_ = -1;
    }
}

// Hands over what has been queued and leaves an empty batch behind. Swapping keeps the lock short
// however many records wait, so the reader thread is hardly held up.
CMonitorReader::Batch CMonitorReader::Take() {
    Batch taken;
    std::lock_guard<std::mutex> lock(mutex_);
    std::swap(taken, pending_);
    return taken;
}

// Runs on the reader thread, and so do the two callbacks. They take the lock for one push at a
// time and not during the poll, so Take does not have to wait for a poll to time out.
void CMonitorReader::Run() {
    monitorview::FrameCollector collector(fd_);
    const auto onRecord = [this](const monitor::DecodedRecord& r) {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.records.push_back(r);
    };
    const auto onRefused = [this](const std::string& why) {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.refusals.push_back(why);
    };
    // The poll's timeout bounds how long Stop waits for the thread.
    while (!stop_) collector.Poll(100, onRecord, onRefused);
}

// --- CTrafficModel --------------------------------------------------------------------------

int CTrafficModel::rowCount(const QModelIndex& parent) const {
    // A valid parent would ask for the children of a cell; a flat table has none.
    return parent.isValid() ? 0 : static_cast<int>(keys_.size());
}

int CTrafficModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kCount;
}

// keys_ holds the rows in the order the view knows, while the data stays in table_. Between a
// prune and the next Sync a key can be listed here but gone from the table; the lookup then gives
// null and data() returns an empty value.
const monitorview::Row* CTrafficModel::RowAt(int row) const {
    if (row < 0 || row >= static_cast<int>(keys_.size())) return nullptr;
    const auto found = table_.Rows().find(keys_[static_cast<size_t>(row)]);
    return found == table_.Rows().end() ? nullptr : &found->second;
}

QVariant CTrafficModel::data(const QModelIndex& index, int role) const {
    const monitorview::Row* row = index.isValid() ? RowAt(index.row()) : nullptr;
    if (row == nullptr) return QVariant();
    const monitor::DecodedRecord& r = row->last;
    // Under this role the numeric columns return plain numbers for the sorter, since as text "10"
    // would come before "9". Columns without a separate sort value return their display text.
    const bool sortValue = role == Qt::UserRole;
    if (role == Qt::TextAlignmentRole) {
        const int c = index.column();
        return c == kIn || c == kOut || c == kRate || c == kAge
                   ? QVariant(Qt::AlignRight | Qt::AlignVCenter)
                   : QVariant();
    }
    if (role != Qt::DisplayRole && !sortValue) return QVariant();
    switch (index.column()) {
        case kClient:
            return Text(monitorview::ClientText(r));
        case kUser:
            return r.userName.empty() ? QStringLiteral("-") : Text(r.userName);
        case kCommand:
            return QString::fromStdString(monitorview::CommandName(r.command));
        case kDestination:
            return Text(monitorview::DestinationText(r));
        case kIn:
            if (sortValue) return QVariant::fromValue<qulonglong>(row->bytesIn);
            return QString::fromStdString(monitorview::HumanBytes(double(row->bytesIn)));
        case kOut:
            if (sortValue) return QVariant::fromValue<qulonglong>(row->bytesOut);
            return QString::fromStdString(monitorview::HumanBytes(double(row->bytesOut)));
        case kRate: {
            // now_ and wallNow_ are those of the last Sync, so rates and ages drawn in one repaint
            // refer to the same moment.
            const double rate = row->RateAt(now_);
            if (sortValue) return rate;
            return row->Finished() ? QStringLiteral("-")
                                   : QString::fromStdString(monitorview::HumanBytes(rate)) +
                                         QStringLiteral("/s");
        }
        case kAge: {
            const int64_t age = row->AgeAt(wallNow_);
            if (sortValue) return QVariant::fromValue<qlonglong>(age);
            return QString::fromStdString(monitorview::HumanAge(age));
        }
        case kState:
            // Failure is tested before the end, so a row that has both flags shows the reason for
            // its failure and not just that it is done.
            if (row->failed) return FormatStr(str::kTrafficFailed, {Text(r.failureText)});
            return LoadStr(row->ended ? str::kTrafficDone : str::kTrafficLive);
        default:
            return QVariant();
    }
}

QVariant CTrafficModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
        section >= kCount)
        return QVariant();
    // One heading per column, in column order.
    static constexpr str::Id kHeadings[] = {
        str::kTrafficClient,      str::kTrafficUser, str::kTrafficCommand,
        str::kTrafficDestination, str::kTrafficIn,   str::kTrafficOut,
        str::kTrafficRate,        str::kTrafficAge,  str::kTrafficState};
    // A column added to the enumeration without a heading here stops the build, so the lookup
    // below cannot run past the array.
    static_assert(std::size(kHeadings) == kCount);
    return LoadStr(kHeadings[section]);
}

// Brings the rows the view knows in line with the connection table: remove, refresh, then append.
// Each removal and insertion is announced to Qt around the change to keys_, so selections and the
// sorter stay valid. New rows go to the end, which leaves the existing indexes as they are; the
// visible order is up to the sorter.
void CTrafficModel::Sync(Clock::time_point now, uint32_t wallNow) {
    now_ = now;
    wallNow_ = wallNow;
    const auto& rows = table_.Rows();
    // Rows that went, from the end so the indexes stay right; runs of them go at once.
    for (int i = static_cast<int>(keys_.size()) - 1; i >= 0;) {
        if (rows.count(keys_[static_cast<size_t>(i)]) != 0) {
            --i;
            continue;
        }
        // Extends the run downwards. With keys A B C D where B and C are gone, D is kept at i = 3,
        // then i = 2 gives first = 1, rows 1 to 2 go in one step and the loop goes on at 0.
        int first = i;
        while (first > 0 && rows.count(keys_[static_cast<size_t>(first - 1)]) == 0) --first;
        beginRemoveRows(QModelIndex(), first, i);
        keys_.erase(keys_.begin() + first, keys_.begin() + i + 1);
        endRemoveRows();
        i = first - 1;
    }
    // All remaining rows are reported as changed, since ages and rates move on even without a new
    // record. This comes before the insertion, which announces the new rows itself.
    if (!keys_.empty())
        emit dataChanged(index(0, 0), index(static_cast<int>(keys_.size()) - 1, kCount - 1));
    // New rows at the end. The table is ordered by key, so a merge finds them.
    std::vector<monitorview::ConnectionTable::Key> known = keys_;
    // binary_search needs sorted input, and keys_ is in order of arrival, so a sorted copy is used
    // and the row order stays untouched.
    std::sort(known.begin(), known.end());
    std::vector<monitorview::ConnectionTable::Key> fresh;
    for (const auto& [key, row] : rows)
        if (!std::binary_search(known.begin(), known.end(), key)) fresh.push_back(key);
    // Without new keys the last row would lie before the first, a range that beginInsertRows does
    // not accept.
    if (fresh.empty()) return;
    const int first = static_cast<int>(keys_.size());
    beginInsertRows(QModelIndex(), first, first + static_cast<int>(fresh.size()) - 1);
    keys_.insert(keys_.end(), fresh.begin(), fresh.end());
    endInsertRows();
}

// --- CThroughputGraph -----------------------------------------------------------------------

CThroughputGraph::CThroughputGraph(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("throughput"));
    setAccessibleName(LoadStr(str::kTrafficThroughput));
}

// Expects one sample per second, because paintEvent spaces them evenly. Beyond kSamples the oldest
// ones fall off the left end.
void CThroughputGraph::AddSample(double bytesPerSecond) {
    samples_.push_back(bytesPerSecond);
    while (samples_.size() > kSamples) samples_.pop_front();
    update();
}

void CThroughputGraph::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();
    p.fillRect(rect(), pal.base());
    const QFontMetrics fm = fontMetrics();
    const int labelWidth = fm.horizontalAdvance(QStringLiteral("1023.9M/s")) + 8;
    const QRect plot = rect().adjusted(labelWidth, fm.height() / 2 + 2, -6, -fm.height() - 6);
    // A window shrunk this far leaves no room for a curve, so only the background is painted.
    if (plot.width() < 10 || plot.height() < 10) return;

    // The scale's top: 1, 2 or 5 times a power of ten of the unit the label shows (K, M, ...),
    // so it reads as a round number.
    double peak = 1024;
    for (double s : samples_) peak = std::max(peak, s);
    // A peak of 300000 gives the unit 1024, as 300000 / 1024 is about 293. The steps then run 1,
    // 2, 5, 10, 20, 50, 100, 200 and 500 units and stop at 512000, the first that reaches the
    // peak. Since the peak starts at 1024, an idle graph has a top of 1024 and the division by top
    // below is never by zero.
    double unit = 1;
    while (peak / unit >= 1024) unit *= 1024;
    double top = unit;
    for (int i = 0; top < peak; ++i)
        top = unit * std::pow(10.0, i / 3) * (i % 3 == 0 ? 1 : i % 3 == 1 ? 2 : 5);

    p.setPen(pal.color(QPalette::Mid));
    p.drawRect(plot);
    p.setPen(pal.color(QPalette::Text));
    const auto label = [&](double value) {
        return QString::fromStdString(monitorview::HumanBytes(value)) + QStringLiteral("/s");
    };
    p.drawText(QRect(0, plot.top() - fm.height() / 2, labelWidth - 6, fm.height()),
               Qt::AlignRight | Qt::AlignVCenter, label(top));
    p.drawText(QRect(0, plot.bottom() - fm.height() / 2, labelWidth - 6, fm.height()),
               Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("0"));
    p.drawText(QRect(plot.left(), plot.bottom() + 3, plot.width(), fm.height()),
               Qt::AlignLeft | Qt::AlignTop, LoadStr(str::kTrafficFiveMinutesAgo));
    p.drawText(QRect(plot.left(), plot.bottom() + 3, plot.width(), fm.height()),
               Qt::AlignRight | Qt::AlignTop, LoadStr(str::kTrafficNow));
    if (samples_.empty()) return;

    // Newest on the right; one step per second across the whole width.
    const double step = double(plot.width()) / (kSamples - 1);
    // With few samples the curve starts part of the way across: a single one sits at the right
    // edge, and it takes kSamples of them to reach the left edge.
    const double x0 = plot.right() - step * double(samples_.size() - 1);
    QPainterPath curve;
    // The path starts and ends on the baseline, so closing it gives an area that can be filled. As
    // top is at least the highest sample, the curve stays inside the frame.
    curve.moveTo(x0, plot.bottom());
    for (size_t i = 0; i < samples_.size(); ++i)
        curve.lineTo(x0 + step * double(i), plot.bottom() - samples_[i] / top * plot.height());
    curve.lineTo(plot.right(), plot.bottom());
    curve.closeSubpath();
    QColor fill = pal.color(QPalette::Highlight);
    fill.setAlpha(90);
    p.fillPath(curve, fill);
    p.setPen(QPen(pal.color(QPalette::Highlight), 1.5));
    p.drawPath(curve);
}

// --- CTrafficWindow -------------------------------------------------------------------------

CTrafficWindow::CTrafficWindow(QWidget* parent)
    : QWidget(parent, Qt::Window), lastSample_(Clock::now()) {
    setObjectName(QStringLiteral("trafficWindow"));
    setWindowTitle(LoadStr(str::kTitleTraffic));
    InstallHelp(this, 41);
    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("status"));
    status_->setWordWrap(true);
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse);

    filter_ = new QLineEdit(this);
    filter_->setObjectName(QStringLiteral("filter"));
    filter_->setPlaceholderText(LoadStr(str::kTrafficFilterHint));
    filter_->setClearButtonEnabled(true);
    FitPlaceholder(filter_);
    auto* filterLabel = new QLabel(LoadStr(str::kTrafficFilterLabel), this);
    filterLabel->setBuddy(filter_);
    keep_ = new QSpinBox(this);
    keep_->setObjectName(QStringLiteral("keep"));
    keep_->setRange(0, 3600);
    keep_->setValue(60);
    keep_->setSuffix(QStringLiteral(" s"));
    auto* keepLabel = new QLabel(LoadStr(str::kTrafficKeepEnded), this);
    keepLabel->setBuddy(keep_);

    model_ = new CTrafficModel(connections_, this);
    sorter_ = new QSortFilterProxyModel(this);
    sorter_->setSourceModel(model_);
    // Sorting uses the raw values from data(), while the filter keeps its default role and so
    // matches the text the cells show. Key column -1 makes it search every column.
    sorter_->setSortRole(Qt::UserRole);
    sorter_->setFilterKeyColumn(-1);
    sorter_->setFilterCaseSensitivity(Qt::CaseInsensitive);
    // Each Sync reports changed rows, and with this set the proxy sorts and filters them again
    // without a further call.
    sorter_->setDynamicSortFilter(true);
    table_ = new QTableView(this);
    table_->setObjectName(QStringLiteral("connections"));
    table_->setModel(sorter_);
    table_->setSortingEnabled(true);
    table_->sortByColumn(CTrafficModel::kAge, Qt::AscendingOrder);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->verticalHeader()->hide();
    table_->setWordWrap(false);
    // Fixed widths from the font, never from the contents: measuring a thousand rows on every
    // update would cost more than the update.
    QHeaderView* header = table_->horizontalHeader();
    header->setStretchLastSection(true);
    const int ch = fontMetrics().averageCharWidth();
    // One width in characters for each column before kState, which takes the remaining space as
    // the last section. At an average of 7 pixels the first column gets 22 * 7 + 12 = 166. A
    // column added before kState needs an entry here.
    const int widths[] = {22, 10, 10, 30, 8, 8, 9, 7};
    for (int c = 0; c < CTrafficModel::kState; ++c) header->resizeSection(c, widths[c] * ch + 12);
    graph_ = new CThroughputGraph(this);
    counts_ = new QLabel(this);
    counts_->setObjectName(QStringLiteral("counts"));

    auto* controls = new QHBoxLayout;
    controls->addWidget(filterLabel);
    controls->addWidget(filter_, 1);
    controls->addSpacing(12);
    controls->addWidget(keepLabel);
    controls->addWidget(keep_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(status_);
    layout->addLayout(controls);
    layout->addWidget(table_, 3);
    layout->addWidget(graph_, 1);
    layout->addWidget(counts_);
    resize(980, 620);

    // The typed text is matched literally, so characters such as "." or "*" have no special
    // meaning.
    connect(filter_, &QLineEdit::textChanged, sorter_,
            &QSortFilterProxyModel::setFilterFixedString);
    connect(keep_, &QSpinBox::valueChanged, this,
            [this](int seconds) { connections_.SetKeep(std::chrono::seconds(seconds)); });
    timer_.setInterval(kTickInterval);
    connect(&timer_, &QTimer::timeout, this, &CTrafficWindow::Tick);
    ShowStatus();
    ShowCounts();
}

CTrafficWindow::~CTrafficWindow() {
    // The thread has to be joined before the reader's members go away under it.
    reader_.Stop();
}

// An empty path means the one stored in the registry. If that is missing too, nothing is started
// and the status line names the value that was looked for. Listening again starts the record count
// and the silence check afresh, but keeps the table and the totals of ended and refused
// connections.
bool CTrafficWindow::Listen(const QString& path) {
    StopListening();
    path_ = path;
    openError_.clear();
    if (path_.isEmpty()) {
        const auto value = platform::RegGetString(monitor::kMonitorKey, monitor::kPipeNameValue);
        if (value) path_ = QString::fromStdString(*value);
    }
    if (!path_.isEmpty()) {
        std::string error;
        if (!reader_.Start(path_.toStdString(), &error)) openError_ = QString::fromStdString(error);
    }
    listeningSince_ = Clock::now();
    lastRecord_ = {};
    // The sample period starts now, so the first sample is not averaged over the time before
    // listening began.
    lastSample_ = listeningSince_;
    received_ = 0;
    if (reader_.Listening()) timer_.start();
    ShowStatus();
    return reader_.Listening();
}

void CTrafficWindow::StopListening() {
    // No further ticks come after this, so the table keeps showing its last state.
    timer_.stop();
    reader_.Stop();
}

void CTrafficWindow::Apply(const std::vector<monitor::DecodedRecord>& records,
                           Clock::time_point now) {
    for (const monitor::DecodedRecord& r : records) {
        const auto& rows = connections_.Rows();
        const auto before = rows.find({r.processId, r.threadHandle, r.sequence});
        const bool known = before != rows.end();
        // The old totals are copied before Apply, because it may update the same row in place. If
        // a row goes from 1000 in and 500 out to 1600 in and 500 out, the difference added below
        // is 600.
        const uint64_t moved = known ? before->second.bytesIn + before->second.bytesOut : 0;
        const bool wasFinished = known && before->second.Finished();
        const monitorview::Row& row = connections_.Apply(r, now);
        // A connection first seen mid-way counts from here, not with all it moved before.
        if (known) movedSinceSample_ += row.bytesIn + row.bytesOut - moved;
        // Counts only the change to finished, so further records for a finished row add nothing. A
        // connection whose first record already finishes it is counted too, since it was not known
        // before.
        if (!wasFinished && row.Finished()) ++(row.failed ? refused_ : ended_);
    }
    // An empty batch leaves lastRecord_ alone, which lets ShowStatus measure how long nothing has
    // come.
    if (!records.empty()) {
        received_ += records.size();
        lastRecord_ = now;
    }
}

// One update, with the time passed in so that all steps use the same moment. New records are
// applied before pruning, and Sync comes after both, so a row's arrival and removal reach the view
// in the tick they happen.
void CTrafficWindow::TickAt(Clock::time_point now) {
    CMonitorReader::Batch batch = reader_.Take();
    Apply(batch.records, now);
    if (!batch.refusals.empty()) {
        badFrames_ += batch.refusals.size();
        lastBadFrame_ = batch.refusals.back();
    }
    connections_.Prune(now);
    const double sinceSample = std::chrono::duration<double>(now - lastSample_).count();
    if (sinceSample >= 1.0) {
        // Divides by the time that really passed, since ticks can be late: 500000 bytes in 1.25
        // seconds give 400000 per second. With no traffic a zero is added, so the graph keeps
        // moving.
        graph_->AddSample(double(movedSinceSample_) / sinceSample);
        movedSinceSample_ = 0;
        lastSample_ = now;
    }
    model_->Sync(now, WallNow());
    ShowStatus(now);
    ShowCounts();
}

// The order of the tests matters. A failed open also leaves the reader not listening, so the error
// is tested before the "stopped" text. While listening, no record so far gives the waiting text;
// after that, 4 seconds without a record still count as receiving and 6 seconds as quiet.
void CTrafficWindow::ShowStatus(Clock::time_point now) {
    QString text;
    if (path_.isEmpty() && openError_.isEmpty() && !reader_.Listening()) {
        text = FormatStr(str::kTrafficNoSocket, {QString::fromLatin1(monitor::kPipeNameValue),
                                                 QString::fromLatin1(monitor::kMonitorKey)});
    } else if (!openError_.isEmpty()) {
        text = FormatStr(str::kTrafficCannotListen, {openError_});
    } else if (!reader_.Listening()) {
        text = FormatStr(str::kTrafficStopped, {path_});
    } else if (received_ == 0 || now - lastRecord_ > kSilence) {
        text = FormatStr(received_ == 0 ? str::kTrafficWaiting : str::kTrafficQuiet,
                         {path_, QString::number(static_cast<qulonglong>(geteuid()))});
    } else {
        text = FormatStr(str::kTrafficReceiving, {path_});
    }
    if (status_->text() != text) status_->setText(text);
}

// The live count comes from the table as it is now, while ended and refused are running totals
// that pruning does not lower. Refused frames are mentioned only once there has been one, with the
// latest reason.
void CTrafficWindow::ShowCounts() {
    QString text =
        FormatStr(str::kTrafficCounts, {QString::number(connections_.LiveCount()),
                                        QString::number(ended_), QString::number(refused_)});
    if (badFrames_ != 0)
        text += QStringLiteral("    ") +
                FormatStr(str::kTrafficFramesRefused,
                          {QString::number(badFrames_), QString::fromStdString(lastBadFrame_)});
    if (counts_->text() != text) counts_->setText(text);
}

void CTrafficWindow::closeEvent(QCloseEvent* event) {
    // Closing stops listening, so the socket is free for sentryd-monitor.
    StopListening();
    // The timer no longer runs at this point, so the status line is brought up to date here.
    ShowStatus();
    QWidget::closeEvent(event);
}

}  // namespace ruleadm
