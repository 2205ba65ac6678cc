/*
 * Runs blocking network calls on a detached worker thread while a local event loop keeps the
 * window painting, and returns their outcome as a NetResult. The three operations trim and copy
 * their input, then go through Run, which shares the result object with the worker; a worker that
 * outlives the time limit still writes to that shared object, and nobody reads it.
 */
#include "admin/gui/editors/socks_probe_ui.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "admin/gui/editors/socks_probe.h"
#include "admin/gui/shell/message.h"

namespace ruleadm {

bool RunNetworkOperation(const std::function<void()>& work, int limitMs) {
    // Held by both sides, so the flag outlives this call when the worker overruns.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([work, done] {
        work();
        done->store(true);
    }).detach();

    QApplication::setOverrideCursor(Qt::WaitCursor);
    QElapsedTimer elapsed;
    elapsed.start();
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done->load() || elapsed.elapsed() >= limitMs) loop.quit();
    });
    check.start(10);
    // Work that is already done skips the loop; otherwise the timer looks every 10 ms at the flag
    // and the limit.
    if (!done->load()) loop.exec(QEventLoop::ExcludeUserInputEvents);
    QApplication::restoreOverrideCursor();
    return done->load();
}

namespace {

// Runs one operation whose worker fills a NetResult; a timeout gives `timeoutCode`.
template <class Op>
NetResult Run(Op op, int limitMs, int timeoutCode) {
    auto shared = std::make_shared<NetResult>();
    if (!RunNetworkOperation([shared, op] { op(*shared); }, limitMs)) {
        // *shared is not read here, since the worker may still be writing to it.
        NetResult late;
        late.error = timeoutCode;
        return late;
    }
    return *shared;
}

}  // namespace

NetResult DetectVersion(const QString& host, int port) {
    const std::string h = host.trimmed().toStdString();
    return Run(
        [h, port](NetResult& r) {
            int version = 0;
            if (net::DetectSocksVersion(h, port, &version)) r.version = version;
            // Read on the worker, because the code is per thread and the GUI thread has its own.
            r.error = net::LastNetError();
        },
        kDetectLimitMs, net::kNoConnection);
}

NetResult LookupAddress(const QString& name) {
    const std::string n = name.trimmed().toStdString();
    return Run(
        [n](NetResult& r) {
            std::string address;
            if (net::LookupAddress(n, &address)) r.text = QString::fromStdString(address);
            r.error = net::LastNetError();
        },
        kLookupLimitMs, net::kHostNotFound);
}

NetResult LookupHostName(const QString& address) {
    const std::string d = address.trimmed().toStdString();
    return Run(
        [d](NetResult& r) {
            std::string name;
            if (net::LookupHostName(d, &name)) r.text = QString::fromStdString(name);
            r.error = net::LastNetError();
        },
        kLookupLimitMs, net::kHostNotFound);
}

void ShowNetError(QWidget* parent, int code) {
    ShowStr(parent, net::NetErrorMessageId(code));
}

}  // namespace ruleadm
