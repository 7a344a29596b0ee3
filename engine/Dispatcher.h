#pragma once
// Delivery of engine events to the main thread. The engine never touches widgets: its threads hand every
// event to one dispatcher, which runs the events on the main thread one at a time in the order they were
// posted. The application implements it with queued Qt calls; tests use TQueueDispatcher and pump it
// themselves.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace qv {

// What a delivery checks before it runs: the receiver is alive while the watched token is.
using TReceiverWatch = std::weak_ptr<const void>;

// Owned by an object that receives deliveries (a console, a thread object). Its death, or Revoke, cancels
// every delivery still pending for that object.
class TReceiverToken {
public:
    TReceiverToken() : Life_(std::make_shared<char>(0)) {}
    TReceiverToken(const TReceiverToken&) = delete;
    TReceiverToken& operator=(const TReceiverToken&) = delete;

    TReceiverWatch Watch() const { return Life_; }
    // Cancels the pending deliveries; later ones posted with a fresh Watch() are cancelled too.
    void Revoke() { Life_.reset(); }

private:
    std::shared_ptr<const void> Life_;
};

class IDispatcher {
public:
    virtual ~IDispatcher() = default;
    // Queues call for the main thread after everything posted before it; callable from any thread. When it
    // comes to run, the call is skipped if the receiver is gone, and a failure thrown by it is dropped.
    virtual void Post(TReceiverWatch receiver, std::function<void()> call) = 0;
};

// Runs one delivery the way every dispatcher must: nothing for a dead receiver, no failure escapes.
void RunDelivery(const TReceiverWatch& receiver, const std::function<void()>& call) noexcept;

// A plain queue for tests and tools: whichever thread pumps it plays the main thread.
class TQueueDispatcher : public IDispatcher {
public:
    void Post(TReceiverWatch receiver, std::function<void()> call) override;

    // Runs everything queued now, and what those deliveries post in turn; returns how many ran or were
    // dropped.
    std::size_t Pump();
    // Runs deliveries as they arrive until done() holds or the timeout passes; returns done(). done() is
    // checked on the pumping thread between deliveries.
    bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    // Runs deliveries as they arrive for the whole of the given time (to show that nothing more comes).
    void PumpFor(std::chrono::milliseconds time);
    std::size_t Pending() const;

private:
    struct TDelivery {
        TReceiverWatch Receiver;
        std::function<void()> Call;
    };
    bool RunOne();

    mutable std::mutex Mutex_;
    std::condition_variable Posted_;
    std::deque<TDelivery> Queue_;
};

} // namespace qv
