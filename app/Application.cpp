#include "Application.h"

#include <cstdio>
#include <exception>

namespace qv::app {

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {}

void TApplication::SetExceptionHandler(TExceptionHandler handler) { Handler = std::move(handler); }

bool TApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& error) {
        Hand(receiver, QString::fromUtf8(error.what()));
    } catch (...) {
        Hand(receiver, QString());
    }
    return false;
}

void TApplication::Hand(QObject* receiver, const QString& message) noexcept {
    try {
        if (Handler)
            Handler(receiver, message);
        else
            std::fprintf(stderr, "Exception - %s\n", message.toUtf8().constData());
    } catch (...) {
        // The handler itself failed (a dialog that could not be shown): nothing more can be done here.
    }
}

}  // namespace qv::app
