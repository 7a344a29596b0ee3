// The developer console's connection display per state, the tile rule, the refresh and the inactivity
// question on a manual clock. Connection workers are stopped: the tests set the connection states themselves.

#include "DeveloperFixture.h"

#include "AppEvents.h"
#include "Jsonparser.h"

#include <QSignalSpy>

using namespace qv;
using namespace qv::app;
using namespace qv::app::test;
using nlohmann::json;
using State = TConnectionState;

// Drives the developer console's timer slots directly against a TConsoleFixture, whose connection
// workers are stopped so each test writes an endpoint's State, Status or ConnectionLost itself.
// Each test first places marker values in labels, the tile picture role and the shell's Tray
// field, then calls one slot (ConnectionTimerTimer, UpdateTimerTimer, InactivityTimerTimer or
// ShowErrorTimerTimer). It then checks which of those values the slot overwrote and which state
// the endpoint was left in. The fixture's manual clock, its queue of canned dialog answers and its
// record of sent stream messages make the time-based and service-facing steps repeatable. The
// declaration below lets TConnectionState serve as a QTest data column.
Q_DECLARE_METATYPE(qv::TConnectionState)

class DeveloperDisplayTest : public QObject {
    Q_OBJECT

private slots:
    // ---- the connection display ----

    void connectionDisplayByState_data() {
        // The state set before the tick; the status text and picture index expected after it; the
        // tray value expected, where -1 means the tick left it alone; whether ConnectionTimer is
        // running again; and the state expected afterwards.
        QTest::addColumn<State>("state");
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("icon");
        QTest::addColumn<int>("tray");
        QTest::addColumn<bool>("timerAgain");
        QTest::addColumn<State>("after");
        // The transitional states keep their state, show picture 0, leave the tray untouched and
        // rearm the timer; two of them share one status text.
        QTest::newRow("require data") << State::RequireConnectionData << "Require connection data..." << 0 << -1
                                      << true << State::RequireConnectionData;
        QTest::newRow("start ssh") << State::StartSsh << "Establishing connection..." << 0 << -1 << true
                                   << State::StartSsh;
        QTest::newRow("open tunnels") << State::OpenTunnels << "Establishing connection..." << 0 << -1 << true
                                      << State::OpenTunnels;
        QTest::newRow("disconnection") << State::Disconnection << "Disconnection..." << 0 << -1 << true
                                       << State::Disconnection;
        // With the stream open, a NotConnected endpoint is sent back to RequireConnectionData so
        // that a new attempt begins, and the tray reports the developer as not ready.
        QTest::newRow("not connected, stream open")
            << State::NotConnected << "Not connected. Please check your connection" << 1
            << int(TrayDeveloperNotReady) << true << State::RequireConnectionData;
        // Idle writes neither the label, which still reads "before", nor a picture, which stays
        // cleared (-1), and it does not rearm ConnectionTimer.
        QTest::newRow("idle") << State::Idle << "before" << -1 << int(TrayIdle) << false << State::Idle;
        // Error shows the endpoint's ErrorText, stops ConnectionTimer and leaves the tray alone.
        QTest::newRow("error") << State::Error << "Endpoint connection timeout" << 1 << -1 << false << State::Error;
    }
    void connectionDisplayByState() {
        QFETCH(State, state);
        QFETCH(QString, status);
        QFETCH(int, icon);
        QFETCH(int, tray);
        QFETCH(bool, timerAgain);
        QFETCH(State, after);
        // The default fixture has the stream open, unlike notConnectedWithoutStreamWaits, which
        // passes false.
        TConsoleFixture f;
        f.Show();
        f.StopWorkers();
        TDeveloper* endpoint = f.Endpoint("RT-00000001");
        // Marker values: any of these that the tick writes will differ afterwards, so the checks
        // can tell a write from no write.
        f.Child<QLabel>("StatusLabel")->setText("before");
        f.Child<QLabel>("StatusImage")->clear();
        f.Child<QStackedWidget>("TunnelPageControl")->setCurrentIndex(1);
        f.Timer("InactivityTimer")->start();
        // Tray -1 is a value the console never sets, so a tray left untouched still reads -1 after
        // the tick.
        f.Shell.Tray = -1;
        endpoint->ErrorText = "Endpoint connection timeout";
        // State is atomic, so it is read back with load() below.
        endpoint->State = state;

        // The slot is called directly, so the test does not wait on the real timer interval.
        f.Form->ConnectionTimerTimer();
        QCOMPARE(f.Status(), status);
        QCOMPARE(ShownStatusPicture(f.Child<QLabel>("StatusImage")), icon);
        QCOMPARE(f.Shell.Tray, tray);
        QCOMPARE(f.Timer("ConnectionTimer")->isActive(), timerAgain);
        QCOMPARE(int(endpoint->State.load()), int(after));
        if (state == State::Idle) QVERIFY(!f.Timer("InactivityTimer")->isActive());
        // Both failure states send the tunnel page back to page 0, the endpoint list.
        if (state == State::NotConnected || state == State::Error) QCOMPARE(f.Page(), 0);
        if (state != State::Error) return;
        // The error box, then the acknowledgement 1500 ms later.
        QCOMPARE(f.Shell.Errors, QStringList{"Endpoint connection timeout"});
        QVERIFY(f.Timer("ShowErrorTimer")->isActive());
        QCOMPARE(f.Timer("ShowErrorTimer")->interval(), 1500);
        QVERIFY(!endpoint->ErrorAcknowledged.load());
        // Fired by hand instead of waiting the 1500 ms; it acknowledges the error and puts the
        // controls back to their disconnected setup.
        f.Form->ShowErrorTimerTimer();
        QVERIFY(!f.Timer("ShowErrorTimer")->isActive());
        QVERIFY(endpoint->ErrorAcknowledged.load());
        QVERIFY(f.Button("ConnectToolButton")->isEnabled());
        QVERIFY(!f.Button("DisconnectToolButton")->isEnabled());
        QVERIFY(f.Tiles()->isEnabled());
    }

