#pragma once
// The runtime console: this machine's key identifier and password, the open tunnels while a developer is
// attached, the status line, and the stream messages of runtime mode (connect, disconnect, status, the
// password challenge). The SSH work of an order, a close and a bcrypt answer run off the window's thread
// (RuntimeWork.h); stream events that arrive meanwhile wait for that work and are then handled in arrival
// order, so the console acts exactly as if each had been handled at once, in turn.

#include "AppContext.h"
#include "Dispatcher.h"
#include "RuntimeWork.h"
#include "WebSocket.h"

#include <QTimer>
#include <QWidget>

#include <deque>
#include <functional>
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
    // Revokes the receiver token first, so no stream event or end of work reaches a destroyed console; then
    // gives up the work in progress and waits for it.
    ~TRuntimeForm() override;

    // This machine's endpoint (owned by the endpoint list); set by the start-up sequence before embedding.
    TRuntime* RuntimeEndpoint = nullptr;
    // Shows page 0 (key identifier and password) or 1 (open tunnels); a change of page resizes and centres
    // the main window.
    void SetPage(int page);
    int Page() const;

    TReceiverWatch ReceiverWatch() const;
    TStreamHandler StreamHandler();

    // Closes the SSH connection and drops the runtime tunnels; with notice first sends "disconnected" with the
    // key identifier on the stream (also when nothing was open or the close fails). It waits for no answer of
    // the SSH server: the session ends without cancelling its forwards, which the server drops with it.
    // Returns an error text, empty on success; a failure is logged.
    // Called from outside (the exit command) while work runs, it gives that work up, waits for it and drops
    // the stream events held for after it: the connection is being closed for good.
    std::string CloseConnection(bool notice);
    // True while work runs off the window's thread (stream events wait for it meanwhile).
    bool Working() const { return Work != TWork::None; }
    // How many stream events and button presses wait for that work.
    std::size_t HeldEvents() const { return Held.size(); }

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
    enum class TWork { None, Connect, Close, Answer };

    void HandleMessage(const std::string& bytes);
    // A message that arrives while work runs: one that undoes that work gives it up at once.
    void Preempt(const std::string& bytes);
    // Runs event after the work in progress, or now when none runs. preempt meets each work that the event
    // waits for, the one in progress and any that a held event before it starts, as if it arrived then.
    void AfterWork(std::function<void()> event, std::function<void()> preempt = {});
    void StartWork(TWork kind, std::function<void()> job, std::function<void()> done);
    void WorkDone(unsigned id, const std::function<void()>& done);
    // The console's controls from its state: no control waits for work that is not there.
    void RefreshControls();
    bool Readable(const std::string& order) const;
    void ConnectOrder(const std::string& text, const std::string& tag);
    void ShowConnection(const TConnectOutcome& outcome, const std::string& tag, bool replaced);
    void CloseByButton();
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
    // Work off the window's thread, and the events held back meanwhile, in arrival order.
    TRuntimeWorker Worker;
    TWork Work = TWork::None;
    unsigned WorkId = 0;         // a work given up by CloseConnection ends unheard
    std::string WorkTag;         // the argument of the connect order being worked on
    bool WorkTagOnEnd = false;   // its own disconnect order came meanwhile: the tag holds whatever the outcome
    bool ButtonCloseHeld = false;
    struct THeldEvent {
        std::function<void()> Handle;
        std::function<void()> Preempt; // may be empty
    };
    std::deque<THeldEvent> Held;
    TReceiverToken Token;
};

}  // namespace qv::app
