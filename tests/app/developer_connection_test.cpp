// The developer console driving real connections: the endpoint's worker against a fresh stand-in that plays
// the runtime, bytes through the local forward to an echo server behind it, a tunnel that cannot open, the
// service turning the endpoint offline, a refused connect, the stream dropped and back, and how long the
// window goes without serving events while a connect waits on a stalled service.

#include "DeveloperFixture.h"

#include "Jsonparser.h"
#include "LoopbackIo.h"
#include "SshPeers.h"

#include <QElapsedTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace qv;
using namespace qv::app;
using namespace qv::app::test;
using nlohmann::json;
using State = TConnectionState;

namespace {

const std::string Runtime = TServiceSim::DefaultRuntime;

// The account lists the runtime with its password, one tunnel to the echo server behind it and any others.
json Seed(int echoPort, const json& others) {
    json tunnels = json::array({{{"name", "Echo"}, {"ip", "127.0.0.1"}, {"port", std::to_string(echoPort)}}});
    for (const auto& tunnel : others) tunnels.push_back(tunnel);
    json endpoint = {{"runtime", Runtime},
                     {"name", "Press 1"},
                     {"location", "Hall A"},
                     {"password", TServiceSim::DefaultRuntimePassword},
                     {"tunnels", tunnels}};
    json account = {{"consumption",
                     {{"data", {{"total", "200"}, {"remaining", "150"}}}, {"time", {{"total", "600"}, {"remaining", "300"}}}}},
                    {"endpoints", json::array({endpoint})}};
    return {{"accounts", {{TServiceSim::DefaultAccount, account}}}};
}

// Sends text to 127.0.0.1:port and reads as many bytes back, without half-closing first (the stand-in's
// runtime ends a carried connection at the first end of stream it sees, in both directions).
std::string Exchange(int port, const std::string& text) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string back;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
        char buffer[4096];
        while (back.size() < text.size()) {
            const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            back.append(buffer, static_cast<std::size_t>(got));
        }
    }
    close(fd);
    return back;
}

// Every text the status line showed, in order, sampled every 10 ms.
class TStatusRecorder {
public:
    explicit TStatusRecorder(const QLabel* label) : Label(label) {
        QObject::connect(&Timer, &QTimer::timeout, [this] {
            if (Seen.isEmpty() || Seen.back() != Label->text()) Seen << Label->text();
        });
        Timer.start(10);
    }
    // True when the texts appear in this order (others may come between).
    bool SawInOrder(const QStringList& texts) const {
        qsizetype at = 0;
        for (const QString& text : texts) {
            at = Seen.indexOf(text, at);
            if (at < 0) return false;
        }
        return true;
    }
    const QLabel* Label;
    QTimer Timer;
    QStringList Seen;
};

// The longest time between two turns of the main event loop while it runs for the given time.
class TLoopGapProbe {
public:
    TLoopGapProbe() {
        QObject::connect(&Timer, &QTimer::timeout, [this] {
            const qint64 now = Clock.nsecsElapsed();
            Longest = std::max(Longest, now - Last);
            Last = now;
        });
    }
    void Start() {
        Clock.start();
        Last = 0;
        Timer.start(0);
    }
    double LongestMs() const { return double(Longest) / 1e6; }
    QElapsedTimer Clock;
    QTimer Timer;
    qint64 Last = 0;
    qint64 Longest = 0;
};

// A freeze a user does not notice, with room for a loaded machine (590 ms seen with three copies on two busy
// cores); the faults it guards against froze the window for 1 s and more.
constexpr double MaxLoopGapMs = 900;

class TConnection {
public:
    explicit TConnection(const json& otherTunnels = json::array()) : Fixture(Seed(Echo.Port(), otherTunnels)) {
        Fixture.Sim.SimulateRuntime(Runtime, TServiceSim::DefaultRuntimePassword);
        Fixture.Show();
    }
    TDeveloper* Endpoint() const { return Fixture.Endpoint(Runtime); }
    // The stand-in reports the runtime online on the stream; the next refresh enables Connect. An error's
    // acknowledgement enables the button before the console sees the runtime free, and a click then does
    // nothing: the endpoint must be online too.
    bool WaitOnline() const {
        return QTest::qWaitFor([this] {
            return Fixture.Button("ConnectToolButton")->isEnabled() && Endpoint()->Status == StatusOnline;
        }, 20000);
    }

