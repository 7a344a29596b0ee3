// The program's entry.
#include "Application.h"
#include "Globals.h"
#include "Installation.h"
#include "Log.h"
#include "Main.h"
#include "QtDispatcher.h"
#include "System.h"
#include "Uitxthdl.h"

#include <cstdio>

int main(int argc, char** argv) {
    using namespace qv;
    TInstallationSettings settings;
    const std::string error = LoadInstallationSettings(settings);
    if (!error.empty()) {
        std::fprintf(stderr, "Quorvantelix: %s\n", error.c_str());
        return 1;
    }
    Config.Mode = settings.Mode;

    app::TApplication application(argc, argv);
    app::TQtDispatcher dispatcher;
    app::TAppContext context{Config, Preference, Endpoints, Logger, UiTextHandler, dispatcher, SystemClock()};
    app::TMainForm mainForm(context, settings.AccountId);
    mainForm.show();
    application.exec();
    return 0;
}
