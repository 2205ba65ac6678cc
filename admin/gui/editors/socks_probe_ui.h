// The network component as the dialogs use it: each operation runs on a worker thread while
// the GUI thread keeps painting (user input is held back until it returns), under the wait
// cursor and a time limit, and its failure is shown as the message of its code.
#pragma once

#include <QString>
#include <QWidget>
#include <functional>

namespace ruleadm {

// Time limits of the whole operation, connects and probes included.
inline constexpr int kDetectLimitMs = 45000;
inline constexpr int kLookupLimitMs = 20000;

// Runs `work` on a new thread and waits for it, at most `limitMs`; true when it finished.
// Whatever `work` touches must stay valid after a timeout (capture shared state by value):
// a worker that overruns is left to finish on its own.
bool RunNetworkOperation(const std::function<void()>& work, int limitMs);

// The operations with their results, or a negative NetError code (a timeout gives the code of
// the step that would have failed: no connection for Detect Version, host not found for the
// lookups).
struct NetResult {
    int error = 0;
    int version = 0;  // DetectVersion
    QString text;     // LookupAddress, LookupHostName
};
NetResult DetectVersion(const QString& host, int port);
NetResult LookupAddress(const QString& name);
NetResult LookupHostName(const QString& address);

// Shows the message of a failed operation's code (601 .. 609) over `parent`.
void ShowNetError(QWidget* parent, int code);

}  // namespace ruleadm
