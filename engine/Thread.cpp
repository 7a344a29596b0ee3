#include "Thread.h"

#include <atomic>
#include <system_error>

namespace qv {

namespace {
std::atomic<int> ThreadFailures{0};
} // namespace

std::thread MakeThread(std::function<void()> body) {
    for (int left = ThreadFailures.load(); left > 0;)
        if (ThreadFailures.compare_exchange_weak(left, left - 1))
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "no thread for the test");
    return std::thread(std::move(body));
}

void FailNextThreads(int count) {
    ThreadFailures.store(count);
}

int PendingThreadFailures() {
    return ThreadFailures.load();
}

TThread::~TThread() {
    Stop();
}

void TThread::Start() {
    std::lock_guard lock(Mutex_);
    if (Started_) return;
    Thread_ = MakeThread([this] { Run(); });
    Started_ = Launched_ = true;
}

void TThread::StartDeferred() {
    std::lock_guard lock(Mutex_);
    Started_ = true;
}

void TThread::Launch() {
    // Under the lock, so a Terminate and WaitFor either come first (and no thread is made) or join this one.
    std::lock_guard lock(Mutex_);
    if (!Started_ || Launched_ || Terminated_) return;
    try {
        Thread_ = MakeThread([this] { Run(); });
        Launched_ = true;
    } catch (const std::system_error&) {
        // No thread to be had now (the process is at its limit): the next Launch tries again.
    }
}

void TThread::Terminate() {
    {
        std::lock_guard lock(Mutex_);
        Terminated_ = true;
    }
    Wake_.notify_all();
    ClockStop_.Stop();
    StopSource_.request_stop(); // runs the network calls' stop callbacks here, with no lock of ours held
}

void TThread::WaitFor() {
    std::thread thread;
    {
        std::lock_guard lock(Mutex_);
        thread = std::move(Thread_);
    }
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id())
        thread.join();
    else if (thread.joinable())
        thread.detach();
}

void TThread::Stop() {
    Terminate();
    WaitFor();
}

bool TThread::Started() const {
    std::lock_guard lock(Mutex_);
    return Started_;
}

bool TThread::Terminated() const {
    std::lock_guard lock(Mutex_);
    return Terminated_;
}

bool TThread::WaitTerminated(std::chrono::steady_clock::duration time) {
    return WaitTerminatedUntil(std::chrono::steady_clock::now() + time);
}

bool TThread::WaitTerminatedUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(Mutex_);
    return Wake_.wait_until(lock, deadline, [this] { return Terminated_; });
}

void TThread::Wake() {
    {
        std::lock_guard lock(Mutex_);
        ++Wakes_;
    }
    Wake_.notify_all();
}

std::uint64_t TThread::Wakes() const {
    std::lock_guard lock(Mutex_);
    return Wakes_;
}

bool TThread::WaitWoken(std::uint64_t since) {
    std::unique_lock lock(Mutex_);
    Wake_.wait(lock, [&] { return Terminated_ || Wakes_ != since; });
    return Terminated_;
}

bool TThread::WaitTerminated(IClock& clock, IClock::Duration time) {
    return clock.Wait(ClockStop_, time);
}

bool TThread::WaitTerminatedOrClockSet(IClock& clock, IClock::Duration time) {
    return clock.WaitOrClockSet(ClockStop_, time);
}

void TThread::Run() noexcept {
    try {
        Execute();
    } catch (...) {
        // No failure may leave the thread; the body ends here.
    }
}

} // namespace qv
