// The developer console's stream messages: every topic, and the "connected" wait with what runs nested in it.

#include "DeveloperFixture.h"

#include "AppEvents.h"
#include "Jsonparser.h"

#include <QElapsedTimer>
#include <QSignalSpy>

using namespace qv;
using namespace qv::app;
using namespace qv::app::test;
using nlohmann::json;
using State = TConnectionState;

Q_DECLARE_METATYPE(qv::TConnectionState)

class DeveloperStreamTest : public QObject {
    Q_OBJECT

private slots:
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
        // A new connection: messages tagged for the one it replaces no longer apply.
        QTest::newRow("connect, online") << QByteArray(R"({"topic":"connect"})") << 1
                                         << State::RequireConnectionData << QByteArray() << QByteArray() << 0;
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

    // Status pushes sent while the stream was away never arrive: once it is back the console asks the service
    // for the current statuses, again at the next refresh when the service fails to answer, and not again
    // while the stream stays up.
    void statusesAreAskedForOnceTheStreamIsBack_data() {
        QTest::addColumn<int>("failures");  // list requests the service answers 503 after the stream is back
        QTest::newRow("answered") << 0;
        QTest::newRow("answered at the second try") << 1;
    }
    void statusesAreAskedForOnceTheStreamIsBack() {
        QFETCH(int, failures);
        TConsoleFixture f;
        f.Show();
        f.StopWorkers();
        TDeveloper* endpoint = f.Endpoint("RT-00000001");
        f.Sim.SimulateRuntime("RT-00000001");
        QTRY_COMPARE_WITH_TIMEOUT(endpoint->Status, int(StatusOnline), 10000);
        f.Form->UpdateTimerTimer();
        const int before = f.ListRequests();
        endpoint->Status = StatusOffline; // what a push said before the stream went
        f.Form->UpdateTimerTimer();
        QCOMPARE(endpoint->Status, int(StatusOffline));
        QCOMPARE(f.ListRequests(), before);

        if (failures > 0) f.Sim.ForceStatus("GET", "/api/v1/endpoint", 503, failures);
        QCOMPARE(f.Sim.CloseStream(f.Sim.AccountId(), true), 1);
        // The refresh runs every second; the stream is back within one check of the stream thread.
        QTRY_COMPARE_WITH_TIMEOUT(endpoint->Status, int(StatusOnline), 20000);
        QCOMPARE(f.ListRequests(), before + 1 + failures);
        f.Form->UpdateTimerTimer();
        f.Form->UpdateTimerTimer();
        QCOMPARE(f.ListRequests(), before + 1 + failures);
    }

    // A status pushed while the asked-for statuses are on their way is newer than their answer, which must
    // not take it back: the runtime came online after the service had made the answer.
    void aStatusPushedWhileTheStatusesAreOnTheirWayStays() {
        TConsoleFixture f;
        f.Show();
        f.StopWorkers();
        TDeveloper* endpoint = f.Endpoint("RT-00000001");
        QCOMPARE(endpoint->Status, int(StatusOffline));
        TServiceSim::TForce held;
        held.Method = "GET";
        held.Path = "/api/v1/endpoint";
        held.ReplyDelayMs = 600; // within the client's read timeout
        f.Sim.Force(held);
        const int before = f.ListRequests();
        QCOMPARE(f.Sim.CloseStream(f.Sim.AccountId(), true), 1);
        QVERIFY(QTest::qWaitFor([&] { return f.ListRequests() > before; }, 20000));
        f.Sim.SimulateRuntime("RT-00000001");
        QTRY_COMPARE_WITH_TIMEOUT(endpoint->Status, int(StatusOnline), 10000);
        QVERIFY(f.Form->StatusRefreshBusy());
        QTRY_VERIFY_WITH_TIMEOUT(!f.Form->StatusRefreshBusy(), 10000);
        QCOMPARE(endpoint->Status, int(StatusOnline));
    }

    // A connection the service ended while the stream was away is caught up as well: the statuses are asked for
    // while the selected endpoint is connected, not only once it is idle.
    void statusesAreAskedForWhileConnected() {
        TConsoleFixture f;
        f.Show();
        f.StopWorkers();
        TDeveloper* endpoint = f.Form->SelectedEndpoint();
        QVERIFY(endpoint);
        f.Sim.SimulateRuntime(endpoint->KeyId);
        QTRY_COMPARE_WITH_TIMEOUT(endpoint->Status, int(StatusOnline), 10000);
        f.Form->UpdateTimerTimer();
        // What the console held before the stream went: its connection up, the service reporting it busy.
        endpoint->State.store(TConnectionState::Connected);
        endpoint->Status = StatusBusy;
        const int before = f.ListRequests();
        QCOMPARE(f.Sim.CloseStream(f.Sim.AccountId(), true), 1);
        QVERIFY(QTest::qWaitFor([&] { return f.ListRequests() > before; }, 20000));
        QTRY_COMPARE_WITH_TIMEOUT(endpoint->Status, int(StatusOnline), 10000);
        endpoint->State.store(TConnectionState::Idle);
    }

    // The statuses are asked off the window's thread: a console destroyed while the service still holds that
    // request goes at once, and the answer reaches nobody.
    void consoleDestroyedWhileStatusesAreAsked() {
        TConsoleFixture f;
        f.Show();
        f.StopWorkers();
        f.Sim.ForceDelay("GET", "/api/v1/endpoint", 15000);
        const int before = f.ListRequests();
        QCOMPARE(f.Sim.CloseStream(f.Sim.AccountId(), true), 1);
        QVERIFY(QTest::qWaitFor([&] { return f.ListRequests() > before; }, 20000));
        QElapsedTimer destroyed;
        destroyed.start();
        f.Form.reset();
        qInfo("console destroyed in %lld ms while its status request was held", destroyed.elapsed());
        QVERIFY(destroyed.elapsed() < 1000);
        QTest::qWait(200);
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

QTEST_MAIN(DeveloperStreamTest)
#include "developer_stream_test.moc"
