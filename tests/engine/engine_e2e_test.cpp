// The engine end to end, both sides of a connection in one process through the stand-in service: a developer
// side (REST client, event stream, an endpoint whose worker connects) and a runtime side (REST client, event
// stream, and the runtime console's handling of the connect order, the password challenge and the disconnect
// order). Bytes sent to 127.0.0.1:<local port> on the developer side reach an echo server behind the runtime
// and come back; after the developer disconnects, neither side holds a session, a forward or a tunnel.
//
// The test thread plays the main thread of both sides: it pumps the one dispatcher that both streams deliver
// to. Further cases: a gibibyte each way with every byte checked at both ends, and the runtime's SSH session
// killed in the middle of a transfer, which must end the developer's local connection.

#include "Dispatcher.h"
#include "Helpers.h"
#include "Httpinterface.h"
#include "Jsonparser.h"
#include "LoopbackIo.h"
#include "RuntimeSide.h"
#include "ServiceSim.h"
#include "Ssh.h"
#include "System.h"
#include "WebSocket.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace qv {
namespace {

using namespace std::chrono_literals;
using State = TConnectionState;

constexpr auto Deadline = 30s;
const std::string DeveloperKey = TServiceSim::DefaultAccount;
const std::string RuntimeKey = TServiceSim::DefaultRuntime;
const std::string RuntimePassword = TServiceSim::DefaultRuntimePassword;

// The developer's account lists the runtime with a password and one tunnel to the echo server behind it.
nlohmann::json Seed(int echoPort) {
    return {{"accounts",
             {{DeveloperKey,
               {{"consumption",
                 {{"data", {{"total", "200"}, {"remaining", "150"}}},
                  {"time", {{"total", "600"}, {"remaining", "300"}}}}},
                {"endpoints",
                 {{{"runtime", RuntimeKey},
                   {"name", "Press 1"},
                   {"location", "Hall A"},
                   {"password", RuntimePassword},
                   {"tunnels",
                    {{{"id", "7"},
                      {"name", "Echo"},
                      {"ip", "127.0.0.1"},
                      {"port", std::to_string(echoPort)}}}}}}}}}}}};
}

std::string Login(THttpInterface& http) {
    std::string error;
    return http.Login(error, 3) ? (error.empty() ? "login failed" : error) : "";
}

// The byte at offset i of a checked transfer: differs between neighbours and between far-apart blocks, so that
// a lost, doubled or reordered piece shows.
inline char PatternByte(std::uint64_t i, std::uint8_t salt) {
    return static_cast<char>((i * 131) ^ (i >> 9) ^ (i >> 21) ^ salt);
}

void FillPattern(char* data, std::size_t size, std::uint64_t offset, std::uint8_t salt) {
    for (std::size_t k = 0; k < size; ++k)
        data[k] = PatternByte(offset + k, salt);
}

// Sends count pattern bytes (count 0: until the socket fails or stop is set), then half-closes.
void SendPattern(int fd, std::uint64_t count, std::uint8_t salt, const std::atomic<bool>& stop) {
    std::vector<char> buffer(256 * 1024);
    for (std::uint64_t sent = 0; (count == 0 || sent < count) && !stop;) {
        const std::size_t n = count == 0 ? buffer.size()
                                         : static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), count - sent));
        FillPattern(buffer.data(), n, sent, salt);
        if (!SendAll(fd, buffer.data(), n)) return;
        sent += n;
    }
    shutdown(fd, SHUT_WR);
}

// Reads until the end of the stream, checking every byte against the pattern. Mismatches and the stream's end
// are counted for the caller; reading stops on the first mismatch.
struct TPatternCheck {
    std::atomic<std::uint64_t> Received{0};
    std::atomic<bool> Mismatch{false};
    std::atomic<bool> Ended{false};
    std::string Error;

