#pragma once
// The developer console: the account's endpoints as tiles, the selected endpoint's details and tunnels, the
// six endpoint actions, the connection display and the stream messages of developer mode.
//
// The console never connects anything itself: it writes a request into the selected endpoint's connection
// state and the endpoint's worker does the work; four timers follow the result. Everything here runs on the
// main thread; the worker's state, error text and the tunnels' forwards are only read (and the state written
// as one atomic value).

#include "AppContext.h"
#include "Dispatcher.h"
#include "WebSocket.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

class QListWidgetItem;
class QTimer;

namespace qv {
class TDeveloper;
class TEndpoint;
class TTunnel;
}  // namespace qv

namespace Ui {
class DeveloperForm;
}

namespace qv::app {

class IShell;
class TEndpointPropertyForm;
class TStatusRefresh;

// Pictures of the endpoint tiles (the tile rule chooses among them).
enum TEndpointPicture : int { EndpointOffline = 0, EndpointOnline = 1, EndpointBusy = 2, EndpointConnected = 3 };
// Item data of a tile: which of those pictures it shows.
inline constexpr int TilePictureRole = Qt::UserRole + 2;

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

    // The endpoint actions (the buttons, the double click and the stream's "connect" run these).
    void LoadEndpoints();
    void AddEndpointToolButtonClick();
    void DeleteEndpointToolButtonClick();
    void EditEndpointToolButtonClick();
    void UpdateEndpointToolButtonClick();
    void ConnectToolButtonClick();
    void EndpointsListViewDblClick();
    // Requests the disconnection of the selected endpoint when it is in a connection; with notify the service
    // is told.
    void DisconnectSelected(bool notify);
    // Re-reads every text of the form from the language file.
    void UpdateTexts();
    // After a modal box, whatever stream messages and ticks ran while it was open: the controls follow the
    // selected endpoint as it is now, and the connection display runs while there is a connection to follow.
    void Resume();

    // The four timers' handlers, reachable without waiting for a tick.
    void UpdateTimerTimer();
    void ConnectionTimerTimer();
    void ShowErrorTimerTimer();
    void InactivityTimerTimer();

    // One event-stream message of developer mode (its bytes, UTF-8).
    void WebSocketMessage(const std::string& bytes);

    // The tile rule for one item.
    void UpdateEndpointIcon(int index, int status);
    // Clears the status picture, then shows picture k (0 ok, 1 fault).
    void SetStatusIcon(int k);
    int ConfirmDialog(const QString& text);
    int AskAutoDisconnect(const QString& text);

    // Fields the timers and stream messages share.
    std::chrono::system_clock::time_point LastActivity{};  // last observed tunnel traffic
    bool RememberChoice = false;                             // the question's "Remember my choice" box
    std::string ConnectionTag;                               // argument of the last "connected" message

    // The "connected" wait: this many rounds of this long, the window serving events in between.
    int ConnectedWaitRounds = 100;
    std::chrono::milliseconds ConnectedWaitInterval{100};

    // From a status request after the stream reopened until its answer was taken over.
    bool StatusRefreshBusy() const;

    // Tests: plays the endpoint editor for Add and Edit (gets the endpoint, returns the modal result). The
    // editor of an added endpoint hands it to the endpoint list, which then owns it.
    using TEditorHook = std::function<int(TDeveloper& endpoint)>;
    void SetEditorHook(TEditorHook hook) { EditorHook = std::move(hook); }

signals:
    // A "connected" wait begins (its tunnel id) and ends (the reply's topic text); for tests and benches.
    void ConnectedWaitStarted(const QString& tunnelId);
    void ConnectedWaitFinished(const QString& tunnelId, const QString& topic);

protected:
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void FormShow();
    void EndpointsListViewChange(QListWidgetItem* item);
    void AddItem(TDeveloper* endpoint);
    void ConnectedMessage(const std::string& tunnelId, const std::string& tag);
    // After an unconfirmed tunnel: ends the endpoint's connection when none of its forwards is open.
    void EndUnconfirmed(TDeveloper& endpoint);
    // The Connect action, the tile rule and the not-connected rule ask for a connection through this.
    void RequestConnection(TDeveloper& endpoint);
    // Shows the connection the endpoint has now: its open tunnels, Disconnect, the tray, a new inactivity
    // count.
    void ShowConnection(TDeveloper& endpoint);
    void FillOnlineTunnels(TDeveloper& endpoint);
    // Tells the service that the endpoint's connection is over: now, or once the stream is back.
    void TellConnectionOver(TDeveloper& endpoint);
    // Endpoints whose connection ended while the service still holds it: told while the stream is open.
    void TellPendingEnds();
    // A teardown the worker began on its own, the SSH connection being lost: shows the loss, tells the
    // service and returns true, once per loss.
    bool ConnectionLost(TDeveloper& endpoint);
    // Once the stream has reopened: the endpoints' statuses as the service has them now.
    void RefreshStatusAfterReconnect();
    void SetButtonPictures();
    int ShowEditor(TDeveloper& endpoint);
    // Whether the console can be seen: not once its window, shown before, was hidden to the tray.
    bool Seen() const;
    bool StreamOpen() const;
    void StreamSend(const std::string& text);
    bool IsListed(const TEndpoint* endpoint) const;
    QListWidgetItem* SelectedItem() const;
    static TDeveloper* ItemEndpoint(const QListWidgetItem* item);
    QString Text(const char* section, const char* key, const char* defaultText) const;

    IShell& Shell;
    TAppContext& Context;
    std::unique_ptr<Ui::DeveloperForm> m_ui;
    QTimer* UpdateTimer;
    QTimer* ConnectionTimer;
    QTimer* ShowErrorTimer;
    QTimer* InactivityTimer;
    QPointer<TEndpointPropertyForm> Editor; // made at the first Add or Edit, a child of the console
    TEditorHook EditorHook;
    bool Shown = false;
    // The connection that the open-tunnel list shows: its endpoint and the service's grant.
    const TDeveloper* ShownEndpoint = nullptr;
    unsigned ShownGrant = 0;
    bool InErrorBox = false;   // the connection display's error box is open
    bool Asking = false;       // the auto-disconnect question is open
    int StatusPictureShown = -1;            // the status picture on screen (-1: none set yet)
    bool Destroying = false;
    TReceiverToken Token;
    std::unique_ptr<TStatusRefresh> StatusRefresh;  // after Token: its answers are delivered to this console
};

}  // namespace qv::app
