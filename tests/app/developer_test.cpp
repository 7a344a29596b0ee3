// The developer console in process against a fresh stand-in: the endpoint list and its actions, the
// connection display per state, the tile rule, the inactivity question on a manual clock and every stream
// topic. Connection workers are stopped where a test sets the connection states itself.

#include "DeveloperFixture.h"

#include "AppEvents.h"
#include "Jsonparser.h"

#include <QSignalSpy>

using namespace qv;
using namespace qv::app;
using namespace qv::app::test;
using nlohmann::json;
using State = TConnectionState;

namespace {

json Tunnel(const std::string& name, int port) {
    return {{"name", name}, {"ip", "192.168.1.20"}, {"port", std::to_string(port)}};
}

// One account listing the given endpoints (objects of the seed form).
json Seed(const std::vector<json>& endpoints, const json& consumption = nullptr) {
    json account = {{"endpoints", endpoints}};
    account["consumption"] = consumption.is_null()
                                 ? json{{"data", {{"total", "200"}, {"remaining", "150"}}},
                                        {"time", {{"total", "600"}, {"remaining", "300"}}}}
                                 : consumption;
    return {{"accounts", {{TServiceSim::DefaultAccount, account}}}, {"runtimes", {"RT-00000003"}}};
}

json Endpoint(const std::string& key, const std::string& name, const std::string& location,
              const std::vector<json>& tunnels) {
    return {{"runtime", key}, {"name", name}, {"location", location}, {"password", ""}, {"tunnels", tunnels}};
}

int TilePicture(const QListWidget* tiles, int row) { return tiles->item(row)->data(TilePictureRole).toInt(); }

} // namespace

Q_DECLARE_METATYPE(qv::TConnectionState)

class DeveloperTest : public QObject {
    Q_OBJECT

private slots:
    // ---- the list and its actions ----

    void firstShowLoadsTheList_data() {
        QTest::addColumn<bool>("empty");
        QTest::addColumn<int>("failStatus");
        QTest::addColumn<int>("tiles");
        QTest::addColumn<int>("errors");
        QTest::newRow("two endpoints") << false << 0 << 2 << 0;
        QTest::newRow("account without endpoints") << true << 0 << 0 << 0;
        QTest::newRow("failed first load") << false << 503 << 0 << 1;
    }
    void firstShowLoadsTheList() {
        QFETCH(bool, empty);
        QFETCH(int, failStatus);
        QFETCH(int, tiles);
        QFETCH(int, errors);
        TConsoleFixture f(empty ? Seed({}) : json(nullptr));
        if (failStatus) f.Sim.ForceStatus("GET", "/api/v1/endpoint", failStatus);
        f.Show();
        QCOMPARE(f.Tiles()->count(), tiles);
        QCOMPARE(f.Shell.Errors.size(), errors);
        QVERIFY(f.Timer("UpdateTimer")->isActive());
        if (tiles == 0) {
            QVERIFY(f.Tiles()->selectedItems().isEmpty());
            QVERIFY(!f.Button("DeleteEndpointToolButton")->isEnabled());
            QVERIFY(!f.Button("EditEndpointToolButton")->isEnabled());
            QCOMPARE(f.Child<QLabel>("NameEditLabel")->text(), QString());
            // The first refresh tick follows a second after the show.
            QTRY_VERIFY_WITH_TIMEOUT(!f.Button("ConnectToolButton")->isEnabled(), 10000);
            return;
        }
        // The first tile is selected: its labels (key in display form) and its tunnels.
        QCOMPARE(f.Form->SelectedEndpoint(), f.Endpoint("RT-00000001"));
        QCOMPARE(f.Tiles()->item(0)->text(), QString("Press 1"));
        QCOMPARE(f.Tiles()->item(0)->data(Qt::AccessibleDescriptionRole).toString(), QString("Hall A"));
        QCOMPARE(f.Child<QLabel>("KeyIdEditLabel")->text(), QString("RT-0000-0001"));
        QCOMPARE(f.Child<QLabel>("NameEditLabel")->text(), QString("Press 1"));
        QCOMPARE(f.Child<QLabel>("LocationEditLabel")->text(), QString("Hall A"));
        QCOMPARE(f.Child<QTreeWidget>("OfflineTunnelsListView")->topLevelItemCount(), 1);
        QCOMPARE(f.Status(), QString("Ready to connect"));
        QCOMPARE(f.Shell.Tray, int(TrayIdle));
        QCOMPARE(f.Child<QLabel>("UsageLabel")->text(), QString("Remaining: 05:00 | 75.0% data"));
    }

    void tunnelListNamesTheService() {
        TConsoleFixture f(Seed({Endpoint("RT-00000001", "Panel", "Line 3",
                                         {Tunnel("Desktop", 3389), Tunnel("Web", 8080), Tunnel("Shell", 22)})}));
        f.Show();
        const auto* tunnels = f.Child<QTreeWidget>("OfflineTunnelsListView");
        QCOMPARE(tunnels->topLevelItemCount(), 3);
        const QStringList expected[] = {{"Desktop", "192.168.1.20", "Microsoft RDP", "3389"},
                                        {"Web", "192.168.1.20", "Custom...", "8080"},
                                        {"Shell", "192.168.1.20", "SSH", "22"}};
        for (int row = 0; row < 3; ++row)
            for (int column = 0; column < 4; ++column)
                QCOMPARE(tunnels->topLevelItem(row)->text(column), expected[row][column]);
    }

