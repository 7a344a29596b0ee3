// The main-thread dispatcher: order kept, deliveries to a dead receiver dropped, failures contained.
#include "Dispatcher.h"
#include "Thread.h"

#include <atomic>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

using namespace std::chrono_literals;

// Each of two threads posts 200 deliveries whose values run from base upward, with base 0 or 1000.
// Pump then runs all 400 on the test thread after both posters have joined, so the vector needs no
// lock.
TEST(QueueDispatcher, KeepsArrivalOrderAcrossPostingThreads) {
    TQueueDispatcher dispatcher;
    TReceiverToken token;
    std::vector<int> seen;
    // Two threads post interleaved; each thread's own order must survive, and the total must arrive.
    std::vector<std::thread> posters;
    for (int base : {0, 1000}) {
        posters.emplace_back([&, base] {
            for (int i = 0; i < 200; ++i)
                dispatcher.Post(token.Watch(), [&seen, v = base + i] { seen.push_back(v); });
        });
    }
    for (auto& t : posters)
        t.join();
    EXPECT_EQ(dispatcher.Pump(), 400u);
    ASSERT_EQ(seen.size(), 400u);
    // The comparison v >= 1000 picks slot 0 or 1, giving each poster its own predecessor. Slot 0
    // starts at -1, so the first thread's first value must be 0. Slot 1 starts at 999, so the
    // second's must be 1000. Any gap or swap within one thread fails.
    int last[2] = {-1, 999};
    for (int v : seen) {
        int& prev = last[v >= 1000];
        EXPECT_EQ(v, prev + 1);
        prev = v;
    }
}

// Eight deliveries are queued and Pump is expected to count all eight. That includes those whose
// receiver is gone, revoked or never set, and the two whose handlers throw. Only "first" and
// "last" may run, and the throws must not stop the rest.
TEST(QueueDispatcher, DropsDeliveriesForAGoneReceiverAndContainsFailures) {
    TQueueDispatcher dispatcher;
    auto gone = std::make_unique<TReceiverToken>();
    TReceiverToken revoked;
    TReceiverToken alive;
    std::vector<std::string> seen;
    dispatcher.Post(alive.Watch(), [&] { seen.push_back("first"); });
    dispatcher.Post(gone->Watch(), [&] { seen.push_back("gone"); });
    dispatcher.Post(alive.Watch(), [] { throw std::runtime_error("handler failed"); });
    dispatcher.Post(revoked.Watch(), [&] { seen.push_back("revoked"); });
    dispatcher.Post(alive.Watch(), [] { throw 42; });
    dispatcher.Post(TReceiverWatch{}, [&] { seen.push_back("never had a receiver"); });
    dispatcher.Post(alive.Watch(), [&] { seen.push_back("last"); });
    // Both tokens are ended after their deliveries were queued, so the check must happen when Pump
    // runs a delivery, not when it is posted.
    gone.reset();
    revoked.Revoke();
    dispatcher.Post(revoked.Watch(), [&] { seen.push_back("posted after revoke"); });
    EXPECT_EQ(dispatcher.Pump(), 8u);
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "last"}));
    // No delivery may stay queued, including dropped ones and ones that threw.
    EXPECT_EQ(dispatcher.Pending(), 0u);
}

// The count is changed only by deliveries that PumpUntil runs on this thread, so it is a plain
// int. The second call gets no posts and its condition never holds, so it must return false only
// after the whole 50 ms.
TEST(QueueDispatcher, PumpUntilRunsDeliveriesFromAnotherThreadAndHonoursItsTimeout) {
    TQueueDispatcher dispatcher;
    TReceiverToken token;
    int count = 0;
    std::thread poster([&] {
        for (int i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(10ms);
            dispatcher.Post(token.Watch(), [&] { ++count; });
        }
    });
    EXPECT_TRUE(dispatcher.PumpUntil([&] { return count == 3; }, 10s));
    poster.join();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(dispatcher.PumpUntil([&] { return count == 4; }, 50ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

// Stop in the destructor ends the thread before the members it uses are destroyed.
class TCountingThread : public TThread {
public:
    ~TCountingThread() override { Stop(); }
    std::atomic<int> Passes{0};

protected:
    // Passes grows only when a full hour passes without termination, so a prompt Stop leaves it at
    // 0.
    void Execute() override {
        // A long wait that only Terminate can end early.
        while (!WaitTerminated(1h))
            ++Passes;
    }
};

// A 30 s bound, far below the hour-long wait, shows that Stop woke the wait instead of waiting it
// out.
TEST(Thread, TerminateWakesALongWaitAndStopOnAnUnstartedThreadReturns) {
    TCountingThread unstarted;
    unstarted.Stop();
    EXPECT_FALSE(unstarted.Started());

    TCountingThread thread;
    thread.Start();
    const auto start = std::chrono::steady_clock::now();
    thread.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_TRUE(thread.Terminated());
    EXPECT_EQ(thread.Passes, 0);
}

} // namespace
} // namespace qv
