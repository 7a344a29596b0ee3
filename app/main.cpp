// The program's entry: installation settings, the single-instance rule, the forms in their order, the message
// loop, and the teardown in reverse order of creation.
#include "About.h"
#include "Application.h"
#include "Developer.h"
#include "Dialogs.h"
#include "EndpointProperty.h"
#include "Globals.h"
#include "Installation.h"
#include "Log.h"
#include "Main.h"
#include "Options.h"
#include "QtDispatcher.h"
#include "Runtime.h"
#include "SingleInstance.h"
#include "Ssh.h"
#include "System.h"
#include "Uitxthdl.h"

#include <QByteArray>
#include <QGuiApplication>
#include <QIcon>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// The platforms Qt tries in order for the failure box: the one asked for (else the desktop's), then the
// invisible one, so that a display that cannot be reached leaves no box to wait on instead of ending in Qt's
// abort. Empty when there is no desktop at all.
QByteArray FailureBoxPlatforms() {
    QByteArray asked = qgetenv("QT_QPA_PLATFORM");
    if (asked.isEmpty()) {
        const bool wayland = !qgetenv("WAYLAND_DISPLAY").isEmpty();
        const bool x11 = !qgetenv("DISPLAY").isEmpty();
        if (wayland && (!x11 || qgetenv("XDG_SESSION_TYPE") == "wayland"))
            asked = x11 ? "wayland;xcb" : "wayland";
        else if (x11)
            asked = wayland ? "xcb;wayland" : "xcb";
        else
            return {};
    }
    return asked + ";offscreen";
}

// Missing or bad installation settings: said on standard error and, where a user can see it, in a box;
// nothing else starts. The one way this program ends with a non-zero code.
int InstallationFailure(int& argc, char** argv, const std::string& error) {
    const std::string text = "Quorvantelix cannot start: " + error;
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    if (const QByteArray platforms = FailureBoxPlatforms(); !platforms.isEmpty()) {
        qputenv("QT_QPA_PLATFORM", platforms);
        qv::app::TApplication application(argc, argv);
        const QString platform = QGuiApplication::platformName();
        // Nobody sees these screens: a box there would wait for ever.
        if (platform != QLatin1String("offscreen") && platform != QLatin1String("minimal")) {
            qv::app::TDialogRequest request;
            request.Icon = qv::app::TDialogIcon::Error;
            request.Text = QString::fromStdString(text);
            qv::app::TDialogs::Show(request);
        }
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace qv;

    TInstallationSettings settings;
    if (const std::string error = LoadInstallationSettings(settings); !error.empty())
        return InstallationFailure(argc, argv, error);
    Config.Mode = settings.Mode;
    // SSH servers are trusted only by the host keys the installation names.
    TSSH::SetDefaultKnownHostsFile(settings.Service.KnownHostsFile);

    app::TApplication application(argc, argv);
    application.setApplicationName(QStringLiteral("Quorvantelix"));
    application.setDesktopFileName(QStringLiteral("quorvantelix"));
    application.setWindowIcon(QIcon(QStringLiteral(":/icons/quorvantelix.svg")));
    // The tray keeps the program alive with its window hidden; only Exit or the window's close end it.
    application.setQuitOnLastWindowClosed(false);

    // Another instance runs: ask it to toggle its window and end.
    app::TSingleInstance instance;
    if (!instance.Acquire()) {
        instance.SignalRunning();
        return 0;
    }

    // The program-wide objects that hold threads, network sessions and library handles live in this scope, so
    // they are gone before `main` returns and the libraries (OpenSSL's clean-up at exit) end after them. The
    // endpoint list goes after every form: its developer endpoints stop their workers and end their sessions.
    TEndpoints endpoints;
    app::TQtDispatcher dispatcher;
    app::TAppContext context{Config, Preference, endpoints, Logger, UiTextHandler, dispatcher, SystemClock()};

    // The forms, in this order; the last created is destroyed first.
    auto mainForm = std::make_unique<app::TMainForm>(context, settings, application.arguments());
    auto editor = std::make_unique<app::TEndpointPropertyForm>(*mainForm, context, mainForm.get());
    auto options = std::make_unique<app::TOptionsForm>(*mainForm, context, mainForm.get());
    auto about = std::make_unique<app::TAboutForm>(*mainForm, context, mainForm.get());
    auto runtime = std::make_unique<app::TRuntimeForm>(*mainForm, context);
    auto developer = std::make_unique<app::TDeveloperForm>(*mainForm, context);
    mainForm->SetForms(editor.get(), options.get(), about.get(), runtime.get(), developer.get());

    application.SetExceptionHandler(
        [form = mainForm.get()](QObject* sender, const QString& message) {
            form->ApplicationEventsException(sender, message);
        });
    instance.Listen([form = mainForm.get()] { form->RequestToggle(); });
    // A logout, `kill` or Ctrl+C ends the program as the tray's Exit does.
    application.HandleTerminationSignals([form = mainForm.get()] { form->ExitActionExecute(); });

    mainForm->show();
    application.exec();

    // A console goes before the main window stops the stream: its own token keeps events from reaching it.
    mainForm->SetForms(nullptr, nullptr, nullptr, nullptr, nullptr);
    developer.reset();
    runtime.reset();
    about.reset();
    options.reset();
    editor.reset();
    application.SetExceptionHandler({});
    // Its teardown ends every connection and the service login.
    mainForm.reset();
    dispatcher.Close();
    Logger.StopTrimming();
    return 0;
}
