#pragma once
// The engine's dispatcher on the Qt event loop: every Post queues the delivery and one queued call on the main
// thread, which takes the oldest delivery and runs it. Posted events to one object keep their order, so
// deliveries run in the order they were posted, nested event loops included; a delivery whose receiver is gone
// is dropped when it comes to run. The deliveries travel through our own mutex rather than inside Qt's event:
// the hand-over from a worker to the main thread is then one a thread checker can see.

#include "Dispatcher.h"

#include <QObject>

#include <deque>
#include <mutex>

namespace qv::app {

class TQtDispatcher : public QObject, public IDispatcher {
    Q_OBJECT
public:
    // Lives on the thread that creates it (the main thread).
    explicit TQtDispatcher(QObject* parent = nullptr);
    ~TQtDispatcher() override;

    void Post(TReceiverWatch receiver, std::function<void()> call) override;
    // From now on posts are dropped (the program is ending; threads that may still post are being stopped).
    void Close();

private:
    struct TDelivery {
        TReceiverWatch Receiver;
        std::function<void()> Call;
    };
    void RunOldest();

    std::mutex Mutex;  // the queue, and Close against a Post in flight from another thread
    std::deque<TDelivery> Queue;
    bool Closed = false;
};

}  // namespace qv::app
