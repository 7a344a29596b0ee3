// The developer console's modal boxes (the delete question, the editor of Add and Edit, the error box, the
// auto-disconnect question) with stream messages arriving while each is open and the timers ticking in its
// loop: once the box is answered the console follows the endpoints and the stream as they are, no control is
// left disabled with nothing to wait for, and an answer never acts on a connection it was not asked about.
// Connection workers are stopped: the tests set the connection states themselves.

#include "DeveloperFixture.h"

#include "Jsonparser.h"

using namespace qv;
using namespace qv::app;
using namespace qv::app::test;
using nlohmann::json;
using State = TConnectionState;

Q_DECLARE_METATYPE(qv::TConnectionState)

namespace {

const std::string Selected = "RT-00000001";

// Every control that a connection locks is free again when there is none to follow; a connection in
// progress has the display's timer (or the error's acknowledgement) to move it on.
void CheckNothingWaitsForNothing(const TConsoleFixture& f, const char* when) {
    const TDeveloper* endpoint = f.Form->SelectedEndpoint();
    const State state = endpoint ? endpoint->State.load() : State::Idle;
    const QByteArray where = QByteArray(when) + ", state " + QByteArray::number(int(state));
    if (!endpoint) QVERIFY2(!f.Timer("ConnectionTimer")->isActive(), where + ": the timer follows nothing");
    if (state == State::Idle) {
        QVERIFY2(f.Tiles()->isEnabled(), where + ": the list");
        QVERIFY2(f.Button("UpdateEndpointToolButton")->isEnabled(), where + ": Update");
        QVERIFY2(f.Button("AddEndpointToolButton")->isEnabled(), where + ": Add");
        QVERIFY2(!f.Button("DisconnectToolButton")->isEnabled(), where + ": Disconnect");
    } else if (state == State::Error) {
        QVERIFY2(f.Timer("ConnectionTimer")->isActive() || f.Timer("ShowErrorTimer")->isActive(),
                 where + ": nothing shows or acknowledges the error");
    } else {
        QVERIFY2(f.Timer("ConnectionTimer")->isActive(), where + ": nothing follows the connection");
        QVERIFY2(!f.Tiles()->isEnabled(), where + ": the list stays with the connection");
    }
}

} // namespace

