// The runtime console in process against a fresh stand-in of the service: its stream, its SSH server, and a
// developer that asks for connections through the REST interface. The test thread is the main thread; the
// stream's events reach the console through queued Qt calls, as in the program.

#include "RuntimeFixture.h"

#include <QElapsedTimer>
#include <QProcess>

using namespace qv;
using namespace qv::app;
using namespace qv::app::test;

class RuntimeConsoleTest : public QObject {
    Q_OBJECT

private slots:
    void statusRefresh_data();
    void statusRefresh();
    void streamOpeningMakesTheConsoleReady();
    void connectOpensEveryTunnelAndReportsEachInListOrder();
    void failedSshConnectChangesNothingAndSendsNothing();
    void connectOrderWithoutTunnelsIsRefused();
    void connectOrderWhileConnectedReplacesTheConnectionQuietly();
    void replacingAStalledConnectionCostsOneTimeoutAtMost_data();
    void replacingAStalledConnectionCostsOneTimeoutAtMost();
    void disconnectOrderObeysOnlyItsOwnTag_data();
    void disconnectOrderObeysOnlyItsOwnTag();
    void lostStreamKeepsTheDeveloperUntilTheSshClientDrops();
    void statusOrderWhileAttachedMakesTheConsoleReady();
    void disconnectButtonClosesAndTellsTheService();
    void passwordChallenge_data();
    void passwordChallenge();
    void developerConnectsThroughTheServiceWithTheGeneratedPassword();
    void personalPasswordIsMaskedAndHasNoGenerateButton();
    void textsFollowTheLanguage();
};

// The refresh per runtime status: the line, the picture, the tray, and the lost-SSH rule.
void RuntimeConsoleTest::statusRefresh_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("session"); // "", "up" or "dropped"
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("picture");
    QTest::addColumn<int>("tray");
    QTest::addColumn<int>("statusAfter");
    QTest::addColumn<int>("pageAfter");

    QTest::newRow("not ready") << 0 << "" << "Not ready. Please check your connection" << 1 << 1 << 0 << 0;
    QTest::newRow("ready") << 1 << "" << "Ready to connect" << 0 << 0 << 1 << 0;
    QTest::newRow("attached") << 2 << "up" << "Connected" << 0 << 2 << 2 << 1;
    // The stream is up: the status follows it at once, and the service is told (below).
    QTest::newRow("SSH dropped") << 2 << "dropped" << "Not connected. Please check your connection" << 1 << 0
                                 << 1 << 0;
    QTest::newRow("attached without session") << 2 << "" << "Connecting..." << -1 << -1 << 2 << 0;
    QTest::newRow("unknown value") << 3 << "" << "Connecting..." << -1 << -1 << 3 << 0;
}

void RuntimeConsoleTest::statusRefresh() {
    QFETCH(int, status);
    QFETCH(QString, session);
    QFETCH(QString, line);
    QFETCH(int, picture);
    QFETCH(int, tray);
    QFETCH(int, statusAfter);
    QFETCH(int, pageAfter);

    TConsole c;
    TEchoServer echo;
    if (!session.isEmpty()) {
        QVERIFY(c.Online());
        QVERIFY(c.Attach("t1", nlohmann::json::array({Tunnel("1", "Echo", echo.Port(), FreeLoopbackPort())})));
        QVERIFY(c.WaitSent(1));
        if (session == "dropped") {
            QVERIFY(c.Sim.KillSsh() >= 1);
            QVERIFY(QTest::qWaitFor([&] { return !c.Runtime->Ssh->Connected(); }, Deadline));
        }
    }
    c.Runtime->Status = status;
    c.Shell.Tray = -1;
    const std::size_t sentBefore = c.Sent().size();

    c.Form->UpdateTimerTimer();

    QCOMPARE(c.StatusLabel()->text(), line);
    if (picture >= 0)
        QVERIFY(c.StatusPictureIs(picture));
    else
        QVERIFY(c.StatusImage()->pixmap().isNull());
    QCOMPARE(c.Shell.Tray, tray);
    QCOMPARE(c.Runtime->Status, statusAfter);
    QCOMPARE(c.Form->Page(), pageAfter);
    if (session == "dropped") {
        // Closed, and the service told so that it ends the connection for the developer as well.
        QVERIFY(!c.Runtime->Ssh);
        QCOMPARE(c.Runtime->GetTunnelCount(), 0);
        QVERIFY(c.WaitSent(sentBefore + 1));
        const nlohmann::json last = c.SentJson().back();
        QVERIFY2(last == nlohmann::json({{"topic", "disconnected"}, {"payload", {{"id", RuntimeKey}}}}),
                 last.dump().c_str());
    }
}

