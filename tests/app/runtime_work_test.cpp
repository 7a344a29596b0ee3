// The runtime console's slow work off the window's thread: a costly password challenge and a connect order
// whose SSH server stops answering leave the event loop free (its longest gap is measured), stream messages
// and the Disconnect button that come meanwhile are handled in order, the exit and the console's end during
// the work end it promptly, and the console's state after the error box is the one the stream left.

#include "RuntimeFixture.h"

#include <QElapsedTimer>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <future>
#include <system_error>
#include <unistd.h>

using namespace qv;
using namespace qv::app;
using namespace qv::app::test;

namespace {

// The longest the event loop may stop while work runs: far below the faults it guards against (a stalled SSH
// connect held the window for the whole 15 s timeout, a cost-16 challenge for 4 s), and generous enough for
// a loaded 2-core machine running sanitizer builds beside it.
constexpr qint64 MaxGapMs = 2000;

// The longest gap between the ticks of a 5 ms timer on the main thread: how long the window stopped
// answering.
class TGapMeter {
public:
    TGapMeter() {
        Clock.start();
        Ticker.setInterval(5);
        QObject::connect(&Ticker, &QTimer::timeout, [this] {
            const qint64 now = Clock.elapsed();
            Longest = std::max(Longest, now - Last);
            Last = now;
        });
        Ticker.start();
    }
    qint64 LongestGap() const { return std::max(Longest, Clock.elapsed() - Last); }

private:
    QElapsedTimer Clock;
    QTimer Ticker;
    qint64 Last = 0;
    qint64 Longest = 0;
};

// A server that accepts the TCP connection and never says anything.
struct TSilentServer {
    TSilentServer() : Fd(ListenOnLoopback(Port)) {}
    ~TSilentServer() {
        if (Fd >= 0) close(Fd);
    }
    int Port = 0;
    int Fd = -1;
};

nlohmann::json Topics(const std::vector<nlohmann::json>& sent, std::size_t from) {
    nlohmann::json topics = nlohmann::json::array();
    for (std::size_t i = from; i < sent.size(); ++i)
        topics.push_back(sent[i]["topic"].get<std::string>() +
                         (sent[i]["payload"].is_string() ? " " + sent[i]["payload"].get<std::string>() : ""));
    return topics;
}

// The console online, and with attachedFirst attached to connection "t0" (one tunnel to echo) and answered.
bool OnlineAndAttached(TConsole& c, TEchoServer& echo, bool attachedFirst) {
    if (!c.Online()) return false;
    return !attachedFirst ||
           (c.Attach("t0", nlohmann::json::array({Tunnel("1", "First", echo.Port(), FreeLoopbackPort())})) &&
            c.WaitSent(1));
}

// Holds the next job of the console's worker until released (or until it goes), so that what arrives meanwhile
// is held behind it for sure.
class TJobGate {
public:
    TJobGate() {
        TRuntimeWorker::SetStartHookForTest([this, open = Open.get_future().share()](std::function<void()>& job) {
            if (Used) return;
            Used = true;
            job = [open, inner = std::move(job)] {
                open.wait();
                inner();
            };
        });
    }
    ~TJobGate() {
        Release();
        TRuntimeWorker::SetStartHookForTest({});
    }
    void Release() {
        if (!Released) Open.set_value();
        Released = true;
    }

private:
    std::promise<void> Open;
    bool Used = false;
    bool Released = false;
};

}  // namespace

class RuntimeWorkTest : public QObject {
    Q_OBJECT

private slots:
    void passwordChallengeCost_data();
    void passwordChallengeCost();
    void stalledConnectOrder_data();
    void stalledConnectOrder();
    void exitDuringTheWork_data();
    void exitDuringTheWork();
    void errorBoxWhileStreamMessagesArrive_data();
    void errorBoxWhileStreamMessagesArrive();
    void connectOrderGivesUpTheButtonsCloseWithoutABox();
    void heldEventsKeepTheirPreemption_data();
    void heldEventsKeepTheirPreemption();
    void workerThreadThatCannotStart();
};