    void Run(int fd, std::uint8_t salt) {
        std::vector<char> buffer(256 * 1024);
        for (;;) {
            const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                if (got < 0) Error = std::strerror(errno);
                break;
            }
            const std::uint64_t offset = Received.load();
            for (ssize_t k = 0; k < got; ++k)
                if (buffer[static_cast<std::size_t>(k)] != PatternByte(offset + static_cast<std::uint64_t>(k), salt)) {
                    Mismatch = true;
                    Error = "byte " + std::to_string(offset + static_cast<std::uint64_t>(k)) + " differs";
                    Ended = true;
                    return;
                }
            Received += static_cast<std::uint64_t>(got);
        }
        Ended = true;
    }
};

// The service in the customer's network for the checked transfers: one connection at a time; it checks what
// arrives against the developer's pattern and sends its own pattern back.
class TPatternTarget {
public:
    static constexpr std::uint8_t DeveloperSalt = 0x5A;
    static constexpr std::uint8_t TargetSalt = 0xC3;

    explicit TPatternTarget(std::uint64_t sendCount) : SendCount(sendCount) {
        // Below the ephemeral range, as a customer's service would be (the local port search starts there).
        const int first = 24000 + static_cast<int>(getpid() % 500) * 20;
        for (int candidate = first; candidate < first + 2000 && port == 0; ++candidate) {
            listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<std::uint16_t>(candidate));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                listen(listenFd, 4) == 0)
                port = candidate;
            else
                close(listenFd);
        }
        if (port == 0) throw std::runtime_error("pattern target cannot listen");
        acceptThread = std::thread([this] {
            const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            connectionFd = fd;
            std::thread sender([this, fd] { SendPattern(fd, SendCount, TargetSalt, stop); });
            Check.Run(fd, DeveloperSalt);
            sender.join();
        });
    }
    ~TPatternTarget() {
        stop = true;
        shutdown(listenFd, SHUT_RDWR);
        if (connectionFd >= 0) shutdown(connectionFd, SHUT_RDWR);
        acceptThread.join();
        if (connectionFd >= 0) close(connectionFd);
        close(listenFd);
    }
    TPatternTarget(const TPatternTarget&) = delete;
    TPatternTarget& operator=(const TPatternTarget&) = delete;

    int Port() const { return port; }
    TPatternCheck Check;

private:
    const std::uint64_t SendCount;
    int port = 0;
    int listenFd = -1;
    std::atomic<int> connectionFd{-1};
    std::atomic<bool> stop{false};
    std::thread acceptThread;
};

// Both sides of a connection through one stand-in, driven as the two consoles would.
class EngineEndToEndTest : public ::testing::Test {
protected:
    void Start(int targetPort) {
        Sim = std::make_unique<TServiceSim>(Seed(targetPort));
        Settings = Sim->Settings();
        TSSH::SetDefaultKnownHostsFile(Sim->KnownHostsFile());

        // Runtime side: its console answers the stream's orders with the engine's runtime operations.
        RuntimeHttp = std::make_unique<THttpInterface>(RuntimeKey, Settings);
        ASSERT_EQ(Login(*RuntimeHttp), "");
        RuntimeStream = std::make_unique<TWebSocketThread>(*RuntimeHttp, ModeRuntime, MainThread, Settings);
        Runtime = std::make_unique<TRuntimeSide>(RuntimeKey, RuntimePassword, Settings.ApiHost,
                                                 [this](const std::string& text) { RuntimeStream->Send(text); });
        RuntimeStream->SetHandler(ModeRuntime, RuntimeConsole.Watch(),
                                  {[this](const std::string& bytes, TStreamMessageType, bool) {
                                       Runtime->Message(bytes);
                                   },
                                   [] {}, [] {}});
        RuntimeStream->Start();

        // Developer side: the console keeps the stream's messages and acts through the endpoint's state.
        DeveloperHttp = std::make_unique<THttpInterface>(DeveloperKey, Settings);
        ASSERT_EQ(Login(*DeveloperHttp), "");
        DeveloperStream = std::make_unique<TWebSocketThread>(*DeveloperHttp, ModeDeveloper, MainThread, Settings);
        DeveloperStream->SetHandler(ModeDeveloper, DeveloperConsole.Watch(),
                                    {[this](const std::string& bytes, TStreamMessageType, bool) {
                                         DeveloperMessages.push_back(bytes);
                                     },
                                     {},
                                     {}});
        DeveloperStream->Start();

        ASSERT_TRUE(PumpUntil([&] { return RuntimeStream->IsConnected() && DeveloperStream->IsConnected(); }));
        ASSERT_TRUE(TServiceSim::WaitUntil([&] { return Sim->State().at("online").size() == 1; }));

        Developer = std::make_unique<TDeveloper>(RuntimeKey, "Press 1", "Hall A");
        auto added = std::make_unique<TTunnel>();
        added->Id = "7";
        added->Name = "Target";
        added->Ip = "127.0.0.1";
        added->Port = targetPort;
        Tunnel = Developer->AppendTunnel(std::move(added));
        Developer->HttpInterface = DeveloperHttp.get();
    }