void RuntimeConsoleTest::streamOpeningMakesTheConsoleReady() {
    TConsole c;
    c.Form->show();
    c.Form->UpdateTimerTimer();
    QCOMPARE(c.StatusLabel()->text(), QString("Not ready. Please check your connection"));
    QCOMPARE(c.Shell.Tray, int(TrayRuntimeNotReady));
    QCOMPARE(c.Form->findChild<QLabel*>("KeyIdLabel")->text(), QString("RT-0000-0001"));
    QCOMPARE(c.PasswordEdit()->text(), QString::fromStdString(RuntimePassword));

    QVERIFY(c.Online());
    // The timer that the first show started refreshes the line within a second.
    QTRY_COMPARE_WITH_TIMEOUT(c.StatusLabel()->text(), QString("Ready to connect"), Deadline);
    QCOMPARE(c.Shell.Tray, int(TrayIdle));
    QVERIFY(c.StatusPictureIs(StatusOk));

    // The stream going down takes the console back to not ready.
    c.Stream.reset();
    c.Context.Stream = nullptr;
    c.Form->WebSocketAfterDisconnect();
    QCOMPARE(c.Runtime->Status, int(StatusOffline));
}

void RuntimeConsoleTest::connectOpensEveryTunnelAndReportsEachInListOrder() {
    TConsole c;
    TEchoServer echo;
    QVERIFY(c.Online());
    const int openPort = FreeLoopbackPort();
    const int refusedPort = FreeLoopbackPort();
    c.Sim.RefuseForward(refusedPort);

    QVERIFY(c.Attach("t1", nlohmann::json::array({Tunnel("11", "Echo", echo.Port(), openPort),
                            Tunnel("12", "Refused", 5900, refusedPort)})));
    QVERIFY(c.WaitSent(2));

    const auto sent = c.SentJson();
    QCOMPARE(sent.size(), std::size_t(2));
    QCOMPARE(sent[0]["topic"].get<std::string>(), std::string("connected"));
    QCOMPARE(sent[0]["payload"].get<std::string>(), std::string("11"));
    QCOMPARE(sent[1]["topic"].get<std::string>(), std::string("error"));
    QCOMPARE(sent[1]["payload"].get<std::string>(), std::string("12"));

    QTreeWidget* list = c.Tunnels();
    QCOMPARE(list->topLevelItemCount(), 1);
    QCOMPARE(list->topLevelItem(0)->text(0), QString("Echo"));
    QCOMPARE(list->topLevelItem(0)->text(1), QString("127.0.0.1:%1").arg(echo.Port()));
    QCOMPARE(c.Runtime->Status, int(StatusBusy));
    QCOMPARE(c.Form->Page(), int(ConnectionPage));
    QCOMPARE(c.Shell.Tray, int(TrayConnected));
    QCOMPARE(c.Shell.Window.size(), TRuntimeForm::ConnectionPageSize);
    QCOMPARE(c.Form->ConnectionTag(), std::string("t1"));
    // The failed tunnel's reason is in the log.
    QCOMPARE(c.LogLines().size(), std::size_t(1));

    // The open forward carries bytes to the target behind the runtime.
    QCOMPARE(EchoRoundTrip(openPort, "through the runtime"), std::string("through the runtime"));
}