// The service chooses the challenge's cost; above the bound it gets no answer, as a challenge that bcrypt
// refuses, and no cost holds the window.
void RuntimeWorkTest::passwordChallengeCost_data() {
    QTest::addColumn<int>("cost");
    QTest::addColumn<bool>("answered");
    QTest::newRow("the highest cost answered") << MaxChallengeCost << true;
    QTest::newRow("one above it") << MaxChallengeCost + 1 << false;
    QTest::newRow("cost 16") << 16 << false;
}

void RuntimeWorkTest::passwordChallengeCost() {
    QFETCH(int, cost);
    QFETCH(bool, answered);
    TConsole c;
    QVERIFY(c.Online());
    const QString challenge = QString("$2b$%1$abcdefghijklmnopqrstuu").arg(cost, 2, 10, QChar('0'));

    TGapMeter meter;
    QCOMPARE(c.Push({{"topic", "password"}, {"payload", challenge.toStdString()}}), 1);
    // A status order behind it shows when the challenge has been handled.
    c.Runtime->Status = StatusOffline;
    QCOMPARE(c.Push({{"topic", "status"}}), 1);
    QVERIFY(QTest::qWaitFor([&] { return c.Runtime->Status == StatusOnline; }, Deadline));
    const qint64 gap = meter.LongestGap();
    QVERIFY2(gap < MaxGapMs, qPrintable(QString("the window stopped for %1 ms").arg(gap)));

    if (!answered) {
        QVERIFY(c.Sent().empty());
        return;
    }
    QVERIFY(c.WaitSent(1));
    const std::string answer = c.SentJson()[0]["payload"];
    QVERIFY2(QString::fromStdString(answer).startsWith(challenge), answer.c_str());
    QVERIFY(BcryptAccepts(RuntimePassword, answer));
}

// A connect order meets an SSH server that accepts the TCP connection and then says nothing (or one that
// stops after the login); what comes meanwhile is handled in order, and the window never waits for the
// server. The SSH timeout is the default 15 s: waiting it out would show as a gap far above the bound.
void RuntimeWorkTest::stalledConnectOrder_data() {
    QTest::addColumn<bool>("afterLogin");    // the stand-in stops after the login, instead of a silent server
    QTest::addColumn<bool>("attachedFirst"); // a connection is open before the order, which replaces it
    QTest::addColumn<QStringList>("meanwhile");
    QTest::addColumn<QStringList>("sent");   // topics (and payloads) the service receives from the order on
    QTest::addColumn<QString>("tagAfter");   // the connection open in the end ("" = none)

    QTest::newRow("its disconnect order") << false << false << QStringList{"disconnect t1"}
                                          << QStringList{"disconnected"} << "";
    QTest::newRow("a second connect order") << false << false << QStringList{"connect t2"}
                                            << QStringList{"connected 21"} << "t2";
    QTest::newRow("its disconnect, then a second connect order")
        << false << false << QStringList{"disconnect t1", "connect t2"}
        << QStringList{"disconnected", "connected 21"} << "t2";
    QTest::newRow("another connection's disconnect order") << false << false << QStringList{"disconnect t0"}
                                                           << QStringList{} << "";
    QTest::newRow("the Disconnect button, replacing a connection")
        << false << true << QStringList{"button"} << QStringList{"disconnected"} << "";
    QTest::newRow("stalled after the login, its disconnect order")
        << true << false << QStringList{"disconnect t1"} << QStringList{"disconnected"} << "";
}

