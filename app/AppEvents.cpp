#include "AppEvents.h"

#include <QCoreApplication>
#include <QPointer>

#include <algorithm>
#include <vector>

namespace qv::app {

namespace {

// Main thread only, like the forms themselves.
std::vector<QPointer<QObject>>& Forms() {
    static std::vector<QPointer<QObject>> forms;
    return forms;
}

}  // namespace

void RegisterForm(QObject* form) {
    if (form && std::find(Forms().begin(), Forms().end(), form) == Forms().end()) Forms().emplace_back(form);
}

void UnregisterForm(QObject* form) {
    auto& forms = Forms();
    forms.erase(std::remove_if(forms.begin(), forms.end(),
                               [form](const QPointer<QObject>& f) { return f.isNull() || f == form; }),
                forms.end());
}

void BroadcastToForms(QEvent::Type type) {
    // A form's handler may register or unregister forms: walk a copy and skip the ones gone meanwhile.
    const std::vector<QPointer<QObject>> forms = Forms();
    for (const QPointer<QObject>& form : forms) {
        if (form.isNull()) continue;
        QEvent event(type);
        QCoreApplication::sendEvent(form.data(), &event);
    }
}

}  // namespace qv::app