void RuntimeConsoleTest::failedSshConnectChangesNothingAndSendsNothing() {
    TConsole c;
    QVERIFY(c.Online());
    const int closedPort = FreeLoopbackPort();

    QCOMPARE(c.Push(c.ConnectOrder("t1", nlohmann::json::array({Tunnel("11", "Echo", 7, FreeLoopbackPort())}), closedPort)), 1);
    // The failure is logged before the work drops what the order left: its end is waited for too.
    QVERIFY(QTest::qWaitFor([&] { return !c.LogLines().empty() && !c.Form->Working(); }, Deadline));
    c.Form->UpdateTimerTimer();
    QCOMPARE(c.StatusLabel()->text(), QString("Ready to connect"));

    QCOMPARE(c.LogLines().size(), std::size_t(1));
    QVERIFY(c.Sent().empty());
    QCOMPARE(c.Form->Page(), int(EndpointPage));
    QCOMPARE(c.Runtime->Status, int(StatusOnline));
    QCOMPARE(c.Form->ConnectionTag(), std::string());
    // Nothing of the failed order stays for the next one to add to.
    QCOMPARE(c.Runtime->GetTunnelCount(), 0);
    QVERIFY(!c.Runtime->Ssh);
}

void RuntimeConsoleTest::connectOrderWithoutTunnelsIsRefused() {
    TConsole c;
    QVERIFY(c.Online());
    QCOMPARE(c.Push(c.ConnectOrder("t1", nullptr)), 1);
    QVERIFY(QTest::qWaitFor([&] { return !c.LogLines().empty(); }, Deadline));

    QCOMPARE(c.LogLines().size(), std::size_t(1));
    QVERIFY(!c.Runtime->Ssh);
    QCOMPARE(c.Runtime->Status, int(StatusOnline));
    QCOMPARE(c.Form->Page(), int(EndpointPage));
    QVERIFY(c.Sim.SshSessions().empty());
    QVERIFY(c.Sent().empty());
}

void RuntimeConsoleTest::connectOrderWhileConnectedReplacesTheConnectionQuietly() {
    TConsole c;
    TEchoServer echo;
    QVERIFY(c.Online());
    const int firstPort = FreeLoopbackPort();
    QVERIFY(c.Attach("t1", nlohmann::json::array({Tunnel("11", "First", echo.Port(), firstPort)})));
    QVERIFY(c.WaitSent(1));

    const int secondPort = FreeLoopbackPort();
    QCOMPARE(c.Push(c.ConnectOrder("t2", nlohmann::json::array({Tunnel("21", "Second", echo.Port(), secondPort)}))), 1);
    QVERIFY(c.WaitSent(2));
    QTRY_COMPARE_WITH_TIMEOUT(c.Form->ConnectionTag(), std::string("t2"), Deadline);

    // Only the new tunnel is reported; the old one is neither reopened nor reported as failed, and the
    // service is not told "disconnected".
    const auto sent = c.SentJson();
    QCOMPARE(sent.size(), std::size_t(2));
    QCOMPARE(sent[1]["topic"].get<std::string>(), std::string("connected"));
    QCOMPARE(sent[1]["payload"].get<std::string>(), std::string("21"));
    QCOMPARE(c.Runtime->GetTunnelCount(), 1);
    QCOMPARE(c.Tunnels()->topLevelItemCount(), 1);
    QCOMPARE(c.Tunnels()->topLevelItem(0)->text(0), QString("Second"));
    QVERIFY(c.LogLines().empty());
    // The old session is gone on the server too.
    QVERIFY(QTest::qWaitFor([&] { return c.Sim.SshSessions().size() == 1; }, Deadline));
    QCOMPARE(EchoRoundTrip(secondPort, "second"), std::string("second"));
}

void RuntimeConsoleTest::replacingAStalledConnectionCostsOneTimeoutAtMost_data() {
    QTest::addColumn<bool>("newServerStalls");
    QTest::addColumn<QString>("reported");
    // The new session is fine: only the old one stopped answering, and dropping it asks it nothing.
    QTest::newRow("new server answers") << false << "connected";
    // The new server stops answering right after the login: its first forward request waits out the
    // timeout, the rest of the order fails at once.
    QTest::newRow("new server stalls after login") << true << "error";
}

