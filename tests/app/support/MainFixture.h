#pragma once
// The main window in a test: installation settings pointing into the fixture's folder (optionally at a
// stand-in), the other forms as the entry makes them, and its seams recording instead of acting (the loop's
// end, opening a file, news notifications). Dialogs are answered by the hook the test installs.

#include "About.h"
#include "AppFixture.h"
#include "Developer.h"
#include "Dialogs.h"
#include "EndpointProperty.h"
#include "Main.h"
#include "Options.h"
#include "Runtime.h"
#include "ServiceSim.h"

#include <QStringList>

#include <filesystem>
#include <memory>
#include <optional>

namespace qv::app {

inline TInstallationSettings SettingsIn(const std::filesystem::path& folder, int mode, std::string account,
                                        const TServiceSettings& service = {}) {
    TInstallationSettings settings;
    settings.Mode = mode;
    settings.AccountId = std::move(account);
    settings.Service = service;
    for (const char* sub : {"data", "common", "config"})
        std::filesystem::create_directories(folder / sub);
    settings.LocalDataDir = (folder / "data").string();
    settings.CommonDataDir = (folder / "common").string();
    settings.ConfigDir = (folder / "config").string();
    return settings;
}

struct TMainSeams {
    std::vector<int> QuitCodes;
    QStringList Opened;
    bool OpenSucceeds = true;
    QStringList Notified;
    std::function<void(const QString&)> OnNotify;  // may throw, as a failing notification does
};

// The main window and the forms, made and destroyed in the entry's order.
class TMainUnderTest {
public:
    // startUpOnShow: whether showing the window runs the start-up sequence (off for tests of the shell alone).
    TMainUnderTest(TAppFixture& f, TInstallationSettings settings, QStringList arguments = {"Quorvantelix"},
                   bool startUpOnShow = false)
        : Fixture(f) {
        f.Config.Mode = settings.Mode;
        Main = std::make_unique<TMainForm>(f.Context, std::move(settings), std::move(arguments));
        Editor = std::make_unique<TEndpointPropertyForm>(*Main, f.Context, Main.get());
        Options = std::make_unique<TOptionsForm>(*Main, f.Context, Main.get());
        About = std::make_unique<TAboutForm>(*Main, f.Context, Main.get());
        Runtime = std::make_unique<TRuntimeForm>(*Main, f.Context);
        Developer = std::make_unique<TDeveloperForm>(*Main, f.Context);
        Main->SetForms(Editor.get(), Options.get(), About.get(), Runtime.get(), Developer.get());
        Main->StartUpOnFirstShow = startUpOnShow;
        // A desktop with a tray, whatever this machine has; tests of a desktop without one switch it off.
        Main->SetTrayAvailable(true);
        Main->Quit = [this](int code) { Seams.QuitCodes.push_back(code); };
        Main->Open = [this](const QString& file) {
            Seams.Opened << file;
            return Seams.OpenSucceeds;
        };
        Main->Notify = [this](const QString&, const QString& body) {
            Seams.Notified << body;
            if (Seams.OnNotify) Seams.OnNotify(body);
        };
    }
    ~TMainUnderTest() { Destroy(); }

    // The entry's teardown: the last created form first, the main window last.
    void Destroy() {
        if (!Main) return;
        Main->SetForms(nullptr, nullptr, nullptr, nullptr, nullptr);
        Developer.reset();
        Runtime.reset();
        About.reset();
        Options.reset();
        Editor.reset();
        Main.reset();
    }

    TAppFixture& Fixture;
    TMainSeams Seams;
    std::unique_ptr<TMainForm> Main;
    std::unique_ptr<TEndpointPropertyForm> Editor;
    std::unique_ptr<TOptionsForm> Options;
    std::unique_ptr<TAboutForm> About;
    std::unique_ptr<TRuntimeForm> Runtime;
    std::unique_ptr<TDeveloperForm> Developer;
};

// Answers every dialog with `answer` and records the requests, for the life of the object.
class TDialogRecorder {
public:
    explicit TDialogRecorder(TDialogAnswer answer = {mrOk, false}) : Answer(answer) {
        TDialogs::SetTestHook([this](const TDialogRequest& request) {
            Requests.push_back(request);
            return Next ? Next(request) : Answer;
        });
    }
    ~TDialogRecorder() { TDialogs::SetTestHook({}); }
    QStringList Texts() const {
        QStringList texts;
        for (const auto& r : Requests)
            texts << r.Text;
        return texts;
    }

    TDialogAnswer Answer;
    std::function<TDialogAnswer(const TDialogRequest&)> Next;
    std::vector<TDialogRequest> Requests;
};

}  // namespace qv::app
