#pragma once
// The runtime console: this machine's key identifier and password, the open tunnels while a developer is
// attached, the status line, and the stream messages of runtime mode (connect, disconnect, status, the
// password challenge). Everything runs on the main thread; the SSH connect of a connect order blocks it for at
// most the SSH client's timeout.

#include "AppContext.h"
#include "Dispatcher.h"
#include "WebSocket.h"

#include <QTimer>
#include <QWidget>

#include <memory>
#include <string>

class QAction;

namespace Ui {
class RuntimeForm;
}

namespace qv {
class TRuntime;
}

namespace qv::app {

class IShell;

// The console's pages.
enum TRuntimePage : int { EndpointPage = 0, ConnectionPage = 1 };

class TRuntimeForm : public QWidget {
    Q_OBJECT
public:
    // Client sizes of the main window per page.
    static constexpr QSize EndpointPageSize{285, 115};
    static constexpr QSize ConnectionPageSize{431, 300};
    static constexpr int UpdateInterval = 1000; // ms between status refreshes

    TRuntimeForm(IShell& shell, TAppContext& context, QWidget* parent = nullptr);
    // Revokes the receiver token first, so no stream event reaches a destroyed console.
    ~TRuntimeForm() override;

    // This machine's endpoint (owned by the endpoint list); set by the start-up sequence before embedding.
    TRuntime* RuntimeEndpoint = nullptr;
    // Shows page 0 (key identifier and password) or 1 (open tunnels); a change of page resizes and centres
    // the main window.
    void SetPage(int page);
    int Page() const;

    TReceiverWatch ReceiverWatch() const;
    TStreamHandler StreamHandler();

    // Closes the SSH connection and drops the runtime tunnels; with notice also sends "disconnected" with the
    // key identifier on the stream (also when nothing was open or the close failed). Without notice it waits
    // for no answer of the SSH server. Returns an error text, empty on success; a failure is logged.
    std::string CloseConnection(bool notice);

    // The argument of the connect order that opened the current connection.
    const std::string& ConnectionTag() const { return Tag; }

    // Handlers, public so that tests reach the console's logic without a running stream or timer.
    void FormShow();
    void UpdateTexts();
    void ShowPassword();
    void PasswordEditRightButtonClick();
    void DisconnectButtonClick();
    void UpdateTimerTimer();
    void WebSocketAfterConnect();
    void WebSocketAfterDisconnect();
    void WebSocketMessage(const std::string& bytes);

protected:
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void ConnectOrder(const std::string& text, const std::string& tag);
    std::string OpenConnection();
    void AnswerPassword(const std::string& challenge);
    // Status 1 while the stream is open, else 0.
    int StreamStatus() const;
    void SetStatus(int status);
    void SetStatusIcon(int index);
    void ApplyPageSize();
    void Send(const std::string& text);
    void Log(const std::string& text);
    // The SSH host of a connect order that names none.
    std::string ApiHost() const;
    QString Text(const char* section, const char* key, const char* defaultText) const;

    IShell& Shell;
    TAppContext& Context;
    std::unique_ptr<Ui::RuntimeForm> m_ui;
    QAction* GenerateAction = nullptr;
    QTimer UpdateTimer;
    std::string Tag;
    bool Shown = false;
    TReceiverToken Token;
};

}  // namespace qv::app
