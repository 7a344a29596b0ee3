// Engine events reach the main thread through the Qt event loop: in the order they were posted (also from
// several threads), never to a receiver that is gone, and a failing delivery does not stop the ones behind
// it. The forms' window messages go to every registered form in registration order.
#include "AppEvents.h"
#include "AppFixture.h"
#include "FakeShell.h"
#include "QtDispatcher.h"

#include <QThread>
#include <QtTest>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace qv;
using namespace qv::app;

namespace {

// A form that records the window messages it receives.
class TRecordingForm : public QObject {
public:
    // Forms register on construction, so broadcast order follows construction order.
    TRecordingForm(std::vector<std::pair<int, int>>& log, int id) : Log(log), Id(id) { RegisterForm(this); }
    ~TRecordingForm() override { UnregisterForm(this); }
    bool event(QEvent* e) override {
        if (e->type() == UM_UPDATE_TEXTS || e->type() == UM_UPDATE_PASSWORD) {
            Log.emplace_back(Id, int(e->type()));
            if (OnEvent) OnEvent();
            // The message is consumed here, and OnEvent runs in the middle of the broadcast.
            return true;
        }
        return QObject::event(e);
    }
    std::vector<std::pair<int, int>>& Log;
    int Id;
    std::function<void()> OnEvent;
};

}  // namespace

class QtDispatcherTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void deliveriesRunOnTheMainThreadInPostingOrder() {
        TAppFixture f;
        TReceiverToken token;
        std::vector<int> order;
        std::atomic<bool> offMainThread{false};
        constexpr int Count = 2000;
        std::thread poster([&] {
            for (int i = 0; i < Count; ++i)
                f.Dispatcher.Post(token.Watch(), [&, i] {
                    if (QThread::currentThread() != qApp->thread()) offMainThread = true;
                    order.push_back(i);
                });
        });
        poster.join();
        // Every post has completed by now, but none has run, because the main thread has not yet
        // processed events.
        QVERIFY(order.empty());  // nothing runs before the event loop does
        QVERIFY(TAppFixture::WaitFor([&] { return order.size() == Count; }));
        QVERIFY(!offMainThread);
        for (int i = 0; i < Count; ++i)
            QCOMPARE(order[i], i);
    }

    void twoThreadsKeepTheirOwnOrder() {
        TAppFixture f;
        TReceiverToken token;
        std::vector<int> a, b;
        auto post = [&](std::vector<int>& into, int count) {
            for (int i = 0; i < count; ++i)
                f.Dispatcher.Post(token.Watch(), [&into, i] { into.push_back(i); });
        };
        // The two threads' posts interleave freely, so only each thread's own order is checked.
        std::thread first(post, std::ref(a), 500), second(post, std::ref(b), 500);
        first.join();
        second.join();
        QVERIFY(TAppFixture::WaitFor([&] { return a.size() == 500 && b.size() == 500; }));
        QVERIFY(std::is_sorted(a.begin(), a.end()));
        QVERIFY(std::is_sorted(b.begin(), b.end()));
    }

    void deliveryToAGoneReceiverIsDropped() {
        TAppFixture f;
        auto console = std::make_unique<TReceiverToken>();
        TReceiverToken other;
        int toConsole = 0, toOther = 0;
        f.Dispatcher.Post(console->Watch(), [&] { ++toConsole; });
        f.Dispatcher.Post(other.Watch(), [&] { ++toOther; });
        // The token is destroyed before the event loop runs, so its pending delivery is dropped.
        console.reset();  // the console is destroyed while its event waits
        QVERIFY(TAppFixture::WaitFor([&] { return toOther == 1; }));
        QCOMPARE(toConsole, 0);
    }

    void failingDeliveryDoesNotStopTheNext() {
        TAppFixture f;
        TReceiverToken token;
        bool second = false;
        // The exception thrown by this handler must not stop the next delivery.
        f.Dispatcher.Post(token.Watch(), [] { throw std::runtime_error("handler failed"); });
        f.Dispatcher.Post(token.Watch(), [&] { second = true; });
        QVERIFY(TAppFixture::WaitFor([&] { return second; }));
    }

    void closedDispatcherDropsLaterPosts() {
        TAppFixture f;
        TReceiverToken token;
        int ran = 0;
        f.Dispatcher.Post(token.Watch(), [&] { ++ran; });
        f.Dispatcher.Close();
        f.Dispatcher.Post(token.Watch(), [&] { ran += 10; });
        QVERIFY(TAppFixture::WaitFor([&] { return ran >= 1; }));
        // One more round of event processing gives any remaining delivery a chance to run; ran
        // staying at 1 shows the post made after Close was dropped.
        QCoreApplication::processEvents();
        QCOMPARE(ran, 1);
    }

    void broadcastReachesEveryFormInRegistrationOrder() {
        std::vector<std::pair<int, int>> log;
        TRecordingForm first(log, 1);
        // Held in a unique_ptr so that the first form's handler can destroy it in the middle of a
        // broadcast.
        auto second = std::make_unique<TRecordingForm>(log, 2);
        TRecordingForm third(log, 3);
        BroadcastToForms(UM_UPDATE_TEXTS);
        QCOMPARE(log, (std::vector<std::pair<int, int>>{{1, UM_UPDATE_TEXTS}, {2, UM_UPDATE_TEXTS},
                                                        {3, UM_UPDATE_TEXTS}}));
        // A form destroyed by an earlier form's handler is skipped, not reached after its death.
        log.clear();
        first.OnEvent = [&] { second.reset(); };
        BroadcastToForms(UM_UPDATE_PASSWORD);
        QCOMPARE(log, (std::vector<std::pair<int, int>>{{1, UM_UPDATE_PASSWORD}, {3, UM_UPDATE_PASSWORD}}));
    }

    void fakeShellRecordsWhatAFormAsks() {
        TFakeShell shell;
        // The text is recorded as given; the percent signs are not treated as a format.
        shell.ErrorMessage(QStringLiteral("50% %s"));
        shell.SetTrayPicture(TrayConnected);
        shell.NextPasswords = {"abcDEF123!"};
        QCOMPARE(shell.GeneratePassword(true), std::string("abcDEF123!"));
        QCOMPARE(shell.Errors, QStringList{QStringLiteral("50% %s")});
        QCOMPARE(shell.TrayPicture(), int(TrayConnected));
        QCOMPARE(shell.Saves, 1);
        shell.FailSave = true;
        // With FailSave set, SavePreferences throws runtime_error; the options test relies on this
        // for its failed save.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, shell.SavePreferences());
    }
};

QTEST_MAIN(QtDispatcherTest)
#include "qtdispatcher_test.moc"
