#include "SingleInstance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QThread>

#include <unistd.h>

namespace qv::app {

namespace {

QString RuntimeFolder() {
    const QString xdg = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!xdg.isEmpty()) return xdg;
    // Without a runtime folder: a private one of this user under the temporary folder.
    const QString folder = QDir::tempPath() + QStringLiteral("/Quorvantelix-%1").arg(getuid());
    QDir().mkpath(folder);
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return folder;
}

}  // namespace

TSingleInstance::TSingleInstance(QString folder, QObject* parent)
    : QObject(parent), Folder(folder.isEmpty() ? RuntimeFolder() : std::move(folder)) {}

TSingleInstance::~TSingleInstance() {
    if (Server) Server->close();
}

QString TSingleInstance::LockFileName() const { return Folder + QStringLiteral("/Quorvantelix.lock"); }

QString TSingleInstance::SocketName() const { return Folder + QStringLiteral("/Quorvantelix.socket"); }

bool TSingleInstance::Acquire() {
    Lock = std::make_unique<QLockFile>(LockFileName());
    // A lock left by an instance that died is taken over (QLockFile checks whether its owner still runs).
    if (Lock->tryLock(0)) return true;
    Lock.reset();
    return false;
}

bool TSingleInstance::Listen(std::function<void()> onToggle) {
    if (!Lock) return false;
    // We hold the lock, so a socket file left here is from an instance that is gone.
    QLocalServer::removeServer(SocketName());
    Server = new QLocalServer(this);
    Server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!Server->listen(SocketName())) return false;
    connect(Server, &QLocalServer::newConnection, this, [this, onToggle] {
        while (QLocalSocket* socket = Server->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [socket, onToggle] {
                const QByteArray bytes = socket->readAll();
                for (qsizetype i = 0; i < bytes.count('\n'); ++i)
                    if (onToggle) onToggle();
            });
        }
    });
    return true;
}

bool TSingleInstance::SignalRunning(int patience) {
    QDeadlineTimer deadline(patience);
    do {
        QLocalSocket socket;
        socket.connectToServer(SocketName());
        if (socket.waitForConnected(200)) {
            socket.write(ToggleMessage);
            const bool sent = socket.waitForBytesWritten(1000);
            socket.disconnectFromServer();
            if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(500);
            if (sent) return true;
        }
        // The owner may still be starting up and not listen yet: ask again shortly.
        QThread::msleep(50);
    } while (!deadline.hasExpired());
    return false;
}

}  // namespace qv::app
