// The developer connection worker against the stand-in service: the outcome of the connect call for every
// status, a full connect with forwards on 127.0.0.1, a forward that fails to open, a session that the server
// kills, a session superseded by a new connect, and termination during a connect call.
//
// Most tests stop the endpoint's worker thread and run its steps on the test thread, one call a step, so that
// nothing waits for the once-a-second pause.

#include "Connection.h"
#include "EchoServer.h"
#include "Helpers.h"
#include "Httpinterface.h"
#include "ServiceSim.h"
#include "Ssh.h"
#include "System.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace qv {
namespace {

using State = TConnectionState;

const std::string RuntimeKey = TServiceSim::DefaultRuntime;
const std::string ConnectPath = "/api/v1/endpoint/" + RuntimeKey + "/connect";

class ConnectionWorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        TrustServiceHostKeys(Sim);
        std::string error;
        ASSERT_FALSE(Http.Login(error, 3)) << error;
    }

    // A developer endpoint for the stand-in's first runtime whose steps the test runs itself.
    std::unique_ptr<TDeveloper> MakeDeveloper(const std::vector<std::pair<std::string, int>>& tunnels) {
        auto developer = std::make_unique<TDeveloper>(RuntimeKey, "Press 1", "Hall A");
        developer->ConnectionThread->Stop();
        developer->HttpInterface = &Http;
        for (const auto& [id, port] : tunnels) {
            auto tunnel = std::make_unique<TTunnel>();
            tunnel->Id = id;
            tunnel->Name = "tunnel " + id;
            tunnel->Ip = "192.168.0.10";
            tunnel->Port = port;
            developer->AppendTunnel(std::move(tunnel));
        }
        return developer;
    }

    static void Step(TDeveloper& developer) { developer.ConnectionStep(*developer.ConnectionThread); }

    // The next connect call answers 200 with this reply.
    void ForceConnectReply(const nlohmann::json& reply, int delayMs = 0) {
        TServiceSim::TForce force;
        force.Method = "POST";
        force.Path = ConnectPath;
        force.Status = 200;
        force.Body = reply.is_string() ? reply : nlohmann::json(reply.dump());
        force.DelayMs = delayMs;
        Sim.Force(force);
    }

    // A connect reply naming the stand-in's SSH server, a key it accepts, and one server-side port a tunnel.
    nlohmann::json ConnectReply(const TServiceSim::TSshKey& key,
                                const std::vector<std::pair<std::string, int>>& serverPorts) {
        nlohmann::json tunnels = nlohmann::json::array();
        for (const auto& [id, port] : serverPorts)
            tunnels.push_back({{"id", id}, {"sshPort", std::to_string(port)}});
        return {{"port", std::to_string(Sim.SshPort())},
                {"url", "localhost"},
                {"pubKey", key.PrivateKey},
                {"tunnels", tunnels}};
    }

    // Requests a connection and runs the three steps that lead to Connected.
    void Connect(TDeveloper& developer) {
        developer.State = State::RequireConnectionData;
        Step(developer);
        ASSERT_EQ(developer.State.load(), State::StartSsh) << developer.ErrorText;
        Step(developer);
        ASSERT_EQ(developer.State.load(), State::OpenTunnels) << developer.ErrorText;
        Step(developer);
        ASSERT_EQ(developer.State.load(), State::Connected);
    }

    TServiceSim Sim;
    THttpInterface Http{TServiceSim::DefaultAccount, Sim.Settings()};
};

// ---- the outcome of the connect call ----

struct TStatusCase {
    const char* Name;
    int Status;           // forced status; 0 = none (the service is stopped instead)
    int Count;            // requests that get it (a 403 is answered by one re-login and a resend)
    std::string Body;     // reply body of a forced 200
    State Next;
    std::string Text;     // expected error text, or its start when Prefix is set
    bool Prefix = false;
};