    TEchoServer Echo{TEchoServer::TPortRange::BelowEphemeral};
    TConsoleFixture Fixture;
};

} // namespace

class DeveloperConnectionTest : public QObject {
    Q_OBJECT

private slots:
    void connectCarryBytesAndDisconnect() {
        TConnection c;
        TConsoleFixture& f = c.Fixture;
        QVERIFY(c.WaitOnline());
        TStatusRecorder status(f.Child<QLabel>("StatusLabel"));
        // A service as slow as a real one, so the display's once-a-second tick sees the request pending.
        f.Sim.ForceDelay("POST", "/api/v1/endpoint/" + Runtime + "/connect", 1500);
        f.Button("ConnectToolButton")->click();
        QTRY_COMPARE_WITH_TIMEOUT(f.Status(), QString("Connected"), 40000);
        QTRY_VERIFY2_WITH_TIMEOUT(
            status.SawInOrder({"Require connection data...", "Establishing connection...", "Connected"}),
            qPrintable(status.Seen.join(" | ")), 1000);
        QCOMPARE(f.Shell.Tray, int(TrayConnected));
        QCOMPARE(f.Page(), 1);

        // The online list names the local port; bytes go through it to the echo server and back.
        const TTunnel* tunnel = c.Endpoint()->GetTunnel(0);
        const int localPort = tunnel->LocalPort.load();
        QVERIFY(localPort > 0);
        const auto* online = f.Child<QTreeWidget>("OnlineTunnelsListView");
        QCOMPARE(online->topLevelItemCount(), 1);
        QCOMPARE(online->topLevelItem(0)->text(0), QString("Echo"));
        QCOMPARE(online->topLevelItem(0)->text(1), QString("127.0.0.1:%1").arg(localPort));
        QCOMPARE(online->topLevelItem(0)->text(2), QString("127.0.0.1:%1").arg(c.Echo.Port()));
        QCOMPARE(QString::fromStdString(Exchange(localPort, "through the console")), QString("through the console"));
        // The service's "connected" for the tunnel was answered once the local forward was open.
        QVERIFY(f.WaitSent(BuildStreamTunnelMessage(TStreamTopic::Connected, *tunnel)));
        QVERIFY(!f.Form->ConnectionTag.empty());

        // The service reports the endpoint in a connection; Disconnect tells it and tears down.
        QTRY_COMPARE_WITH_TIMEOUT(c.Endpoint()->Status, int(StatusBusy), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(f.Tiles()->item(0)->data(TilePictureRole).toInt(), int(EndpointConnected), 5000);
        QVERIFY(f.Button("DisconnectToolButton")->isEnabled());
        f.Button("DisconnectToolButton")->click();
        QVERIFY(f.WaitSent(BuildStreamEndpointMessage(TStreamTopic::Disconnected, *c.Endpoint())));
        QTRY_COMPARE_WITH_TIMEOUT(f.Status(), QString("Ready to connect"), 20000);
        QTRY_VERIFY2_WITH_TIMEOUT(status.SawInOrder({"Connected", "Ready to connect"}),
                                  qPrintable(status.Seen.join(" | ")), 1000);
        QCOMPARE(f.Page(), 0);
        QCOMPARE(f.Shell.Tray, int(TrayIdle));
        // The refresh may show the end first; the display's timer stops at its next tick.
        QTRY_VERIFY_WITH_TIMEOUT(!f.Timer("ConnectionTimer")->isActive(), 5000);
        QVERIFY(!f.Timer("InactivityTimer")->isActive());
        QCOMPARE(tunnel->LocalPort.load(), -1);
    }

    // A tunnel that cannot open (its target port is the last one, held by a connection that no listener table
    // shows, so no local port is free for it): the other tunnel carries bytes; the missing one is named with its
    // reason in the status line and the log, and the service is answered "error" for it as soon as the worker
    // gives it up, not at the end of the "connected" wait (made longer here than every deadline below).
    void tunnelThatCannotOpenIsToldAndAnsweredAtOnce() {
        TPortHolder held(65535, TPortHolder::THold::Established);
        TConnection c(json::array({{{"name", "Held"}, {"ip", "127.0.0.1"}, {"port", "65535"}}}));
        TConsoleFixture& f = c.Fixture;
        f.Form->ConnectedWaitRounds = 600;
        QVERIFY(c.WaitOnline());
        f.Button("ConnectToolButton")->click();
        const QString reason = "No free local port for the tunnel";
        QTRY_COMPARE_WITH_TIMEOUT(f.Status(), "Connected - Held not open: " + reason, 40000);
        QCOMPARE(ShownStatusPicture(f.Child<QLabel>("StatusImage")), 1);
        QVERIFY2(f.Shell.Errors.isEmpty(), qPrintable(f.Shell.Errors.join(" | ")));

        const TTunnel* echo = c.Endpoint()->GetTunnel(0);
        const TTunnel* missing = c.Endpoint()->GetTunnel(1);
        const auto* online = f.Child<QTreeWidget>("OnlineTunnelsListView");
        QCOMPARE(online->topLevelItemCount(), 1);
        QCOMPARE(online->topLevelItem(0)->text(0), QString("Echo"));
        QCOMPARE(QString::fromStdString(Exchange(echo->LocalPort.load(), "beside the missing one")),
                 QString("beside the missing one"));
        QTRY_VERIFY2_WITH_TIMEOUT(
            f.LogText().find("Held - 127.0.0.1:65535 Tunnel not open: " + reason.toStdString()) != std::string::npos,
            f.LogText().c_str(), 5000);

        const json answers = {{echo->Id, "connected"}, {missing->Id, "error"}};
        QTRY_VERIFY2_WITH_TIMEOUT(
            [&] {
                const auto connections = f.Sim.Connections();
                return connections.size() == 1 && connections[0].value("developerAnswers", json()) == answers;
            }(),
            qPrintable(QString::fromStdString(f.Sim.Connections().dump())), 20000);
        QVERIFY(f.WaitSent(BuildStreamTunnelMessage(TStreamTopic::Error, *missing)));
        QCOMPARE(int(c.Endpoint()->State.load()), int(State::Connected));
    }

    void serviceTurningTheEndpointOfflineDisconnects() {
        TConnection c;
        TConsoleFixture& f = c.Fixture;
        QVERIFY(c.WaitOnline());
        f.Button("ConnectToolButton")->click();
        QTRY_COMPARE_WITH_TIMEOUT(f.Status(), QString("Connected"), 40000);
        f.Sim.Push(f.Sim.AccountId(), {{"topic", "status"}, {"payload", {{"user", Runtime}, {"status", "0"}}}});
        QTRY_COMPARE_WITH_TIMEOUT(f.Status(), QString("Ready to connect"), 20000);
        QCOMPARE(c.Endpoint()->Status, int(StatusOffline));
        QTRY_COMPARE_WITH_TIMEOUT(f.Tiles()->item(0)->data(TilePictureRole).toInt(), int(EndpointOffline), 5000);
        QVERIFY(!f.Button("ConnectToolButton")->isEnabled());
        QCOMPARE(c.Endpoint()->GetTunnel(0)->LocalPort.load(), -1);
    }

    void refusedConnectIsShownAndAcknowledged() {
        TConnection c;
        TConsoleFixture& f = c.Fixture;
        QVERIFY(c.WaitOnline());
        f.Sim.ForceStatus("POST", "/api/v1/endpoint/" + Runtime + "/connect", 401);
        f.Button("ConnectToolButton")->click();
        const QString text = "Endpoint password doesn't match the remote password";
        QTRY_COMPARE_WITH_TIMEOUT(f.Shell.Errors, QStringList{text}, 20000);
        QCOMPARE(f.Status(), text);
        QCOMPARE(ShownStatusPicture(f.Child<QLabel>("StatusImage")), 1);
        // 1500 ms after the box, the acknowledgement; the worker returns to Idle and the refresh takes over.
        QTRY_COMPARE_WITH_TIMEOUT(f.Status(), QString("Ready to connect"), 10000);
        QVERIFY(f.Tiles()->isEnabled());
        QVERIFY(f.Button("ConnectToolButton")->isEnabled());
        QCOMPARE(int(c.Endpoint()->State.load()), int(State::Idle));
    }

    // The service grants the connection but names an SSH port nobody listens on: the error box, the service
    // told that the connection is over (at once, or once the stream is back when it was away), the runtime
    // freed, and the next connect carries bytes.
    void failedStartFreesTheRuntimeAndConnectsAgain_data() {
        QTest::addColumn<bool>("streamAway");
        QTest::newRow("stream open") << false;
        QTest::newRow("stream away when it fails") << true;
    }
    void failedStartFreesTheRuntimeAndConnectsAgain() {
        QFETCH(bool, streamAway);
        TConnection c;
        TConsoleFixture& f = c.Fixture;
        QVERIFY(c.WaitOnline());
        int closedPort = 0;
        close(ListenOnLoopback(closedPort));
        f.Sim.SetSettings({{"replyPort", std::to_string(closedPort)}});
        if (streamAway) {
            f.Sim.RefuseStream(2);
            f.Sim.CloseStream(f.Sim.AccountId(), true);
            QTRY_VERIFY_WITH_TIMEOUT(!f.Stream->IsConnected(), 10000);
        }
        f.Button("ConnectToolButton")->click();
        QTRY_COMPARE_WITH_TIMEOUT(f.Shell.Errors.size(), 1, 30000);
        QVERIFY2(f.Shell.Errors[0].contains("refused", Qt::CaseInsensitive), qPrintable(f.Shell.Errors[0]));
        const auto notice = BuildStreamEndpointMessage(TStreamTopic::Disconnected, *c.Endpoint());
        if (streamAway) {
            // Nobody to tell yet: the service still holds the runtime for this console.
            QCOMPARE(int(f.Sim.Connections().size()), 1);
            QVERIFY(c.Endpoint()->ServiceHolds.load());
        }
        QVERIFY(f.WaitSent(notice, 40000));
        QTRY_VERIFY_WITH_TIMEOUT(f.Sim.Connections().empty(), 20000);
        QVERIFY(!c.Endpoint()->ServiceHolds.load());
        QCOMPARE(c.Endpoint()->Ssh, nullptr);

        // After the acknowledgement: Connect usable, and the next connect carries bytes.
        QTRY_COMPARE_WITH_TIMEOUT(f.Status(), QString("Ready to connect"), 20000);
        QVERIFY(c.WaitOnline());
        f.Sim.SetSettings({{"replyPort", nullptr}});
        f.Button("ConnectToolButton")->click();
        QTRY_COMPARE_WITH_TIMEOUT(f.Status(), QString("Connected"), 40000);
        const int localPort = c.Endpoint()->GetTunnel(0)->LocalPort.load();
        QCOMPARE(QString::fromStdString(Exchange(localPort, "after the failure")), QString("after the failure"));
        QCOMPARE(f.Shell.Errors.size(), 1);
    }

    // The service reports the connected endpoint free (the tile rule asks again) or asks for a connect: the
    // new connection ends the old one at the service, whose "disconnect" for it must not end the new one; the
    // open-tunnel list shows where the new forward listens, and the inactivity count starts again.
    void reconnectShowsTheNewConnection_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("tile rule") << "status";
        QTest::newRow("service's connect") << "connect";
    }
    void reconnectShowsTheNewConnection() {
        QFETCH(QString, how);
        TConnection c;
        TConsoleFixture& f = c.Fixture;
        QVERIFY(c.WaitOnline());
        f.Button("ConnectToolButton")->click();
        QTRY_COMPARE_WITH_TIMEOUT(f.Status(), QString("Connected"), 40000);
        QTRY_COMPARE_WITH_TIMEOUT(c.Endpoint()->Status, int(StatusBusy), 20000);
        const std::string oldTag = f.Sim.Connections()[0].value("tag", "");
        const unsigned grant = c.Endpoint()->Grants.load();
        f.Clock.Advance(std::chrono::minutes(5));

        if (how == "status") {
            f.Sim.Push(f.Sim.AccountId(), {{"topic", "status"}, {"payload", {{"user", Runtime}, {"status", "1"}}}});
        } else {
            // Reported free and asked to connect at once (before a refresh tick applies the tile rule).
            c.Endpoint()->Status = StatusOnline;
            f.Form->WebSocketMessage(R"({"topic":"connect"})");
            QCOMPARE(int(c.Endpoint()->State.load()), int(State::RequireConnectionData));
        }
        // The new connection is up (its own tag at the service) and shown.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                const auto connections = f.Sim.Connections();
                return connections.size() == 1 && connections[0].value("tag", "") != oldTag &&
                       connections[0].value("established", false);
            }(),
            40000);
        QTRY_VERIFY_WITH_TIMEOUT(
            c.Endpoint()->Grants.load() > grant && c.Endpoint()->State.load() == State::Connected, 40000);
        QTRY_COMPARE_WITH_TIMEOUT(f.Status(), QString("Connected"), 40000);
        const auto* online = f.Child<QTreeWidget>("OnlineTunnelsListView");
        QTRY_COMPARE_WITH_TIMEOUT(online->topLevelItemCount(), 1, 10000);
        const int localPort = c.Endpoint()->GetTunnel(0)->LocalPort.load();
        QTRY_COMPARE_WITH_TIMEOUT(online->topLevelItem(0)->text(1), QString("127.0.0.1:%1").arg(localPort), 5000);
        QCOMPARE(QString::fromStdString(Exchange(localPort, "new connection")), QString("new connection"));
        QVERIFY(f.Form->LastActivity == f.Clock.Now());
        QVERIFY(f.Timer("InactivityTimer")->isActive());

        // Still up a while later: nothing ended it, and no error was shown.
        QTest::qWait(3000);
        QCOMPARE(f.Status(), QString("Connected"));
        QCOMPARE(int(c.Endpoint()->State.load()), int(State::Connected));
        QCOMPARE(int(f.Sim.Connections().size()), 1);
        QVERIFY2(f.Shell.Errors.isEmpty(), qPrintable(f.Shell.Errors.join(" | ")));
        QCOMPARE(QString::fromStdString(Exchange(localPort, "still there")), QString("still there"));
    }

    void streamDroppedAndBack() {
        TConnection c;
        TConsoleFixture& f = c.Fixture;
        QVERIFY(c.WaitOnline());
        QTRY_COMPARE_WITH_TIMEOUT(f.Status(), QString("Ready to connect"), 5000);
        // The next reconnects are refused, so the stream stays down for longer than a refresh tick.
        f.Sim.RefuseStream(2);
        f.Sim.CloseStream(f.Sim.AccountId(), true);
        QTRY_COMPARE_WITH_TIMEOUT(f.Status(), QString("Not ready. Please check your connection"), 20000);
        QCOMPARE(f.Shell.Tray, int(TrayDeveloperNotReady));
        QCOMPARE(ShownStatusPicture(f.Child<QLabel>("StatusImage")), 1);
        for (const char* name : {"AddEndpointToolButton", "DeleteEndpointToolButton", "EditEndpointToolButton"})
            QVERIFY2(!f.Button(name)->isEnabled(), name);
        QTRY_COMPARE_WITH_TIMEOUT(f.Status(), QString("Ready to connect"), 40000);
        QCOMPARE(f.Shell.Tray, int(TrayIdle));
        QVERIFY(f.Button("AddEndpointToolButton")->isEnabled());
    }

    // The longest time the window goes without serving events while the service stalls, printed and held
    // under MaxLoopGapMs: a connect waiting on the service, a "connected" waiting for a forward that never
    // opens, the status refresh after the stream came back while the REST side stalls, and Update while the
    // stream's peer answers nothing or its reopening hangs in the upgrade.
    void windowKeepsServingWhileTheServiceStalls_data() {
        QTest::addColumn<QString>("stall");
        QTest::newRow("connect, service stalled") << "connect";
        QTest::newRow("connected wait, forward never opens") << "connected";
        QTest::newRow("status refresh, REST stalled") << "refresh";
        QTest::newRow("Update, stream stalled") << "update";
        QTest::newRow("Update, stream upgrade stalled") << "update-upgrading";
    }
    void windowKeepsServingWhileTheServiceStalls() {
        QFETCH(QString, stall);
        TConnection c;
        TConsoleFixture& f = c.Fixture;
        QVERIFY(c.WaitOnline());
        TLoopGapProbe probe;
        int asked = 0; // list requests of the status refresh
        if (stall == "connect") {
            f.Sim.ForceDelay("POST", "/api/v1/endpoint/" + Runtime + "/connect", 6000);
            probe.Start();
            f.Button("ConnectToolButton")->click();
            QTest::qWait(5000);
            QCOMPARE(int(c.Endpoint()->State.load()), int(State::RequireConnectionData));
        } else if (stall == "connected") {
            probe.Start();
            // A "connected" for a tunnel whose forward is not open: the whole wait, here of 30 rounds.
            f.Form->ConnectedWaitRounds = 30;
            f.Form->WebSocketMessage(json{{"topic", "connected/probe"}, {"payload", c.Endpoint()->GetTunnel(0)->Id}}.dump());
        } else if (stall == "refresh") {
            // Every list request outlasts the client's read time-out; the stream is cut and comes back, so the
            // console asks for the statuses.
            f.Sim.ForceDelay("GET", "/api/v1/endpoint", 15000, 100);
            // The first opening is counted only once its connect returns: with it counted, only the reopening
            // passes the count.
            QVERIFY(QTest::qWaitFor([&] { return f.Stream->OpenCount() > 0; }, 20000));
            const unsigned opens = f.Stream->OpenCount();
            QCOMPARE(f.Sim.CloseStream(f.Sim.AccountId(), true), 1);
            QVERIFY(QTest::qWaitFor([&] { return f.Stream->OpenCount() > opens; }, 20000));
            const int before = f.ListRequests();
            probe.Start();
            QTest::qWait(8000);
            asked = f.ListRequests() - before;
        } else {
            if (stall == "update") {
                QCOMPARE(f.Sim.StallStream(f.Sim.AccountId()), 1);
            } else {
                // The stream is closed by the service and its reopening hangs in the upgrade.
                f.Sim.ForceDelay("GET", "/api/v1/stream", 15000);
                const auto upgrades = f.Sim.Requests("/api/v1/stream").size();
                QCOMPARE(f.Sim.CloseStream(f.Sim.AccountId()), 1);
                QVERIFY(QTest::qWaitFor([&] { return f.Sim.Requests("/api/v1/stream").size() > upgrades; }, 20000));
            }
            probe.Start();
            f.Button("UpdateEndpointToolButton")->click();
            QVERIFY(!f.Stream->IsConnected());
            QTest::qWait(1000);
        }
        qInfo("longest event-loop gap (%s): %.1f ms%s", qPrintable(stall), probe.LongestMs(),
              stall == "refresh" ? qPrintable(QString(", %1 list requests in 8 s").arg(asked)) : "");
        QVERIFY2(probe.LongestMs() < MaxLoopGapMs, qPrintable(QString("%1 ms").arg(probe.LongestMs())));
        // One request at a time, and after a failure not again at every tick.
        if (stall == "refresh")
            QVERIFY2(asked >= 1 && asked <= 2, qPrintable(QString("%1 list requests in 8 s").arg(asked)));
        // The stream closed at Update opens again once its peer's time is up.
        if (stall.startsWith("update")) QTRY_VERIFY_WITH_TIMEOUT(f.Stream->IsConnected(), 30000);
    }
};

QTEST_MAIN(DeveloperConnectionTest)
#include "developer_connection_test.moc"
