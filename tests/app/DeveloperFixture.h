#pragma once
// A developer console against a fresh stand-in: a logged-in REST client, an open event stream routed to the
// console through a dispatcher on the Qt main thread, its own endpoint list, log, texts and a manual clock.
// Dialogs are answered by a queue of answers; the editor is played by a hook.

#include "AppContext.h"
#include "Connection.h"
#include "Developer.h"
#include "Dialogs.h"
#include "Httpinterface.h"
#include "Log.h"
#include "ServiceSim.h"
#include "Ssh.h"
#include "Shell.h"
#include "System.h"
#include "TempDir.h"
#include "Uitxthdl.h"
#include "WebSocket.h"

#include <QCoreApplication>
#include <QLabel>
#include <QListWidget>
#include <QPixmap>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

namespace qv::app::test {

// Runs engine deliveries on the Qt main thread, in the order they were posted.
class TQtDispatcher : public IDispatcher {
public:
    void Post(TReceiverWatch receiver, std::function<void()> call) override {
        QMetaObject::invokeMethod(
            qApp, [receiver = std::move(receiver), call = std::move(call)] { RunDelivery(receiver, call); },
            Qt::QueuedConnection);
    }
};

// What the console asks of the main window, recorded.
class TRecordingShell : public IShell {
public:
    void ErrorMessage(const QString& text) override { Errors << text; }
    bool SavePreferences() override {
        ++Saves;
        return true;
    }
    std::string GeneratePassword(bool) override { return "0123456789"; }
    void SetTrayPicture(int index) override { Tray = index; }
    int TrayPicture() const override { return Tray; }
    // One plain colour per picture, so a test can tell which one a label shows.
    QIcon StatusPicture(int index) const override {
        QPixmap pixmap(16, 16);
        pixmap.fill(index == StatusOk ? Qt::green : Qt::red);
        return QIcon(pixmap);
    }
    std::string AccountId() const override { return TServiceSim::DefaultAccount; }
    QWidget* MainWindow() override { return nullptr; }

    QStringList Errors;
    int Saves = 0;
    int Tray = -1;
};

// The picture a status image shows: 0 ok, 1 fault, -1 none.
inline int ShownStatusPicture(const QLabel* image) {
    const QPixmap pixmap = image->pixmap();
    if (pixmap.isNull()) return -1;
    return pixmap.toImage().pixelColor(0, 0) == QColor(Qt::green) ? StatusOk : StatusFault;
}

class TConsoleFixture {
public:
    explicit TConsoleFixture(const nlohmann::json& seed = nullptr, bool openStream = true)
        : Sim(seed), Http(Sim.AccountId(), Sim.Settings()) {
        Config.Mode = ModeDeveloper;
        Config.LogDir = Temp.Path.string();
        std::string error;
        if (Http.Login(error, 3)) throw std::runtime_error("login failed: " + error);
        Context.Http = &Http;
        TSSH::SetDefaultKnownHostsFile(Sim.KnownHostsFile());
        TDialogs::SetTestHook([this](const TDialogRequest& request) {
            Dialogs.push_back(request);
            if (Answers.empty()) return TDialogAnswer{mrCancel, false};
            TDialogAnswer answer = Answers.front();
            Answers.pop_front();
            return answer;
        });
        Form = std::make_unique<TDeveloperForm>(Shell, Context);
        if (openStream) OpenStream();
    }
    ~TConsoleFixture() {
        Form.reset();
        Stream.reset();
        TDialogs::SetTestHook({});
    }

    void OpenStream() {
        Stream = std::make_unique<TWebSocketThread>(Http, ModeDeveloper, Dispatcher, Sim.Settings(), Log, Texts);
        Stream->SetHandler(ModeDeveloper, Form->ReceiverWatch(), Form->StreamHandler());
        Stream->Start();
        Context.Stream = Stream.get();
        if (!QTest::qWaitFor([this] { return Stream->IsConnected(); }, 20000))
            throw std::runtime_error("the stream did not open");
    }

    // Shows the console (its first show loads the list and starts the refresh).
    void Show() {
        Form->resize(627, 417);
        Form->show();
    }

    template <class T> T* Child(const char* name) const { return Form->findChild<T*>(QLatin1String(name)); }
    QToolButton* Button(const char* name) const { return Child<QToolButton>(name); }
    QListWidget* Tiles() const { return Child<QListWidget>("EndpointsListView"); }
    QString Status() const { return Child<QLabel>("StatusLabel")->text(); }
    QTimer* Timer(const char* name) const { return Child<QTimer>(name); }
    int Page() const { return Child<QStackedWidget>("TunnelPageControl")->currentIndex(); }

    TDeveloper* Endpoint(const std::string& keyId) const {
        return dynamic_cast<TDeveloper*>(Endpoints.FindByKeyId(keyId));
    }
    // Selects the tile of this endpoint.
    void Select(const TDeveloper* endpoint) const {
        for (int i = 0; i < Tiles()->count(); ++i)
            if (Tiles()->item(i)->text() == QString::fromStdString(endpoint->Name)) Tiles()->setCurrentRow(i);
    }
    // Stops every listed endpoint's worker, so a test sets the connection states itself.
    void StopWorkers() const {
        for (int i = 0; i < Endpoints.GetCount(); ++i)
            if (auto* developer = dynamic_cast<TDeveloper*>(Endpoints.GetEndpoint(i)))
                developer->ConnectionThread->Stop();
    }
    // The messages this console sent on its stream (their texts), in order.
    std::vector<std::string> Sent() const {
        std::vector<std::string> texts;
        for (const auto& message : Sim.StreamMessages(Sim.AccountId()))
            if (message.value("direction", "") == "in") texts.push_back(message.value("text", ""));
        return texts;
    }
    bool WaitSent(const std::string& text, int timeoutMs = 20000) const {
        const auto has = [&] {
            const auto sent = Sent();
            return std::find(sent.begin(), sent.end(), text) != sent.end();
        };
        return QTest::qWaitFor(has, timeoutMs);
    }
    std::string LogText() const { return ReadFile(Temp.Path / TLog::FileName); }

    TServiceSim Sim;
    TTempDir Temp;
    TConfig Config;
    TPreference Preference;
    THttpInterface Http;
    TManualClock Clock;
    TLog Log{Config, SystemClock()};
    TUiTextHandler Texts{QCoreApplication::applicationDirPath().toStdString(), "Quorvantelix"};
    TQtDispatcher Dispatcher;
    TEndpoints Endpoints; // after Http: destroying it joins the workers that use the client
    TAppContext Context{Config, Preference, Endpoints, Log, Texts, Dispatcher, Clock};
    TRecordingShell Shell;
    std::deque<TDialogAnswer> Answers;
    std::vector<TDialogRequest> Dialogs;
    std::unique_ptr<TWebSocketThread> Stream;
    std::unique_ptr<TDeveloperForm> Form;
};

}  // namespace qv::app::test
