// The developer console's connection display: following the selected endpoint's connection from the request
// to its end (the status line, the open tunnels, the error box and its acknowledgement), telling the service
// when a connection it granted is over, and the stream messages of developer mode.

#include "Developer.h"

#include "Jsonparser.h"
#include "Log.h"
#include "Shell.h"
#include "System.h"
#include "Uitxthdl.h"
#include "ui_Developer.h"

#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <QTreeWidgetItem>

#include <exception>

namespace qv::app {

void TDeveloperForm::FillOnlineTunnels(TDeveloper& endpoint) {
    auto* tunnels = m_ui->OnlineTunnelsListView;
    tunnels->setUpdatesEnabled(false);
    tunnels->clear();
    for (int i = 0; i < endpoint.GetTunnelCount(); ++i) {
        const TTunnel* tunnel = endpoint.GetTunnel(i);
        if (!tunnel) continue;
        const int localPort = tunnel->LocalPort.load();
        if (!tunnel->IsForwardOpen() || localPort < 0) {
            Context.Log.Write("%s - %s:%d Tunnel not open", tunnel->Name.c_str(), tunnel->Ip.c_str(), tunnel->Port);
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
        if (m_ui->TunnelPageControl->currentIndex() == 0) {
            FillOnlineTunnels(*endpoint);
            m_ui->TunnelPageControl->setCurrentIndex(1);
            m_ui->DisconnectToolButton->setEnabled(true);
            Shell.SetTrayPicture(TrayConnected);
            LastActivity = Context.Clock.Now();
            InactivityTimer->start();
        } else {
            m_ui->StatusLabel->setText(Text("Status", "Connected", "Connected"));
            SetStatusIcon(StatusOk);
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
        if (StreamOpen()) endpoint->State.store(TConnectionState::RequireConnectionData);
        break;
    case TConnectionState::Error: {
        // The worker stored the text before the state that announced it.
        const QString text = QString::fromStdString(endpoint->ErrorText);
        m_ui->StatusLabel->setText(text);
        m_ui->TunnelPageControl->setCurrentIndex(0);
        SetStatusIcon(StatusFault);
        Shell.ErrorMessage(text);
        ShowErrorTimerTimer();
        break;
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
    // frees the runtime and the endpoint comes back online. Without a stream there is nobody to tell.
    if (StreamOpen()) StreamSend(BuildStreamEndpointMessage(TStreamTopic::Disconnected, endpoint));
    return true;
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
        ConnectedMessage(payload.Id);
        break;
    case TStreamTopic::Disconnect:
        if (payload.Argument != ConnectionTag) break;
        DisconnectSelected(false);
        // The target is the endpoint selected when the message came; it is still listed (nothing ran between).
        if (target) StreamSend(BuildStreamEndpointMessage(TStreamTopic::Disconnected, *target));
        break;
    case TStreamTopic::Status:
        if (TEndpoint* endpoint = Context.Endpoints.FindByKeyId(payload.User)) endpoint->Status = payload.Status;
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
void TDeveloperForm::ConnectedMessage(const std::string& tunnelId) {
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

    TStreamTopic reply = TStreamTopic::Disconnected;
    const QPointer<TDeveloperForm> self(this);
    try {
        bool open = forwardOpen();
        for (int round = 0; !open && round < ConnectedWaitRounds; ++round) {
            QEventLoop loop;
            bool elapsed = false;
            QTimer::singleShot(ConnectedWaitInterval, &loop, [&loop, &elapsed] {
                elapsed = true;
                loop.quit();
            });
            loop.exec();
            if (!self || Destroying) return;  // the console is going: nobody to answer for
            if (!elapsed) break;              // the application is ending: decide now
            open = forwardOpen();
        }
        open = open || forwardOpen();
        reply = open ? TStreamTopic::Connected : TStreamTopic::Disconnected;
        if (!open)
            Context.Log.Write("%s", Context.Texts.GetText("Errors", "ConnectionTooLong",
                                                          "Unable to connect tunnel, connecting time too long")
                                        .c_str());
    } catch (const std::exception& e) {
        reply = TStreamTopic::Error;
        Context.Log.Write("%s", e.what());
    }
    TTunnel answered;  // the reply needs only the id, and the tunnel itself may be gone by now
    answered.Id = tunnelId;
    StreamSend(BuildStreamTunnelMessage(reply, answered));
    emit ConnectedWaitFinished(id, QString::fromStdString(StreamTopicText(reply)));
}


}  // namespace qv::app
