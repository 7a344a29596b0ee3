#pragma once
// Time as the engine sees it. Everything whose behaviour depends on time (the log trimmer's minute, the news
// reader's two hours, auto-disconnect) takes an IClock, so tests move a TManualClock instead of sleeping.
//
// Threads wait through IClock::Wait on their own TStopSignal: the wait ends when the time has passed on that
// clock or at once when the signal is stopped (the thread's Terminate).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace qv {

// A thread's stop request: set once by Terminate, seen by every wait of that thread.
class TStopSignal {
public:
    void Stop();
    // Wakes the waits on this signal to look at their clock again.
    void Wake();
    void Reset();
    bool IsStopped() const;

private:
    friend class TSystemClock;
    friend class TManualClock;
    mutable std::mutex Mutex;
    std::condition_variable Condition;
    bool Stopped = false;
};

class IClock {
public:
    using SystemTime = std::chrono::system_clock::time_point;
    using SteadyTime = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    virtual ~IClock() = default;
    // Wall-clock time (may jump when the clock is set).
    virtual SystemTime Now() const = 0;
    // Monotonic time for spans and deadlines.
    virtual SteadyTime SteadyNow() const = 0;
    // Waits until `duration` has passed on this clock's steady time; returns true when it ended because
    // `stop` was (or became) stopped, false when the time has passed.
    virtual bool Wait(TStopSignal& stop, Duration duration) = 0;
    // As Wait, but it also ends (false) when the wall-clock time is set meanwhile, so that a wait for a
    // wall-clock span can look again; it may end early on other occasions too.
    virtual bool WaitOrClockSet(TStopSignal& stop, Duration duration) = 0;
};

class TSystemClock final : public IClock {
public:
    SystemTime Now() const override { return std::chrono::system_clock::now(); }
    SteadyTime SteadyNow() const override { return std::chrono::steady_clock::now(); }
    bool Wait(TStopSignal& stop, Duration duration) override;
    bool WaitOrClockSet(TStopSignal& stop, Duration duration) override;
};

// The process's real clock.
IClock& SystemClock();

// A clock for tests: time stands still until Advance moves it, which releases the waits whose time has come.
// Waiters are counted so that a test can tell when a thread has reached its wait.
class TManualClock final : public IClock {
public:
    explicit TManualClock(SystemTime start = SystemTime(std::chrono::hours(24 * 365 * 56)));

    SystemTime Now() const override;
    SteadyTime SteadyNow() const override;
    bool Wait(TStopSignal& stop, Duration duration) override;
    bool WaitOrClockSet(TStopSignal& stop, Duration duration) override;

    // Moves both times forward and wakes every waiter to look at the new time.
    void Advance(Duration step);
    // Sets the wall-clock time alone (a user setting the clock); the steady time does not move. Ends the
    // waits of WaitOrClockSet.
    void SetNow(SystemTime now);

    // Number of waits currently in progress / begun since construction.
    int Waiters() const;
    std::uint64_t WaitsBegun() const;
    // Blocks (in real time, up to `timeout`) until at least `count` waits have begun; false on time-out.
    bool WaitForWaitsBegun(std::uint64_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Blocks until every wait in progress has seen the latest Advance and is waiting again (or has ended);
    // false on time-out.
    bool Settle(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // As Settle, and `count` waits are in progress (a thread that left its wait has begun its next one).
    bool SettleWaiting(int count, std::chrono::milliseconds timeout = std::chrono::seconds(30));

private:
    bool WaitFor(TStopSignal& stop, Duration duration, bool endOnSet);
    void WakeWaiters(); // under Mutex

    struct TWaiter {
        TStopSignal* Stop;
        std::uint64_t SeenGeneration;
    };

    std::atomic<std::int64_t> SystemTicks; // system_clock::duration counts
    std::atomic<std::int64_t> SteadyTicks; // steady_clock::duration counts
    std::atomic<std::uint64_t> Generation{0};
    std::atomic<std::uint64_t> Sets{0}; // SetNow calls

    mutable std::mutex Mutex; // taken before a waiter's signal mutex, never after it
    std::condition_variable Changed;
    std::vector<TWaiter*> Registered;
    std::uint64_t Begun = 0;
};

} // namespace qv