const TStatusCase StatusCases[] = {
    {"Readable200", 200, 1, R"({"port":"2222","url":"ssh.example","pubKey":"key","tunnels":[{"id":"7","sshPort":"40007"}]})",
     State::StartSsh, ""},
    {"Unreadable200", 200, 1, "this is not JSON", State::Error, "Unable to read replay from server"},
    {"Unauthorized401", 401, 1, "", State::Error, "Endpoint password doesn't match the remote password"},
    {"TokenExpired403", 403, 2, "", State::Error, "Error on connection, token expired"},
    {"SshNotReady409", 409, 1, "", State::Error, "Error on connection, server not ready"},
    {"NotEnabled410", 410, 1, "", State::Error, "This installation is not enabled to use the service"},
    {"EndpointNotConnected503", 503, 1, "", State::Error, "One endpoint not connected"},
    {"RuntimeTimeout504", 504, 1, "", State::Error, "Endpoint connection timeout"},
    {"SshServerNotStarted530", 530, 1, "", State::Error, "Unable to start SSH server"},
    {"Other404", 404, 1, "", State::Error, "E 404 (", true},
    {"ServiceGone700", 0, 0, "", State::Error, "No connection to server"},
};

class ConnectStatusTest : public ConnectionWorkerTest, public ::testing::WithParamInterface<TStatusCase> {};

