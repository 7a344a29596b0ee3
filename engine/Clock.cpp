#include "Clock.h"

#include "Thread.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>
#include <sys/timerfd.h>
#include <system_error>
#include <unistd.h>

namespace qv {

namespace {

// Tells the waits of TSystemClock::WaitOrClockSet that the wall clock was set. Its one thread sleeps on a timer
// that the kernel cancels whenever the clock is set, so it costs nothing while the clock is left alone. Made
// at the first such wait and never destroyed, as waits may run until the very end of the process.
class TClockSetWatch {
public:
    static TClockSetWatch& Instance() {
        static TClockSetWatch* const watch = new TClockSetWatch;
        return *watch;
    }

    // False when the system cannot tell (no such timer, no thread): the waits then look again each second.
    bool Running() const { return Started.load(); }
    std::uint64_t Sets() const { return SetCount.load(); }

    void Add(TStopSignal* signal) {
        std::lock_guard lock(Mutex);
        Signals.push_back(signal);
    }
    void Remove(TStopSignal* signal) {
        std::lock_guard lock(Mutex);
        std::erase(Signals, signal);
    }
private:
    TClockSetWatch() {
        Timer = timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC);
        if (Timer < 0 || !Arm()) return;
        try {
            MakeThread([this] { Watch(); }).detach();
            Started = true;
        } catch (const std::system_error&) {
        }
    }

    // An expiry far beyond any real date (the kernel's latest, in 2262): only the cancellation ends the read.
    bool Arm() const {
        itimerspec spec{};
        spec.it_value.tv_sec = std::numeric_limits<std::int64_t>::max() / 1000000000;
        return timerfd_settime(Timer, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr) == 0;
    }

    void Watch() {
        for (;;) {
            std::uint64_t expirations = 0;
            const ssize_t got = read(Timer, &expirations, sizeof expirations);
            if (got < 0 && errno == EINTR) continue;
            if (got >= 0 || errno != ECANCELED) break;
            // Cancelled by a setting of the clock: tell the waits, then watch on.
            SetCount.fetch_add(1);
            {
                std::lock_guard lock(Mutex);
                for (TStopSignal* signal : Signals) signal->Wake();
            }
            if (!Arm()) break;
        }
        // A timer that cannot be read or set again: the waits look each second from now on.
        Started.store(false);
    }

    int Timer = -1;
    std::atomic<bool> Started{false};
    std::atomic<std::uint64_t> SetCount{0};
    std::mutex Mutex; // taken before a waiter's signal mutex, never after it
    std::vector<TStopSignal*> Signals;
};

} // namespace

void TStopSignal::Stop() {
    {
        std::lock_guard lock(Mutex);
        Stopped = true;
    }
    Condition.notify_all();
}

void TStopSignal::Wake() {
    { std::lock_guard lock(Mutex); }
    Condition.notify_all();
}

void TStopSignal::Reset() {
    std::lock_guard lock(Mutex);
    Stopped = false;
}

bool TStopSignal::IsStopped() const {
    std::lock_guard lock(Mutex);
    return Stopped;
}

bool TSystemClock::Wait(TStopSignal& stop, Duration duration) {
    std::unique_lock lock(stop.Mutex);
    return stop.Condition.wait_for(lock, duration, [&] { return stop.Stopped; });
}

bool TSystemClock::WaitOrClockSet(TStopSignal& stop, Duration duration) {
    TClockSetWatch& watch = TClockSetWatch::Instance();
    if (!watch.Running()) return Wait(stop, std::min<Duration>(duration, std::chrono::seconds(1)));
    watch.Add(&stop);
    bool stopped = false;
    {
        std::unique_lock lock(stop.Mutex);
        const std::uint64_t sets = watch.Sets();
        stop.Condition.wait_for(lock, duration, [&] { return stop.Stopped || watch.Sets() != sets; });
        stopped = stop.Stopped;
    }
    watch.Remove(&stop);
    return stopped;
}

IClock& SystemClock() {
    static TSystemClock clock;
    return clock;
}

TManualClock::TManualClock(SystemTime start)
    : SystemTicks(start.time_since_epoch().count()),
      SteadyTicks(
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::hours(1)).count()) {}

IClock::SystemTime TManualClock::Now() const {
    return SystemTime(std::chrono::system_clock::duration(SystemTicks.load()));
}

IClock::SteadyTime TManualClock::SteadyNow() const {
    return SteadyTime(std::chrono::steady_clock::duration(SteadyTicks.load()));
}

void TManualClock::Advance(Duration step) {
    std::lock_guard lock(Mutex);
    SystemTicks += std::chrono::duration_cast<std::chrono::system_clock::duration>(step).count();
    SteadyTicks += step.count();
    WakeWaiters();
}

void TManualClock::SetNow(SystemTime now) {
    std::lock_guard lock(Mutex);
    SystemTicks = now.time_since_epoch().count();
    ++Sets;
    WakeWaiters();
}

void TManualClock::WakeWaiters() {
    ++Generation;
    // A waiter checks the generation under its signal's mutex before it sleeps, so taking that mutex here
    // means the wake-up cannot fall between its check and its sleep.
    for (TWaiter* waiter : Registered) waiter->Stop->Wake();
    Changed.notify_all();
}

bool TManualClock::Wait(TStopSignal& stop, Duration duration) {
    return WaitFor(stop, duration, false);
}

bool TManualClock::WaitOrClockSet(TStopSignal& stop, Duration duration) {
    return WaitFor(stop, duration, true);
}

bool TManualClock::WaitFor(TStopSignal& stop, Duration duration, bool endOnSet) {
    const SteadyTime deadline = SteadyNow() + duration;
    const std::uint64_t sets = Sets.load();
    TWaiter waiter{&stop, ~std::uint64_t(0)};
    {
        std::lock_guard lock(Mutex);
        Registered.push_back(&waiter);
        ++Begun;
        Changed.notify_all();
    }
    bool stopped = false;
    for (;;) {
        const std::uint64_t generation = Generation.load();
        if (stop.IsStopped()) {
            stopped = true;
            break;
        }
        if (SteadyNow() >= deadline || (endOnSet && Sets.load() != sets)) break;
        {
            std::lock_guard lock(Mutex);
            waiter.SeenGeneration = generation;
            Changed.notify_all();
        }
        std::unique_lock signalLock(stop.Mutex);
        stop.Condition.wait(signalLock, [&] { return stop.Stopped || Generation.load() != generation; });
    }
    std::lock_guard lock(Mutex);
    std::erase(Registered, &waiter);
    Changed.notify_all();
    return stopped;
}

int TManualClock::Waiters() const {
    std::lock_guard lock(Mutex);
    return static_cast<int>(Registered.size());
}

std::uint64_t TManualClock::WaitsBegun() const {
    std::lock_guard lock(Mutex);
    return Begun;
}

bool TManualClock::WaitForWaitsBegun(std::uint64_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(Mutex);
    return Changed.wait_for(lock, timeout, [&] { return Begun >= count; });
}

bool TManualClock::Settle(std::chrono::milliseconds timeout) {
    return SettleWaiting(0, timeout);
}

bool TManualClock::SettleWaiting(int count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(Mutex);
    return Changed.wait_for(lock, timeout, [&] {
        return static_cast<int>(Registered.size()) >= count &&
               std::all_of(Registered.begin(), Registered.end(),
                           [&](const TWaiter* w) { return w->SeenGeneration == Generation.load(); });
    });
}

} // namespace qv
