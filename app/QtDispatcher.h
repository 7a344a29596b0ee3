#pragma once
// The engine's dispatcher on the Qt event loop: every Post becomes one queued call on the main thread. Posted
// events to one object keep their order, so deliveries run in the order they were posted; a delivery whose
// receiver is gone is dropped when it comes to run.

#include "Dispatcher.h"

#include <QObject>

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
    std::mutex Mutex;  // Close against a Post in flight from another thread
    bool Closed = false;
};

}  // namespace qv::app