// The old connection's server stopped reading, and a new connect order replaces it: the order holds the
// window for one SSH timeout at most, however many steps meet a stalled server.
void RuntimeConsoleTest::replacingAStalledConnectionCostsOneTimeoutAtMost() {
    QFETCH(bool, newServerStalls);
    QFETCH(QString, reported);
    constexpr int Timeout = 3; // seconds; short, so that one timeout and two are far apart
    const TScopedSshTimeout shortTimeout(Timeout);
    constexpr int TunnelCount = 3;
    TConsole c;
    TEchoServer echo;
    QVERIFY(c.Online());
    nlohmann::json first = nlohmann::json::array();
    for (int i = 0; i < TunnelCount; ++i)
        first.push_back(Tunnel("1" + std::to_string(i), "Old", echo.Port(), FreeLoopbackPort()));
    QVERIFY(c.Attach("t1", first));
    QVERIFY(c.WaitSent(TunnelCount));
    QVERIFY(c.Sim.StallSsh() >= 1);
    if (newServerStalls) c.Sim.StallSshAfterLogin();

    nlohmann::json second = nlohmann::json::array();
    std::vector<int> secondPorts;
    for (int i = 0; i < TunnelCount; ++i) {
        secondPorts.push_back(FreeLoopbackPort());
        second.push_back(Tunnel("2" + std::to_string(i), "New", echo.Port(), secondPorts.back()));
    }
    // The order's whole work, from the stream's message event to the end of its SSH work.
    QElapsedTimer order;
    order.start();
    c.Form->WebSocketMessage(c.ConnectOrder("t2", second).dump());
    QVERIFY(QTest::qWaitFor([&] { return !c.Form->Working(); }, 4 * Timeout * 1000));
    const qint64 took = order.elapsed();
    QVERIFY2(took < 2 * Timeout * 1000, qPrintable(QString("the order took %1 ms").arg(took)));

    // One answer per new tunnel, in list order; nothing about the old ones.
    QVERIFY(c.WaitSent(2 * TunnelCount));
    const auto sent = c.SentJson();
    QCOMPARE(sent.size(), std::size_t(2 * TunnelCount));
    for (int i = 0; i < TunnelCount; ++i) {
        QCOMPARE(QString::fromStdString(sent[TunnelCount + i]["topic"]), reported);
        QCOMPARE(sent[TunnelCount + i]["payload"].get<std::string>(), "2" + std::to_string(i));
    }
    QCOMPARE(c.Runtime->GetTunnelCount(), TunnelCount);
    if (!newServerStalls) {
        QCOMPARE(c.Tunnels()->topLevelItemCount(), TunnelCount);
        QCOMPARE(EchoRoundTrip(secondPorts[0], "new"), std::string("new"));
        return;
    }
    // No forward runs, and the next status refresh finds the session lost and drops what is left.
    QCOMPARE(c.Tunnels()->topLevelItemCount(), 0);
    for (int i = 0; i < TunnelCount; ++i)
        QVERIFY(!c.Runtime->GetTunnel(i)->IsForwardOpen());
    c.Form->UpdateTimerTimer();
    QVERIFY(!c.Runtime->Ssh);
    QCOMPARE(c.Runtime->GetTunnelCount(), 0);
    QCOMPARE(c.Form->Page(), int(EndpointPage));
    // Reading again, the server finds both sessions closed.
    c.Sim.StallSshAfterLogin(false);
    c.Sim.StallSsh({}, false);
    QVERIFY(QTest::qWaitFor([&] { return c.Sim.SshSessions().empty(); }, Deadline));
}

void RuntimeConsoleTest::disconnectOrderObeysOnlyItsOwnTag_data() {
    QTest::addColumn<QString>("topic");
    QTest::addColumn<bool>("obeyed");
    QTest::newRow("other tag") << "disconnect/other" << false;
    QTest::newRow("tag in other case") << "disconnect/TAG1" << false;
    QTest::newRow("no tag") << "disconnect" << false;
    QTest::newRow("same tag") << "disconnect/tag1" << true;
}