    void TearDown() override {
        // The endpoint's worker goes first, then the streams, then the REST clients (each logs out).
        Developer.reset();
        DeveloperStream.reset();
        RuntimeStream.reset();
    }

    // The pump checks its condition between deliveries; conditions that other threads change (the worker's
    // state) are checked again at least every 100 ms.
    bool PumpUntil(const std::function<bool()>& done) {
        for (const auto end = std::chrono::steady_clock::now() + Deadline; std::chrono::steady_clock::now() < end;)
            if (MainThread.PumpUntil(done, 100ms)) return true;
        return done();
    }

    // Connect: the worker's call waits while the runtime, on the main thread, answers the password challenge
    // and opens its remote forward; the developer answers the service once its local forward is up.
    void Connect() {
        Developer->State = State::RequireConnectionData;
        ASSERT_TRUE(PumpUntil([&] {
            const auto state = Developer->State.load();
            return state == State::Connected || state == State::Error;
        }));
        ASSERT_EQ(Developer->State.load(), State::Connected) << Developer->ErrorText;
        EXPECT_EQ(Developer->ErrorText, "");
        EXPECT_EQ(Runtime->PasswordAnswers, 1);
        EXPECT_EQ(Runtime->ConnectOrders, 1);
        EXPECT_TRUE(Runtime->Log.empty()) << Runtime->Log.front();
        ASSERT_EQ(Runtime->Runtime.GetTunnelCount(), 1);
        EXPECT_EQ(Runtime->Runtime.Status, StatusBusy);

        ASSERT_TRUE(PumpUntil([&] {
            for (const auto& text : DeveloperMessages) {
                TPayload payload;
                if (ParseStreamMessage(text, payload) == TStreamTopic::Connected && payload.Id == Tunnel->Id)
                    return true;
            }
            return false;
        }));
        ASSERT_GT(Tunnel->LocalPort.load(), 0);
        EXPECT_TRUE(IsTcpPortListening(Tunnel->LocalPort));
        DeveloperStream->Send(BuildStreamTunnelMessage(TStreamTopic::Connected, *Tunnel));
    }

    // The runtime's SSH session at the stand-in: the one that listens for the tunnel.
    nlohmann::json RuntimeSshSession() const {
        for (const auto& session : Sim->SshSessions())
            if (!session.at("listening").empty()) return session;
        return nullptr;
    }

    std::unique_ptr<TServiceSim> Sim;
    TServiceSettings Settings;
    TQueueDispatcher MainThread;
    std::unique_ptr<THttpInterface> RuntimeHttp;
    std::unique_ptr<TWebSocketThread> RuntimeStream;
    std::unique_ptr<TRuntimeSide> Runtime;
    TReceiverToken RuntimeConsole;
    std::unique_ptr<THttpInterface> DeveloperHttp;
    std::unique_ptr<TWebSocketThread> DeveloperStream;
    std::vector<std::string> DeveloperMessages;
    TReceiverToken DeveloperConsole;
    std::unique_ptr<TDeveloper> Developer;
    TTunnel* Tunnel = nullptr;
};

