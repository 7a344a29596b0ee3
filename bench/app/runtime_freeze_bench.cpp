// How long the runtime console's main thread stops answering while a connect order meets an SSH server that
// stalls, and while a password challenge is hashed. The console hands that work to a thread of its own, so
// the window should answer throughout; the work itself is still bounded by the SSH client's timeout. A 5 ms
// ticker on the main thread records the longest gap between its ticks from the stream message until the
// console's work has ended.
//
// Cases: a server that accepts the TCP connection and never sends its banner; a healthy connect to the
// stand-in with three tunnels; a second order that replaces that connection after the stand-in stopped
// reading its session; and a third that replaces a stalled connection of three tunnels while the server also
// stops reading each new session right after its login (the old session and the new one both stalled); then
// password challenges at the highest cost answered and at cost 16 (refused).
// Prints one line per case: the longest gap and the time until the work ended, in ms.

#include "QtDispatcher.h"
#include "Runtime.h"
#include "ServiceSim.h"
#include "Shell.h"
#include "SshPeers.h"
#include "Ssh.h"
#include "System.h"
#include "TempLog.h"
#include "Uitxthdl.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace qv;
using namespace qv::app;

namespace {

class TQuietShell : public IShell {
public:
    void ErrorMessage(const QString&) override {}
    bool SavePreferences() override { return true; }
    std::string GeneratePassword(bool) override { return "Bench-pw-1"; }
    void SetTrayPicture(int) override {}
    int TrayPicture() const override { return 0; }
    QIcon StatusPicture(int) const override { return {}; }
    std::string AccountId() const override { return "RT-00000001"; }
    QWidget* MainWindow() override { return &Window; }
    void SetClientSize(const QSize& client) override { Window.resize(client); }
    QWidget Window;
};

// Listens on a free loopback port and accepts into a backlog that nobody reads or writes.
class TSilentServer {
public:
    TSilentServer() {
        Fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(Fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(Fd, 8) != 0 ||
            getsockname(Fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("cannot listen");
        Port = ntohs(address.sin_port);
    }
    ~TSilentServer() { close(Fd); }
    int Fd = -1;
    int Port = 0;
};

struct TFigures {
    qint64 LongestGapMs = 0;
    qint64 HandlerMs = 0; // from the stream message until the console's work ended
};

TFigures Measure(const std::string& order, TRuntimeForm& form) {
    TFigures figures;
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0;
    QTimer ticker;
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        figures.LongestGapMs = std::max(figures.LongestGapMs, now - last);
        last = now;
    });
    ticker.start();
    QElapsedTimer handler;
    QTimer::singleShot(50, [&] {
        handler.start();
        form.WebSocketMessage(order);
    });
    QTimer done;
    done.setInterval(1);
    QObject::connect(&done, &QTimer::timeout, [&] {
        if (!handler.isValid() || form.Working()) return;
        figures.HandlerMs = handler.elapsed();
        done.stop();
        QTimer::singleShot(100, qApp, &QCoreApplication::quit);
    });
    done.start();
    QCoreApplication::exec();
    return figures;
}

std::string Order(TServiceSim& sim, int port, int tunnelCount = 1) {
    nlohmann::json tunnels = nlohmann::json::array();
    for (int i = 1; i <= tunnelCount; ++i)
        tunnels.push_back({{"id", std::to_string(i)}, {"name", "Echo"}, {"ip", "127.0.0.1"}, {"port", "7"},
                           {"sshPort", std::to_string(FreeLoopbackPort())}});
    return nlohmann::json{{"topic", "connect/bench"},
                          {"payload",
                           {{"port", std::to_string(port)},
                            {"url", "localhost"},
                            {"pubKey", sim.CreateSshKey("openssh-ed25519").PrivateKey},
                            {"tunnels", tunnels}}}}
        .dump();
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    TServiceSim sim;
    TSSH::SetDefaultKnownHostsFile(sim.KnownHostsFile());
    TTempLog log;
    TConfig config;
    config.Mode = ModeRuntime;
    TPreference preference;
    TEndpoints endpoints;
    TUiTextHandler texts(log.Folder().string(), "Quorvantelix");
    TQtDispatcher dispatcher;
    TQuietShell shell;
    TAppContext context{config, preference, endpoints, log.Log, texts, dispatcher, SystemClock()};
    auto* runtime = static_cast<TRuntime*>(endpoints.Append(std::make_unique<TRuntime>("RT-00000001")));
    TRuntimeForm form(shell, context);
    form.RuntimeEndpoint = runtime;

    {
        TSilentServer silent;
        const TFigures f = Measure(Order(sim, silent.Port), form);
        std::printf("silent server (no banner):  longest main-thread gap %lld ms, work %lld ms\n",
                    static_cast<long long>(f.LongestGapMs), static_cast<long long>(f.HandlerMs));
    }
    {
        // Reach the stand-in once so that a session exists, then stall every session it holds.
        const TFigures ok = Measure(Order(sim, sim.SshPort(), 3), form);
        std::printf("healthy stand-in:           longest main-thread gap %lld ms, work %lld ms\n",
                    static_cast<long long>(ok.LongestGapMs), static_cast<long long>(ok.HandlerMs));
        sim.StallSsh();
        // A second order replaces the first connection: closing the stalled one, then connecting anew.
        const TFigures f = Measure(Order(sim, sim.SshPort()), form);
        std::printf("stalled session (3 tunnels) replaced:   longest main-thread gap %lld ms, work %lld ms\n",
                    static_cast<long long>(f.LongestGapMs), static_cast<long long>(f.HandlerMs));
    }
    {
        sim.StallSsh({}, false);
        const TFigures ok = Measure(Order(sim, sim.SshPort(), 3), form);
        std::printf("healthy stand-in again:     longest main-thread gap %lld ms, work %lld ms\n",
                    static_cast<long long>(ok.LongestGapMs), static_cast<long long>(ok.HandlerMs));
        sim.StallSsh();
        sim.StallSshAfterLogin();
        const TFigures f = Measure(Order(sim, sim.SshPort(), 3), form);
        std::printf(
            "stalled session (3 tunnels) replaced, new one stalls after login: longest main-thread gap "
            "%lld ms, work %lld ms\n",
            static_cast<long long>(f.LongestGapMs), static_cast<long long>(f.HandlerMs));
        sim.StallSshAfterLogin(false);
        sim.StallSsh({}, false);
    }
    for (const int cost : {MaxChallengeCost, 16}) {
        const std::string challenge =
            nlohmann::json{{"topic", "password"}, {"payload", "$2b$" + std::to_string(cost) + "$abcdefghijklmnopqrstuu"}}
                .dump();
        const TFigures f = Measure(challenge, form);
        std::printf("password challenge, cost %d: longest main-thread gap %lld ms, work %lld ms\n", cost,
                    static_cast<long long>(f.LongestGapMs), static_cast<long long>(f.HandlerMs));
    }
    for (const auto& line : log.Lines())
        std::printf("log: %s\n", line.c_str());
    return 0;
}