void RuntimeConsoleTest::disconnectOrderObeysOnlyItsOwnTag() {
    QFETCH(QString, topic);
    QFETCH(bool, obeyed);
    TConsole c;
    TEchoServer echo;
    QVERIFY(c.Online());
    QVERIFY(c.Attach("tag1", nlohmann::json::array({Tunnel("11", "Echo", echo.Port(), FreeLoopbackPort())})));
    QVERIFY(c.WaitSent(1));

    QCOMPARE(c.Push({{"topic", topic.toStdString()}}), 1);
    // A status order behind it shows when the disconnect order has been handled.
    QCOMPARE(c.Push({{"topic", "status"}}), 1);
    QVERIFY(QTest::qWaitFor([&] { return c.Runtime->Status == StatusOnline; }, Deadline));

    if (obeyed) {
        QVERIFY(c.WaitSent(2));
        const auto sent = c.SentJson();
        QCOMPARE(sent.back()["topic"].get<std::string>(), std::string("disconnected"));
        QCOMPARE(sent.back()["payload"]["id"].get<std::string>(), RuntimeKey);
        QVERIFY(!c.Runtime->Ssh);
        QCOMPARE(c.Runtime->GetTunnelCount(), 0);
        QCOMPARE(c.Form->Page(), int(EndpointPage));
        QCOMPARE(c.Shell.Window.size(), TRuntimeForm::EndpointPageSize);
    } else {
        QCOMPARE(c.Sent().size(), std::size_t(1));
        QVERIFY(c.Runtime->Ssh && c.Runtime->Ssh->Connected());
        QCOMPARE(c.Form->Page(), int(ConnectionPage));
        QCOMPARE(c.Shell.Window.size(), TRuntimeForm::ConnectionPageSize);
    }
}

void RuntimeConsoleTest::lostStreamKeepsTheDeveloperUntilTheSshClientDrops() {
    TConsole c;
    TEchoServer echo;
    QVERIFY(c.Online());
    QVERIFY(c.Attach("t1", nlohmann::json::array({Tunnel("11", "Echo", echo.Port(), FreeLoopbackPort())})));
    QVERIFY(c.WaitSent(1));

    // The stream goes and stays away.
    c.Sim.RefuseStream(1000);
    QCOMPARE(c.Sim.CloseStream(RuntimeKey, true), 1);
    QVERIFY(QTest::qWaitFor([&] { return !c.Stream->IsConnected(); }, Deadline));
    QCoreApplication::processEvents();
    c.Form->WebSocketAfterDisconnect(); // whether or not its queued report has run yet
    QCOMPARE(c.Runtime->Status, int(StatusBusy));
    c.Form->UpdateTimerTimer();
    QCOMPARE(c.StatusLabel()->text(), QString("Connected"));

    const std::size_t sentBefore = c.Sent().size();
    QVERIFY(c.Sim.KillSsh() >= 1);
    QVERIFY(QTest::qWaitFor([&] { return !c.Runtime->Ssh->Connected(); }, Deadline));
    c.Form->UpdateTimerTimer();
    QCOMPARE(c.StatusLabel()->text(), QString("Not connected. Please check your connection"));
    QCOMPARE(c.Form->Page(), int(EndpointPage));
    QCOMPARE(c.Runtime->Status, int(StatusOffline));
    QCOMPARE(c.Sent().size(), sentBefore);
}

void RuntimeConsoleTest::statusOrderWhileAttachedMakesTheConsoleReady() {
    TConsole c;
    TEchoServer echo;
    QVERIFY(c.Online());
    const int port = FreeLoopbackPort();
    QVERIFY(c.Attach("t1", nlohmann::json::array({Tunnel("11", "Echo", echo.Port(), port)})));

    QCOMPARE(c.Push({{"topic", "status"}, {"payload", {{"user", RuntimeKey}, {"status", "2"}}}}), 1);
    QVERIFY(QTest::qWaitFor([&] { return c.Runtime->Status == StatusOnline; }, Deadline));
    c.Form->UpdateTimerTimer();
    QCOMPARE(c.StatusLabel()->text(), QString("Ready to connect"));
    // The connection itself stays until a disconnect order or the button.
    QVERIFY(c.Runtime->Ssh && c.Runtime->Ssh->Connected());
    QCOMPARE(EchoRoundTrip(port, "still open"), std::string("still open"));
}