    void deleteEndpoint_data() {
        QTest::addColumn<int>("answer");
        QTest::addColumn<int>("failStatus");
        QTest::addColumn<bool>("deleted");
        QTest::addColumn<bool>("sent");
        QTest::newRow("cancelled") << int(mrCancel) << 0 << false << false;
        QTest::newRow("closed with escape") << int(mrNone) << 0 << false << false;
        QTest::newRow("failed") << int(mrYes) << 500 << false << true;
        QTest::newRow("done") << int(mrYes) << 0 << true << true;
    }
    void deleteEndpoint() {
        QFETCH(int, answer);
        QFETCH(int, failStatus);
        QFETCH(bool, deleted);
        QFETCH(bool, sent);
        TConsoleFixture f;
        f.Show();
        if (failStatus) f.Sim.ForceStatus("DELETE", "/api/v1/endpoint/RT-00000001", failStatus);
        f.Answers.push_back({answer, false});
        f.Sim.ClearRecords();
        f.Button("DeleteEndpointToolButton")->click();

        QCOMPARE(int(f.Dialogs.size()), 1);
        QVERIFY(f.Dialogs[0].Buttons == TDialogButtons::YesCancel);
        QCOMPARE(f.Dialogs[0].Text, QString("Are you sure you want to delete selected endpoint?"));
        QCOMPARE(f.Sim.Requests("/api/v1/endpoint/RT-00000001").size(), sent ? 1u : 0u);
        QCOMPARE(f.Shell.Errors.size(), failStatus ? 1 : 0);
        QCOMPARE(f.Tiles()->count(), deleted ? 1 : 2);
        QCOMPARE(f.Endpoint("RT-00000001") == nullptr, deleted);
        const int tunnelRows = f.Child<QTreeWidget>("OfflineTunnelsListView")->topLevelItemCount();
        QCOMPARE(tunnelRows, deleted ? 0 : 1);
        if (deleted) {
            QVERIFY(f.Tiles()->selectedItems().isEmpty());
            QCOMPARE(f.Child<QLabel>("NameEditLabel")->text(), QString());
            QVERIFY(!f.Button("DeleteEndpointToolButton")->isEnabled());
        }
    }

    void addEndpoint_data() {
        QTest::addColumn<bool>("confirm");
        QTest::newRow("cancelled") << false;
        QTest::newRow("created") << true;
    }
    void addEndpoint() {
        QFETCH(bool, confirm);
        TConsoleFixture f;
        f.Show();
        TDeveloper* seen = nullptr;
        f.Form->SetEditorHook([&](TDeveloper& endpoint) {
            seen = &endpoint;
            if (!confirm) return int(mrCancel);
            // What the editor does on OK: the list takes the endpoint once the service created it.
            endpoint.SetKeyId("RT-0000-0003");
            endpoint.Name = "Mixer";
            endpoint.Location = "Hall C";
            std::unique_ptr<TDeveloper> owned(&endpoint);
            const std::string error = f.Endpoints.AddEndpoint(owned, *f.Http);
            if (owned) (void)owned.release();
            return error.empty() ? int(mrOk) : int(mrCancel);
        });
        f.Button("AddEndpointToolButton")->click();
        QVERIFY(seen);
        QCOMPARE(f.Tiles()->count(), confirm ? 3 : 2);
        QCOMPARE(f.Endpoints.GetCount(), confirm ? 3 : 2);
        if (confirm) {
            QCOMPARE(f.Form->SelectedEndpoint(), f.Endpoint("RT-00000003"));
            QCOMPARE(f.Tiles()->item(2)->text(), QString("Mixer"));
            QCOMPARE(f.Child<QLabel>("LocationEditLabel")->text(), QString("Hall C"));
        }
        // A cancelled endpoint is destroyed with its worker (the leak checker of sanitizer builds sees it).
    }

    void addConfirmedButNotListedIsNotShown() {
        TConsoleFixture f;
        f.Show();
        f.Form->SetEditorHook([](TDeveloper&) { return int(mrOk); });
        f.Button("AddEndpointToolButton")->click();
        QCOMPARE(f.Tiles()->count(), 2);
        QCOMPARE(f.Endpoints.GetCount(), 2);
    }

    void editEndpoint_data() {
        QTest::addColumn<int>("result");
        QTest::newRow("confirmed") << int(mrOk);
        QTest::newRow("cancelled") << int(mrCancel);
    }
    void editEndpoint() {
        QFETCH(int, result);
        TConsoleFixture f;
        f.Show();
        f.Form->SetEditorHook([&](TDeveloper& endpoint) {
            endpoint.Name = "Press 1 new";
            endpoint.Location = "Hall Z";
            auto tunnel = std::make_unique<TTunnel>();
            tunnel->Name = "Extra";
            tunnel->Port = 443;
            endpoint.AppendTunnel(std::move(tunnel));
            return result;
        });
        f.Button("EditEndpointToolButton")->click();
        const bool confirmed = result == mrOk;
        QCOMPARE(f.Tiles()->item(0)->text(), QString(confirmed ? "Press 1 new" : "Press 1"));
        QCOMPARE(f.Child<QLabel>("NameEditLabel")->text(), QString(confirmed ? "Press 1 new" : "Press 1"));
        QCOMPARE(f.Child<QLabel>("LocationEditLabel")->text(), QString(confirmed ? "Hall Z" : "Hall A"));
        QCOMPARE(f.Child<QTreeWidget>("OfflineTunnelsListView")->topLevelItemCount(), confirmed ? 2 : 1);
    }

