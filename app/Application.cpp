#include "Application.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>

#include <fcntl.h>
#include <unistd.h>

namespace qv::app {

namespace {

constexpr int TerminationSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The handler only writes to this pipe; the event loop reads it (the handler may run at any instruction, so it
// touches nothing else).
int SignalPipe[2] = {-1, -1};
volatile std::sig_atomic_t ExitAsked = 0;

extern "C" void OnTerminationSignal(int signal) {
    if (ExitAsked) {
        // The orderly exit is under way and the sender insists: end now, with the shell's code for the signal.
        ::_exit(128 + signal);
    }
    ExitAsked = 1;
    const int saved = errno;
    const char byte = static_cast<char>(signal);
    if (::write(SignalPipe[1], &byte, 1) < 0) {
        // A full pipe already holds a wake-up.
    }
    errno = saved;
}

void SetTerminationAction(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : TerminationSignals)
        sigaction(signal, &action, nullptr);
}

}  // namespace

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {}

TApplication::~TApplication() { HandleTerminationSignals({}); }

void TApplication::SetExceptionHandler(TExceptionHandler handler) { Handler = std::move(handler); }

void TApplication::HandleTerminationSignals(std::function<void()> exit) {
    ExitOnSignal = std::move(exit);
    if (!ExitOnSignal) {
        if (SignalNotifier) SetTerminationAction(SIG_DFL);
        delete SignalNotifier;
        SignalNotifier = nullptr;
        return;
    }
    ExitAsked = 0;
    if (SignalNotifier) return;
    if (SignalPipe[0] < 0 && ::pipe2(SignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::fprintf(stderr, "Termination signals keep their default action: no pipe\n");
        return;
    }
    SignalNotifier = new QSocketNotifier(SignalPipe[0], QSocketNotifier::Read, this);
    connect(SignalNotifier, &QSocketNotifier::activated, this, &TApplication::TerminationSignalled);
    SetTerminationAction(OnTerminationSignal);
}

void TApplication::TerminationSignalled() {
    char bytes[16];
    while (::read(SignalPipe[0], bytes, sizeof bytes) > 0) {
    }
    if (ExitOnSignal) ExitOnSignal();
}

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
