/*
 * Lets one instance per user own a local socket. Claim() first tries to connect: if that works,
 * another instance runs and is sent the activate message; otherwise this one takes over the path
 * and listens. The owner's connection handler reads the message and emits ActivationRequested().
 */
#include "admin/gui/shell/single_instance.h"

#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QStandardPaths>

namespace ruleadm {
namespace {

constexpr char kActivate[] = "activate\n";
constexpr int kConnectWaitMs = 1000;

}  // namespace

CInstanceGuard::CInstanceGuard(QObject* parent) : QObject(parent) {
    connect(&server_, &QLocalServer::newConnection, this, [this] {
        // One signal may stand for several waiting connections, so all are taken.
        while (QLocalSocket* socket = server_.nextPendingConnection()) {
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                if (socket->readAll().contains("activate")) emit ActivationRequested();
                socket->disconnectFromServer();
            });
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

QString CInstanceGuard::SocketPath() {
    QString dir = qEnvironmentVariable("SENTRYD_RUNDIR");
    if (dir.isEmpty()) dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty()) dir = QDir::tempPath();
    // The user id keeps users apart in a shared temporary directory: user 1000 gets
    // QuorvaneConfig-1000.sock.
    return QDir(dir).filePath(QStringLiteral("QuorvaneConfig-%1.sock").arg(getuid()));
}

CInstanceGuard::Result CInstanceGuard::Claim() {
    const QString path = SocketPath();
    QLocalSocket probe;
    probe.connectToServer(path);
    if (probe.waitForConnected(kConnectWaitMs)) {
        probe.write(kActivate);
        // Pushes the message out without a running event loop.
        probe.waitForBytesWritten(kConnectWaitMs);
        probe.disconnectFromServer();
        return Result::AlreadyRuns;
    }
    // Nobody answers: a socket file left by an instance that crashed is stale.
    QLocalServer::removeServer(path);
    QDir().mkpath(QFileInfo(path).absolutePath());
    // Must be set before listen() to take effect.
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_.listen(path)) return Result::Failed;
    return Result::First;
}

}  // namespace ruleadm