    // A teardown the worker began itself (the SSH connection lost), whichever state the console finds it in:
    // the loss is shown, the online list goes, and the service is told so that it frees the runtime.
    void lostConnectionIsShownAndToldToTheService_data() {
        QTest::addColumn<State>("state");
        QTest::addColumn<QString>("nextTick");  // the status line after the following tick
        // Disconnection is transitional, so the next tick writes "Disconnection..." over the loss
        // text.
        QTest::newRow("seen while tearing down") << State::Disconnection << "Disconnection...";
        // Idle never writes the status label, so the loss text is still shown after the next tick.
        QTest::newRow("seen once idle") << State::Idle << "Not connected. Please check your connection";
    }
    void lostConnectionIsShownAndToldToTheService() {
        QFETCH(State, state);
        QFETCH(QString, nextTick);
        TConsoleFixture f;
        f.Show();
        f.StopWorkers();
        TDeveloper* endpoint = f.Endpoint("RT-00000001");
        f.Child<QStackedWidget>("TunnelPageControl")->setCurrentIndex(1);
        f.Timer("InactivityTimer")->start();
        f.Shell.Tray = -1;
        endpoint->State = state;
        // Marks a teardown the worker began itself; the tick must handle it whatever State says.
        endpoint->ConnectionLost = true;

        f.Form->ConnectionTimerTimer();
        QCOMPARE(f.Status(), QString("Not connected. Please check your connection"));
        QCOMPARE(ShownStatusPicture(f.Child<QLabel>("StatusImage")), 1);
        QCOMPARE(f.Shell.Tray, int(TrayDeveloperNotReady));
        QCOMPARE(f.Page(), 0);
        QVERIFY(!f.Timer("InactivityTimer")->isActive());
        // The flag is cleared once handled, which keeps a second tick from showing the loss again
        // or sending Disconnected again.
        QVERIFY(!endpoint->ConnectionLost.load());
        // WaitSent waits until the service has been sent the same Disconnected stream message for
        // this endpoint.
        QVERIFY(f.WaitSent(BuildStreamEndpointMessage(TStreamTopic::Disconnected, *endpoint)));
        // Taken once: the next tick is an ordinary one.
        f.Form->ConnectionTimerTimer();
        QCOMPARE(f.Status(), nextTick);
    }

