// The developer connection worker with real SSH sessions to the stand-in: a full connect with forwards on
// 127.0.0.1, a forward that fails to open, a local port held without a listener, a session that the server
// kills, a session superseded by a new connect, a failed start, and the running worker thread.

#include "Helpers.h"
#include "LoopbackIo.h"
#include "Ssh.h"
#include "SshForwarding.h"
#include "TempDir.h"
#include "WorkerFixture.h"

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <unistd.h>

namespace qv {
namespace {

// Target ports of the tunnels, and so the first local ports tried: different for each test process (ctest
// runs several at once) and below the range of ports that outgoing connections take.
int TargetPort(int index) {
    static const int base = 30000 + static_cast<int>(getpid() % 270) * 10;
    return base + index;
}

class ConnectionSessionTest : public TWorkerFixture {
protected:
    void SetUp() override {
        TSSH::SetDefaultKnownHostsFile(Sim.KnownHostsFile());
        TWorkerFixture::SetUp();
    }
};

// ---- sessions and forwards ----

TEST_F(ConnectionSessionTest, ConnectsForwardsOnLoopbackAndTearsDownWhenTheServerKillsTheSession) {
    TEchoServer echo;
    const auto key = Sim.CreateSshKey("openssh-ed25519", {echo.Port()});
    auto developer = MakeDeveloper({{"7", TargetPort(0)}});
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
    EXPECT_FALSE(developer->ConnectionLost.load());
    Step(*developer);
    EXPECT_EQ(developer->State.load(), State::Disconnection);
    EXPECT_TRUE(developer->ConnectionLost.load()) << "the console must learn that nobody asked for this teardown";
    Step(*developer);
    EXPECT_EQ(developer->State.load(), State::Idle);
    EXPECT_TRUE(developer->ConnectionLost.load()) << "left for the console to take";
    EXPECT_EQ(developer->ErrorText, "");
    EXPECT_EQ(developer->Ssh, nullptr);
    EXPECT_EQ(developer->SshData.Key, "") << "the one-time key outlived its session";
    EXPECT_EQ(tunnel.LocalPort.load(), -1);
    EXPECT_FALSE(tunnel.HasChannel());
    EXPECT_TRUE(TServiceSim::WaitUntil([&] { return !IsTcpPortListening(localPort); }));
}

TEST_F(ConnectionSessionTest, ForwardThatFailsToOpenLeavesTheOthersConnectedAndNoText) {
    TEchoServer echo;
    const auto key = Sim.CreateSshKey("openssh-ed25519", {echo.Port()});
    auto developer = MakeDeveloper({{"1", TargetPort(0)}, {"2", TargetPort(5)}});
    // The reply gives the first tunnel no port: its forward has nowhere to listen.
    ForceConnectReply(ConnectReply(key, {{"2", echo.Port()}}));
    Connect(*developer);

    TTunnel& first = *developer->GetTunnel(0);
    TTunnel& second = *developer->GetTunnel(1);
    EXPECT_EQ(developer->ErrorText, "");
    EXPECT_FALSE(first.IsForwardOpen());
    EXPECT_TRUE(first.HasChannel());
    EXPECT_EQ(first.ForwardFailure(), "No free local port for the tunnel")
        << "each tunnel keeps its own reason";
    EXPECT_TRUE(second.IsForwardOpen());
    EXPECT_EQ(second.ForwardFailure(), "");
    EXPECT_EQ(EchoRoundTrip(second.LocalPort, "second"), "second");

    // A new attempt starts without the last one's reasons.
    ForceConnectReply(ConnectReply(key, {{"1", echo.Port()}, {"2", echo.Port()}}));
    developer->State = State::RequireConnectionData;
    Step(*developer);
    EXPECT_EQ(first.ForwardFailure(), "");
}

// A local port held by a socket that does not listen: no listener table shows it, yet a listener's bind there
// is refused. Held before the reply (the choice passes it over) or taken after the choice (the forward moves
// on): both tunnels open, the held one on neither its first choice nor the other tunnel's port, and both carry
// bytes.
struct THeldPortCase {
    const char* Name;
    TPortHolder::THold Hold;
    bool AfterTheChoice;
};

void PrintTo(const THeldPortCase& c, std::ostream* os) {
    *os << c.Name;
}

class ConnectionHeldPortTest : public ConnectionSessionTest,
                               public ::testing::WithParamInterface<THeldPortCase> {};

TEST_P(ConnectionHeldPortTest, BothTunnelsOpenAndCarryBytes) {
    const THeldPortCase& c = GetParam();
    TEchoServer echo;
    const auto key = Sim.CreateSshKey("openssh-ed25519", {echo.Port()});
    // Next to each other: the port after the held one is the other tunnel's choice. A port of its own for each
    // case: a TIME-WAIT hold outlasts its case.
    const int firstChoice = FreeFixedLoopbackPort();
    auto developer = MakeDeveloper({{"1", firstChoice}, {"2", firstChoice + 1}});
    TTunnel& first = *developer->GetTunnel(0);
    TTunnel& second = *developer->GetTunnel(1);
    ForceConnectReply(ConnectReply(key, {{"1", echo.Port()}, {"2", echo.Port()}}));
    std::unique_ptr<TPortHolder> holder;
    if (!c.AfterTheChoice) holder = std::make_unique<TPortHolder>(firstChoice, c.Hold);
    ASSERT_FALSE(IsTcpPortListening(firstChoice));

    developer->State = State::RequireConnectionData;
    Step(*developer);
    ASSERT_EQ(developer->State.load(), State::StartSsh) << developer->ErrorText;
    if (c.AfterTheChoice) {
        ASSERT_EQ(first.LocalPort.load(), firstChoice);
        holder = std::make_unique<TPortHolder>(firstChoice, c.Hold);
    }
    Step(*developer);
    ASSERT_EQ(developer->State.load(), State::OpenTunnels) << developer->ErrorText;
    Step(*developer);
    ASSERT_EQ(developer->State.load(), State::Connected);

    EXPECT_EQ(developer->ErrorText, "");
    ASSERT_TRUE(first.IsForwardOpen()) << first.ForwardFailure();
    ASSERT_TRUE(second.IsForwardOpen()) << second.ForwardFailure();
    EXPECT_NE(first.LocalPort.load(), firstChoice);
    EXPECT_NE(first.LocalPort.load(), second.LocalPort.load());
    // The ports the console shows are the ones listened on.
    EXPECT_TRUE(IsTcpPortListening(first.LocalPort));
    EXPECT_TRUE(IsTcpPortListening(second.LocalPort));
    EXPECT_EQ(EchoRoundTrip(first.LocalPort, "first"), "first");
    EXPECT_EQ(EchoRoundTrip(second.LocalPort, "second"), "second");
}

INSTANTIATE_TEST_SUITE_P(
    Holds, ConnectionHeldPortTest,
    ::testing::Values(THeldPortCase{"EstablishedBeforeTheReply", TPortHolder::THold::Established, false},
                      THeldPortCase{"TimeWaitBeforeTheReply", TPortHolder::THold::TimeWait, false},
                      THeldPortCase{"EstablishedAfterTheChoice", TPortHolder::THold::Established, true},
                      THeldPortCase{"TimeWaitAfterTheChoice", TPortHolder::THold::TimeWait, true}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(ConnectionSessionTest, NewConnectReplacesTheHeldSessionAndKeepsTheNewPorts) {
    TEchoServer echo;
    const auto key = Sim.CreateSshKey("openssh-ed25519", {echo.Port()});
    auto developer = MakeDeveloper({{"7", TargetPort(0)}});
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

// ---- failures after the service granted the connection ----

// Every door by which an attempt fails once the service has granted it: the worker keeps nothing (no session,
// no open port, no one-time key), leaves the grant marked for the console to release at the service, and the
// next connect works.
struct TFailureDoor {
    const char* Name;
    // Prepares the connect reply (and the machine) for the failure; returns what must live until it is seen.
    std::function<std::shared_ptr<void>(TServiceSim&, nlohmann::json& reply)> Prepare;
    TConnectionState FailsFrom; // the step that fails
};

void PrintTo(const TFailureDoor& door, std::ostream* os) {
    *os << door.Name;
}

int ClosedPort() {
    int port = 0;
    const int fd = ListenOnLoopback(port);
    close(fd);
    return port;
}

const TFailureDoor FailureDoors[] = {
    {"SshPortRefused",
     [](TServiceSim&, nlohmann::json& reply) {
         reply["port"] = std::to_string(ClosedPort());
         return std::shared_ptr<void>();
     },
     TConnectionState::StartSsh},
    {"HostKeyNotTrusted",
     [](TServiceSim&, nlohmann::json&) {
         auto dir = std::make_shared<TTempDir>();
         const auto file = dir->Path / "known_hosts";
         std::ofstream(file) << "";
         TSSH::SetDefaultKnownHostsFile(file.string());
         return std::shared_ptr<void>(dir);
     },
     TConnectionState::StartSsh},
    {"KeyUnreadable",
     [](TServiceSim&, nlohmann::json& reply) {
         reply["pubKey"] = "not a key";
         return std::shared_ptr<void>();
     },
     TConnectionState::StartSsh},
    {"LoginRefused",
     [](TServiceSim& sim, nlohmann::json& reply) {
         const auto other = sim.CreateSshKey("openssh-ed25519");
         sim.RevokeSshKey(other.KeyId);
         reply["pubKey"] = other.PrivateKey;
         return std::shared_ptr<void>();
     },
     TConnectionState::StartSsh},
    {"EveryForwardFails",
     [](TServiceSim&, nlohmann::json& reply) {
         // No tunnel gets a port: no forward has anywhere to listen.
         reply["tunnels"] = nlohmann::json::array();
         return std::shared_ptr<void>();
     },
     TConnectionState::OpenTunnels},
};

class ConnectionFailureDoorTest : public ConnectionSessionTest,
                                  public ::testing::WithParamInterface<TFailureDoor> {};

TEST_P(ConnectionFailureDoorTest, FailedStartKeepsNothingAndLeavesTheGrantToRelease) {
    const TFailureDoor& door = GetParam();
    TEchoServer echo;
    const auto key = Sim.CreateSshKey("openssh-ed25519", {echo.Port()});
    auto developer = MakeDeveloper({{"7", TargetPort(0)}});
    auto reply = ConnectReply(key, {{"7", echo.Port()}});
    const auto keep = door.Prepare(Sim, reply);
    ForceConnectReply(reply);
    developer->State = State::RequireConnectionData;
    Step(*developer);
    ASSERT_EQ(developer->State.load(), State::StartSsh) << developer->ErrorText;
    EXPECT_TRUE(developer->ServiceHolds.load()) << "the grant must be marked as soon as the reply is read";
    EXPECT_EQ(developer->Grants.load(), 1u);
    if (door.FailsFrom == State::OpenTunnels) {
        Step(*developer);
        ASSERT_EQ(developer->State.load(), State::OpenTunnels) << developer->ErrorText;
    }
    Step(*developer);
    EXPECT_EQ(developer->State.load(), State::Error);
    EXPECT_NE(developer->ErrorText, "");
    EXPECT_EQ(developer->Ssh, nullptr) << "a failed start keeps no session";
    EXPECT_EQ(developer->SshData.Key, "") << "the one-time key outlived the failed start";
    EXPECT_TRUE(developer->ServiceHolds.load()) << "the console must still tell the service";
    EXPECT_TRUE(TServiceSim::WaitUntil([&] { return Sim.SshSessions().empty(); })) << "the SSH session stays";
    TSSH::SetDefaultKnownHostsFile(Sim.KnownHostsFile());

    // Acknowledged, then connected again.
    developer->ErrorAcknowledged = true;
    Step(*developer);
    ASSERT_EQ(developer->State.load(), State::Idle);
    ForceConnectReply(ConnectReply(key, {{"7", echo.Port()}}));
    Connect(*developer);
    EXPECT_EQ(developer->Grants.load(), 2u);
    EXPECT_EQ(EchoRoundTrip(developer->GetTunnel(0)->LocalPort, "retry"), "retry");
}

INSTANTIATE_TEST_SUITE_P(Doors, ConnectionFailureDoorTest, ::testing::ValuesIn(FailureDoors),
                         [](const auto& info) { return std::string(info.param.Name); });

// A reply the worker cannot read is a grant too; a refused call is none.
TEST_F(ConnectionSessionTest, ConnectCallOutcomesMarkOnlyAGrant) {
    auto developer = MakeDeveloper({{"7", TargetPort(0)}});
    ForceConnectReply(nlohmann::json("{not json"));
    developer->State = State::RequireConnectionData;
    Step(*developer);
    EXPECT_EQ(developer->State.load(), State::Error);
    EXPECT_TRUE(developer->ServiceHolds.load());

    developer->ServiceHolds = false;
    developer->ErrorAcknowledged = true;
    Step(*developer);
    Sim.ForceStatus("POST", ConnectPath, 401);
    developer->State = State::RequireConnectionData;
    Step(*developer);
    EXPECT_EQ(developer->State.load(), State::Error);
    EXPECT_FALSE(developer->ServiceHolds.load());
    EXPECT_EQ(developer->Grants.load(), 1u);
}

// A re-request whose connect call fails drops the connection it was to replace: no forward of it listens on.
TEST_F(ConnectionSessionTest, FailedReRequestReleasesTheHeldSession) {
    TEchoServer echo;
    const auto key = Sim.CreateSshKey("openssh-ed25519", {echo.Port()});
    auto developer = MakeDeveloper({{"7", TargetPort(0)}});
    ForceConnectReply(ConnectReply(key, {{"7", echo.Port()}}));
    Connect(*developer);
    const int oldPort = developer->GetTunnel(0)->LocalPort;
    Sim.ForceStatus("POST", ConnectPath, 503);
    developer->State = State::RequireConnectionData;
    Step(*developer);
    EXPECT_EQ(developer->State.load(), State::Error);
    EXPECT_EQ(developer->Ssh, nullptr);
    EXPECT_TRUE(TServiceSim::WaitUntil([&] { return !IsTcpPortListening(oldPort); }));
    EXPECT_TRUE(developer->ServiceHolds.load()) << "the earlier grant is still to be released";
}

// A disconnection the console asks for while a step of the connect road runs is not lost to the step's end.
TEST_F(ConnectionSessionTest, DisconnectionAskedDuringAStepWins) {
    TEchoServer echo;
    const auto key = Sim.CreateSshKey("openssh-ed25519", {echo.Port()});
    auto developer = MakeDeveloper({{"7", TargetPort(0)}});
    ForceConnectReply(ConnectReply(key, {{"7", echo.Port()}}), 1500);
    developer->State = State::RequireConnectionData;
    std::thread console([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        developer->State = State::Disconnection;
    });
    Step(*developer);
    console.join();
    EXPECT_EQ(developer->State.load(), State::Disconnection);
    EXPECT_TRUE(developer->ServiceHolds.load());
    Step(*developer);
    EXPECT_EQ(developer->State.load(), State::Idle);
    EXPECT_EQ(developer->Ssh, nullptr);
}

TEST_F(ConnectionSessionTest, NotConnectedTearsDownAndStays) {
    TEchoServer echo;
    const auto key = Sim.CreateSshKey("openssh-ed25519", {echo.Port()});
    auto developer = MakeDeveloper({{"7", TargetPort(0)}});
    ForceConnectReply(ConnectReply(key, {{"7", echo.Port()}}));
    Connect(*developer);
    const int localPort = developer->GetTunnel(0)->LocalPort;

    developer->State = State::NotConnected;
    Step(*developer);
    EXPECT_EQ(developer->State.load(), State::NotConnected);
    EXPECT_EQ(developer->Ssh, nullptr);
    EXPECT_EQ(developer->SshData.Key, "");
    EXPECT_EQ(developer->GetTunnel(0)->LocalPort.load(), -1);
    EXPECT_FALSE(IsTcpPortListening(localPort));
    Step(*developer);
    EXPECT_EQ(developer->State.load(), State::NotConnected);
}

// ---- key exchanges after the handshake ----

// The server re-keys an idle session: with the pinned host key the session goes on; with any other key the
// client ends it, though libssh found the new key's signature good.
struct TRekeyCase {
    const char* Name;
    bool NewHostKey;
};

void PrintTo(const TRekeyCase& c, std::ostream* os) {
    *os << c.Name;
}

class ConnectionRekeyTest : public ConnectionSessionTest, public ::testing::WithParamInterface<TRekeyCase> {};

TEST_P(ConnectionRekeyTest, SessionGoesOnOnlyWithThePinnedHostKey) {
    TEchoServer echo;
    const auto key = Sim.CreateSshKey("openssh-ed25519", {echo.Port()});
    auto developer = MakeDeveloper({{"7", TargetPort(0)}});
    ForceConnectReply(ConnectReply(key, {{"7", echo.Port()}}));
    Connect(*developer);
    const int localPort = developer->GetTunnel(0)->LocalPort;
    ASSERT_EQ(EchoRoundTrip(localPort, "before"), "before");
    // The stand-in re-keys idle sessions only: wait until the round trip's channel is gone.
    ASSERT_TRUE(TServiceSim::WaitUntil([&] {
        const auto sessions = Sim.SshSessions();
        return sessions.size() == 1 && sessions[0].at("channels") == 0;
    }));

    ASSERT_EQ(Sim.RekeySsh({{"keyId", key.KeyId}}, GetParam().NewHostKey).size(), 1u);
    if (GetParam().NewHostKey) {
        EXPECT_TRUE(TServiceSim::WaitUntil([&] { return !developer->Ssh->Connected(); }, std::chrono::seconds(10)));
        EXPECT_TRUE(TServiceSim::WaitUntil([&] { return Sim.SshSessions().empty(); }));
        EXPECT_NE(EchoRoundTrip(localPort, "after", std::chrono::seconds(5)), "after");
        Step(*developer);
        EXPECT_EQ(developer->State.load(), State::Disconnection);
    } else {
        // Bytes after the exchange prove it finished; the session is the same one.
        EXPECT_EQ(EchoRoundTrip(localPort, "after"), "after");
        EXPECT_TRUE(developer->Ssh->Connected());
        const auto sessions = Sim.SshSessions();
        ASSERT_EQ(sessions.size(), 1u);
        EXPECT_EQ(sessions[0].at("rekeys"), 1);
        Step(*developer);
        EXPECT_EQ(developer->State.load(), State::Connected);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ConnectionRekeyTest,
                         ::testing::Values(TRekeyCase{"SameHostKey", false}, TRekeyCase{"OtherHostKey", true}),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- the service's own connect road ----

// The service's reply without "url" sends the client to the API host; a port that is no number gives 1435.
TEST_F(ConnectionSessionTest, ConnectReplyWithoutUrlUsesTheApiHost) {
    Sim.SimulateRuntime(RuntimeKey, TServiceSim::DefaultRuntimePassword);
    Sim.SetSettings({{"omitUrl", true}});
    auto developer = MakeDeveloper({{"1", TargetPort(0)}}); // the stand-in's first tunnel
    developer->SshData.Host = "not.this.host";
    Connect(*developer);
    EXPECT_EQ(developer->SshData.Host, Sim.Settings().ApiHost);
    EXPECT_EQ(developer->SshData.Port, Sim.SshPort());
    EXPECT_EQ(developer->ErrorText, "");
    const auto requests = Sim.Requests(ConnectPath);
    ASSERT_EQ(requests.size(), 1u);
}

TEST_F(ConnectionSessionTest, ConnectReplyWithAPortThatIsNoNumberUses1435) {
    Sim.SimulateRuntime(RuntimeKey, TServiceSim::DefaultRuntimePassword);
    Sim.SetSettings({{"replyPort", "ssh"}});
    auto developer = MakeDeveloper({{"1", TargetPort(0)}});
    developer->SshData.Port = 2222;
    developer->State = State::RequireConnectionData;
    Step(*developer);
    ASSERT_EQ(developer->State.load(), State::StartSsh) << developer->ErrorText;
    EXPECT_EQ(developer->SshData.Port, 1435);
    EXPECT_EQ(developer->SshData.Host, "127.0.0.1"); // the stand-in's "url"
    EXPECT_GT(developer->GetTunnel(0)->ServerPort.load(), 0);
}

// ---- the thread ----

TEST_F(ConnectionSessionTest, RunningWorkerConnectsOnRequestAndDisconnects) {
    TEchoServer echo;
    const auto key = Sim.CreateSshKey("openssh-ed25519", {echo.Port()});
    auto developer = MakeDeveloper({{"7", TargetPort(0)}}, false);
    TTunnel& added = *developer->GetTunnel(0);
    ForceConnectReply(ConnectReply(key, {{"7", echo.Port()}}));

    developer->State = State::RequireConnectionData;
    ASSERT_TRUE(TServiceSim::WaitUntil([&] { return developer->State.load() == State::Connected; }))
        << static_cast<int>(developer->State.load());
    EXPECT_EQ(EchoRoundTrip(added.LocalPort, "running"), "running");

    developer->State = State::Disconnection;
    ASSERT_TRUE(TServiceSim::WaitUntil([&] { return developer->State.load() == State::Idle; }));
    EXPECT_EQ(added.LocalPort.load(), -1);
    EXPECT_FALSE(developer->ConnectionLost.load()) << "a teardown the console asked for is no lost connection";
}

// ---- the tunnels are the worker's while it connects ----

// Each change the editor could make to an endpoint's tunnels, in this order (the last tunnel is the one just
// added, once additions go through): whether it went through.
struct TTunnelChange {
    const char* Name;
    std::function<bool(TDeveloper& developer, THttpInterface& http)> Try;
};

const TTunnelChange TunnelChanges[] = {
    {"AddTunnel",
     [](TDeveloper& d, THttpInterface& http) {
         auto tunnel = std::make_unique<TTunnel>();
         tunnel->Name = "added";
         tunnel->Ip = "192.168.0.20";
         tunnel->Port = 8080;
         const std::string text = d.AddTunnel(tunnel, http);
         EXPECT_EQ(text.empty(), tunnel == nullptr) << text;
         return text.empty();
     }},
    {"UpdateTunnel",
     [](TDeveloper& d, THttpInterface& http) {
         return d.UpdateTunnel(*d.GetTunnel(d.GetTunnelCount() - 1), http).empty();
     }},
    {"DeleteTunnel",
     [](TDeveloper& d, THttpInterface& http) { return d.DeleteTunnel(d.GetTunnel(d.GetTunnelCount() - 1), http).empty(); }},
    {"AppendTunnel",
     [](TDeveloper& d, THttpInterface&) {
         auto tunnel = std::make_unique<TTunnel>();
         TTunnel* appended = d.AppendTunnel(std::move(tunnel));
         EXPECT_EQ(appended == nullptr, tunnel != nullptr) << "a refused tunnel stays the caller's";
         return appended != nullptr;
     }},
    {"RemoveTunnel",
     [](TDeveloper& d, THttpInterface&) { return d.RemoveTunnel(d.GetTunnel(d.GetTunnelCount() - 1)) != nullptr; }},
};

// From the connect request to the teardown the worker reads the tunnels (a reply's ports, the forwards) on
// its own thread: every change is refused with the editor's text and nothing reaches the service, while
// ThreadSanitizer watches the worker read them. Back in Idle, the same changes go through.
TEST_F(ConnectionSessionTest, TunnelsCannotChangeWhileTheWorkerUsesThem) {
    TEchoServer echo;
    const auto key = Sim.CreateSshKey("openssh-ed25519", {echo.Port()});
    auto developer = MakeDeveloper({{"7", TargetPort(0)}, {"8", TargetPort(5)}}, false);
    ForceConnectReply(ConnectReply(key, {{"7", echo.Port()}, {"8", echo.Port()}}), 300);
    const std::string refusal = "The tunnels cannot be changed while the endpoint is connected. Disconnect it first.";

    developer->State = State::RequireConnectionData;
    int tries = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int afterConnected = 0; afterConnected < 3; tries += 1) {
        for (const auto& change : TunnelChanges) {
            SCOPED_TRACE(change.Name);
            EXPECT_FALSE(change.Try(*developer, Http));
        }
        EXPECT_EQ(developer->TunnelChangeError(), refusal);
        if (developer->State.load() == State::Connected) ++afterConnected;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "never connected";
        // Paced, so that the tries spread over the whole connect.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(developer->GetTunnelCount(), 2);
    EXPECT_EQ(EchoRoundTrip(developer->GetTunnel(1)->LocalPort, "untouched"), "untouched");
    EXPECT_TRUE(Sim.Requests("/api/v1/endpoint/" + RuntimeKey + "/tunnel").empty());
    RecordProperty("refused_rounds", tries);

    developer->State = State::Disconnection;
    ASSERT_TRUE(TServiceSim::WaitUntil([&] { return developer->State.load() == State::Idle; }));
    EXPECT_EQ(developer->TunnelChangeError(), "");
    for (const auto& change : TunnelChanges) {
        SCOPED_TRACE(change.Name);
        EXPECT_TRUE(change.Try(*developer, Http));
    }
}

} // namespace
} // namespace qv
