#pragma once
// The runtime console: this machine's key identifier and password, the open tunnels while a developer is
// attached, the status line, and the stream messages of runtime mode.
// (Placeholder with the contract the main window relies on; the console's own work replaces the rest.)

#include "AppContext.h"
#include "Dispatcher.h"
#include "WebSocket.h"

#include <QWidget>

#include <string>

namespace qv {
class TRuntime;
}

namespace qv::app {

class IShell;

class TRuntimeForm : public QWidget {
    Q_OBJECT
public:
    TRuntimeForm(IShell& shell, TAppContext& context, QWidget* parent = nullptr);
    // Revokes the receiver token first, so no stream event reaches a destroyed console.
    ~TRuntimeForm() override;

    // This machine's endpoint (owned by the endpoint list); set by the start-up sequence before embedding.
    TRuntime* RuntimeEndpoint = nullptr;
    // Shows page 0 (key identifier and password) or 1 (open tunnels).
    void SetPage(int page);
    int Page() const;

    TReceiverWatch ReceiverWatch() const;
    TStreamHandler StreamHandler();

    // Closes the SSH connection; with notice also sends "disconnected" with the key identifier on the stream.
    // Returns an error text, empty on success.
    std::string CloseConnection(bool notice);

private:
    IShell& Shell;
    TAppContext& Context;
    TReceiverToken Token;
    int CurrentPage = 0;
};

}  // namespace qv::app