    void notConnectedWithoutStreamWaits() {
        // Second argument false: the stream is closed, so the console has no route to ask the
        // service for connection data.
        TConsoleFixture f(nullptr, false);
        f.Show();
        f.StopWorkers();
        TDeveloper* endpoint = f.Endpoint("RT-00000001");
        endpoint->State = State::NotConnected;
        f.Form->ConnectionTimerTimer();
        // With no stream, NotConnected is not turned into RequireConnectionData and the timer
        // keeps polling.
        QCOMPARE(int(endpoint->State.load()), int(State::NotConnected));
        QVERIFY(f.Timer("ConnectionTimer")->isActive());
    }

    void firstConnectedTickFillsTheOnlineList() {
        // One endpoint with two tunnels, on ports 5900 and 80, so each forward gets its own log
        // line.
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
        // Each line gives the tunnel name and the address:port it forwards to; the message is
        // passed to QVERIFY2 so a failure prints the whole log.
        QVERIFY2(log.find("A - 192.168.1.20:5900 Tunnel not open") != std::string::npos, log.c_str());
        QVERIFY2(log.find("B - 192.168.1.20:80 Tunnel not open") != std::string::npos, log.c_str());
        // On the first Connected tick the status label keeps its marker text; "Connected" and
        // picture 0 only appear on the second tick.
        QCOMPARE(f.Status(), QString("before"));
        QCOMPARE(f.Shell.Tray, int(TrayConnected));
        QVERIFY(f.Button("DisconnectToolButton")->isEnabled());
        QVERIFY(f.Timer("InactivityTimer")->isActive());
        // The inactivity count starts at the fixture clock's current time on this first Connected
        // tick.
        QVERIFY(f.Form->LastActivity == f.Clock.Now());
        f.Form->ConnectionTimerTimer();
        QCOMPARE(f.Status(), QString("Connected"));
        QCOMPARE(ShownStatusPicture(f.Child<QLabel>("StatusImage")), 0);
    }

    void tileRule_data() {
        // Status codes: 0 offline, 1 online, 2 busy, 3 not one of these; the tile's picture is set
        // to EndpointBusy before every tick.
        QTest::addColumn<int>("status");
        QTest::addColumn<State>("state");
        QTest::addColumn<bool>("stream");
        QTest::addColumn<int>("picture");
        QTest::addColumn<State>("after");
        QTest::addColumn<bool>("hidden");
        const int unchanged = EndpointBusy;  // the picture set before the tick
        // Hidden in the tray, the console leaves the pictures to its next show, and asks for the same
        // connections.
        for (const bool hidden : {false, true}) {
            // addRow returns a reference; the lambda returns its address so each row can be
            // chained as *row(...) << ....
            auto row = [hidden](const char* name) {
                return &QTest::addRow("%s%s", name, hidden ? ", hidden" : "");
            };
            // Visible console: shown is -1, so picture(p) yields p. Hidden: shown is EndpointBusy,
            // so picture(EndpointOffline) yields EndpointBusy and the tile keeps its earlier
            // picture.
            const int shown = hidden ? unchanged : -1;
            auto picture = [shown](int p) { return shown < 0 ? p : shown; };
            *row("offline, idle") << 0 << State::Idle << true << picture(EndpointOffline) << State::Idle << hidden;
            *row("offline, connected, stream open")
                << 0 << State::Connected << true << unchanged << State::Disconnection << hidden;
            *row("offline, connected, stream closed")
                << 0 << State::Connected << false << unchanged << State::Connected << hidden;
            *row("online, idle") << 1 << State::Idle << true << picture(EndpointOnline) << State::Idle << hidden;
            *row("online, connected, stream open")
                << 1 << State::Connected << true << unchanged << State::RequireConnectionData << hidden;
            *row("online, connected, stream closed")
                << 1 << State::Connected << false << unchanged << State::Connected << hidden;
            *row("busy, connected here") << 2 << State::Connected << true << int(EndpointConnected)
                                         << State::Connected << hidden;
            *row("busy, someone else") << 2 << State::Idle << true << picture(EndpointBusy) << State::Idle
                                       << hidden;
            *row("no number") << 3 << State::Idle << true << unchanged << State::Idle << hidden;
        }
    }
    void tileRule() {
        QFETCH(int, status);
        QFETCH(State, state);
        QFETCH(bool, stream);
        QFETCH(int, picture);
        QFETCH(State, after);
        QFETCH(bool, hidden);
        TConsoleFixture f(nullptr, stream);
        f.Show();
        f.StopWorkers();
        // Hidden after Show, the way the console is hidden in the tray.
        if (hidden) f.Form->hide();
        // The rule applies to every tile, selected or not: use the second one.
        TDeveloper* endpoint = f.Endpoint("RT-00000002");
        QListWidgetItem* item = f.Tiles()->item(1);
        // EndpointBusy is the marker that the unchanged rows expect to find after the tick.
        item->setData(TilePictureRole, int(EndpointBusy));
        endpoint->Status = status;
        endpoint->State = state;
        f.Form->UpdateTimerTimer();
        QCOMPARE(TilePicture(f.Tiles(), 1), picture);
        QCOMPARE(int(endpoint->State.load()), int(after));
    }

