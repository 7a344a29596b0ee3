// The developer console's connection display: following the selected endpoint's connection from the request
// to its end (the status line, the open tunnels, the error box and its acknowledgement), telling the service
// when a connection it granted is over, and the stream messages of developer mode.

#include "Developer.h"

#include "Jsonparser.h"
#include "Log.h"
#include "Shell.h"
#include "StatusRefresh.h"
#include "System.h"
#include "Texts.h"
#include "Uitxthdl.h"
#include "ui_Developer.h"

#include <QEventLoop>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QTreeWidgetItem>

#include <exception>

namespace qv::app {

namespace {

// The log line of a tunnel whose forward is not open, with what kept it closed when the worker knows.
void LogTunnelNotOpen(TLog& log, const TTunnel& tunnel) {
    const std::string reason = tunnel.ForwardFailure();
    if (reason.empty())
        log.Write("%s - %s:%d Tunnel not open", tunnel.Name.c_str(), tunnel.Ip.c_str(), tunnel.Port);
    else
        log.Write("%s - %s:%d Tunnel not open: %s", tunnel.Name.c_str(), tunnel.Ip.c_str(), tunnel.Port,
                  reason.c_str());
}

// What the status line adds to "Connected" for the tunnels that the connection could not open; empty when
// every tunnel is open.
QString TunnelsNotOpenText(const TUiTextHandler& texts, const TDeveloper& endpoint) {
    QStringList parts;
    for (int i = 0; const TTunnel* tunnel = endpoint.GetTunnel(i); ++i) {
        if (tunnel->IsForwardOpen()) continue;
        const std::string reason = tunnel->ForwardFailure();
        if (reason.empty()) continue;
        parts << FormatText(Text(texts, "Status", "TunnelNotOpen", "%s not open"),
                            QString::fromStdString(tunnel->Name)) +
                     QStringLiteral(": ") + QString::fromStdString(reason);
    }
    return parts.join(QStringLiteral("; "));
}

} // namespace

void TDeveloperForm::RequestConnection(TDeveloper& endpoint) {
    // The tag names the connection being replaced: its messages are about an older connection from now on.
    ConnectionTag.clear();
    if (Context.Http) endpoint.HttpInterface = Context.Http;
    endpoint.ConnectionLost.store(false);
    endpoint.State.store(TConnectionState::RequireConnectionData);
}

void TDeveloperForm::ShowConnection(TDeveloper& endpoint) {
    ShownEndpoint = &endpoint;
    ShownGrant = endpoint.Grants.load();
    FillOnlineTunnels(endpoint);
    m_ui->TunnelPageControl->setCurrentIndex(1);
    m_ui->DisconnectToolButton->setEnabled(true);
    Shell.SetTrayPicture(TrayConnected);
    LastActivity = Context.Clock.Now();
    InactivityTimer->start();
}

void TDeveloperForm::FillOnlineTunnels(TDeveloper& endpoint) {
    auto* tunnels = m_ui->OnlineTunnelsListView;
    tunnels->setUpdatesEnabled(false);
    tunnels->clear();
    for (int i = 0; i < endpoint.GetTunnelCount(); ++i) {
        const TTunnel* tunnel = endpoint.GetTunnel(i);
        if (!tunnel) continue;
        const int localPort = tunnel->LocalPort.load();
        if (!tunnel->IsForwardOpen() || localPort < 0) {
            LogTunnelNotOpen(Context.Log, *tunnel);
            continue;
        }
        auto* row = new QTreeWidgetItem(tunnels);
        row->setText(0, QString::fromStdString(tunnel->Name));
        row->setText(1, QStringLiteral("127.0.0.1:%1").arg(localPort));
        row->setText(2, QStringLiteral("%1:%2").arg(QString::fromStdString(tunnel->Ip)).arg(tunnel->Port));
    }
    tunnels->setUpdatesEnabled(true);
}

void TDeveloperForm::ConnectionTimerTimer() {
    TDeveloper* endpoint = SelectedEndpoint();
    if (!endpoint) return;
    ConnectionTimer->stop();
    switch (endpoint->State.load()) {
    case TConnectionState::Connected:
        // A connection that replaced the one shown (the tile rule or the service's "connect" asked again)
        // listens on ports of its own.
        if (m_ui->TunnelPageControl->currentIndex() == 0 || ShownEndpoint != endpoint ||
            ShownGrant != endpoint->Grants.load()) {
            ShowConnection(*endpoint);
        } else {
            // A tunnel the connection could not open is told here, with its reason, for as long as it lasts.
            const QString notOpen = TunnelsNotOpenText(Context.Texts, *endpoint);
            const QString connected = Text("Status", "Connected", "Connected");
            m_ui->StatusLabel->setText(notOpen.isEmpty() ? connected
                                                         : connected + QStringLiteral(" - ") + notOpen);
            SetStatusIcon(notOpen.isEmpty() ? StatusOk : StatusFault);
        }
        break;
    case TConnectionState::Idle:
        if (ConnectionLost(*endpoint)) break;
        Shell.SetTrayPicture(TrayIdle);
        InactivityTimer->stop();
        break;
    case TConnectionState::RequireConnectionData:
        m_ui->StatusLabel->setText(Text("Status", "RequireConnectionData", "Require connection data..."));
        SetStatusIcon(StatusOk);
        break;
    case TConnectionState::StartSsh:
    case TConnectionState::OpenTunnels:
        // A new connection replaces the one shown: its forwards are closing.
        if (m_ui->TunnelPageControl->currentIndex() == 1 && ShownGrant != endpoint->Grants.load()) {
            m_ui->TunnelPageControl->setCurrentIndex(0);
            InactivityTimer->stop();
        }
        m_ui->StatusLabel->setText(Text("Status", "EstablishingConnection", "Establishing connection..."));
        SetStatusIcon(StatusOk);
        break;
    case TConnectionState::Disconnection:
        if (ConnectionLost(*endpoint)) break;
        m_ui->StatusLabel->setText(Text("Status", "Disconnection", "Disconnection..."));
        SetStatusIcon(StatusOk);
        break;
    case TConnectionState::NotConnected:
        Shell.SetTrayPicture(TrayDeveloperNotReady);
        m_ui->StatusLabel->setText(
            Text("Status", "NotConnected", "Not connected. Please check your connection"));
        SetStatusIcon(StatusFault);
        m_ui->TunnelPageControl->setCurrentIndex(0);
        if (StreamOpen()) RequestConnection(*endpoint);
        break;
    case TConnectionState::Error: {
        // The worker stored the text before the state that announced it.
        const QString text = QString::fromStdString(endpoint->ErrorText);
        m_ui->StatusLabel->setText(text);
        m_ui->TunnelPageControl->setCurrentIndex(0);
        SetStatusIcon(StatusFault);
        // A failure after the service granted the connection: it frees the runtime once told, whatever the
        // user does with the box.
        if (endpoint->ServiceHolds.load()) TellConnectionOver(*endpoint);
        InErrorBox = true;
        Shell.ErrorMessage(text);
        InErrorBox = false;
        ShowErrorTimerTimer();
        Resume();
        return;
    }
    }
    // The error box ran a modal loop: look at the endpoint the console shows now.
    TDeveloper* current = SelectedEndpoint();
    if (!current) return;
    const TConnectionState state = current->State.load();
    if (state != TConnectionState::Idle && state != TConnectionState::Error) ConnectionTimer->start();
}

bool TDeveloperForm::ConnectionLost(TDeveloper& endpoint) {
    if (!endpoint.ConnectionLost.exchange(false)) return false;
    m_ui->TunnelPageControl->setCurrentIndex(0);
    InactivityTimer->stop();
    m_ui->StatusLabel->setText(Text("Status", "NotConnected", "Not connected. Please check your connection"));
    SetStatusIcon(StatusFault);
    Shell.SetTrayPicture(TrayDeveloperNotReady);
    // The refresh would show the stream's state at once: the loss stays on the line for one whole period.
    UpdateTimer->start();
    // The service still counts the runtime as attached: tell it, as the Disconnect button does, so that it
    // frees the runtime and the endpoint comes back online.
    TellConnectionOver(endpoint);
    return true;
}

void TDeveloperForm::TellConnectionOver(TDeveloper& endpoint) {
    // Without a stream nobody hears it: a connection the service granted is told once the stream is back.
    if (!StreamOpen()) return;
    endpoint.ServiceHolds.store(false);
    StreamSend(BuildStreamEndpointMessage(TStreamTopic::Disconnected, endpoint));
}

void TDeveloperForm::TellPendingEnds() {
    if (!StreamOpen()) return;
    for (int i = 0; i < Context.Endpoints.GetCount(); ++i) {
        auto* developer = dynamic_cast<TDeveloper*>(Context.Endpoints.GetEndpoint(i));
        if (!developer || !developer->ServiceHolds.load()) continue;
        const TConnectionState state = developer->State.load();
        if (state == TConnectionState::Idle || state == TConnectionState::Error)
            TellConnectionOver(*developer);
    }
}

void TDeveloperForm::Resume() {
    if (Destroying) return;
    TDeveloper* endpoint = SelectedEndpoint();
    const TConnectionState state = endpoint ? endpoint->State.load() : TConnectionState::Idle;
    if (state == TConnectionState::Idle) {
        // No connection to follow: whatever a connection locked is free again; the refresh sets the rest.
        if (!endpoint) ConnectionTimer->stop();
        m_ui->EndpointsListView->setEnabled(true);
        m_ui->UpdateEndpointToolButton->setEnabled(true);
        m_ui->AddEndpointToolButton->setEnabled(StreamOpen());
        m_ui->DisconnectToolButton->setEnabled(false);
        UpdateTimerTimer();
        return;
    }
    // The selected endpoint's connection owns the screen until it ends.
    const std::initializer_list<QWidget*> locked = {
        m_ui->AddEndpointToolButton,    m_ui->DeleteEndpointToolButton, m_ui->EditEndpointToolButton,
        m_ui->UpdateEndpointToolButton, m_ui->ConnectToolButton,        m_ui->EndpointsListView};
    for (QWidget* control : locked)
        control->setEnabled(false);
    // An error being shown or awaiting its acknowledgement has its own timer; any other state the display's.
    const bool errorHandled = state == TConnectionState::Error && (InErrorBox || ShowErrorTimer->isActive() ||
                                                                   endpoint->ErrorAcknowledged.load());
    if (!errorHandled && !ConnectionTimer->isActive()) ConnectionTimer->start();
}

void TDeveloperForm::ShowErrorTimerTimer() {
    TDeveloper* endpoint = SelectedEndpoint();
    if (!SelectedItem()) return;
    if (ShowErrorTimer->isActive()) {
        ShowErrorTimer->stop();
        m_ui->ConnectToolButton->setEnabled(true);
        m_ui->DisconnectToolButton->setEnabled(false);
        if (endpoint) endpoint->ErrorAcknowledged.store(true);
        m_ui->EndpointsListView->setEnabled(true);
    } else {
        ShowErrorTimer->start();
    }
}

// ---- stream messages --------------------------------------------------------------------------------------

void TDeveloperForm::WebSocketMessage(const std::string& bytes) {
    if (bytes.empty()) return;
    TPayload payload;
    const TStreamTopic topic = ParseStreamMessage(bytes, payload);
    TDeveloper* target = SelectedEndpoint();
    switch (topic) {
    case TStreamTopic::Connect:
        DisconnectSelected(false);
        ConnectToolButtonClick();
        break;
    case TStreamTopic::Connected:
        ConnectionTag = payload.Argument;
        ConnectedMessage(payload.Id, payload.Argument);
        break;
    case TStreamTopic::Disconnect:
        if (payload.Argument != ConnectionTag) break;
        DisconnectSelected(false);
        // The target is the endpoint selected when the message came; it is still listed (nothing ran
        // between).
        if (target) {
            target->ServiceHolds.store(false);
            StreamSend(BuildStreamEndpointMessage(TStreamTopic::Disconnected, *target));
        }
        break;
    case TStreamTopic::Status:
        if (TEndpoint* endpoint = Context.Endpoints.FindByKeyId(payload.User)) {
            endpoint->Status = payload.Status;
            StatusRefresh->StatusPushed(endpoint->KeyId);
        }
        break;
    case TStreamTopic::Consumption:
        Context.Endpoints.RemainingData = payload.Data;
        Context.Endpoints.RemainingTime = TEndpoints::TTimeSpan(payload.Time * 60);
        break;
    default:
        break;
    }
}

// Waits for the tunnel's local forward, serving the window's events between the checks (timer ticks, input
// and further stream messages run nested in here), then answers the service for that tunnel.
void TDeveloperForm::ConnectedMessage(const std::string& tunnelId, const std::string& tag) {
    TDeveloper* target = SelectedEndpoint();
    if (!target || !target->FindTunnel(tunnelId)) return;
    const QString id = QString::fromStdString(tunnelId);
    emit ConnectedWaitStarted(id);

    // Found again at every check: the endpoint or the tunnel may be deleted while the window serves events.
    auto forwardOpen = [this, target, &tunnelId] {
        if (!IsListed(target)) return false;
        const TTunnel* tunnel = target->FindTunnel(tunnelId);
        return tunnel && tunnel->IsForwardOpen();
    };
    // The worker tried the forward and gave it up: nothing comes of waiting longer. Logs why.
    auto forwardFailed = [this, target, &tunnelId] {
        if (!IsListed(target)) return false;
        const TTunnel* tunnel = target->FindTunnel(tunnelId);
        if (!tunnel || tunnel->IsForwardOpen() || tunnel->ForwardFailure().empty()) return false;
        LogTunnelNotOpen(Context.Log, *tunnel);
        return true;
    };

    TStreamTopic reply = TStreamTopic::Disconnected;
    const QPointer<TDeveloperForm> self(this);
    try {
        bool open = forwardOpen();
        bool failed = !open && forwardFailed();
        for (int round = 0; !open && !failed && round < ConnectedWaitRounds; ++round) {
            QEventLoop loop;
            bool elapsed = false;
            QTimer::singleShot(ConnectedWaitInterval, &loop, [&loop, &elapsed] {
                elapsed = true;
                loop.quit();
            });
            loop.exec();
            if (!self || Destroying) return; // the console is going: nobody to answer for
            if (!elapsed) break;             // the application is ending: decide now
            open = forwardOpen();
            failed = !open && forwardFailed();
        }
        open = open || (!failed && forwardOpen());
        reply = open ? TStreamTopic::Connected : failed ? TStreamTopic::Error : TStreamTopic::Disconnected;
        if (!open && !failed)
            Context.Log.Write("%s", Context.Texts
                                        .GetText("Errors", "ConnectionTooLong",
                                                 "Unable to connect tunnel, connecting time too long")
                                        .c_str());
    } catch (const std::exception& e) {
        reply = TStreamTopic::Error;
        Context.Log.Write("%s", e.what());
    }
    TTunnel answered; // the reply needs only the id, and the tunnel itself may be gone by now
    answered.Id = tunnelId;
    StreamSend(BuildStreamTunnelMessage(reply, answered));
    if (reply != TStreamTopic::Connected && IsListed(target) && ConnectionTag == tag) EndUnconfirmed(*target);
    emit ConnectedWaitFinished(id, QString::fromStdString(StreamTopicText(reply)));
}

void TDeveloperForm::EndUnconfirmed(TDeveloper& endpoint) {
    // A connection on its way up or up with no open forward carries nothing: the service, told that its
    // tunnel is not there, is told that the whole connection is over, and the worker tears it down. One with
    // another tunnel open goes on; a failed one is told by the display.
    const TConnectionState state = endpoint.State.load();
    if (state != TConnectionState::StartSsh && state != TConnectionState::OpenTunnels &&
        state != TConnectionState::Connected)
        return;
    for (int i = 0; const TTunnel* tunnel = endpoint.GetTunnel(i); ++i)
        if (tunnel->IsForwardOpen()) return;
    endpoint.State.store(TConnectionState::Disconnection);
    TellConnectionOver(endpoint);
}

} // namespace qv::app