class DeveloperModalTest : public QObject {
    Q_OBJECT

private slots:
    void streamMessageWhileABoxIsOpen_data() {
        QTest::addColumn<QString>("box");
        QTest::addColumn<QByteArray>("message"); // "%1" stands for the selected endpoint's first tunnel id
        QTest::addColumn<State>("after");        // the selected endpoint's state once the box is answered
        QTest::addColumn<int>("tiles");
        const QByteArray connect = R"({"topic":"connect"})";
        const QByteArray connected = R"({"topic":"connected/T","payload":"%1"})";
        const QByteArray disconnect = R"({"topic":"disconnect/T"})";
        const QByteArray offline = R"({"topic":"status","payload":{"user":"RT-00000001","status":"0"}})";
        const QByteArray busy = R"({"topic":"status","payload":{"user":"RT-00000001","status":"2"}})";
        const QByteArray online = R"({"topic":"status","payload":{"user":"RT-00000001","status":"1"}})";
        // The delete question, answered Yes: a connection that began meanwhile keeps its endpoint.
        QTest::newRow("delete, connect") << "delete" << connect << State::RequireConnectionData << 2;
        QTest::newRow("delete, connected") << "delete" << connected << State::Idle << 1;
        QTest::newRow("delete, disconnect") << "delete" << disconnect << State::Idle << 1;
        QTest::newRow("delete, status") << "delete" << busy << State::Idle << 1;
        // Add, the editor creating an endpoint: the new tile is selected unless a connection began.
        QTest::newRow("add, connect") << "add" << connect << State::RequireConnectionData << 3;
        QTest::newRow("add, connected") << "add" << connected << State::Idle << 3;
        QTest::newRow("add, disconnect") << "add" << disconnect << State::Idle << 3;
        QTest::newRow("add, status") << "add" << offline << State::Idle << 3;
        // Edit, confirmed.
        QTest::newRow("edit, connect") << "edit" << connect << State::RequireConnectionData << 2;
        QTest::newRow("edit, connected") << "edit" << connected << State::Idle << 2;
        QTest::newRow("edit, disconnect") << "edit" << disconnect << State::Idle << 2;
        QTest::newRow("edit, status") << "edit" << busy << State::Idle << 2;
        // The connection display's error box: no new request before the error is acknowledged.
        QTest::newRow("error, connect") << "error" << connect << State::Error << 2;
        QTest::newRow("error, connected") << "error" << connected << State::Error << 2;
        QTest::newRow("error, disconnect") << "error" << disconnect << State::Error << 2;
        QTest::newRow("error, status") << "error" << offline << State::Error << 2;
        // The auto-disconnect question, answered Yes, while connected (the service reporting it in use).
        QTest::newRow("question, connect") << "question" << connect << State::Disconnection << 2;
        QTest::newRow("question, connected") << "question" << connected << State::Disconnection << 2;
        QTest::newRow("question, disconnect") << "question" << disconnect << State::Disconnection << 2;
        QTest::newRow("question, status online") << "question" << online << State::RequireConnectionData << 2;
    }
    void streamMessageWhileABoxIsOpen() {
        QFETCH(QString, box);
        QFETCH(QByteArray, message);
        QFETCH(State, after);
        QFETCH(int, tiles);
        TConsoleFixture f;
        f.Show();
        f.StopWorkers();
        f.Form->ConnectedWaitRounds = 2;
        f.Form->ConnectedWaitInterval = std::chrono::milliseconds(10);
        TDeveloper* endpoint = f.Endpoint(Selected);
        QCOMPARE(f.Form->SelectedEndpoint(), endpoint);
        endpoint->Status = box == "question" ? StatusBusy : StatusOnline;
        f.Form->ConnectionTag = "T";
        const std::string text =
            QString::fromUtf8(message).arg(QString::fromStdString(endpoint->GetTunnel(0)->Id)).toStdString();
        bool delivered = false;
        // The message arrives, and the box's loop serves the timers for a while before the answer.
        const auto during = [&] {
            delivered = true;
            f.Form->WebSocketMessage(text);
            QTest::qWait(1200);
        };
        const auto answering = [&](int answer) {
            TDialogs::SetTestHook([&, answer](const TDialogRequest&) {
                during();
                return TDialogAnswer{answer, false};
            });
        };

        if (box == "delete") {
            answering(mrYes);
            f.Form->DeleteEndpointToolButtonClick();
        } else if (box == "add" || box == "edit") {
            f.Form->SetEditorHook([&](TDeveloper& edited) {
                during();
                if (&edited == endpoint) return int(mrOk);
                edited.SetKeyId("RT-0000-0003");
                edited.Name = "Mixer";
                std::unique_ptr<TDeveloper> owned(&edited);
                const std::string error = f.Endpoints.AddEndpoint(owned, *f.Http);
                if (owned) (void)owned.release();
                return error.empty() ? int(mrOk) : int(mrCancel);
            });
            box == "add" ? f.Form->AddEndpointToolButtonClick() : f.Form->EditEndpointToolButtonClick();
        } else if (box == "error") {
            endpoint->ErrorText = "Connection refused";
            endpoint->State = State::Error;
            f.Shell.WhileErrorBoxOpen = during;
            f.Form->ConnectionTimerTimer();
        } else {
            f.Preference.AutoDisconnectMinutes = 1;
            endpoint->State = State::Connected;
            f.Form->ConnectionTimerTimer(); // the connection shown: the count starts
            answering(mrYes);
            f.Clock.Advance(std::chrono::minutes(1));
            f.Form->InactivityTimerTimer();
        }
        QVERIFY(delivered);
        QCOMPARE(f.Tiles()->count(), tiles);
        // A connection that began while the box was open keeps the display (and its endpoint selected).
        if (after != State::Idle) QCOMPARE(f.Form->SelectedEndpoint(), endpoint);
        const TDeveloper* selected = f.Form->SelectedEndpoint();
        QCOMPARE(int(selected ? selected->State.load() : State::Idle), int(after));
        CheckNothingWaitsForNothing(f, "after the box");

        // The connection (if any) ends: the console is as usable as before the box.
        for (int i = 0; i < f.Endpoints.GetCount(); ++i)
            if (auto* developer = dynamic_cast<TDeveloper*>(f.Endpoints.GetEndpoint(i))) {
                developer->State = State::Idle;
                developer->ErrorAcknowledged = false;
            }
        f.Form->ConnectionTimerTimer();
        f.Form->UpdateTimerTimer();
        QTRY_VERIFY_WITH_TIMEOUT(!f.Timer("ShowErrorTimer")->isActive(), 3000);
        CheckNothingWaitsForNothing(f, "once the connection ended");
        QVERIFY(!f.Timer("ConnectionTimer")->isActive());
    }

    // The question answered Yes speaks for the connection it was asked about: one that replaced it while the
    // question was open (the tile rule asked again) is neither ended nor reported over to the service, and
    // its own inactivity count runs.
    void questionAnsweredAfterAReconnectLeavesTheNewConnection() {
        TConsoleFixture f;
        f.Show();
        f.StopWorkers();
        f.Preference.AutoDisconnectMinutes = 1;
        TDeveloper* endpoint = f.Endpoint(Selected);
        endpoint->Status = StatusBusy;
        endpoint->State = State::Connected;
        f.Form->ConnectionTimerTimer();
        f.Sim.ClearRecords();
        bool askedAgain = false;
        TDialogs::SetTestHook([&](const TDialogRequest&) {
            // The service gave up the old connection; the console asked again, and the new one came up.
            endpoint->Status = StatusOnline;
            f.Form->UpdateTimerTimer();
            askedAgain = endpoint->State.load() == State::RequireConnectionData;
            endpoint->Grants = endpoint->Grants + 1;
            endpoint->Status = StatusBusy;
            endpoint->State = State::Connected;
            f.Form->ConnectionTimerTimer();
            return TDialogAnswer{mrYes, false};
        });
        f.Clock.Advance(std::chrono::minutes(1));
        f.Form->InactivityTimerTimer();
        QVERIFY(askedAgain);
        QCOMPARE(int(endpoint->State.load()), int(State::Connected));
        QVERIFY(f.Timer("InactivityTimer")->isActive());
        QVERIFY(f.Form->LastActivity == f.Clock.Now());
        f.Stream->Send("marker");
        QVERIFY(f.WaitSent("marker"));
        QVERIFY(f.Sent() == std::vector<std::string>{"marker"});
    }
};

QTEST_MAIN(DeveloperModalTest)
#include "developer_modal_test.moc"