TEST_F(EngineEndToEndTest, DeveloperReachesAnEchoServerBehindTheRuntimeAndBothSidesEndClean) {
    TEchoServer echo(TEchoServer::TPortRange::BelowEphemeral);
    Start(echo.Port());
    Connect();
    if (HasFatalFailure()) return;
    const int localPort = Tunnel->LocalPort;

    // The runtime asked the service to listen on every address; the service listens on loopback anyway.
    const auto runtimeSession = RuntimeSshSession();
    ASSERT_FALSE(runtimeSession.is_null()) << Sim->SshSessions().dump();
    EXPECT_EQ(runtimeSession.at("bindRequests"),
              nlohmann::json::array({nlohmann::json::array({"0.0.0.0", Runtime->Runtime.GetTunnel(0)->ServerPort.load()})}));

    const std::string bytes =
        "from the developer, through both sessions \xE2\x80\xA2 " + std::string(100000, 'x');
    const std::string back = EchoRoundTrip(localPort, bytes);
    EXPECT_TRUE(back == bytes) << back.size() << " bytes came back of " << bytes.size() << ": "
                               << back.substr(0, 80);
    EXPECT_GE(echo.Accepted(), 1);
    ASSERT_TRUE(TServiceSim::WaitUntil([&] {
        const auto connections = Sim->Connections();
        return connections.size() == 1 && connections[0].at("developerAnswers").value("7", "") == "connected";
    }));

    // Disconnect: the console requests the teardown and tells the service, which orders the runtime to close.
    Developer->State = State::Disconnection;
    DeveloperStream->Send(BuildStreamEndpointMessage(TStreamTopic::Disconnected, *Developer));
    ASSERT_TRUE(PumpUntil([&] {
        return Developer->State.load() == State::Idle && !Runtime->Runtime.Ssh &&
               Runtime->Runtime.GetTunnelCount() == 0;
    }));
    EXPECT_EQ(Developer->Ssh, nullptr);
    EXPECT_FALSE(Tunnel->HasChannel());
    EXPECT_EQ(Tunnel->LocalPort.load(), -1);
    EXPECT_FALSE(IsTcpPortListening(localPort));
    EXPECT_EQ(Runtime->Runtime.Status, StatusOnline);
    EXPECT_TRUE(Runtime->Log.empty()) << Runtime->Log.front();
    EXPECT_TRUE(TServiceSim::WaitUntil([&] { return Sim->SshSessions().empty() && Sim->Connections().empty(); }))
        << Sim->SshSessions().dump() << Sim->Connections().dump();
}

// A gibibyte each way through both SSH sessions and the service, every byte checked where it arrives. The
// stand-in starts no key exchange of its own while channels carry data. Sanitizer builds move less: the path
// is the same, only slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::uint64_t BulkBytes = 64ull << 20;
#else
constexpr std::uint64_t BulkBytes = 1ull << 30;
#endif

TEST_F(EngineEndToEndTest, GibibyteEachWayArrivesIntactAtBothEnds) {
    TPatternTarget target(BulkBytes);
    Start(target.Port());
    Connect();
    if (HasFatalFailure()) return;

    const int fd = ConnectLoopback(Tunnel->LocalPort);
    ASSERT_GE(fd, 0);
    std::atomic<bool> stop{false};
    std::thread sender([&] { SendPattern(fd, BulkBytes, TPatternTarget::DeveloperSalt, stop); });
    TPatternCheck back;
    back.Run(fd, TPatternTarget::TargetSalt);
    // The developer's own bytes may still be on their way when the target's have all arrived.
    const bool targetDone = TServiceSim::WaitUntil([&] { return target.Check.Ended.load(); }, 120s);
    stop = true;
    shutdown(fd, SHUT_RDWR);
    sender.join();
    close(fd);

    EXPECT_FALSE(back.Mismatch.load()) << back.Error;
    EXPECT_EQ(back.Received.load(), BulkBytes) << back.Error;
    ASSERT_TRUE(targetDone);
    EXPECT_FALSE(target.Check.Mismatch.load()) << target.Check.Error;
    EXPECT_EQ(target.Check.Received.load(), BulkBytes) << target.Check.Error;
    EXPECT_EQ(Developer->State.load(), State::Connected);
    EXPECT_TRUE(Runtime->Runtime.Ssh && Runtime->Runtime.Ssh->Connected());
}

