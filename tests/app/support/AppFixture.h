#pragma once
// What a form needs to run in a test without the whole program: its own configuration, preferences, endpoint
// list, log (in a temporary folder), language texts (the project's language files), a Qt dispatcher and a
// manual clock, bundled as a TAppContext. With a stand-in: a fresh stand-in service, a REST client logged in
// to it and, on request, a running stream thread whose events arrive through the Qt event loop.
//
//   TAppFixture f(ModeDeveloper);           // no network
//   TServiceFixture s(ModeRuntime);         // fresh stand-in, logged in as its runtime RT-00000001
//   s.StartStream();                         // events are delivered while the test spins the event loop
//   QVERIFY(s.WaitFor([&] { return s.Stream->IsConnected(); }));

#include "AppContext.h"
#include "Clock.h"
#include "Config.h"
#include "Httpinterface.h"
#include "Log.h"
#include "QtDispatcher.h"
#include "ServiceSim.h"
#include "System.h"
#include "TempDir.h"
#include "Uitxthdl.h"
#include "WebSocket.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace qv::app {

class TAppFixture {
public:
    explicit TAppFixture(int mode = ModeDeveloper) {
        Config.Mode = mode;
        Config.LogDir = Dir.Path.string();
        Preference.Logging = true;
        Preference.ShowTrayMessage = true;
        Preference.AutoDisconnectMinutes = 15;
        Preference.Language = 1033;
    }
    TAppFixture(const TAppFixture&) = delete;
    TAppFixture& operator=(const TAppFixture&) = delete;
    virtual ~TAppFixture() = default;

    // Spins the event loop until done() holds or the deadline passes; returns done().
    static bool WaitFor(const std::function<bool()>& done,
                        std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
        QDeadlineTimer timer(deadline);
        while (!done()) {
            if (timer.hasExpired()) return done();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return true;
    }

    // The log's entries without their time prefix.
    std::vector<std::string> LogLines() const {
        std::vector<std::string> lines;
        std::ifstream in(Dir.Path / "log.txt", std::ios::binary);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line.size() >= 16 ? line.substr(16) : line);
        return lines;
    }

    TTempDir Dir; // the log folder; free for other files of the test
    TConfig Config;
    TPreference Preference;
    TEndpoints Endpoints;
    TManualClock Clock;
    TLog Log{Config, Clock};
    TUiTextHandler Texts{QV_SOURCE_DIR "/lang", "Quorvantelix"};
    TQtDispatcher Dispatcher;
    TAppContext Context{Config, Preference, Endpoints, Log, Texts, Dispatcher, Clock};
};

class TServiceFixture : public TAppFixture {
public:
    // Developer mode logs in with the stand-in's developer account, runtime mode with its first runtime.
    explicit TServiceFixture(int mode = ModeDeveloper, const nlohmann::json& seed = nullptr)
        : TAppFixture(mode), Sim(seed),
          Account(mode == ModeDeveloper ? Sim.AccountId() : std::string(TServiceSim::DefaultRuntime)) {
        Http = std::make_unique<THttpInterface>(Account, Sim.Settings(), Config, Preference);
        std::string error;
        // Three attempts: a sanitizer build under load can miss the first TLS handshake's deadline.
        if (Http->Login(error, 3)) throw std::runtime_error("login to the stand-in failed: " + error);
        Context.Http = Http.get();
    }
    ~TServiceFixture() override {
        // The stream first (it uses the REST client), then every developer worker, then the client.
        Context.Stream = nullptr;
        Stream.reset();
        Endpoints.StopWorkers();
        Context.Http = nullptr;
        Http.reset();
    }

    // Creates and starts the stream thread of the fixture's mode; register the console's handler with
    // Stream->SetHandler before events are expected.
    TWebSocketThread& StartStream() {
        Stream = std::make_unique<TWebSocketThread>(*Http, Config.Mode, Dispatcher, Sim.Settings(), Log, Texts);
        Context.Stream = Stream.get();
        Stream->Start();
        return *Stream;
    }

    TServiceSim Sim;
    const std::string Account;
    std::unique_ptr<THttpInterface> Http;
    std::unique_ptr<TWebSocketThread> Stream;
};

}  // namespace qv::app
