/*
 * Posted calls wait in one locked queue until a thread pumps it, and each is then run through
 * RunDelivery, which skips it if its receiver's token has died and swallows anything it throws.
 * RunOne takes a delivery out under the mutex but runs it after releasing the lock. Pump,
 * PumpUntil and PumpFor are all built on RunOne, and Post wakes any PumpUntil that is waiting.
 */
#include "Dispatcher.h"

namespace qv {

void RunDelivery(const TReceiverWatch& receiver, const std::function<void()>& call) noexcept {
    // Deliveries run on the thread that also destroys receivers, so holding the token here is enough.
    auto alive = receiver.lock();
    // An empty std::function is skipped like a dead receiver, so calling it can never throw
    // bad_function_call.
    if (!alive || !call) return;
    try {
        call();
    } catch (...) {
        // A failing handler must not stop the events behind it.
    }
}

void TQueueDispatcher::Post(TReceiverWatch receiver, std::function<void()> call) {
    {
        std::lock_guard lock(Mutex_);
        Queue_.push_back({std::move(receiver), std::move(call)});
    }
    Posted_.notify_all();
}

bool TQueueDispatcher::RunOne() {
    TDelivery delivery;
    {
        std::lock_guard lock(Mutex_);
        if (Queue_.empty()) return false;
        delivery = std::move(Queue_.front());
        Queue_.pop_front();
    }
    // Run outside the lock so a delivery may Post again without deadlocking on Mutex_; that new
    // item lands at the back, and Pump reaches it in the same call.
    RunDelivery(delivery.Receiver, delivery.Call);
    return true;
}

std::size_t TQueueDispatcher::Pump() {
    std::size_t count = 0;
    while (RunOne())
        ++count;
    return count;
}

bool TQueueDispatcher::PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        while (!done() && RunOne()) {
        }
        if (done()) return true;
        std::unique_lock lock(Mutex_);
        // Returns false only when the deadline passes with the queue still empty. A post that
        // comes earlier loops back to drain it, so done() is checked once more at the end rather
        // than assuming a timeout means false.
        if (!Posted_.wait_until(lock, deadline, [this] { return !Queue_.empty(); })) {
            lock.unlock();
            return done();
        }
    }
}

void TQueueDispatcher::PumpFor(std::chrono::milliseconds time) {
    PumpUntil([] { return false; }, time);
}

std::size_t TQueueDispatcher::Pending() const {
    std::lock_guard lock(Mutex_);
    return Queue_.size();
}

} // namespace qv
