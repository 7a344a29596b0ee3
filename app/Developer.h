#pragma once
// The developer console: the account's endpoints as tiles, the selected endpoint's details and tunnels, the
// six endpoint actions, the connection display and the stream messages of developer mode.
// (Placeholder with the contract the main window relies on; the console's own work replaces the rest.)

#include "AppContext.h"
#include "Dispatcher.h"
#include "WebSocket.h"

#include <QWidget>

namespace qv {
class TDeveloper;
}

namespace qv::app {

class IShell;

class TDeveloperForm : public QWidget {
    Q_OBJECT
public:
    TDeveloperForm(IShell& shell, TAppContext& context, QWidget* parent = nullptr);
    // Revokes the receiver token first, so no stream event or worker delivery reaches a destroyed console.
    ~TDeveloperForm() override;

    // Stream routing: the main window registers these with the stream thread once it exists.
    TReceiverWatch ReceiverWatch() const;
    TStreamHandler StreamHandler();

    // The endpoint of the selected tile, or null (close handling reads its state).
    TDeveloper* SelectedEndpoint() const;
    // Disconnects the selected endpoint, telling the service when it is in a connection (the exit command).
    void DisconnectToolButtonClick();

private:
    IShell& Shell;
    TAppContext& Context;
    TReceiverToken Token;
};

}  // namespace qv::app