void RuntimeConsoleTest::disconnectButtonClosesAndTellsTheService() {
    TConsole c;
    TEchoServer echo;
    QVERIFY(c.Online());
    QVERIFY(c.Attach("t1", nlohmann::json::array({Tunnel("11", "Echo", echo.Port(), FreeLoopbackPort())})));
    QVERIFY(c.WaitSent(1));

    QTest::mouseClick(c.Form->findChild<QPushButton*>("DisconnectButton"), Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&] { return !c.Form->Working(); }, Deadline));

    // The status follows the stream at once: the options are open again without waiting for the service.
    QCOMPARE(c.Runtime->Status, int(StatusOnline));
    QCOMPARE(c.StatusLabel()->text(), QString("Ready to connect"));
    QCOMPARE(c.Shell.Tray, int(TrayIdle));
    QCOMPARE(c.Form->Page(), int(EndpointPage));
    QVERIFY(!c.Runtime->Ssh);
    QVERIFY(c.Shell.Errors.isEmpty());
    QVERIFY(c.WaitSent(2));
    const auto sent = c.SentJson();
    QCOMPARE(sent[1]["topic"].get<std::string>(), std::string("disconnected"));
    QCOMPARE(sent[1]["payload"]["id"].get<std::string>(), RuntimeKey);
}

// Challenges as the service might word them; the answer is checked with the stand-in's own bcrypt.
void RuntimeConsoleTest::passwordChallenge_data() {
    QTest::addColumn<QString>("challenge");
    QTest::addColumn<QString>("answerStart"); // empty: no answer at all
    const QString salt = "abcdefghijklmnopqrstuu";
    QTest::newRow("cost 04") << "$2b$04$" + salt << "$2b$04$" + salt;
    QTest::newRow("cost not a number") << "$2b$xx$" + salt << "$2b$10$" + salt;
    QTest::newRow("empty cost") << "$2a$$" + salt << "$2b$10$" + salt;
    QTest::newRow("text after the salt dropped") << "$2b$04$" + salt + "$more" << "$2b$04$" + salt;
    QTest::newRow("cost bcrypt refuses") << "$2b$99$" + salt << "";
    QTest::newRow("salt too short") << "$2b$04$abc" << "";
}

void RuntimeConsoleTest::passwordChallenge() {
    QFETCH(QString, challenge);
    QFETCH(QString, answerStart);
    TConsole c;
    QVERIFY(c.Online());

    QCOMPARE(c.Push({{"topic", "password"}, {"payload", challenge.toStdString()}}), 1);
    // A status order behind it shows when the challenge has been handled.
    c.Runtime->Status = StatusOffline;
    QCOMPARE(c.Push({{"topic", "status"}}), 1);
    QVERIFY(QTest::qWaitFor([&] { return c.Runtime->Status == StatusOnline; }, Deadline));

    if (answerStart.isEmpty()) {
        QVERIFY(c.Sent().empty());
        return;
    }
    QVERIFY(c.WaitSent(1));
    const auto sent = c.SentJson();
    QCOMPARE(sent[0]["topic"].get<std::string>(), std::string("password"));
    const std::string answer = sent[0]["payload"];
    QCOMPARE(answer.size(), std::size_t(60));
    QVERIFY2(QString::fromStdString(answer).startsWith(answerStart), answer.c_str());
    QVERIFY(BcryptAccepts(RuntimePassword, answer));
}

