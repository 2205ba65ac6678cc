// One administration tool per user: the first instance listens on a local socket named after
// the user in the runtime directory ($SENTRYD_RUNDIR when set, else the user's runtime
// directory); a later start connects to it, asks it to bring its window forward, and ends.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

namespace ruleadm {

class CInstanceGuard : public QObject {
    Q_OBJECT
  public:
    enum class Result {
        First,        // we are the only instance and now listen
        AlreadyRuns,  // another instance answered and was asked to come forward
        Failed,       // the guard could not be set up (start-up continues)
    };

    explicit CInstanceGuard(QObject* parent = nullptr);

    // Claims the instance socket. Call once.
    Result Claim();

    // Full path of the socket this user's instances meet on.
    static QString SocketPath();

  signals:
    // A second start asked the first instance to bring its window forward.
    void ActivationRequested();

  private:
    QLocalServer server_;
};

}  // namespace ruleadm