TEST_P(ConnectStatusTest, ConnectCallOutcomeSetsStateAndText) {
    const TStatusCase& row = GetParam();
    auto developer = MakeDeveloper({{"7", 5900}});
    if (row.Status) {
        TServiceSim::TForce force;
        force.Method = "POST";
        force.Path = ConnectPath;
        force.Status = row.Status;
        force.Count = row.Count;
        if (!row.Body.empty()) force.Body = row.Body;
        Sim.Force(force);
    } else {
        // The service stops answering after the login succeeded.
        ASSERT_EQ(kill(Sim.Pid(), SIGKILL), 0);
        ASSERT_TRUE(TServiceSim::WaitUntil([&] { return !IsTcpPortListening(Sim.HttpsPort()); }));
    }
    developer->ErrorText = "left from before";
    developer->State = State::RequireConnectionData;
    Step(*developer);

    EXPECT_EQ(developer->State.load(), row.Next);
    if (row.Prefix)
        EXPECT_EQ(developer->ErrorText.rfind(row.Text, 0), 0u) << developer->ErrorText;
    else
        EXPECT_EQ(developer->ErrorText, row.Text);
    if (row.Status) {
        const auto requests = Sim.Requests(ConnectPath);
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests[0].at("method"), "POST");
        EXPECT_EQ(requests[0].at("body"), "");
    }
    if (row.Next == State::StartSsh) {
        // The reply went through the reader: the tunnel has its server-side port and a local port.
        EXPECT_EQ(developer->SshData.Host, "ssh.example");
        EXPECT_EQ(developer->SshData.Port, 2222);
        EXPECT_EQ(developer->GetTunnel(0)->ServerPort.load(), 40007);
        EXPECT_GE(developer->GetTunnel(0)->LocalPort.load(), 5900);
    }
    // Error holds until acknowledged, then becomes Idle, whose step clears the text.
    if (row.Next == State::Error) {
        Step(*developer);
        EXPECT_EQ(developer->State.load(), State::Error);
        developer->ErrorAcknowledged = true;
        Step(*developer);
        EXPECT_EQ(developer->State.load(), State::Idle);
        EXPECT_FALSE(developer->ErrorAcknowledged.load());
        Step(*developer);
        EXPECT_EQ(developer->ErrorText, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Statuses, ConnectStatusTest, ::testing::ValuesIn(StatusCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- sessions and forwards ----

TEST_F(ConnectionWorkerTest, ConnectsForwardsOnLoopbackAndTearsDownWhenTheServerKillsTheSession) {
    TEchoServer echo;
    const auto key = Sim.CreateSshKey("openssh-ed25519", {echo.Port()});
    auto developer = MakeDeveloper({{"7", 5900}});
    ForceConnectReply(ConnectReply(key, {{"7", echo.Port()}}));
    Connect(*developer);

    TTunnel& tunnel = *developer->GetTunnel(0);
    const int localPort = tunnel.LocalPort;
    EXPECT_EQ(developer->ErrorText, "");
    EXPECT_TRUE(IsTcpPortListening(localPort));
    EXPECT_EQ(EchoRoundTrip(localPort, "through the tunnel \xC3\xA8"), "through the tunnel \xC3\xA8");

    // An acknowledgement while connected is consumed and changes nothing.
    developer->ErrorAcknowledged = true;
    Step(*developer);
    EXPECT_EQ(developer->State.load(), State::Connected);
    EXPECT_FALSE(developer->ErrorAcknowledged.load());

    // The server ends the session: the next step notices, the one after tears down.
    ASSERT_EQ(Sim.KillSsh({{"keyId", key.KeyId}}), 1);
    ASSERT_TRUE(TServiceSim::WaitUntil([&] { return !developer->Ssh->Connected(); }));
    Step(*developer);
    EXPECT_EQ(developer->State.load(), State::Disconnection);
    Step(*developer);
    EXPECT_EQ(developer->State.load(), State::Idle);
    EXPECT_EQ(developer->ErrorText, "");
    EXPECT_EQ(developer->Ssh, nullptr);
    EXPECT_EQ(tunnel.LocalPort.load(), -1);
    EXPECT_EQ(tunnel.Channel, nullptr);
    EXPECT_TRUE(TServiceSim::WaitUntil([&] { return !IsTcpPortListening(localPort); }));
}

TEST_F(ConnectionWorkerTest, ForwardThatFailsToOpenLeavesTheOthersConnectedAndNoText) {
    TEchoServer echo;
    const auto key = Sim.CreateSshKey("openssh-ed25519", {echo.Port()});
    auto developer = MakeDeveloper({{"1", 5900}, {"2", 8080}});
    ForceConnectReply(ConnectReply(key, {{"1", echo.Port()}, {"2", echo.Port()}}));
    developer->State = State::RequireConnectionData;
    Step(*developer);
    Step(*developer);
    ASSERT_EQ(developer->State.load(), State::OpenTunnels) << developer->ErrorText;

    // Someone else takes the first tunnel's local port before its forward opens.
    TTunnel& first = *developer->GetTunnel(0);
    TTunnel& second = *developer->GetTunnel(1);
    TPortBlocker blocker(first.LocalPort);
    Step(*developer);

    EXPECT_EQ(developer->State.load(), State::Connected);
    EXPECT_EQ(developer->ErrorText, "");
    EXPECT_FALSE(ForwardConnected(first));
    EXPECT_TRUE(ForwardConnected(second));
    EXPECT_EQ(EchoRoundTrip(second.LocalPort, "second"), "second");
}

TEST_F(ConnectionWorkerTest, NewConnectReplacesTheHeldSessionAndKeepsTheNewPorts) {
    TEchoServer echo;
    const auto key = Sim.CreateSshKey("openssh-ed25519", {echo.Port()});
    auto developer = MakeDeveloper({{"7", 5900}});
    ForceConnectReply(ConnectReply(key, {{"7", echo.Port()}}));
    Connect(*developer);
    TTunnel& tunnel = *developer->GetTunnel(0);
    const int oldPort = tunnel.LocalPort;

    // The console asks again while connected: the reply chooses a new local port beside the open forward.
    ForceConnectReply(ConnectReply(key, {{"7", echo.Port()}}));
    developer->State = State::RequireConnectionData;
    Step(*developer);
    ASSERT_EQ(developer->State.load(), State::StartSsh) << developer->ErrorText;
    const int newPort = tunnel.LocalPort;
    EXPECT_NE(newPort, oldPort);

    // The old session goes completely before the new one opens its forwards; the new port stays chosen.
    Step(*developer);
    ASSERT_EQ(developer->State.load(), State::OpenTunnels) << developer->ErrorText;
    EXPECT_EQ(tunnel.LocalPort.load(), newPort);
    EXPECT_FALSE(IsTcpPortListening(oldPort));
    EXPECT_TRUE(TServiceSim::WaitUntil([&] { return Sim.SshSessions().size() == 1; }));
    Step(*developer);
    ASSERT_EQ(developer->State.load(), State::Connected);
    EXPECT_EQ(developer->ErrorText, "");
    EXPECT_EQ(EchoRoundTrip(newPort, "again"), "again");
}

TEST_F(ConnectionWorkerTest, FailedStartIsAnErrorAndItsSessionIsReplacedByTheNextConnect) {
    TEchoServer echo;
    const auto key = Sim.CreateSshKey("openssh-ed25519", {echo.Port()});
    auto developer = MakeDeveloper({{"7", 5900}});
    auto reply = ConnectReply(key, {{"7", echo.Port()}});
    reply["pubKey"] = "not a key";
    ForceConnectReply(reply);
    developer->State = State::RequireConnectionData;
    Step(*developer);
    Step(*developer);
    EXPECT_EQ(developer->State.load(), State::Error);
    EXPECT_NE(developer->ErrorText, "");
    EXPECT_NE(developer->Ssh, nullptr);

    developer->ErrorAcknowledged = true;
    Step(*developer);
    ASSERT_EQ(developer->State.load(), State::Idle);
    ForceConnectReply(ConnectReply(key, {{"7", echo.Port()}}));
    Connect(*developer);
    EXPECT_EQ(EchoRoundTrip(developer->GetTunnel(0)->LocalPort, "retry"), "retry");

    // A disconnect request tears down and returns to Idle.
    developer->State = State::Disconnection;
    Step(*developer);
    EXPECT_EQ(developer->State.load(), State::Idle);
    EXPECT_EQ(developer->Ssh, nullptr);
}

// ---- the thread ----

TEST_F(ConnectionWorkerTest, TerminationDuringTheConnectCallEndsAfterTheCallReturns) {
    auto developer = std::make_unique<TDeveloper>(RuntimeKey, "Press 1", "Hall A");
    developer->HttpInterface = &Http;
    ForceConnectReply(R"({"port":"2222","url":"ssh.example","pubKey":"key","tunnels":[]})", 1500);
    developer->State = State::RequireConnectionData;
    ASSERT_TRUE(TServiceSim::WaitUntil([&] { return !Sim.Requests(ConnectPath).empty(); }));

    developer->ConnectionThread->Terminate();
    developer->ConnectionThread->WaitFor();
    // The call was not cut short: its outcome was stored, and no later step ran.
    EXPECT_EQ(developer->State.load(), State::StartSsh);
    EXPECT_EQ(developer->ErrorText, "");
    EXPECT_EQ(developer->Ssh, nullptr);
}

TEST_F(ConnectionWorkerTest, RunningWorkerConnectsOnRequestAndDisconnects) {
    TEchoServer echo;
    const auto key = Sim.CreateSshKey("openssh-ed25519", {echo.Port()});
    auto developer = std::make_unique<TDeveloper>(RuntimeKey, "Press 1", "Hall A");
    auto tunnel = std::make_unique<TTunnel>();
    tunnel->Id = "7";
    tunnel->Port = 5900;
    TTunnel& added = *developer->AppendTunnel(std::move(tunnel));
    developer->HttpInterface = &Http;
    ForceConnectReply(ConnectReply(key, {{"7", echo.Port()}}));

    developer->State = State::RequireConnectionData;
    ASSERT_TRUE(TServiceSim::WaitUntil([&] { return developer->State.load() == State::Connected; }))
        << static_cast<int>(developer->State.load());
    EXPECT_EQ(EchoRoundTrip(added.LocalPort, "running"), "running");

    developer->State = State::Disconnection;
    ASSERT_TRUE(TServiceSim::WaitUntil([&] { return developer->State.load() == State::Idle; }));
    EXPECT_EQ(added.LocalPort.load(), -1);
}

} // namespace
} // namespace qv
