// The developer connection worker against the stand-in service: the outcome of the connect call for every
// status, and termination during a connect call.

#include "Helpers.h"
#include "LoopbackIo.h"
#include "WorkerFixture.h"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <ostream>
#include <signal.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace qv {
namespace {

using State = TConnectionState;

class ConnectionWorkerTest : public TWorkerFixture {};

// ---- the outcome of the connect call ----

struct TStatusCase {
    const char* Name;
    int Status;       // forced status; 0 = none (the service is stopped instead)
    int Count;        // requests that get it (a 403 is answered by one re-login and a resend)
    std::string Body; // reply body of a forced 200
    State Next;
    std::string Text; // expected error text, or its start when Prefix is set
    bool Prefix = false;
};

const TStatusCase StatusCases[] = {
    {"Readable200", 200, 1,
     R"({"port":"2222","url":"ssh.example","pubKey":"key","tunnels":[{"id":"7","sshPort":"40007"}]})",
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

void PrintTo(const TStatusCase& row, std::ostream* out) {
    *out << row.Name;
}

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
        // A disconnect before the session started still takes the one-time key away.
        EXPECT_EQ(developer->SshData.Key, "key");
        developer->State = State::Disconnection;
        Step(*developer);
        EXPECT_EQ(developer->State.load(), State::Idle);
        EXPECT_EQ(developer->SshData.Key, "");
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

// A connect call whose connection is reset reports that, whatever an earlier connect call was answered:
// the held status of that earlier answer is not this call's.
class ConnectResetTest : public ConnectionWorkerTest, public ::testing::WithParamInterface<TStatusCase> {};

TEST_P(ConnectResetTest, ResetConnectSaysNoConnectionWhateverCameBefore) {
    const TStatusCase& earlier = GetParam();
    auto developer = MakeDeveloper({{"7", 5900}});
    TServiceSim::TForce force;
    force.Method = "POST";
    force.Path = ConnectPath;
    force.Status = earlier.Status;
    force.Count = earlier.Count;
    Sim.Force(force);
    developer->State = State::RequireConnectionData;
    Step(*developer);
    ASSERT_EQ(developer->State.load(), State::Error);
    ASSERT_EQ(Http.GetHeldStatus(), earlier.Status);

    // Twice: the transport may resend once on a fresh connection when a kept one dies first.
    Sim.ForceDrop("POST", ConnectPath, "reset", 2);
    developer->State = State::RequireConnectionData;
    Step(*developer);
    EXPECT_EQ(developer->State.load(), State::Error);
    EXPECT_EQ(developer->ErrorText, "No connection to server");
}

INSTANTIATE_TEST_SUITE_P(Earlier, ConnectResetTest,
                         ::testing::ValuesIn(std::begin(StatusCases) + 2, std::end(StatusCases) - 1),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- the thread ----

// ---- stopping a worker never waits for the network ----

// Whether a thread of this process carries the name (a worker names itself "cn " and its key identifier).
bool ThreadRuns(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) return true;
    }
    return false;
}

// A worker in its connect call (the service takes 60 s to answer) is stopped, each way the program can stop
// it: the call is given up, the stop takes well under a second, and the request is left as it was.
struct TStopCase {
    const char* Name;
    // Stops the worker of `busy`, an endpoint of `list` (null once destroyed); `other` is a second logged-in
    // REST client.
    std::function<void(std::unique_ptr<TEndpoints>& list, TDeveloper*& busy, THttpInterface& other)> Stop;
};

const TStopCase StopCases[] = {
    {"StopTheWorker", [](std::unique_ptr<TEndpoints>&, TDeveloper*& busy,
                         THttpInterface&) { busy->ConnectionThread->Stop(); }},
    {"StopWorkers",
     [](std::unique_ptr<TEndpoints>& list, TDeveloper*&, THttpInterface&) { list->StopWorkers(); }},
    // The console keeps its delete button off while an endpoint connects; the service can still drop it.
    {"DeleteTheEndpoint",
     [](std::unique_ptr<TEndpoints>& list, TDeveloper*& busy, THttpInterface& other) {
         EXPECT_EQ(list->DeleteEndpoint(busy, other), "");
         busy = nullptr;
     }},
    // The program ends.
    {"DestroyTheList",
     [](std::unique_ptr<TEndpoints>& list, TDeveloper*& busy, THttpInterface&) {
         list.reset();
         busy = nullptr;
     }},
};

void PrintTo(const TStopCase& row, std::ostream* out) {
    *out << row.Name;
}

class WorkerStopTest : public ConnectionWorkerTest, public ::testing::WithParamInterface<TStopCase> {};

TEST_P(WorkerStopTest, StoppingAWorkerInItsConnectCallGivesTheCallUp) {
    THttpInterface other{TServiceSim::DefaultAccount, Sim.Settings()};
    std::string error;
    ASSERT_FALSE(other.Login(error, 1)) << error;
    auto list = std::make_unique<TEndpoints>();
    auto* busy = static_cast<TDeveloper*>(list->Append(MakeDeveloper({{"7", 5900}}, false)));
    ForceConnectReply(R"({"port":"2222","url":"ssh.example","pubKey":"key","tunnels":[]})", 60000);
    busy->State = State::RequireConnectionData;
    ASSERT_TRUE(TServiceSim::WaitUntil([&] { return !Sim.Requests(ConnectPath).empty(); }));

    const auto start = std::chrono::steady_clock::now();
    GetParam().Stop(list, busy, other);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(1));
    RecordProperty("stop_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    if (busy) {
        EXPECT_EQ(busy->State.load(), State::RequireConnectionData);
        EXPECT_EQ(busy->ErrorText, "");
        EXPECT_EQ(busy->Ssh, nullptr);
    }
    // The REST client is free again at once.
    EXPECT_EQ(Http.Get(Sim.ApiBase() + "/api/v1/endpoint", error, 1, false, error), 200);
}

INSTANTIATE_TEST_SUITE_P(Ways, WorkerStopTest, ::testing::ValuesIn(StopCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// The same stops while the worker is inside its SSH connect to a server that took the TCP connection and
// says nothing (the SSH timeout is the default 15 s): the connect is abandoned, and the request stays as it
// was.
class WorkerSshStopTest : public WorkerStopTest {};

TEST_P(WorkerSshStopTest, StoppingAWorkerInItsSshConnectAbandonsIt) {
    THttpInterface other{TServiceSim::DefaultAccount, Sim.Settings()};
    std::string error;
    ASSERT_FALSE(other.Login(error, 1)) << error;
    int port = 0;
    const int silent = ListenOnLoopback(port);
    ASSERT_GE(silent, 0);
    fcntl(silent, F_SETFL, O_NONBLOCK);
    auto list = std::make_unique<TEndpoints>();
    auto* busy = static_cast<TDeveloper*>(list->Append(MakeDeveloper({}, false)));
    ForceConnectReply({{"port", std::to_string(port)},
                       {"url", "127.0.0.1"},
                       {"pubKey", Sim.CreateSshKey("openssh-ed25519").PrivateKey},
                       {"tunnels", nlohmann::json::array()}});
    busy->State = State::RequireConnectionData;
    // The worker's SSH connect is under way once the listener holds its TCP connection.
    int peer = -1;
    ASSERT_TRUE(TServiceSim::WaitUntil([&] { return (peer = accept(silent, nullptr, nullptr)) >= 0; },
                                       std::chrono::seconds(10)));
    ASSERT_EQ(busy->State.load(), State::StartSsh);

    const auto start = std::chrono::steady_clock::now();
    GetParam().Stop(list, busy, other);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(3));
    RecordProperty("stop_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    if (busy) {
        EXPECT_EQ(busy->State.load(), State::StartSsh);
        EXPECT_EQ(busy->ErrorText, "");
    }
    list.reset();
    close(peer);
    close(silent);
}

INSTANTIATE_TEST_SUITE_P(Ways, WorkerSshStopTest, ::testing::ValuesIn(StopCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// A worker waiting for the REST client while another endpoint's connect call holds it stops as promptly, and
// its request never goes out.
TEST_F(ConnectionWorkerTest, WorkerWaitingForTheRestClientStopsAtOnce) {
    auto first = MakeDeveloper({}, false);
    ForceConnectReply(R"({"port":"2222","url":"ssh.example","pubKey":"key","tunnels":[]})", 60000);
    first->State = State::RequireConnectionData;
    ASSERT_TRUE(TServiceSim::WaitUntil([&] { return !Sim.Requests(ConnectPath).empty(); }));
    auto second = std::make_unique<TDeveloper>("RT-00000002", "Press 2", "Hall B");
    second->HttpInterface = &Http;
    second->State = State::RequireConnectionData;
    // The idle watch makes its worker's thread within a tick; the thread goes straight to the REST client.
    ASSERT_TRUE(TServiceSim::WaitUntil([] { return ThreadRuns("cn RT-00000002"); }));

    const auto start = std::chrono::steady_clock::now();
    second.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(1));
    RecordProperty("stop_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    first.reset();
    EXPECT_TRUE(Sim.Requests("/api/v1/endpoint/RT-00000002/connect").empty());
}

// The program stops every worker before it frees the REST client: sleeping and stepping workers alike end,
// and none of them acts on a request afterwards. A runtime endpoint has no worker and is passed over.
TEST_F(ConnectionWorkerTest, StopWorkersEndsEveryDeveloperWorker) {
    TEndpoints endpoints;
    auto* sleeping = static_cast<TDeveloper*>(endpoints.Append(MakeDeveloper({}, false)));
    auto* stepping = static_cast<TDeveloper*>(endpoints.Append(MakeDeveloper({}, false)));
    endpoints.Append(std::make_unique<TRuntime>("RT-00000009"));
    stepping->State = State::Error;
    endpoints.StopWorkers();

    for (auto* developer : {sleeping, stepping})
        EXPECT_TRUE(developer->ConnectionThread->Terminated());
    sleeping->State = State::RequireConnectionData;
    stepping->ErrorAcknowledged = true;
    EXPECT_FALSE(TServiceSim::WaitUntil(
        [&] { return !Sim.Requests(ConnectPath).empty() || !stepping->ErrorAcknowledged.load(); },
        std::chrono::milliseconds(2500)));
    EXPECT_EQ(stepping->State.load(), State::Error);
}

// A worker with nothing to do sleeps until the console changes its endpoint: an error stored meanwhile is
// held, its acknowledgement still returns it to Idle, nothing looks at a hundred sleeping workers while the
// console leaves them alone, and they end at once.
TEST_F(ConnectionWorkerTest, SleepingWorkersWakeForTheConsoleAndEndPromptly) {
    auto developer = MakeDeveloper({}, false);
    developer->State = State::Error;
    developer->ErrorAcknowledged = true;
    ASSERT_TRUE(TServiceSim::WaitUntil([&] { return !developer->ErrorAcknowledged.load(); }));
    EXPECT_EQ(developer->State.load(), State::Idle);

    std::vector<std::unique_ptr<TDeveloper>> idle;
    for (int i = 0; i < 100; ++i)
        idle.push_back(MakeDeveloper({}, false));
    const auto looks = TConnectionThread::IdleWatchLooks();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500)); // a span in which nothing may happen
    EXPECT_EQ(TConnectionThread::IdleWatchLooks(), looks);
    idle.clear();
    developer.reset();
}

} // namespace
} // namespace qv