    void updateClosesTheStreamAndReloads() {
        TConsoleFixture f;
        f.Show();
        f.Button("UpdateEndpointToolButton")->click();
        QVERIFY(!f.Stream->IsConnected());
        QTRY_VERIFY_WITH_TIMEOUT(f.Stream->IsConnected(), 7000);
        QCOMPARE(f.Sim.Requests("/api/v1/endpoint").size(), 2u);
        QCOMPARE(f.Tiles()->count(), 2);
    }

    void connectRequest_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<double>("remainingData");
        QTest::addColumn<double>("remainingMinutes");
        QTest::addColumn<bool>("requested");
        QTest::addColumn<bool>("exceeded");
        QTest::newRow("online") << int(StatusOnline) << 50.0 << 60.0 << true << false;
        QTest::newRow("offline") << int(StatusOffline) << 50.0 << 60.0 << false << false;
        QTest::newRow("in a connection") << int(StatusBusy) << 50.0 << 60.0 << false << false;
        QTest::newRow("no data left") << int(StatusOnline) << 0.0 << 60.0 << false << true;
        QTest::newRow("no time left") << int(StatusOnline) << 50.0 << 0.0 << false << true;
    }
    void connectRequest() {
        QFETCH(int, status);
        QFETCH(double, remainingData);
        QFETCH(double, remainingMinutes);
        QFETCH(bool, requested);
        QFETCH(bool, exceeded);
        TConsoleFixture f;
        f.Show();
        f.StopWorkers();
        TDeveloper* endpoint = f.Endpoint("RT-00000001");
        endpoint->Status = status;
        f.Endpoints.RemainingData = remainingData;
        f.Endpoints.RemainingTime = TEndpoints::TTimeSpan(remainingMinutes * 60);
        f.Form->ConnectToolButtonClick();
        QCOMPARE(int(endpoint->State.load()), int(requested ? State::RequireConnectionData : State::Idle));
        QCOMPARE(endpoint->HttpInterface == f.Http.get(), requested);
        QCOMPARE(f.Timer("ConnectionTimer")->isActive(), requested);
        QCOMPARE(f.Tiles()->isEnabled(), !requested);
        for (const char* name : {"AddEndpointToolButton", "DeleteEndpointToolButton", "EditEndpointToolButton",
                                 "UpdateEndpointToolButton", "ConnectToolButton"})
            QVERIFY2(!requested || !f.Button(name)->isEnabled(), name);
        QCOMPARE(f.Shell.Errors,
                 exceeded ? QStringList{"Usage thresholds exceeded./nContact technical support."} : QStringList{});
    }

    void doubleClickByStatus_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<State>("state");
        QTest::addColumn<bool>("notice");
        QTest::newRow("in a connection: disconnect") << int(StatusBusy) << State::Disconnection << true;
        QTest::newRow("online: connect") << int(StatusOnline) << State::RequireConnectionData << false;
        QTest::newRow("offline: nothing") << int(StatusOffline) << State::Idle << false;
    }
    void doubleClickByStatus() {
        QFETCH(int, status);
        QFETCH(State, state);
        QFETCH(bool, notice);
        // An endpoint without tunnels: the button would be disabled, the double click still acts.
        TConsoleFixture f(Seed({Endpoint("RT-00000001", "Bare", "Nowhere", {})}));
        f.Show();
        f.StopWorkers();
        TDeveloper* endpoint = f.Endpoint("RT-00000001");
        endpoint->Status = status;
        f.Shell.Tray = -1;
        f.Form->EndpointsListViewDblClick();
        QCOMPARE(int(endpoint->State.load()), int(state));
        const std::string disconnected = BuildStreamEndpointMessage(TStreamTopic::Disconnected, *endpoint);
        if (notice) QVERIFY(f.WaitSent(disconnected));
        QCOMPARE(f.Shell.Tray, status == StatusBusy ? int(TrayIdle) : -1);
    }

    void disconnectOutsideAConnectionOnlySetsTheTray() {
        TConsoleFixture f;
        f.Show();
        f.StopWorkers();
        f.Endpoint("RT-00000001")->Status = StatusOnline;
        f.Shell.Tray = TrayConnected;
        f.Form->DisconnectToolButtonClick();
        QCOMPARE(f.Shell.Tray, int(TrayIdle));
        QCOMPARE(int(f.Endpoint("RT-00000001")->State.load()), int(State::Idle));
    }

    void textsFollowTheLanguage() {
        TConsoleFixture f(nullptr, false);
        f.Show();
        QVERIFY(!f.Texts.SetLanguage(1040, false));
        QEvent event(UM_UPDATE_TEXTS);
        QCoreApplication::sendEvent(f.Form.get(), &event);
        QCOMPARE(f.Child<QLabel>("NameLabel")->text(), QString("Nome"));
        QCOMPARE(f.Button("ConnectToolButton")->toolTip(), QString("Connetti"));
        QCOMPARE(f.Child<QTreeWidget>("OnlineTunnelsListView")->headerItem()->text(1), QString("Indirizzo locale"));
        f.Form->UpdateTimerTimer();
        QCOMPARE(f.Status(), QString("Non pronto. Verificare la connessione"));
        QCOMPARE(f.Child<QLabel>("UsageLabel")->text(), QString("Rimanente: 05:00 | 75.0% dati"));
    }

    // ---- the connection display ----

    void connectionDisplayByState_data() {
        QTest::addColumn<State>("state");
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("icon");
        QTest::addColumn<int>("tray");
        QTest::addColumn<bool>("timerAgain");
        QTest::addColumn<State>("after");
        QTest::newRow("require data") << State::RequireConnectionData << "Require connection data..." << 0 << -1
                                      << true << State::RequireConnectionData;
        QTest::newRow("start ssh") << State::StartSsh << "Establishing connection..." << 0 << -1 << true
                                   << State::StartSsh;
        QTest::newRow("open tunnels") << State::OpenTunnels << "Establishing connection..." << 0 << -1 << true
                                      << State::OpenTunnels;
        QTest::newRow("disconnection") << State::Disconnection << "Disconnection..." << 0 << -1 << true
                                       << State::Disconnection;
        QTest::newRow("not connected, stream open")
            << State::NotConnected << "Not connected. Please check your connection" << 1
            << int(TrayDeveloperNotReady) << true << State::RequireConnectionData;
        QTest::newRow("idle") << State::Idle << "before" << -1 << int(TrayIdle) << false << State::Idle;
        QTest::newRow("error") << State::Error << "Endpoint connection timeout" << 1 << -1 << false << State::Error;
    }
    void connectionDisplayByState() {
        QFETCH(State, state);
        QFETCH(QString, status);
        QFETCH(int, icon);
        QFETCH(int, tray);
        QFETCH(bool, timerAgain);
        QFETCH(State, after);
        TConsoleFixture f;
        f.Show();
        f.StopWorkers();
        TDeveloper* endpoint = f.Endpoint("RT-00000001");
        f.Child<QLabel>("StatusLabel")->setText("before");
        f.Child<QLabel>("StatusImage")->clear();
        f.Child<QStackedWidget>("TunnelPageControl")->setCurrentIndex(1);
        f.Timer("InactivityTimer")->start();
        f.Shell.Tray = -1;
        endpoint->ErrorText = "Endpoint connection timeout";
        endpoint->State = state;

        f.Form->ConnectionTimerTimer();
        QCOMPARE(f.Status(), status);
        QCOMPARE(ShownStatusPicture(f.Child<QLabel>("StatusImage")), icon);
        QCOMPARE(f.Shell.Tray, tray);
        QCOMPARE(f.Timer("ConnectionTimer")->isActive(), timerAgain);
        QCOMPARE(int(endpoint->State.load()), int(after));
        if (state == State::Idle) QVERIFY(!f.Timer("InactivityTimer")->isActive());
        if (state == State::NotConnected || state == State::Error) QCOMPARE(f.Page(), 0);
        if (state != State::Error) return;
        // The error box, then the acknowledgement 1500 ms later.
        QCOMPARE(f.Shell.Errors, QStringList{"Endpoint connection timeout"});
        QVERIFY(f.Timer("ShowErrorTimer")->isActive());
        QCOMPARE(f.Timer("ShowErrorTimer")->interval(), 1500);
        QVERIFY(!endpoint->ErrorAcknowledged.load());
        f.Form->ShowErrorTimerTimer();
        QVERIFY(!f.Timer("ShowErrorTimer")->isActive());
        QVERIFY(endpoint->ErrorAcknowledged.load());
        QVERIFY(f.Button("ConnectToolButton")->isEnabled());
        QVERIFY(!f.Button("DisconnectToolButton")->isEnabled());
        QVERIFY(f.Tiles()->isEnabled());
    }

    void notConnectedWithoutStreamWaits() {
        TConsoleFixture f(nullptr, false);
        f.Show();
        f.StopWorkers();
        TDeveloper* endpoint = f.Endpoint("RT-00000001");
        endpoint->State = State::NotConnected;
        f.Form->ConnectionTimerTimer();
        QCOMPARE(int(endpoint->State.load()), int(State::NotConnected));
        QVERIFY(f.Timer("ConnectionTimer")->isActive());
    }

    void firstConnectedTickFillsTheOnlineList() {
        TConsoleFixture f(Seed({Endpoint("RT-00000001", "Panel", "Line 3", {Tunnel("A", 5900), Tunnel("B", 80)})}));
        f.Show();
        f.StopWorkers();
        TDeveloper* endpoint = f.Endpoint("RT-00000001");
        f.Child<QLabel>("StatusLabel")->setText("before");
        endpoint->State = State::Connected;
        f.Form->ConnectionTimerTimer();
        // Neither tunnel's forward is open here: no rows, one log line each; the status line waits a tick.
        QCOMPARE(f.Page(), 1);
        QCOMPARE(f.Child<QTreeWidget>("OnlineTunnelsListView")->topLevelItemCount(), 0);
        const std::string log = f.LogText();
        QVERIFY2(log.find("A - 192.168.1.20:5900 Tunnel not open") != std::string::npos, log.c_str());
        QVERIFY2(log.find("B - 192.168.1.20:80 Tunnel not open") != std::string::npos, log.c_str());
        QCOMPARE(f.Status(), QString("before"));
        QCOMPARE(f.Shell.Tray, int(TrayConnected));
        QVERIFY(f.Button("DisconnectToolButton")->isEnabled());
        QVERIFY(f.Timer("InactivityTimer")->isActive());
        QVERIFY(f.Form->LastActivity == f.Clock.Now());
        f.Form->ConnectionTimerTimer();
        QCOMPARE(f.Status(), QString("Connected"));
        QCOMPARE(ShownStatusPicture(f.Child<QLabel>("StatusImage")), 0);
    }

    void tileRule_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<State>("state");
        QTest::addColumn<bool>("stream");
        QTest::addColumn<int>("picture");
        QTest::addColumn<State>("after");
        const int unchanged = EndpointBusy;  // the picture set before the tick
        QTest::newRow("offline, idle") << 0 << State::Idle << true << int(EndpointOffline) << State::Idle;
        QTest::newRow("offline, connected, stream open")
            << 0 << State::Connected << true << unchanged << State::Disconnection;
        QTest::newRow("offline, connected, stream closed")
            << 0 << State::Connected << false << unchanged << State::Connected;
        QTest::newRow("online, idle") << 1 << State::Idle << true << int(EndpointOnline) << State::Idle;
        QTest::newRow("online, connected, stream open")
            << 1 << State::Connected << true << unchanged << State::RequireConnectionData;
        QTest::newRow("online, connected, stream closed")
            << 1 << State::Connected << false << unchanged << State::Connected;
        QTest::newRow("busy, connected here") << 2 << State::Connected << true << int(EndpointConnected)
                                              << State::Connected;
        QTest::newRow("busy, someone else") << 2 << State::Idle << true << int(EndpointBusy) << State::Idle;
        QTest::newRow("no number") << 3 << State::Idle << true << unchanged << State::Idle;
    }
    void tileRule() {
        QFETCH(int, status);
        QFETCH(State, state);
        QFETCH(bool, stream);
        QFETCH(int, picture);
        QFETCH(State, after);
        TConsoleFixture f(nullptr, stream);
        f.Show();
        f.StopWorkers();
        // The rule applies to every tile, selected or not: use the second one.
        TDeveloper* endpoint = f.Endpoint("RT-00000002");
        QListWidgetItem* item = f.Tiles()->item(1);
        item->setData(TilePictureRole, int(EndpointBusy));
        endpoint->Status = status;
        endpoint->State = state;
        f.Form->UpdateTimerTimer();
        QCOMPARE(TilePicture(f.Tiles(), 1), picture);
        QCOMPARE(int(endpoint->State.load()), int(after));
    }

    void tileWithEmptyCaptionIsSkipped() {
        TConsoleFixture f;
        f.Show();
        f.StopWorkers();
        TDeveloper* endpoint = f.Endpoint("RT-00000002");
        endpoint->Status = StatusOffline;
        endpoint->State = State::Connected;
        f.Tiles()->item(1)->setText(QString());
        f.Tiles()->item(1)->setData(TilePictureRole, int(EndpointConnected));
        f.Form->UpdateTimerTimer();
        QCOMPARE(TilePicture(f.Tiles(), 1), int(EndpointConnected));
        QCOMPARE(int(endpoint->State.load()), int(State::Connected));
    }

    void refreshFollowsTheStream_data() {
        QTest::addColumn<bool>("stream");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("tunnels");
        QTest::addColumn<bool>("connect");
        QTest::newRow("stream open, online with tunnels") << true << 1 << 1 << true;
        QTest::newRow("stream open, online without tunnels") << true << 1 << 0 << false;
        QTest::newRow("stream open, offline") << true << 0 << 1 << false;
        QTest::newRow("stream closed, online with tunnels") << false << 1 << 1 << true;
    }
    void refreshFollowsTheStream() {
        QFETCH(bool, stream);
        QFETCH(int, status);
        QFETCH(int, tunnels);
        QFETCH(bool, connect);
        std::vector<json> tunnelList;
        if (tunnels) tunnelList.push_back(Tunnel("VNC", 5900));
        TConsoleFixture f(Seed({Endpoint("RT-00000001", "Panel", "Line 3", tunnelList)}), stream);
        f.Show();
        f.StopWorkers();
        f.Endpoint("RT-00000001")->Status = status;
        f.Form->UpdateTimerTimer();
        QCOMPARE(f.Status(), QString(stream ? "Ready to connect" : "Not ready. Please check your connection"));
        QCOMPARE(ShownStatusPicture(f.Child<QLabel>("StatusImage")), stream ? 0 : 1);
        QCOMPARE(f.Shell.Tray, stream ? int(TrayIdle) : int(TrayDeveloperNotReady));
        for (const char* name : {"AddEndpointToolButton", "DeleteEndpointToolButton", "EditEndpointToolButton"})
            QCOMPARE(f.Button(name)->isEnabled(), stream);
        QVERIFY(f.Button("UpdateEndpointToolButton")->isEnabled());
        QVERIFY(!f.Button("DisconnectToolButton")->isEnabled());
        QCOMPARE(f.Button("ConnectToolButton")->isEnabled(), connect);
        QCOMPARE(f.Page(), 0);
    }

    void usageLabelAndExhaustedAccount() {
        TConsoleFixture f(Seed({Endpoint("RT-00000001", "Panel", "Line 3", {Tunnel("VNC", 5900)})},
                               {{"data", {{"total", "200"}, {"remaining", "25"}}},
                                {"time", {{"total", "600"}, {"remaining", "307"}}}}));
        f.Show();
        f.StopWorkers();
        f.Endpoint("RT-00000001")->Status = StatusOnline;
        f.Form->UpdateTimerTimer();
        QCOMPARE(f.Child<QLabel>("UsageLabel")->text(), QString("Remaining: 05:07 | 12.5% data"));
        QVERIFY(f.Button("ConnectToolButton")->isEnabled());
        f.Endpoints.RemainingData = 0;
        f.Form->UpdateTimerTimer();
        QVERIFY(!f.Button("ConnectToolButton")->isEnabled());
    }

    // ---- the inactivity question on a manual clock ----

    void inactivityQuestion_data() {
        QTest::addColumn<int>("minutes");
        QTest::addColumn<bool>("inUse");
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("remember");
        QTest::addColumn<bool>("asked");
        QTest::newRow("setting 0: never") << 0 << false << int(mrYes) << false << false;
        QTest::newRow("15, tunnel in use: never") << 15 << true << int(mrYes) << false << false;
        QTest::newRow("15 idle, Yes") << 15 << false << int(mrYes) << false << true;
        QTest::newRow("15 idle, No") << 15 << false << int(mrNo) << false << true;
        QTest::newRow("15 idle, No remembered") << 15 << false << int(mrNo) << true << true;
    }
    void inactivityQuestion() {
        QFETCH(int, minutes);
        QFETCH(bool, inUse);
        QFETCH(int, answer);
        QFETCH(bool, remember);
        QFETCH(bool, asked);
        TConsoleFixture f;
        f.Show();
        f.StopWorkers();
        f.Preference.AutoDisconnectMinutes = minutes;
        TDeveloper* endpoint = f.Endpoint("RT-00000001");
        endpoint->Status = StatusBusy;
        endpoint->State = State::Connected;
        f.Form->ConnectionTimerTimer(); // the first tick of the connection starts the count
        if (inUse) endpoint->GetTunnel(0)->ChannelSocketConnect("127.0.0.1:50000");
        f.Answers.push_back({answer, remember});
        const auto disconnected = BuildStreamEndpointMessage(TStreamTopic::Disconnected, *endpoint);

        // 14 minutes 59 seconds: not yet.
        for (int second = 0; second < 899; ++second) {
            f.Clock.Advance(std::chrono::seconds(1));
            f.Form->InactivityTimerTimer();
        }
        QVERIFY(f.Dialogs.empty());
        QVERIFY(f.Timer("InactivityTimer")->isActive());
        f.Clock.Advance(std::chrono::seconds(1));
        f.Form->InactivityTimerTimer();
        QCOMPARE(int(f.Dialogs.size()), asked ? 1 : 0);
        if (inUse) endpoint->GetTunnel(0)->ChannelSocketDisconnect("127.0.0.1:50000");
        if (!asked) {
            QVERIFY(f.Timer("InactivityTimer")->isActive());
            QCOMPARE(int(endpoint->State.load()), int(State::Connected));
            return;
        }
        const TDialogRequest& question = f.Dialogs[0];
        QCOMPARE(question.Text, QString("No active connections to Quorvantelix have been detected for 15 minutes.\n"
                                        "Do you want to disconnect?"));
        QVERIFY(question.Buttons == TDialogButtons::YesNo);
        QVERIFY(question.Icon == TDialogIcon::Information);
        QCOMPARE(question.VerificationText, QString("Remember my choice"));
        QVERIFY(question.Placement == TDialogPlacement::CentreOnMainWindow);
        QVERIFY(!f.Timer("InactivityTimer")->isActive());
        QCOMPARE(int(endpoint->State.load()), int(answer == mrYes ? State::Disconnection : State::Connected));
        if (answer == mrYes) QVERIFY(f.WaitSent(disconnected));
        QCOMPARE(f.Shell.Saves, remember ? 1 : 0);
        QCOMPARE(f.Preference.AutoDisconnectChoice, remember ? answer : 0);
    }

    void inactivityCountsFromTheLastLiveConnection() {
        TConsoleFixture f;
        f.Show();
        f.StopWorkers();
        f.Preference.AutoDisconnectMinutes = 15;
        TDeveloper* endpoint = f.Endpoint("RT-00000001");
        endpoint->State = State::Connected;
        f.Form->ConnectionTimerTimer();
        TTunnel* tunnel = endpoint->GetTunnel(0);
        tunnel->ChannelSocketConnect("127.0.0.1:50000");
        f.Clock.Advance(std::chrono::minutes(10));
        f.Form->InactivityTimerTimer();
        tunnel->ChannelSocketDisconnect("127.0.0.1:50000");
        f.Clock.Advance(std::chrono::minutes(14));
        f.Form->InactivityTimerTimer();
        QVERIFY(f.Dialogs.empty());
        f.Clock.Advance(std::chrono::minutes(1));
        f.Form->InactivityTimerTimer();
        QCOMPARE(int(f.Dialogs.size()), 1);
    }

    // ---- stream messages ----

    void streamMessages_data() {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<int>("status");          // of the selected endpoint before
        QTest::addColumn<State>("after");         // its state after
        QTest::addColumn<QByteArray>("reply");    // "" = nothing sent; "disconnected" = the endpoint notice
        QTest::addColumn<QByteArray>("tag");      // ConnectionTag after
        QTest::addColumn<int>("status2");         // RT-00000002's status after
        const json status2 = {{"topic", "status"}, {"payload", {{"user", "RT-00000002"}, {"status", "1"}}}};
        QTest::newRow("empty frame") << QByteArray() << 2 << State::Connected << QByteArray() << QByteArray("old")
                                     << 0;
        QTest::newRow("not JSON") << QByteArray("{nope") << 2 << State::Connected << QByteArray()
                                  << QByteArray("old") << 0;
        QTest::newRow("connect, online") << QByteArray(R"({"topic":"connect"})") << 1
                                         << State::RequireConnectionData << QByteArray() << QByteArray("old") << 0;
        QTest::newRow("connect, in a connection") << QByteArray(R"({"topic":"connect"})") << 2
                                                  << State::Disconnection << QByteArray() << QByteArray("old") << 0;
        QTest::newRow("connected, unknown tunnel")
            << QByteArray(R"({"topic":"connected/T9","payload":"no-such-tunnel"})") << 2 << State::Connected
            << QByteArray() << QByteArray("T9") << 0;
        QTest::newRow("disconnect, other tag") << QByteArray(R"({"topic":"disconnect/other"})") << 2
                                               << State::Connected << QByteArray() << QByteArray("old") << 0;
        QTest::newRow("disconnect, same tag") << QByteArray(R"({"topic":"disconnect/old"})") << 2
                                              << State::Disconnection << QByteArray("disconnected")
                                              << QByteArray("old") << 0;
        QTest::newRow("disconnect, same tag, not in a connection")
            << QByteArray(R"({"topic":"disconnect/old"})") << 1 << State::Connected << QByteArray("disconnected")
            << QByteArray("old") << 0;
        QTest::newRow("status of another endpoint") << QByteArray::fromStdString(status2.dump()) << 2
                                                    << State::Connected << QByteArray() << QByteArray("old") << 1;
        QTest::newRow("status, unknown key")
            << QByteArray(R"({"topic":"status","payload":{"user":"XX-99999999","status":"1"}})") << 2
            << State::Connected << QByteArray() << QByteArray("old") << 0;
        QTest::newRow("password ignored") << QByteArray(R"({"topic":"password","payload":"$2b$04$x"})") << 2
                                          << State::Connected << QByteArray() << QByteArray("old") << 0;
        QTest::newRow("unknown topic") << QByteArray(R"({"topic":"reboot"})") << 2 << State::Connected
                                       << QByteArray() << QByteArray("old") << 0;
    }
    void streamMessages() {
        QFETCH(QByteArray, message);
        QFETCH(int, status);
        QFETCH(State, after);
        QFETCH(QByteArray, reply);
        QFETCH(QByteArray, tag);
        QFETCH(int, status2);
        TConsoleFixture f;
        f.Show();
        f.StopWorkers();
        TDeveloper* endpoint = f.Endpoint("RT-00000001");
        f.Endpoint("RT-00000002")->Status = 0;
        endpoint->Status = status;
        endpoint->State = State::Connected;
        f.Form->ConnectionTag = "old";
        f.Sim.ClearRecords();
        f.Form->WebSocketMessage(message.toStdString());
        QCOMPARE(int(endpoint->State.load()), int(after));
        QCOMPARE(QByteArray::fromStdString(f.Form->ConnectionTag), tag);
        QCOMPARE(f.Endpoint("RT-00000002")->Status, status2);
        if (!reply.isEmpty()) {
            QVERIFY(f.WaitSent(BuildStreamEndpointMessage(TStreamTopic::Disconnected, *endpoint)));
        } else {
            // A marker sent after the message: nothing came before it.
            f.Stream->Send("marker");
            QVERIFY(f.WaitSent("marker"));
            QVERIFY(f.Sent() == std::vector<std::string>{"marker"});
        }
    }

    void statusWithoutMemberMeansOffline() {
        TConsoleFixture f;
        f.Show();
        f.StopWorkers();
        f.Endpoint("RT-00000002")->Status = StatusOnline;
        f.Form->WebSocketMessage(R"({"topic":"status","payload":{"user":"RT-00000002"}})");
        QCOMPARE(f.Endpoint("RT-00000002")->Status, int(StatusOffline));
    }

    void consumptionShowsOnTheNextTick_data() {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QString>("usage");
        QTest::addColumn<bool>("connect");
        QTest::newRow("time 90, data 50")
            << QByteArray(R"({"topic":"consumption","payload":{"time":"90","data":"50"}})")
            << "Remaining: 01:30 | 25.0% data" << true;
        QTest::newRow("without time") << QByteArray(R"({"topic":"consumption","payload":{"data":"50"}})")
                                      << "Remaining: 00:00 | 25.0% data" << false;
    }
    void consumptionShowsOnTheNextTick() {
        QFETCH(QByteArray, message);
        QFETCH(QString, usage);
        QFETCH(bool, connect);
        TConsoleFixture f;
        f.Show();
        f.StopWorkers();
        f.Endpoint("RT-00000001")->Status = StatusOnline;
        const QString before = f.Child<QLabel>("UsageLabel")->text();
        f.Form->WebSocketMessage(message.toStdString());
        QCOMPARE(f.Child<QLabel>("UsageLabel")->text(), before);
        QCOMPARE(f.Endpoints.TotalData, 200.0);
        f.Form->UpdateTimerTimer();
        QCOMPARE(f.Child<QLabel>("UsageLabel")->text(), usage);
        QCOMPARE(f.Button("ConnectToolButton")->isEnabled(), connect);
    }

    void messagesArriveThroughTheStream() {
        TConsoleFixture f;
        f.Show();
        f.StopWorkers();
        f.Endpoint("RT-00000002")->Status = StatusOffline;
        f.Sim.Push(f.Sim.AccountId(), {{"topic", "status"}, {"payload", {{"user", "RT-00000002"}, {"status", "2"}}}});
        QTRY_COMPARE_WITH_TIMEOUT(f.Endpoint("RT-00000002")->Status, int(StatusBusy), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(TilePicture(f.Tiles(), 1), int(EndpointBusy), 5000);
    }

    // ---- the "connected" wait ----

    void connectedWaitGivesUp() {
        TConsoleFixture f;
        f.Show();
        f.StopWorkers();
        f.Form->ConnectedWaitRounds = 3;
        f.Form->ConnectedWaitInterval = std::chrono::milliseconds(20);
        TTunnel* tunnel = f.Endpoint("RT-00000001")->GetTunnel(0);
        f.Form->WebSocketMessage(json{{"topic", "connected/T1"}, {"payload", tunnel->Id}}.dump());
        QCOMPARE(f.Form->ConnectionTag, std::string("T1"));
        QVERIFY(f.WaitSent(BuildStreamTunnelMessage(TStreamTopic::Disconnected, *tunnel)));
        QVERIFY(f.LogText().find("Unable to connect tunnel, connecting time too long") != std::string::npos);
    }

    // Timer ticks, stream messages and user actions run nested inside the wait.
    void connectedWaitServesEventsNested() {
        TConsoleFixture f(Seed({Endpoint("RT-00000001", "Panel", "Line 3", {Tunnel("A", 5900), Tunnel("B", 80)})}));
        f.Show();
        f.StopWorkers();
        f.Form->ConnectedWaitRounds = 10;
        f.Form->ConnectedWaitInterval = std::chrono::milliseconds(50);
        TDeveloper* endpoint = f.Endpoint("RT-00000001");
        const std::string idA = endpoint->GetTunnel(0)->Id;
        const std::string idB = endpoint->GetTunnel(1)->Id;
        QSignalSpy started(f.Form.get(), &TDeveloperForm::ConnectedWaitStarted);
        QSignalSpy finished(f.Form.get(), &TDeveloperForm::ConnectedWaitFinished);
        int ticks = 0;
        QTimer probe;
        QObject::connect(&probe, &QTimer::timeout, [&] { ++ticks; });
        probe.start(10);
        QTimer::singleShot(100, f.Form.get(), [&] {
            // A second "connected" with its own wait, inside the first one.
            f.Form->WebSocketMessage(json{{"topic", "connected/T2"}, {"payload", idB}}.dump());
        });
        f.Form->WebSocketMessage(json{{"topic", "connected/T1"}, {"payload", idA}}.dump());
        QCOMPARE(started.size(), 2);
        QCOMPARE(finished.size(), 2);
        // The inner wait ends first; the tag is the inner message's.
        QCOMPARE(finished[0][0].toString(), QString::fromStdString(idB));
        QCOMPARE(finished[1][0].toString(), QString::fromStdString(idA));
        QCOMPARE(f.Form->ConnectionTag, std::string("T2"));
        QVERIFY(ticks > 0); // the probe timer ran while the console waited
    }

    void endpointDeletedDuringTheWait() {
        TConsoleFixture f;
        f.Show();
        f.StopWorkers();
        f.Form->ConnectedWaitRounds = 20;
        f.Form->ConnectedWaitInterval = std::chrono::milliseconds(50);
        TTunnel* tunnel = f.Endpoint("RT-00000001")->GetTunnel(0);
        const std::string id = tunnel->Id;
        QSignalSpy finished(f.Form.get(), &TDeveloperForm::ConnectedWaitFinished);
        f.Answers.push_back({mrYes, false});
        QTimer::singleShot(100, f.Form.get(), [&] { f.Form->DeleteEndpointToolButtonClick(); });
        f.Form->WebSocketMessage(json{{"topic", "connected/T1"}, {"payload", id}}.dump());
        QCOMPARE(f.Endpoint("RT-00000001"), nullptr);
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished[0][1].toString(), QString("disconnected"));
        TTunnel answered;
        answered.Id = id;
        QVERIFY(f.WaitSent(BuildStreamTunnelMessage(TStreamTopic::Disconnected, answered)));
    }

    void consoleDestroyedDuringTheWait() {
        TConsoleFixture f;
        f.Show();
        f.StopWorkers();
        f.Form->ConnectedWaitRounds = 50;
        f.Form->ConnectedWaitInterval = std::chrono::milliseconds(20);
        const std::string id = f.Endpoint("RT-00000001")->GetTunnel(0)->Id;
        QTimer::singleShot(100, qApp, [&] { f.Form.reset(); });
        TDeveloperForm* form = f.Form.get();
        form->WebSocketMessage(json{{"topic", "connected/T1"}, {"payload", id}}.dump());
        QVERIFY(!f.Form);
    }
};

QTEST_MAIN(DeveloperTest)
#include "developer_test.moc"
