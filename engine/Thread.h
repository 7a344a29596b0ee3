#pragma once
// An owned worker thread: created suspended, Start runs Execute on a thread of its own, Terminate asks it to
// stop and wakes its waits, WaitFor joins it. A derived class calls Stop() first thing in its destructor, so
// the body has ended before the members it uses go away.

#include "Clock.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace qv {

// Makes an OS thread running `body`; throws std::system_error when the system has no thread to give. Every
// thread of the engine's own workers is made here, so that tests can make the next `count` attempts fail
// as an exhausted system would.
std::thread MakeThread(std::function<void()> body);
void FailNextThreads(int count);
// Attempts still to fail.
int PendingThreadFailures();

class TThread {
public:
    TThread() = default;
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;
    virtual ~TThread();

    // Runs Execute on a new thread; a second call does nothing.
    void Start();
    // Counts as started but makes no OS thread yet: Launch makes it when the body first has work. A thread
    // terminated before that never runs its body.
    void StartDeferred();
    // Asks the body to stop and wakes every wait made through this class.
    void Terminate();
    // Joins the thread when it was started; returns at once otherwise.
    void WaitFor();
    // Terminate, then WaitFor.
    void Stop();
    bool Started() const;
    bool Terminated() const;
    // Wakes a WaitWoken of the body without asking it to stop.
    void Wake();
    // Stop is requested on it by Terminate: the body hands it to its network calls, which then give up at
    // once instead of holding the owner's shutdown for their time-out.
    std::stop_token StopToken() const { return StopSource_.get_token(); }

protected:
    // The thread body. A failure escaping it is dropped (and ends the body).
    virtual void Execute() = 0;
    // Waits for the given time or until Terminate; returns true when the thread was told to terminate.
    bool WaitTerminated(std::chrono::steady_clock::duration time);
    // Waits until the given steady time or Terminate; returns true when the thread was told to terminate.
    bool WaitTerminatedUntil(std::chrono::steady_clock::time_point deadline);
    // Waits for the given time of `clock` (a test clock moves it by hand) or until Terminate; returns true
    // when the thread was told to terminate.
    bool WaitTerminated(IClock& clock, IClock::Duration time);
    // As above, and it also ends (false) when the wall clock is set meanwhile.
    bool WaitTerminatedOrClockSet(IClock& clock, IClock::Duration time);
    // How many times Wake was called so far; taken before the body makes its wish to be woken known.
    std::uint64_t Wakes() const;
    // Waits, without a time limit, until Wake was called after Wakes() read `since`, or Terminate; returns
    // true when the thread was told to terminate.
    bool WaitWoken(std::uint64_t since);
    // Makes the OS thread of a deferred start; nothing when it exists already or the thread was terminated.
    // When the system has no thread to give, nothing is made and a later call tries again.
    void Launch();

private:
    void Run() noexcept;

    mutable std::mutex Mutex_;
    std::condition_variable Wake_;
    bool Terminated_ = false;
    bool Started_ = false;
    bool Launched_ = false; // the OS thread was made (it may have been joined since)
    std::uint64_t Wakes_ = 0;
    TStopSignal ClockStop_; // ends the waits made on an IClock
    std::stop_source StopSource_;
    std::thread Thread_;
};

} // namespace qv
