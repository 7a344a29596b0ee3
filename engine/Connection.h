#pragma once
// The connection worker of one developer endpoint: once a second it runs one step of the endpoint's
// connection state machine (TDeveloper::ConnectionStep).

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace qv {

class TDeveloper;

class TConnectionThread {
public:
    // Created suspended; the endpoint's constructor starts it once the endpoint is complete.
    explicit TConnectionThread(TDeveloper& developer);
    // Terminates and joins a thread that is still running.
    ~TConnectionThread();
    TConnectionThread(const TConnectionThread&) = delete;
    TConnectionThread& operator=(const TConnectionThread&) = delete;

    void Start();
    // Asks the thread to end after its running step and wakes its pause.
    void Terminate();
    // Waits until the thread body has returned.
    void WaitFor();
    bool Terminated() const { return TerminateRequested.load(std::memory_order_acquire); }
    // "ConnectionThread " and the endpoint's key identifier when the thread was started.
    const std::string& Name() const { return ThreadName; }

    // Tests watch the worker through this: called on the worker after every step (null = nothing).
    using TStepObserver = void (*)(TDeveloper& developer);
    static void SetStepObserver(TStepObserver observer);

private:
    void Execute();
    // Waits up to the given time; false when woken by Terminate.
    bool Pause(std::chrono::milliseconds duration);

    TDeveloper& Developer;
    std::string ThreadName;
    std::thread Thread;
    std::atomic<bool> TerminateRequested{false};
    std::mutex PauseMutex;
    std::condition_variable PauseWake;
};

} // namespace qv
