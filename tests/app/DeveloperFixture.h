#pragma once
// A developer console against a fresh stand-in (the shared service fixture: a logged-in REST client, its own
// endpoint list, log, texts and a manual clock), with its event stream routed to the console. Dialogs are
// answered from a queue of answers; the editor is played by a hook.

#include "AppFixture.h"
#include "Connection.h"
#include "Developer.h"
#include "Dialogs.h"
#include "FakeShell.h"
#include "Ssh.h"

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
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qv::app::test {

// The fake main window, with one plain colour per status picture so a test can tell which one a label shows.
class TRecordingShell : public TFakeShell {
public:
    // Runs once while the next error box is "open" (then it is cleared), as the box's modal loop would.
    std::function<void()> WhileErrorBoxOpen;
    void ErrorMessage(const QString& text) override {
        TFakeShell::ErrorMessage(text);
        if (auto during = std::exchange(WhileErrorBoxOpen, {})) during();
    }
    QIcon StatusPicture(int index) const override {
        QPixmap pixmap(16, 16);
        pixmap.fill(index == StatusOk ? Qt::green : Qt::red);
        return QIcon(pixmap);
    }
};

// The picture a status image shows: 0 ok, 1 fault, -1 none.
inline int ShownStatusPicture(const QLabel* image) {
    const QPixmap pixmap = image->pixmap();
    if (pixmap.isNull()) return -1;
    return pixmap.toImage().pixelColor(0, 0) == QColor(Qt::green) ? StatusOk : StatusFault;
}

// Seeds of the stand-in: one account listing the given endpoints.
inline nlohmann::json Tunnel(const std::string& name, int port) {
    return {{"name", name}, {"ip", "192.168.1.20"}, {"port", std::to_string(port)}};
}

// One account listing the given endpoints (objects of the seed form).
inline nlohmann::json Seed(const std::vector<nlohmann::json>& endpoints, const nlohmann::json& consumption = nullptr) {
    nlohmann::json account = {{"endpoints", endpoints}};
    account["consumption"] = consumption.is_null()
                                 ? nlohmann::json{{"data", {{"total", "200"}, {"remaining", "150"}}},
                                        {"time", {{"total", "600"}, {"remaining", "300"}}}}
                                 : consumption;
    return {{"accounts", {{TServiceSim::DefaultAccount, account}}}, {"runtimes", {"RT-00000003"}}};
}

inline nlohmann::json Endpoint(const std::string& key, const std::string& name, const std::string& location,
              const std::vector<nlohmann::json>& tunnels) {
    return {{"runtime", key}, {"name", name}, {"location", location}, {"password", ""}, {"tunnels", tunnels}};
}

inline int TilePicture(const QListWidget* tiles, int row) { return tiles->item(row)->data(TilePictureRole).toInt(); }

class TConsoleFixture : public TServiceFixture {
public:
    explicit TConsoleFixture(const nlohmann::json& seed = nullptr, bool openStream = true)
        : TServiceFixture(ModeDeveloper, seed) {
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
    ~TConsoleFixture() override {
        Form.reset();
        TDialogs::SetTestHook({});
    }

    void OpenStream() {
        StartStream().SetHandler(ModeDeveloper, Form->ReceiverWatch(), Form->StreamHandler());
        if (!WaitFor([this] { return Stream->IsConnected(); })) throw std::runtime_error("the stream did not open");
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
        return WaitFor(
            [&] {
                const auto sent = Sent();
                return std::find(sent.begin(), sent.end(), text) != sent.end();
            },
            std::chrono::milliseconds(timeoutMs));
    }
    std::string LogText() const { return ReadFile(Dir.Path / TLog::FileName); }
    // The endpoint-list requests the service has seen.
    int ListRequests() const {
        int count = 0;
        for (const auto& request : Sim.Requests("/api/v1/endpoint")) count += request["method"] == "GET";
        return count;
    }

    TRecordingShell Shell;
    std::deque<TDialogAnswer> Answers;
    std::vector<TDialogRequest> Dialogs;
    std::unique_ptr<TDeveloperForm> Form;
};

}  // namespace qv::app::test