void RuntimeWorkTest::stalledConnectOrder() {
    QFETCH(bool, afterLogin);
    QFETCH(bool, attachedFirst);
    QFETCH(QStringList, meanwhile);
    QFETCH(QStringList, sent);
    QFETCH(QString, tagAfter);
    TConsole c;
    TEchoServer echo;
    TSilentServer silent;
    QVERIFY(silent.Fd >= 0);
    QVERIFY(OnlineAndAttached(c, echo, attachedFirst));
    const std::size_t sentBefore = c.Sent().size();
    if (afterLogin) c.Sim.StallSshAfterLogin();

    TGapMeter meter;
    const nlohmann::json tunnels = nlohmann::json::array({Tunnel("11", "Echo", echo.Port(), FreeLoopbackPort())});
    QCOMPARE(c.Push(c.ConnectOrder("t1", tunnels, afterLogin ? -1 : silent.Port)), 1);
    QVERIFY(QTest::qWaitFor([&] { return c.Form->Working(); }, Deadline));
    // The work waits for the server: the login passed when it stalls after it.
    if (afterLogin) QVERIFY(QTest::qWaitFor([&] { return !c.Sim.SshSessions().empty(); }, Deadline));
    for (const QString& step : meanwhile) {
        const QStringList words = step.split(' ');
        if (words[0] == "button") {
            QCOMPARE(c.Form->Page(), int(ConnectionPage));
            QTest::mouseClick(c.Form->findChild<QPushButton*>("DisconnectButton"), Qt::LeftButton);
        } else if (words[0] == "disconnect") {
            QCOMPARE(c.Push({{"topic", "disconnect/" + words[1].toStdString()}}), 1);
        } else {
            const nlohmann::json second = nlohmann::json::array({Tunnel("21", "Second", echo.Port(), FreeLoopbackPort())});
            QCOMPARE(c.Push(c.ConnectOrder(words[1].toStdString(), second)), 1);
        }
    }
    // What the service receives from the order on; a tunnel of an order given up is reported failed or,
    // given up before its forward was asked for, not at all.
    auto topics = [&] {
        QStringList list;
        for (const auto& topic : Topics(c.SentJson(), sentBefore)) list << QString::fromStdString(topic);
        if (afterLogin) list.removeAll("error 11");
        return list;
    };
    QVERIFY(QTest::qWaitFor([&] { return !c.Form->Working() && topics().size() >= sent.size(); }, Deadline));
    const qint64 gap = meter.LongestGap();
    QVERIFY2(gap < MaxGapMs, qPrintable(QString("the window stopped for %1 ms").arg(gap)));
    // Reading again, the server finds the stalled session closed.
    c.Sim.StallSshAfterLogin(false);
    c.Sim.StallSsh({}, false);

    QCOMPARE(topics(), sent);
    if (tagAfter.isEmpty()) {
        // Nothing open, here or on the server.
        QVERIFY(!c.Runtime->Ssh);
        QCOMPARE(c.Runtime->GetTunnelCount(), 0);
        QCOMPARE(c.Form->Page(), int(EndpointPage));
        QCOMPARE(c.Runtime->Status, int(StatusOnline));
        QVERIFY(QTest::qWaitFor([&] { return c.Sim.SshSessions().empty(); }, Deadline));
    } else {
        QCOMPARE(QString::fromStdString(c.Form->ConnectionTag()), tagAfter);
        QCOMPARE(c.Runtime->Status, int(StatusBusy));
        QCOMPARE(c.Form->Page(), int(ConnectionPage));
        QCOMPARE(c.Tunnels()->topLevelItemCount(), 1);
        QCOMPARE(c.Tunnels()->topLevelItem(0)->text(0), QString("Second"));
    }
    QVERIFY(c.Form->findChild<QPushButton*>("DisconnectButton")->isEnabled());
}

// The program ends while a connect order waits for a silent server: the work is given up and joined at
// once, the service is told "disconnected", and nothing reaches the console after it is gone.
void RuntimeWorkTest::exitDuringTheWork_data() {
    QTest::addColumn<bool>("exitCommand");  // the exit command's close first, else the console just ends
    QTest::addColumn<bool>("streamLost");   // the stream drops (and comes back) during the work
    QTest::newRow("exit") << true << false;
    QTest::newRow("exit after the stream came back") << true << true;
    QTest::newRow("console destroyed") << false << false;
}

