#pragma once
// The runtime console in process against a fresh stand-in of the service: its stream, its SSH server, and a
// developer that asks for connections through the REST interface. The test thread is the main thread; the
// stream's events reach the console through queued Qt calls, as in the program.

#include "AppEvents.h"
#include "AppFixture.h"
#include "Dialogs.h"
#include "FakeShell.h"
#include "Httpinterface.h"
#include "Jsonparser.h"
#include "LoopbackIo.h"
#include "Runtime.h"
#include "ScopedSshTimeout.h"
#include "ServiceSim.h"
#include "Shell.h"
#include "Ssh.h"
#include "System.h"
#include "TempLog.h"
#include "Uitxthdl.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>

#include <functional>
#include <memory>
#include <thread>

namespace qv::app::test {

constexpr int Deadline = 20000; // ms, for states that other threads bring about
const std::string RuntimeKey = TServiceSim::DefaultRuntime;
const std::string RuntimePassword = TServiceSim::DefaultRuntimePassword;

// The main window as the console sees it, recorded; a stored password becomes the preference, as the real
// main window makes it.
class TStoringShell : public TFakeShell {
public:
    explicit TStoringShell(TPreference& preference) : Preference(preference) {
        NextPasswords = {"Gen-one-1!", "Gen-two-2!"};
        for (const auto colour : {Qt::green, Qt::red}) {
            QPixmap picture(16, 16);
            picture.fill(colour);
            Pictures.push_back(QIcon(picture));
        }
    }
    // Plain pictures that tell ok and fault apart whatever the program's icons look like.
    QIcon StatusPicture(int index) const override {
        return index == StatusOk || index == StatusFault ? Pictures[index] : QIcon();
    }
    // Recorded, then shown as the main window shows it: through the one place that builds dialogs, where a
    // test's hook plays the open box.
    void ErrorMessage(const QString& text) override {
        TFakeShell::ErrorMessage(text);
        TDialogRequest request;
        request.Icon = TDialogIcon::Error;
        request.Text = text;
        TDialogs::Show(request);
    }
    std::string GeneratePassword(bool store) override {
        std::string password = TFakeShell::GeneratePassword(store);
        if (store) Preference.Password = password;
        return password;
    }
    TPreference& Preference;
    QList<QIcon> Pictures;
};

// True when the stand-in's own bcrypt accepts hash for password.
inline bool BcryptAccepts(const std::string& password, const std::string& hash) {
    QProcess python;
    python.start("/usr/bin/python3",
                 {"-c", "import bcrypt,sys; sys.exit(0 if bcrypt.checkpw(sys.argv[1].encode(), "
                        "sys.argv[2].encode()) else 1)",
                  QString::fromStdString(password), QString::fromStdString(hash)});
    return python.waitForFinished(20000) && python.exitStatus() == QProcess::NormalExit && python.exitCode() == 0;
}

inline nlohmann::json Tunnel(const std::string& id, const std::string& name, int port, int serverPort) {
    return {{"id", id}, {"name", name}, {"ip", "127.0.0.1"}, {"port", std::to_string(port)},
            {"sshPort", std::to_string(serverPort)}};
}


// One console against one stand-in, logged in as its runtime; made fresh for every test. The login gets
// three attempts: a loaded machine (sanitizer builds running in parallel) can miss one.
struct TConsole : TAppFixture {
    TServiceSim Sim;
    THttpInterface Http{RuntimeKey, Sim.Settings(), Config, Preference};
    std::unique_ptr<TWebSocketThread> Stream;
    TStoringShell Shell{Preference};
    TRuntime* Runtime = nullptr;
    std::unique_ptr<TRuntimeForm> Form;
    std::function<void()> WhileBoxOpen;
    int BoxesShown = 0;

