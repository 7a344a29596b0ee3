#pragma once
// The connection worker of one developer endpoint: once a second it runs one step of the endpoint's
// connection state machine (TDeveloper::ConnectionStep).

#include "Thread.h"

#include <cstdint>
#include <string>

namespace qv {

class TDeveloper;

class TConnectionThread : public TThread {
public:
    // Created suspended; the endpoint's constructor starts it once the endpoint is complete.
    explicit TConnectionThread(TDeveloper& developer);
    // Terminates and joins a thread that is still running.
    ~TConnectionThread() override;

    // Starts the worker. While its endpoint has nothing to do it holds no OS thread: the idle watch makes
    // the thread once the console changes the endpoint. While a step observer is set the thread is made at
    // once, so every step runs.
    void StartWhenNeeded();
    // From the idle watch: the endpoint has work. Makes the OS thread, or wakes the parked body.
    void Rouse();

    // "ConnectionThread " and the endpoint's key identifier when the worker was made.
    const std::string& Name() const { return ThreadName; }

    // Whether the process-wide idle watch has its thread (tests of a watch that cannot be made need a process
    // where it has none yet).
    static bool IdleWatchRunning();
    // How many times the idle watch has looked at the parked workers so far.
    static std::uint64_t IdleWatchLooks();

    // Tests watch the worker through this: called on the worker after every step (null = nothing).
    using TStepObserver = void (*)(TDeveloper& developer);
    static void SetStepObserver(TStepObserver observer);

protected:
    void Execute() override;

private:
    TDeveloper& Developer;
    // Taken on the constructing thread, so the worker never races a later SetKeyId.
    const std::string ThreadName;
};

} // namespace qv