void RuntimeWorkTest::exitDuringTheWork() {
    QFETCH(bool, exitCommand);
    QFETCH(bool, streamLost);
    TConsole c;
    TSilentServer silent;
    QVERIFY(silent.Fd >= 0);
    QVERIFY(c.Online());
    const nlohmann::json tunnels = nlohmann::json::array({Tunnel("11", "Echo", 7, FreeLoopbackPort())});
    QCOMPARE(c.Push(c.ConnectOrder("t1", tunnels, silent.Port)), 1);
    QVERIFY(QTest::qWaitFor([&] { return c.Form->Working(); }, Deadline));
    if (streamLost) {
        // The stream counts an opening only once its connect returns, which can be after the console is
        // online: with the first one counted, only the reopening passes the count.
        QVERIFY(QTest::qWaitFor([&] { return c.Stream->OpenCount() > 0; }, Deadline));
        const unsigned opens = c.Stream->OpenCount();
        QCOMPARE(c.Sim.CloseStream(RuntimeKey, true), 1);
        QVERIFY(QTest::qWaitFor([&] { return c.Stream->OpenCount() > opens && c.Stream->IsConnected(); },
                                Deadline));
    }

    QElapsedTimer ending;
    ending.start();
    if (exitCommand) {
        c.Form->CloseConnection(true);
        QVERIFY(!c.Form->Working());
        QVERIFY(!c.Runtime->Ssh);
        QCOMPARE(c.Runtime->GetTunnelCount(), 0);
    }
    c.Form.reset();
    const qint64 took = ending.elapsed();
    QVERIFY2(took < MaxGapMs, qPrintable(QString("ending took %1 ms").arg(took)));
    // Whatever the work posted is dropped, not run on the console that is gone.
    QTest::qWait(200);
    if (!exitCommand) return;
    QVERIFY(c.WaitSent(1));
    const auto last = c.SentJson().back();
    QVERIFY2(last == nlohmann::json({{"topic", "disconnected"}, {"payload", {{"id", RuntimeKey}}}}),
             last.dump().c_str());
}

// The Disconnect button's close fails (the server stopped answering the cancel) and its error box is open
// while the service's stream messages arrive: they are handled at once, and when the box closes the console
// shows what they left, with every control usable.
void RuntimeWorkTest::errorBoxWhileStreamMessagesArrive_data() {
    QTest::addColumn<QStringList>("meanwhile");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("page");
    QTest::addColumn<int>("tray");
    QTest::newRow("a connect order") << QStringList{"connect t2"} << int(StatusBusy) << "Connected"
                                     << int(ConnectionPage) << int(TrayConnected);
    QTest::newRow("a connect order and its disconnect order")
        << QStringList{"connect t2", "disconnect t2"} << int(StatusOnline) << "Ready to connect"
        << int(EndpointPage) << int(TrayIdle);
    QTest::newRow("a status order") << QStringList{"status"} << int(StatusOnline) << "Ready to connect"
                                    << int(EndpointPage) << int(TrayIdle);
}

void RuntimeWorkTest::errorBoxWhileStreamMessagesArrive() {
    QFETCH(QStringList, meanwhile);
    QFETCH(int, status);
    QFETCH(QString, line);
    QFETCH(int, page);
    QFETCH(int, tray);
    const TScopedSshTimeout shortTimeout(2);
    TConsole c;
    TEchoServer echo;
    QVERIFY(c.Online());
    QVERIFY(c.Attach("t1", nlohmann::json::array({Tunnel("11", "Echo", echo.Port(), FreeLoopbackPort())})));
    QVERIFY(c.WaitSent(1));
    QVERIFY(c.Sim.StallSsh() >= 1);

    std::size_t expected = 2; // the first order's tunnel, then "disconnected" of the button
    c.WhileBoxOpen = [&] {
        for (const QString& step : meanwhile) {
            const QStringList words = step.split(' ');
            if (words[0] == "connect") {
                const nlohmann::json tunnels = nlohmann::json::array({Tunnel("21", "Second", echo.Port(), FreeLoopbackPort())});
                QCOMPARE(c.Push(c.ConnectOrder(words[1].toStdString(), tunnels)), 1);
                QVERIFY(QTest::qWaitFor([&] { return c.Runtime->Status == StatusBusy && !c.Form->Working(); },
                                        Deadline));
                expected += 1;
            } else if (words[0] == "disconnect") {
                QCOMPARE(c.Push({{"topic", "disconnect/" + words[1].toStdString()}}), 1);
                expected += 1;
            } else {
                QCOMPARE(c.Push({{"topic", "status"}}), 1);
            }
        }
        // Handled while the box is open: what they sent is there, and no work is left.
        QVERIFY(c.WaitSent(expected));
        QVERIFY(QTest::qWaitFor([&] { return !c.Form->Working(); }, Deadline));
    };
    c.Form->UpdateTimerTimer();
    QTest::mouseClick(c.Form->findChild<QPushButton*>("DisconnectButton"), Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&] { return c.BoxesShown == 1 && !c.Form->Working(); }, Deadline));
    QCOMPARE(c.Shell.Errors.size(), 1);

    QCOMPARE(c.Runtime->Status, status);
    QCOMPARE(c.StatusLabel()->text(), line);
    QCOMPARE(c.Form->Page(), page);
    QCOMPARE(c.Shell.Tray, tray);
    QVERIFY(c.Form->findChild<QPushButton*>("DisconnectButton")->isEnabled());
    QCOMPARE(c.Sent().size(), expected);
}