// The whole road with the stand-in as the developer's service: the generate button saves the new password at
// once, the service's challenge is answered with it, and the developer's bytes reach an echo server behind
// the runtime.
void RuntimeConsoleTest::developerConnectsThroughTheServiceWithTheGeneratedPassword() {
    TEchoServer echo(TEchoServer::TPortRange::BelowEphemeral);
    TConsole c;
    QVERIFY(c.Online());
    c.Form->show();

    QToolButton* generate = c.GenerateButton();
    QVERIFY(generate != nullptr && generate->isVisible());
    QTest::mouseClick(generate, Qt::LeftButton);
    QCOMPARE(c.Shell.Saves, 1);
    QCOMPARE(c.Shell.Generated.size(), std::size_t(1));
    QVERIFY(c.Shell.Generated[0].Store);
    const std::string password = c.Preference.Password;
    QVERIFY(password != RuntimePassword);
    QCOMPARE(c.PasswordEdit()->text(), QString::fromStdString(password));

    // The developer gives the endpoint the new password and a tunnel to the echo server, then connects.
    TConfig devConfig;
    TPreference devPreference;
    THttpInterface developer(c.Sim.AccountId(), c.Sim.Settings(), devConfig, devPreference);
    std::string error;
    QVERIFY(!developer.Login(error, 3));
    const std::string base = developer.ApiBase() + "/api/v1/endpoint/" + RuntimeKey;
    std::string body = nlohmann::json{{"password", password}, {"name", "Press 1"}, {"location", "Hall A"}}.dump();
    int status = 0;
    QCOMPARE(developer.Post(base, body, 1, status, error), 200);
    body = nlohmann::json{{"name", "Echo"}, {"ip", "127.0.0.1"}, {"port", std::to_string(echo.Port())}}.dump();
    QCOMPARE(developer.Post(base + "/tunnel", body, 1, status, error), 200);

    std::string reply;
    std::atomic<int> connectStatus{0};
    std::thread connect([&] {
        std::string text;
        connectStatus = developer.PostLongWait(base + "/connect", reply, 1, text);
    });
    const bool answered = QTest::qWaitFor([&] { return connectStatus != 0; }, 30000);
    connect.join();
    QVERIFY(answered);
    QCOMPARE(connectStatus.load(), 200);
    QCOMPARE(c.Runtime->Status, int(StatusBusy));

    // The tunnel the developer added is the second of the endpoint; reach the echo server through its port.
    const auto connectReply = nlohmann::json::parse(reply);
    int serverPort = 0;
    for (const auto& tunnel : connectReply["tunnels"])
        serverPort = std::stoi(tunnel["sshPort"].get<std::string>());
    const auto runtimeTunnels = c.Tunnels()->topLevelItemCount();
    QVERIFY(runtimeTunnels >= 1);
    QCOMPARE(EchoRoundTrip(serverPort, "hello runtime"), std::string("hello runtime"));
}

void RuntimeConsoleTest::personalPasswordIsMaskedAndHasNoGenerateButton() {
    TConsole c;
    c.Preference.CustomPassword = true;
    c.Form->show();
    QCOMPARE(c.PasswordEdit()->echoMode(), QLineEdit::Password);
    QVERIFY(!c.GenerateButton()->isVisible());
    QCOMPARE(c.PasswordEdit()->text(), QString::fromStdString(RuntimePassword));

    // The options dialog turned the personal password off and stored a generated one.
    c.Preference.CustomPassword = false;
    c.Preference.Password = "Generated-1";
    BroadcastToForms(UM_UPDATE_PASSWORD);
    QCOMPARE(c.PasswordEdit()->echoMode(), QLineEdit::Normal);
    QVERIFY(c.GenerateButton()->isVisible());
    QCOMPARE(c.PasswordEdit()->text(), QString("Generated-1"));
}

void RuntimeConsoleTest::textsFollowTheLanguage() {
    TConsole c;
    c.Texts.SetFormNotifier([] { BroadcastToForms(UM_UPDATE_TEXTS); });
    auto* button = c.Form->findChild<QPushButton*>("DisconnectButton");
    QCOMPARE(button->text(), QString("Disconnect"));
    QCOMPARE(c.GenerateButton()->toolTip(), QString("Generate new password"));

    c.Form->show();
    QCOMPARE(c.StatusLabel()->text(), QString("Connecting..."));

    QVERIFY(!c.Texts.SetLanguage(1040, true));
    // The status line too, without waiting for the next refresh.
    QCOMPARE(c.StatusLabel()->text(), QString::fromStdString(c.Texts.GetText("Status", "NotReady", "")));
    QVERIFY(c.StatusLabel()->text() != "Not ready. Please check your connection");
    const QString italian = QString::fromStdString(c.Texts.GetText("RuntimeForm", "DisconnectButton", ""));
    QVERIFY(!italian.isEmpty());
    QCOMPARE(button->text(), italian);
    QVERIFY(c.GenerateButton()->toolTip() != "Generate new password");
    QCOMPARE(c.Tunnels()->headerItem()->text(1),
             QString::fromStdString(c.Texts.GetText("RuntimeForm", "ColumnLocalAddress", "")));
}

QTEST_MAIN(RuntimeConsoleTest)
#include "runtime_test.moc"
