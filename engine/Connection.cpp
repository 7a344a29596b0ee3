#include "Connection.h"

#include "System.h"

#include <pthread.h>

namespace qv {

namespace {
std::atomic<TConnectionThread::TStepObserver> StepObserver{nullptr};
constexpr std::chrono::milliseconds StepPause{1000};
} // namespace

TConnectionThread::TConnectionThread(TDeveloper& developer) : Developer(developer) {}

TConnectionThread::~TConnectionThread() {
    Terminate();
    WaitFor();
}

void TConnectionThread::SetStepObserver(TStepObserver observer) {
    StepObserver.store(observer, std::memory_order_release);
}

void TConnectionThread::Start() {
    if (Thread.joinable()) return;
    // The key identifier is read here, on the starting thread, so the worker never races a later SetKeyId.
    ThreadName = "ConnectionThread " + Developer.KeyId;
    // Kernel thread names hold 15 characters: keep the key identifier, which tells the workers apart.
    Thread = std::thread([this, osName = ("cn " + Developer.KeyId).substr(0, 15)] {
        pthread_setname_np(pthread_self(), osName.c_str());
        Execute();
    });
}

void TConnectionThread::Terminate() {
    {
        std::lock_guard lock(PauseMutex);
        TerminateRequested.store(true, std::memory_order_release);
    }
    PauseWake.notify_all();
}

void TConnectionThread::WaitFor() {
    if (Thread.joinable() && Thread.get_id() != std::this_thread::get_id()) Thread.join();
}

bool TConnectionThread::Pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(PauseMutex);
    return !PauseWake.wait_for(lock, duration, [this] { return Terminated(); });
}

void TConnectionThread::Execute() {
    while (!Terminated()) {
        try {
            Developer.ConnectionStep(*this);
            if (const auto observer = StepObserver.load(std::memory_order_acquire)) observer(Developer);
        } catch (...) {
            // A failed step is dropped; the state stays as the step left it and the next step runs.
        }
        Pause(StepPause);
    }
}

// ---- connection state machine ----
// Stand-in until the state machine lands: an idle endpoint forgets its last error, and an acknowledged error
// returns to Idle.

void TDeveloper::ConnectionStep(TConnectionThread&) {
    const auto state = State.load(std::memory_order_acquire);
    if (state == TConnectionState::Idle) ErrorText.clear();
    if (ErrorAcknowledged.load(std::memory_order_acquire)) {
        ErrorAcknowledged.store(false, std::memory_order_release);
        if (state == TConnectionState::Error) State.store(TConnectionState::Idle, std::memory_order_release);
    }
}

// ---- end of connection state machine ----

} // namespace qv
