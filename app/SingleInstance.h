#pragma once
// One running instance per user session: a lock file in the per-user runtime folder decides who runs; only the
// owner listens on a local socket named after the product, and a later start connects to it, asks it to
// toggle its window between shown and hidden in the tray, and ends.

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QLocalServer;
class QLockFile;

namespace qv::app {

class TSingleInstance : public QObject {
    Q_OBJECT
public:
    // folder: where the lock file and the socket live; empty = $XDG_RUNTIME_DIR (or a private folder under
    // the temporary folder when that is not set).
    explicit TSingleInstance(QString folder = {}, QObject* parent = nullptr);
    ~TSingleInstance() override;

    // True when this process now owns the instance (the lock stays held until destruction).
    bool Acquire();
    // The owner: listens for later starts; onToggle runs on the main thread for each one.
    bool Listen(std::function<void()> onToggle);
    // A later start: connects to the owner (retrying for up to `patience` ms while it comes up) and sends the
    // toggle; true when the owner got it.
    bool SignalRunning(int patience = 3000);

    QString LockFileName() const;
    QString SocketName() const;

    static constexpr const char* ToggleMessage = "toggle\n";

private:
    QString Folder;
    std::unique_ptr<QLockFile> Lock;
    QLocalServer* Server = nullptr;
};

}  // namespace qv::app
