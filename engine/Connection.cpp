#include "Connection.h"

#include "System.h"

#include <atomic>
#include <pthread.h>

namespace qv {

namespace {
std::atomic<TConnectionThread::TStepObserver> StepObserver{nullptr};
constexpr std::chrono::milliseconds StepPause{1000};
} // namespace

TConnectionThread::TConnectionThread(TDeveloper& developer)
    : Developer(developer), ThreadName("ConnectionThread " + developer.KeyId) {}

TConnectionThread::~TConnectionThread() {
    Stop();
}

void TConnectionThread::SetStepObserver(TStepObserver observer) {
    StepObserver.store(observer, std::memory_order_release);
}

void TConnectionThread::Execute() {
    // Kernel thread names hold 15 characters: keep the key identifier, which tells the workers apart.
    const std::string osName = ("cn " + ThreadName.substr(ThreadName.find(' ') + 1)).substr(0, 15);
    pthread_setname_np(pthread_self(), osName.c_str());
    while (!Terminated()) {
        try {
            Developer.ConnectionStep(*this);
            if (const auto observer = StepObserver.load(std::memory_order_acquire)) observer(Developer);
        } catch (...) {
            // A failed step is dropped; the state stays as the step left it and the next step runs.
        }
        WaitTerminated(StepPause);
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
