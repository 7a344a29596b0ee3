// The developer console in process against a fresh stand-in: the endpoint list and its actions.

#include "DeveloperFixture.h"

#include "AppEvents.h"
#include "Jsonparser.h"

#include <QSignalSpy>

using namespace qv;
using namespace qv::app;
using namespace qv::app::test;
using nlohmann::json;
using State = TConnectionState;

// Registers TConnectionState with Qt's meta-type system so it can be a column type in QTest data
// tables, as the State column of doubleClickByStatus_data is, and be read back with QFETCH.
Q_DECLARE_METATYPE(qv::TConnectionState)

class DeveloperTest : public QObject {
    Q_OBJECT

private slots:
    // ---- the list and its actions ----

    void firstShowLoadsTheList_data() {
        // Set means the fixture is seeded with an account that has no endpoints at all.
        QTest::addColumn<bool>("empty");
        // When non-zero, the first list request is forced to fail with this HTTP status before the
        // console is shown.
        QTest::addColumn<int>("failStatus");
        QTest::addColumn<int>("tiles");
        // The number of errors the shell is expected to have received after the first load.
        QTest::addColumn<int>("errors");
        QTest::newRow("two endpoints") << false << 0 << 2 << 0;
        QTest::newRow("account without endpoints") << true << 0 << 0 << 0;
        // A failed first load shows no tiles and reports exactly one error, rather than keeping an
        // empty list silently.
        QTest::newRow("failed first load") << false << 503 << 0 << 1;
    }
    void firstShowLoadsTheList() {
        QFETCH(bool, empty);
        QFETCH(int, failStatus);
        QFETCH(int, tiles);
        QFETCH(int, errors);
        // Seed({}) gives an empty account; the null seed is expected to give the same two
        // endpoints the default fixture shows.
        TConsoleFixture f(empty ? Seed({}) : json(nullptr));
        // The failure must be forced before Show, because the first show is what sends the list
        // request.
        if (failStatus) f.Sim.ForceStatus("GET", "/api/v1/endpoint", failStatus);
        f.Show();
        QCOMPARE(f.Tiles()->count(), tiles);
        QCOMPARE(f.Shell.Errors.size(), errors);
        // The refresh timer runs whether the load succeeded, came back empty or failed, so a later
        // tick can still recover.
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
        // The tile shows the endpoint's name; its location is carried in the accessible
        // description role instead.
        QCOMPARE(f.Tiles()->item(0)->text(), QString("Press 1"));
        QCOMPARE(f.Tiles()->item(0)->data(Qt::AccessibleDescriptionRole).toString(), QString("Hall A"));
        // The key is shown in display form with a dash, while lookups such as f.Endpoint use the
        // plain form RT-00000001.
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
        // The columns are name, address, service and port; the service is named from the port, so
        // 3389 shows Microsoft RDP, 22 shows SSH, and a port it does not name, such as 8080, shows
        // Custom....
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
        // mrNone stands for the box closed with Escape, which must act like Cancel and send
        // nothing.
        QTest::newRow("cancelled") << int(mrCancel) << 0 << false << false;
        QTest::newRow("closed with escape") << int(mrNone) << 0 << false << false;
        // The request is sent but answered 500: the endpoint stays and one error is shown.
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
        // The failure is forced only on this endpoint's DELETE path, so other requests still
        // succeed.
        if (failStatus) f.Sim.ForceStatus("DELETE", "/api/v1/endpoint/RT-00000001", failStatus);
        f.Answers.push_back({answer, false});
        // Clearing the records first means the request count below counts only what the delete
        // sent.
        f.Sim.ClearRecords();
        f.Button("DeleteEndpointToolButton")->click();

        QCOMPARE(int(f.Dialogs.size()), 1);
        QVERIFY(f.Dialogs[0].Buttons == TDialogButtons::YesCancel);
        QCOMPARE(f.Dialogs[0].Text, QString("Are you sure you want to delete selected endpoint?"));
        QCOMPARE(f.Sim.Requests("/api/v1/endpoint/RT-00000001").size(), sent ? 1u : 0u);
        QCOMPARE(f.Shell.Errors.size(), failStatus ? 1 : 0);
        // The fixture starts with two tiles; only a successful delete leaves one.
        QCOMPARE(f.Tiles()->count(), deleted ? 1 : 2);
        QCOMPARE(f.Endpoint("RT-00000001") == nullptr, deleted);
        const int tunnelRows = f.Child<QTreeWidget>("OfflineTunnelsListView")->topLevelItemCount();
        QCOMPARE(tunnelRows, deleted ? 0 : 1);
        // After a delete nothing is selected, so the labels are empty and Delete is disabled, with
        // no endpoint left to act on.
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
        // The hook stands in for the modal editor and receives the endpoint the form created for
        // Add.
        f.Form->SetEditorHook([&](TDeveloper& endpoint) {
            seen = &endpoint;
            if (!confirm) return int(mrCancel);
            // What the editor does on OK: the list takes the endpoint once the service created it.
            endpoint.SetKeyId("RT-0000-0003");
            endpoint.Name = "Mixer";
            endpoint.Location = "Hall C";
            // AddEndpoint takes the endpoint through a unique_ptr; if the pointer is still set
            // afterwards, release hands it back without deleting it, so it is not destroyed here
            // while the form still refers to it.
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
            // SetKeyId was given the dashed form, yet the endpoint is found under the plain key
            // RT-00000003.
            QCOMPARE(f.Form->SelectedEndpoint(), f.Endpoint("RT-00000003"));
            QCOMPARE(f.Tiles()->item(2)->text(), QString("Mixer"));
            QCOMPARE(f.Child<QLabel>("LocationEditLabel")->text(), QString("Hall C"));
        }
        // A cancelled endpoint is destroyed with its worker (the leak checker of sanitizer builds sees it).
    }

    // The editor answers OK without adding the endpoint to the list: the form shows only what the
    // list holds, so the count stays at two.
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
        // The hook changes the name, the location and the tunnels every time; only the result it
        // returns decides whether those changes are shown.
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
        // Confirmed, the added tunnel makes two rows; cancelled, the original single row stays.
        QCOMPARE(f.Child<QTreeWidget>("OfflineTunnelsListView")->topLevelItemCount(), confirmed ? 2 : 1);
    }

