#pragma once
// The application object: every exception that escapes an event handler is caught here and handed to the
// main window's handler (which logs it), so the program goes on instead of ending. It also turns the signals
// that end a desktop program (SIGTERM from a logout or `kill`, SIGINT, SIGHUP) into the program's own Exit,
// run by the event loop.

#include <QApplication>
#include <QString>

#include <functional>

class QSocketNotifier;

namespace qv::app {

class TApplication : public QApplication {
    Q_OBJECT
public:
    TApplication(int& argc, char** argv);
    ~TApplication() override;

    // receiver: the object whose event handler threw; message: the exception's text (empty when it was not a
    // std::exception).
    using TExceptionHandler = std::function<void(QObject* receiver, const QString& message)>;
    void SetExceptionHandler(TExceptionHandler handler);

    // From now on SIGTERM, SIGINT and SIGHUP run `exit` on the main thread, from the event loop (a modal
    // dialog's included). A second signal, once the first has asked for the exit, ends the process at once
    // with code 128 + the signal's number.
    // An empty `exit` gives the signals back their default action.
    void HandleTerminationSignals(std::function<void()> exit);

    bool notify(QObject* receiver, QEvent* event) override;

private:
    void Hand(QObject* receiver, const QString& message) noexcept;
    void TerminationSignalled();

    TExceptionHandler Handler;
    std::function<void()> ExitOnSignal;
    QSocketNotifier* SignalNotifier = nullptr;
};

}  // namespace qv::app