// The Disconnect button's close waits for a stalled server to cancel its forwards when a new connect order
// comes: the close is given up (the new connection does not wait a timeout for it), the service is still told
// "disconnected", and the failure on purpose shows no box.
void RuntimeWorkTest::connectOrderGivesUpTheButtonsCloseWithoutABox() {
    TConsole c;
    TEchoServer echo;
    QVERIFY(c.Online());
    QVERIFY(c.Attach("t1", nlohmann::json::array({Tunnel("11", "Echo", echo.Port(), FreeLoopbackPort())})));
    QVERIFY(c.WaitSent(1));
    QVERIFY(c.Sim.StallSsh() >= 1);

    TGapMeter meter;
    QElapsedTimer took;
    took.start();
    QTest::mouseClick(c.Form->findChild<QPushButton*>("DisconnectButton"), Qt::LeftButton);
    QVERIFY(c.Form->Working());
    QVERIFY(!c.Form->findChild<QPushButton*>("DisconnectButton")->isEnabled());
    QCOMPARE(c.Push(c.ConnectOrder("t2", nlohmann::json::array({Tunnel("21", "Second", echo.Port(), FreeLoopbackPort())}))), 1);
    QVERIFY(QTest::qWaitFor([&] { return c.Runtime->Status == StatusBusy && c.Form->ConnectionTag() == "t2" &&
                                         !c.Form->Working(); },
                            Deadline));
    // The default SSH timeout (15 s) was not waited out.
    QVERIFY2(took.elapsed() < 5000, qPrintable(QString("%1 ms").arg(took.elapsed())));
    QVERIFY(meter.LongestGap() < MaxGapMs);
    QVERIFY(c.WaitSent(3));
    const auto sent = c.SentJson();
    QCOMPARE(sent[1]["topic"].get<std::string>(), std::string("disconnected"));
    QCOMPARE(sent[2]["topic"].get<std::string>(), std::string("connected"));
    QCOMPARE(c.BoxesShown, 0);
    QVERIFY(c.Form->findChild<QPushButton*>("DisconnectButton")->isEnabled());
    c.Sim.StallSsh({}, false);
}

// What arrives while a password answer is worked on waits for it, and is then handled exactly as if it had just
// arrived: work that a held event starts is given up by what is held behind it. Otherwise the held connect
// order (to a silent server) or the Disconnect button's close (of a stalled server) runs its whole 15 s SSH
// timeout, and a held disconnect order finds no tag and tells the service nothing.
void RuntimeWorkTest::heldEventsKeepTheirPreemption_data() {
    QTest::addColumn<bool>("attachedFirst"); // a connection is open (its server stalled) before the challenge
    QTest::addColumn<QStringList>("held");
    QTest::addColumn<QStringList>("sent");   // topics (and payloads) the service receives after the answer
    QTest::addColumn<QString>("tagAfter");   // the connection open in the end ("" = none)
    QTest::newRow("a connect order and its disconnect order")
        << false << QStringList{"connect t1", "disconnect t1"} << QStringList{"disconnected"} << "";
    QTest::newRow("a connect order and the Disconnect button")
        << false << QStringList{"connect t1", "button"} << QStringList{"disconnected"} << "";
    QTest::newRow("the Disconnect button and a connect order")
        << true << QStringList{"button", "connect t2"} << QStringList{"disconnected", "connected 21"} << "t2";
}