    // What only the window shows waits while it is hidden in the tray, and is brought up to date the moment
    // it shows; the tray's picture follows the stream meanwhile.
    void hiddenConsoleCatchesUpWhenShown() {
        TConsoleFixture f(Seed({Endpoint("RT-00000001", "Panel", "Line 3", {Tunnel("VNC", 5900)})}));
        f.Show();
        f.StopWorkers();
        // One tick while visible first, so later differences come only from the hidden tick and
        // from show().
        f.Form->UpdateTimerTimer();
        f.Form->hide();
        auto* status = f.Child<QLabel>("StatusLabel");
        auto* usage = f.Child<QLabel>("UsageLabel");
        status->setText("before");
        f.Child<QLabel>("StatusImage")->clear();
        usage->setText("before");
        f.Endpoint("RT-00000001")->Status = StatusOnline;
        f.Tiles()->item(0)->setData(TilePictureRole, int(EndpointBusy));
        f.Shell.Tray = -1;
        f.Form->UpdateTimerTimer();
        // The tray is updated even while hidden; the labels, the status picture and the tile keep
        // their markers.
        QCOMPARE(f.Shell.Tray, int(TrayIdle));
        QCOMPARE(status->text(), QString("before"));
        QCOMPARE(usage->text(), QString("before"));
        QCOMPARE(ShownStatusPicture(f.Child<QLabel>("StatusImage")), -1);
        QCOMPARE(TilePicture(f.Tiles(), 0), int(EndpointBusy));

        // show() alone brings the status, usage and tile up to date, with no further timer tick.
        f.Form->show();
        QCOMPARE(status->text(), QString("Ready to connect"));
        QCOMPARE(ShownStatusPicture(f.Child<QLabel>("StatusImage")), 0);
        QCOMPARE(usage->text(), QString("Remaining: 05:00 | 75.0% data"));
        QCOMPARE(TilePicture(f.Tiles(), 0), int(EndpointOnline));
    }

    void tileWithEmptyCaptionIsSkipped() {
        TConsoleFixture f;
        f.Show();
        f.StopWorkers();
        // Offline with Connected and the stream open would be torn down by the tile rule (see
        // tileRule), so an unchanged state proves this tile was skipped.
        TDeveloper* endpoint = f.Endpoint("RT-00000002");
        endpoint->Status = StatusOffline;
        endpoint->State = State::Connected;
        // An empty caption is what makes the refresh pass over this tile, picture and endpoint
        // both.
        f.Tiles()->item(1)->setText(QString());
        f.Tiles()->item(1)->setData(TilePictureRole, int(EndpointConnected));
        f.Form->UpdateTimerTimer();
        QCOMPARE(TilePicture(f.Tiles(), 1), int(EndpointConnected));
        QCOMPARE(int(endpoint->State.load()), int(State::Connected));
    }