    TConsole() : TAppFixture(ModeRuntime) {
        std::string error;
        if (Http.Login(error, 3)) throw std::runtime_error("login to the stand-in failed: " + error);
        Context.Http = &Http;
        Preference.Password = RuntimePassword;
        TSSH::SetDefaultKnownHostsFile(Sim.KnownHostsFile());
        Runtime = static_cast<TRuntime*>(Endpoints.Append(std::make_unique<TRuntime>(RuntimeKey)));
        Form = std::make_unique<TRuntimeForm>(Shell, Context);
        Form->RuntimeEndpoint = Runtime;
        Form->SetPage(EndpointPage);
        // Every box is answered OK, after running what the test does while it is open.
        TDialogs::SetTestHook([this](const TDialogRequest&) {
            ++BoxesShown;
            if (WhileBoxOpen) WhileBoxOpen();
            return TDialogAnswer{mrOk, false};
        });
    }
    ~TConsole() override {
        TDialogs::SetTestHook({});
        Context.Stream = nullptr;
        Stream.reset();
        Form.reset();
        std::unique_lock lock(Endpoints.Lock);
        Endpoints.Items.clear();
    }

    // Opens the stream and waits for the console to read it as ready.
    bool Online() {
        Stream = std::make_unique<TWebSocketThread>(Http, ModeRuntime, Dispatcher, Sim.Settings(), Log, Texts);
        Stream->SetHandler(ModeRuntime, Form->ReceiverWatch(), Form->StreamHandler());
        Context.Stream = Stream.get();
        Stream->Start();
        return QTest::qWaitFor([&] { return Runtime->Status == StatusOnline; }, Deadline);
    }

    // Stream messages that the service received from the runtime.
    std::vector<std::string> Sent() const {
        std::vector<std::string> texts;
        for (const auto& m : Sim.StreamMessages(RuntimeKey))
            if (m["direction"] == "in") texts.push_back(m["text"]);
        return texts;
    }
    std::vector<nlohmann::json> SentJson() const {
        std::vector<nlohmann::json> messages;
        for (const auto& text : Sent()) messages.push_back(nlohmann::json::parse(text));
        return messages;
    }
    // A connect order for the runtime as the service sends it, with a key its SSH server accepts.
    nlohmann::json ConnectOrder(const std::string& tag, const nlohmann::json& tunnels,
                                int sshPort = -1) const {
        nlohmann::json payload = {{"port", std::to_string(sshPort < 0 ? Sim.SshPort() : sshPort)},
                                  {"url", "localhost"},
                                  {"pubKey", Sim.CreateSshKey("openssh-ed25519").PrivateKey}};
        if (!tunnels.is_null()) payload["tunnels"] = tunnels;
        return {{"topic", "connect/" + tag}, {"payload", payload}};
    }
    int Push(const nlohmann::json& message) const { return Sim.Push(RuntimeKey, message); }
    // Pushes a connect order and waits until the console is attached.
    bool Attach(const std::string& tag, const nlohmann::json& tunnels) {
        if (Push(ConnectOrder(tag, tunnels)) != 1) return false;
        return QTest::qWaitFor([&] { return Runtime->Status == StatusBusy; }, Deadline);
    }
    // Waits until n messages reached the service from the runtime.
    bool WaitSent(std::size_t n) {
        const bool ok = QTest::qWaitFor([&] { return Sent().size() >= n; }, Deadline);
        if (!ok) qWarning("%s", Sim.StreamMessages().dump().c_str());
        return ok;
    }

    QLabel* StatusLabel() const { return Form->findChild<QLabel*>("StatusLabel"); }
    QLabel* StatusImage() const { return Form->findChild<QLabel*>("StatusImage"); }
    QLineEdit* PasswordEdit() const { return Form->findChild<QLineEdit*>("PasswordEdit"); }
    QTreeWidget* Tunnels() const { return Form->findChild<QTreeWidget*>("TunnelsListView"); }
    QToolButton* GenerateButton() const {
        const auto buttons = PasswordEdit()->findChildren<QToolButton*>();
        return buttons.isEmpty() ? nullptr : buttons.first();
    }
    bool StatusPictureIs(int index) const {
        const QPixmap shown = StatusImage()->pixmap();
        return !shown.isNull() &&
               shown.toImage() == Shell.StatusPicture(index).pixmap(QSize(16, 16)).toImage();
    }
};

}  // namespace qv::app::test
