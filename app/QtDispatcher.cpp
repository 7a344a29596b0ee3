#include "QtDispatcher.h"

#include <QMetaObject>

namespace qv::app {

TQtDispatcher::TQtDispatcher(QObject* parent) : QObject(parent) {}

TQtDispatcher::~TQtDispatcher() { Close(); }

void TQtDispatcher::Post(TReceiverWatch receiver, std::function<void()> call) {
    std::lock_guard lock(Mutex);
    if (Closed) return;
    QMetaObject::invokeMethod(
        this, [receiver = std::move(receiver), call = std::move(call)] { RunDelivery(receiver, call); },
        Qt::QueuedConnection);
}

void TQtDispatcher::Close() {
    std::lock_guard lock(Mutex);
    Closed = true;
}

}  // namespace qv::app