// The runtime's SSH session dies in the middle of a transfer: the developer's local connection must end (end
// of stream or reset) within seconds, not hang with no byte, no end and no reset. Either while the developer
// reads what the target sends, or while its own bytes back up through an echo it does not read yet.
struct TKillCase {
    const char* Name;
    bool BackedUp;
    bool Abort; // the TCP connection cut, or the session closed in order
};

void PrintTo(const TKillCase& c, std::ostream* os) {
    *os << c.Name;
}

class EngineEndToEndKillTest : public EngineEndToEndTest, public ::testing::WithParamInterface<TKillCase> {};

TEST_P(EngineEndToEndKillTest, RuntimeSessionKilledMidTransferEndsTheDevelopersConnection) {
    const bool backedUp = GetParam().BackedUp;
    std::unique_ptr<TPatternTarget> target;
    std::unique_ptr<TEchoServer> echo;
    if (backedUp)
        echo = std::make_unique<TEchoServer>(TEchoServer::TPortRange::BelowEphemeral);
    else
        target = std::make_unique<TPatternTarget>(0); // sends until stopped
    Start(backedUp ? echo->Port() : target->Port());
    Connect();
    if (HasFatalFailure()) return;

    const int fd = ConnectLoopback(Tunnel->LocalPort);
    ASSERT_GE(fd, 0);
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> sent{0};
    std::thread sender;
    if (backedUp)
        sender = std::thread([&] {
            std::vector<char> buffer(64 * 1024);
            while (!stop) {
                FillPattern(buffer.data(), buffer.size(), sent, TPatternTarget::DeveloperSalt);
                if (!SendAll(fd, buffer.data(), buffer.size())) return;
                sent += buffer.size();
            }
        });
    TPatternCheck check;
    std::thread reader;
    auto startReading = [&] {
        reader = std::thread([&] {
            check.Run(fd, backedUp ? TPatternTarget::DeveloperSalt : TPatternTarget::TargetSalt);
        });
    };
    bool flowing;
    if (backedUp) {
        // Nothing is read back: the bytes pile up in every buffer on the way until the sender blocks.
        std::uint64_t last = 0;
        int still = 0;
        flowing = TServiceSim::WaitUntil([&] {
            const std::uint64_t now = sent.load();
            still = now == last ? still + 1 : 0;
            last = now;
            return now >= (4u << 20) && still >= 15;
        });
    } else {
        startReading();
        flowing = TServiceSim::WaitUntil([&] { return check.Received.load() >= (8u << 20); });
    }
    const auto runtimeSession = RuntimeSshSession();
    const bool killed = !runtimeSession.is_null() && Sim->KillSsh({{"id", runtimeSession.at("id")}}, GetParam().Abort) == 1;
    const auto killedAt = std::chrono::steady_clock::now();
    if (backedUp) startReading();
    const bool ended = TServiceSim::WaitUntil([&] { return check.Ended.load(); }, 10s);
    const auto took = std::chrono::steady_clock::now() - killedAt;
    stop = true;
    shutdown(fd, SHUT_RDWR); // lets the threads go, whatever happened
    reader.join();
    if (sender.joinable()) sender.join();
    close(fd);

    ASSERT_TRUE(flowing) << check.Received.load() << " bytes received, " << sent.load() << " sent";
    ASSERT_TRUE(killed) << Sim->SshSessions().dump();
    EXPECT_TRUE(ended) << "still open 10 s after the runtime's session was killed, " << check.Received.load()
                       << " bytes received";
    EXPECT_FALSE(check.Mismatch.load()) << check.Error;
    std::cout << "developer's connection ended "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms after the runtime's session was killed\n";
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineEndToEndKillTest,
                         ::testing::Values(TKillCase{"WhileReading", false, true}, TKillCase{"WhileBackedUp", true, true},
                                           TKillCase{"ClosedWhileReading", false, false},
                                           TKillCase{"ClosedWhileBackedUp", true, false}),
                         [](const auto& info) { return std::string(info.param.Name); });

} // namespace
} // namespace qv
