#include "QtDispatcher.h"

#include <QMetaObject>

namespace qv::app {

TQtDispatcher::TQtDispatcher(QObject* parent) : QObject(parent) {}

TQtDispatcher::~TQtDispatcher() { Close(); }

void TQtDispatcher::Post(TReceiverWatch receiver, std::function<void()> call) {
    std::lock_guard lock(Mutex);
    if (Closed) return;
    Queue.push_back({std::move(receiver), std::move(call)});
    // One queued call per delivery, so a nested event loop inside a delivery still runs the ones behind it.
    QMetaObject::invokeMethod(this, &TQtDispatcher::RunOldest, Qt::QueuedConnection);
}

void TQtDispatcher::RunOldest() {
    TDelivery delivery;
    {
        std::lock_guard lock(Mutex);
        if (Queue.empty()) return;
        delivery = std::move(Queue.front());
        Queue.pop_front();
    }
    RunDelivery(delivery.Receiver, delivery.Call);
}

void TQtDispatcher::Close() {
    std::lock_guard lock(Mutex);
    Closed = true;
}

}  // namespace qv::app
