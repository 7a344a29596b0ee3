#pragma once
// The program's own window messages as Qt events, sent synchronously to every form in creation order.

#include <QEvent>

class QObject;

namespace qv::app {

// The display language changed: every form re-reads its texts.
inline constexpr QEvent::Type UM_UPDATE_TEXTS = static_cast<QEvent::Type>(QEvent::User + 1);
// The runtime password changed: the runtime console shows the new one.
inline constexpr QEvent::Type UM_UPDATE_PASSWORD = static_cast<QEvent::Type>(QEvent::User + 2);

// Forms register at construction and unregister at destruction; BroadcastToForms sends a fresh event of the
// type to each registered form, in the order they registered, and returns when all have handled it.
void RegisterForm(QObject* form);
void UnregisterForm(QObject* form);
void BroadcastToForms(QEvent::Type type);

}  // namespace qv::app