    void updateClosesTheStreamAndReloads() {
        TConsoleFixture f;
        f.Show();
        QTRY_VERIFY_WITH_TIMEOUT(f.Stream->IsConnected(), 7000);
        // Update closes the stream at once, which the next check sees before the stream
        // reconnects.
        f.Button("UpdateEndpointToolButton")->click();
        QVERIFY(!f.Stream->IsConnected());
        QTRY_VERIFY_WITH_TIMEOUT(f.Stream->IsConnected(), 7000);
        // The reload, then one status refresh for what the service pushed while the stream was away.
        QTRY_COMPARE_WITH_TIMEOUT(f.Sim.Requests("/api/v1/endpoint").size(), 3u, 3000);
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
        // With no data or no time left, the request is refused with the usage error even though
        // the endpoint is online.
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
        // The minutes are multiplied by 60 before being passed to TTimeSpan, so 60 minutes becomes
        // 3600.
        f.Endpoints.RemainingTime = TEndpoints::TTimeSpan(remainingMinutes * 60);
        f.Form->ConnectToolButtonClick();
        QCOMPARE(int(endpoint->State.load()), int(requested ? State::RequireConnectionData : State::Idle));
        // The endpoint is given the fixture's HTTP interface only when a connection is actually
        // requested.
        QCOMPARE(endpoint->HttpInterface == f.Http.get(), requested);
        QCOMPARE(f.Timer("ConnectionTimer")->isActive(), requested);
        QCOMPARE(f.Tiles()->isEnabled(), !requested);
        // While a connection is requested, the list and all five action buttons are locked;
        // otherwise nothing is checked here.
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
        // -1 is a marker value: only a double click on a busy endpoint is expected to change the
        // tray, setting it to TrayIdle.
        f.Shell.Tray = -1;
        f.Form->EndpointsListViewDblClick();
        QCOMPARE(int(endpoint->State.load()), int(state));
        // The notice is built in every row but waited for only where a disconnection was started.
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
        // Status is online, not busy, so there is no connection to end: only the tray is reset,
        // and the state stays Idle.
        f.Form->DisconnectToolButtonClick();
        QCOMPARE(f.Shell.Tray, int(TrayIdle));
        QCOMPARE(int(f.Endpoint("RT-00000001")->State.load()), int(State::Idle));
    }

    void textsFollowTheLanguage() {
        TConsoleFixture f(nullptr, false);
        f.Show();
        // SetLanguage is expected to return false here; the shown texts change only once
        // UM_UPDATE_TEXTS is sent to the form.
        QVERIFY(!f.Texts.SetLanguage(1040, false));
        QEvent event(UM_UPDATE_TEXTS);
        QCoreApplication::sendEvent(f.Form.get(), &event);
        QCOMPARE(f.Child<QLabel>("NameLabel")->text(), QString("Nome"));
        QCOMPARE(f.Button("ConnectToolButton")->toolTip(), QString("Connetti"));
        QCOMPARE(f.Child<QTreeWidget>("OnlineTunnelsListView")->headerItem()->text(1), QString("Indirizzo locale"));
        // The status and usage labels are rewritten on a refresh tick, so one tick is run before
        // they are checked in the new language.
        f.Form->UpdateTimerTimer();
        QCOMPARE(f.Status(), QString("Non pronto. Verificare la connessione"));
        QCOMPARE(f.Child<QLabel>("UsageLabel")->text(), QString("Rimanente: 05:00 | 75.0% dati"));
    }
};

// QTEST_MAIN creates the application and runs each private slot, once for each row of its _data
// table.
QTEST_MAIN(DeveloperTest)
#include "developer_test.moc"