void RuntimeWorkTest::heldEventsKeepTheirPreemption() {
    QFETCH(bool, attachedFirst);
    QFETCH(QStringList, held);
    QFETCH(QStringList, sent);
    QFETCH(QString, tagAfter);
    TConsole c;
    TEchoServer echo;
    TSilentServer silent;
    QVERIFY(silent.Fd >= 0);
    QVERIFY(OnlineAndAttached(c, echo, attachedFirst));
    if (attachedFirst) QVERIFY(c.Sim.StallSsh() >= 1);
    TJobGate gate;
    QCOMPARE(c.Push({{"topic", "password"}, {"payload", "$2b$04$abcdefghijklmnopqrstuu"}}), 1);
    QVERIFY(QTest::qWaitFor([&] { return c.Form->Working(); }, Deadline));
    for (const QString& step : held) {
        const QStringList words = step.split(' ');
        if (words[0] == "button") {
            QTest::mouseClick(c.Form->findChild<QPushButton*>("DisconnectButton"), Qt::LeftButton);
        } else if (words[0] == "disconnect") {
            QCOMPARE(c.Push({{"topic", "disconnect/" + words[1].toStdString()}}), 1);
        } else {
            // The first order goes to the silent server, a later one to the stand-in.
            const bool first = words[1] == "t1";
            const nlohmann::json tunnels = nlohmann::json::array(
                {Tunnel(first ? "11" : "21", "Second", echo.Port(), FreeLoopbackPort())});
            QCOMPARE(c.Push(c.ConnectOrder(words[1].toStdString(), tunnels, first ? silent.Port : -1)), 1);
        }
        // Held in this order.
        const std::size_t count = &step - held.data() + 1;
        QVERIFY(QTest::qWaitFor([&] { return c.Form->HeldEvents() == count; }, Deadline));
    }
    const std::size_t sentBefore = c.Sent().size();
    QElapsedTimer took;
    took.start();
    gate.Release();

    auto topics = [&] {
        QStringList list;
        for (const auto& topic : Topics(c.SentJson(), sentBefore))
            if (topic.get<std::string>().rfind("password", 0) != 0) list << QString::fromStdString(topic);
        return list;
    };
    QVERIFY(QTest::qWaitFor([&] { return !c.Form->Working() && c.Form->HeldEvents() == 0 &&
                                         topics().size() >= sent.size(); },
                            Deadline));
    // The default SSH timeout (15 s) was not waited out.
    QVERIFY2(took.elapsed() < 5000, qPrintable(QString("%1 ms").arg(took.elapsed())));
    c.Sim.StallSsh({}, false);
    QCOMPARE(topics(), sent);
    if (!tagAfter.isEmpty()) QCOMPARE(QString::fromStdString(c.Form->ConnectionTag()), tagAfter);
    QCOMPARE(c.Runtime->Status, int(tagAfter.isEmpty() ? StatusOnline : StatusBusy));
    QCOMPARE(c.Form->Page(), int(tagAfter.isEmpty() ? EndpointPage : ConnectionPage));
    if (tagAfter.isEmpty()) QVERIFY(!c.Runtime->Ssh);
    QVERIFY(c.Form->findChild<QPushButton*>("DisconnectButton")->isEnabled());
}

// A job whose thread cannot be started leaves the console working on nothing: what comes next is handled.
void RuntimeWorkTest::workerThreadThatCannotStart() {
    TConsole c;
    QVERIFY(c.Online());
    int starts = 0;
    TRuntimeWorker::SetStartHookForTest([&starts](std::function<void()>&) {
        if (++starts == 1) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
    struct TUnhook {
        ~TUnhook() { TRuntimeWorker::SetStartHookForTest({}); }
    } unhook;
    const nlohmann::json challenge = {{"topic", "password"}, {"payload", "$2b$04$abcdefghijklmnopqrstuu"}};
    QCOMPARE(c.Push(challenge), 1);
    QVERIFY(QTest::qWaitFor([&] { return starts == 1; }, Deadline));
    QVERIFY(!c.Form->Working());
    c.Runtime->Status = StatusOffline;
    QCOMPARE(c.Push({{"topic", "status"}}), 1);
    QVERIFY(QTest::qWaitFor([&] { return c.Runtime->Status == StatusOnline; }, Deadline));
    // The next challenge gets its thread and its answer.
    QCOMPARE(c.Push(challenge), 1);
    QVERIFY(c.WaitSent(1));
    QVERIFY(BcryptAccepts(RuntimePassword, c.SentJson()[0]["payload"]));
}

QTEST_MAIN(RuntimeWorkTest)
#include "runtime_work_test.moc"
