// The developer connection worker against the stand-in service: the outcome of the connect call for every
// status, and termination during a connect call.

#include "Helpers.h"
#include "WorkerFixture.h"

#include <gtest/gtest.h>
#include <signal.h>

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

// ---- the thread ----

TEST_F(ConnectionWorkerTest, TerminationDuringTheConnectCallEndsAfterTheCallReturns) {
    auto developer = MakeDeveloper({}, false);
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
// held, its acknowledgement still returns it to Idle, and a hundred sleeping workers end at once.
TEST_F(ConnectionWorkerTest, SleepingWorkersWakeForTheConsoleAndEndPromptly) {
    auto developer = MakeDeveloper({}, false);
    developer->State = State::Error;
    developer->ErrorAcknowledged = true;
    ASSERT_TRUE(TServiceSim::WaitUntil([&] { return !developer->ErrorAcknowledged.load(); }));
    EXPECT_EQ(developer->State.load(), State::Idle);

    std::vector<std::unique_ptr<TDeveloper>> idle;
    for (int i = 0; i < 100; ++i)
        idle.push_back(MakeDeveloper({}, false));
    idle.clear();
    developer.reset();
}

} // namespace
} // namespace qv
