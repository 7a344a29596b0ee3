// The engine end to end, both sides of a connection in one process through the stand-in service: a developer
// side (REST client, event stream, an endpoint whose worker connects) and a runtime side (REST client, event
// stream, and the runtime console's handling of the connect order, the password challenge and the disconnect
// order). Bytes sent to 127.0.0.1:<local port> on the developer side reach an echo server behind the runtime
// and come back; after the developer disconnects, neither side holds a session, a forward or a tunnel.
//
// The test thread plays the main thread of both sides: it pumps the one dispatcher that both streams deliver
// to.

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

#include <gtest/gtest.h>
#include <memory>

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

TEST(EngineEndToEndTest, DeveloperReachesAnEchoServerBehindTheRuntimeAndBothSidesEndClean) {
    TEchoServer echo(TEchoServer::TPortRange::BelowEphemeral);
    TServiceSim sim(Seed(echo.Port()));
    const TServiceSettings settings = sim.Settings();
    TSSH::SetDefaultKnownHostsFile(sim.KnownHostsFile());
    TQueueDispatcher mainThread;
    // The pump checks its condition between deliveries; conditions that other threads change (the worker's
    // state) are checked again at least every 100 ms.
    auto pumpUntil = [&](const std::function<bool()>& done) {
        for (const auto end = std::chrono::steady_clock::now() + Deadline;
             std::chrono::steady_clock::now() < end;)
            if (mainThread.PumpUntil(done, 100ms)) return true;
        return done();
    };

    // Runtime side: its console answers the stream's orders with the engine's runtime operations.
    THttpInterface runtimeHttp(RuntimeKey, settings);
    ASSERT_EQ(Login(runtimeHttp), "");
    auto runtimeStream = std::make_unique<TWebSocketThread>(runtimeHttp, ModeRuntime, mainThread, settings);
    TRuntimeSide runtime(RuntimeKey, RuntimePassword, settings.ApiHost,
                         [&](const std::string& text) { runtimeStream->Send(text); });
    TReceiverToken runtimeConsole;
    runtimeStream->SetHandler(
        ModeRuntime, runtimeConsole.Watch(),
        {[&](const std::string& bytes, TStreamMessageType, bool) { runtime.Message(bytes); }, [] {}, [] {}});
    runtimeStream->Start();

    // Developer side: the console keeps the stream's messages and acts through the endpoint's state.
    THttpInterface developerHttp(DeveloperKey, settings);
    ASSERT_EQ(Login(developerHttp), "");
    auto developerStream =
        std::make_unique<TWebSocketThread>(developerHttp, ModeDeveloper, mainThread, settings);
    std::vector<std::string> developerMessages;
    TReceiverToken developerConsole;
    developerStream->SetHandler(
        ModeDeveloper, developerConsole.Watch(),
        {[&](const std::string& bytes, TStreamMessageType, bool) { developerMessages.push_back(bytes); },
         {},
         {}});
    developerStream->Start();

    ASSERT_TRUE(pumpUntil([&] { return runtimeStream->IsConnected() && developerStream->IsConnected(); }));
    ASSERT_TRUE(TServiceSim::WaitUntil([&] { return sim.State().at("online").size() == 1; }));

    auto developer = std::make_unique<TDeveloper>(RuntimeKey, "Press 1", "Hall A");
    auto added = std::make_unique<TTunnel>();
    added->Id = "7";
    added->Name = "Echo";
    added->Ip = "127.0.0.1";
    added->Port = echo.Port();
    TTunnel& tunnel = *developer->AppendTunnel(std::move(added));
    developer->HttpInterface = &developerHttp;

    // Connect: the worker's call waits while the runtime, on the main thread, answers the password challenge
    // and opens its remote forward.
    developer->State = State::RequireConnectionData;
    ASSERT_TRUE(pumpUntil([&] {
        const auto state = developer->State.load();
        return state == State::Connected || state == State::Error;
    }));
    ASSERT_EQ(developer->State.load(), State::Connected) << developer->ErrorText;
    EXPECT_EQ(developer->ErrorText, "");
    EXPECT_EQ(runtime.PasswordAnswers, 1);
    EXPECT_EQ(runtime.ConnectOrders, 1);
    EXPECT_TRUE(runtime.Log.empty()) << runtime.Log.front();
    ASSERT_EQ(runtime.Runtime.GetTunnelCount(), 1);
    EXPECT_EQ(runtime.Runtime.Status, StatusBusy);

    // The far end is connected per tunnel; the developer answers once its local forward is up.
    ASSERT_TRUE(pumpUntil([&] {
        for (const auto& text : developerMessages) {
            TPayload payload;
            if (ParseStreamMessage(text, payload) == TStreamTopic::Connected && payload.Id == tunnel.Id)
                return true;
        }
        return false;
    }));
    const int localPort = tunnel.LocalPort;
    ASSERT_GT(localPort, 0);
    EXPECT_TRUE(IsTcpPortListening(localPort));
    developerStream->Send(BuildStreamTunnelMessage(TStreamTopic::Connected, tunnel));

    const std::string bytes =
        "from the developer, through both sessions \xE2\x80\xA2 " + std::string(100000, 'x');
    const std::string back = EchoRoundTrip(localPort, bytes);
    EXPECT_TRUE(back == bytes) << back.size() << " bytes came back of " << bytes.size() << ": "
                               << back.substr(0, 80);
    EXPECT_GE(echo.Accepted(), 1);
    ASSERT_TRUE(TServiceSim::WaitUntil([&] {
        const auto connections = sim.Connections();
        return connections.size() == 1 && connections[0].at("developerAnswers").value("7", "") == "connected";
    }));

    // Disconnect: the console requests the teardown and tells the service, which orders the runtime to close.
    developer->State = State::Disconnection;
    developerStream->Send(BuildStreamEndpointMessage(TStreamTopic::Disconnected, *developer));
    ASSERT_TRUE(pumpUntil([&] {
        return developer->State.load() == State::Idle && !runtime.Runtime.Ssh &&
               runtime.Runtime.GetTunnelCount() == 0;
    }));
    EXPECT_EQ(developer->Ssh, nullptr);
    EXPECT_FALSE(tunnel.HasChannel());
    EXPECT_EQ(tunnel.LocalPort.load(), -1);
    EXPECT_FALSE(IsTcpPortListening(localPort));
    EXPECT_EQ(runtime.Runtime.Status, StatusOnline);
    EXPECT_TRUE(runtime.Log.empty()) << runtime.Log.front();
    EXPECT_TRUE(TServiceSim::WaitUntil([&] {
        return sim.SshSessions().empty() && sim.Connections().empty();
    })) << sim.SshSessions().dump()
        << sim.Connections().dump();

    // The endpoint's worker goes first, then the streams, then the REST clients (each logs out).
    developer.reset();
    developerStream.reset();
    runtimeStream.reset();
}

} // namespace
} // namespace qv
