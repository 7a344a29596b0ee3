#include "Clock.h"

#include <algorithm>

namespace qv {

void TStopSignal::Stop() {
    {
        std::lock_guard lock(Mutex);
        Stopped = true;
    }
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
    ++Generation;
    // A waiter checks the generation under its signal's mutex before it sleeps, so taking that mutex here
    // means the wake-up cannot fall between its check and its sleep.
    for (TWaiter* waiter : Registered) {
        { std::lock_guard signalLock(waiter->Stop->Mutex); }
        waiter->Stop->Condition.notify_all();
    }
    Changed.notify_all();
}

void TManualClock::SetNow(SystemTime now) {
    std::lock_guard lock(Mutex);
    SystemTicks = now.time_since_epoch().count();
}

bool TManualClock::Wait(TStopSignal& stop, Duration duration) {
    const SteadyTime deadline = SteadyNow() + duration;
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
        if (SteadyNow() >= deadline) break;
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
    std::unique_lock lock(Mutex);
    return Changed.wait_for(lock, timeout, [&] {
        return std::all_of(Registered.begin(), Registered.end(),
                           [&](const TWaiter* w) { return w->SeenGeneration == Generation.load(); });
    });
}

} // namespace qv