    void refreshFollowsTheStream_data() {
        // Connect is enabled only for an online endpoint that has at least one tunnel, whether the
        // stream is open or not.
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
        // The tunnels column picks between one tunnel and an endpoint with none.
        if (tunnels) tunnelList.push_back(Tunnel("VNC", 5900));
        TConsoleFixture f(Seed({Endpoint("RT-00000001", "Panel", "Line 3", tunnelList)}), stream);
        f.Show();
        f.StopWorkers();
        f.Endpoint("RT-00000001")->Status = status;
        f.Form->UpdateTimerTimer();
        QCOMPARE(f.Status(), QString(stream ? "Ready to connect" : "Not ready. Please check your connection"));
        QCOMPARE(ShownStatusPicture(f.Child<QLabel>("StatusImage")), stream ? 0 : 1);
        QCOMPARE(f.Shell.Tray, stream ? int(TrayIdle) : int(TrayDeveloperNotReady));
        // Adding, deleting and editing endpoints follow the stream, while Update is always enabled
        // and Disconnect never is, since nothing is connected.
        for (const char* name : {"AddEndpointToolButton", "DeleteEndpointToolButton", "EditEndpointToolButton"})
            QCOMPARE(f.Button(name)->isEnabled(), stream);
        QVERIFY(f.Button("UpdateEndpointToolButton")->isEnabled());
        QVERIFY(!f.Button("DisconnectToolButton")->isEnabled());
        QCOMPARE(f.Button("ConnectToolButton")->isEnabled(), connect);
        // The refresh keeps the endpoint list page shown.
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
        // With no data left the account is exhausted and Connect turns off even though the
        // endpoint is online with a tunnel.
        f.Endpoints.RemainingData = 0;
        f.Form->UpdateTimerTimer();
        QVERIFY(!f.Button("ConnectToolButton")->isEnabled());
    }

    // ---- the inactivity question on a manual clock ----

    void inactivityQuestion_data() {
        // minutes is the auto-disconnect setting, where 0 turns the question off; inUse keeps a
        // client on the tunnel; answer and remember are the canned reply to the dialog; asked says
        // whether the dialog should appear.
        QTest::addColumn<int>("minutes");
        QTest::addColumn<bool>("inUse");
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("remember");
        QTest::addColumn<bool>("asked");
        QTest::newRow("setting 0: never") << 0 << false << int(mrYes) << false << false;
        // A tunnel with a live client is activity, so the question is never asked while it lasts.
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
        // Simulates a local client on tunnel 0 by address; it is removed again after the checks.
        if (inUse) endpoint->GetTunnel(0)->ChannelSocketConnect("127.0.0.1:50000");
        // The fixture answers the next dialog with this button and checkbox state instead of
        // showing it.
        f.Answers.push_back({answer, remember});
        // Built up front to be compared later against what the console sends to the service.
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
        // The inactivity timer stays stopped from the moment the question is asked, whatever the
        // answer.
        QVERIFY(!f.Timer("InactivityTimer")->isActive());
        // Yes tears the connection down and tells the service; No keeps it Connected.
        QCOMPARE(int(endpoint->State.load()), int(answer == mrYes ? State::Disconnection : State::Connected));
        if (answer == mrYes) QVERIFY(f.WaitSent(disconnected));
        // With the box ticked the preferences are saved once and the answer is stored, otherwise
        // the stored choice stays 0.
        QCOMPARE(f.Shell.Saves, remember ? 1 : 0);
        QCOMPARE(f.Preference.AutoDisconnectChoice, remember ? answer : 0);
    }

    // The inactivity count restarts whenever a tick finds a live tunnel connection, not from the
    // first Connected tick.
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
        // A tick at 10 minutes finds the client connected and restarts the count from there.
        f.Form->InactivityTimerTimer();
        tunnel->ChannelSocketDisconnect("127.0.0.1:50000");
        // 24 minutes after the first tick but 14 since the last live client: counted from the
        // first tick the question would already be due, yet none is asked.
        f.Clock.Advance(std::chrono::minutes(14));
        f.Form->InactivityTimerTimer();
        QVERIFY(f.Dialogs.empty());
        f.Clock.Advance(std::chrono::minutes(1));
        // 15 minutes after the last live client, the question comes.
        f.Form->InactivityTimerTimer();
        QCOMPARE(int(f.Dialogs.size()), 1);
    }
};

// QTEST_MAIN generates main(); the .moc include is needed because a Q_OBJECT class is defined in
// this .cpp file.
QTEST_MAIN(DeveloperDisplayTest)
#include "developer_display_test.moc"
