#pragma once
// The application object: every exception that escapes an event handler is caught here and handed to the
// main window's handler (which logs it), so the program goes on instead of ending.

#include <QApplication>
#include <QString>

#include <functional>

namespace qv::app {

class TApplication : public QApplication {
    Q_OBJECT
public:
    TApplication(int& argc, char** argv);

    // receiver: the object whose event handler threw; message: the exception's text (empty when it was not a
    // std::exception).
    using TExceptionHandler = std::function<void(QObject* receiver, const QString& message)>;
    void SetExceptionHandler(TExceptionHandler handler);

    bool notify(QObject* receiver, QEvent* event) override;

private:
    void Hand(QObject* receiver, const QString& message) noexcept;

    TExceptionHandler Handler;
};

}  // namespace qv::app
