// Giving up on an SSH session from another thread: whatever the owner's thread waits for on a server that
// stopped answering (the connect, a forward request) ends at once instead of after the SSH timeout, and the
// session then ends without waiting for the server.
#include "LoopbackIo.h"
#include "ServiceSim.h"
#include "Ssh.h"
#include "SshPeers.h"
#include "System.h"

#include <chrono>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <thread>
#include <unistd.h>

namespace qv {
namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

const char* const GivenUp = "The SSH connection was given up";
// Far below the default SSH timeout (15 s) that the stalled steps would otherwise wait out.
constexpr auto Prompt = 3s;

class SshAbandonTest : public ::testing::Test {
protected:
    void SetUp() override {
        TSSH::SetDefaultKnownHostsFile(Sim.KnownHostsFile());
        Runtime.SshData.Host = "127.0.0.1";
        Runtime.SshData.Key = Sim.CreateSshKey("openssh-ed25519").PrivateKey;
        auto tunnel = std::make_unique<TTunnel>();
        tunnel->ServerPort = FreeLoopbackPort();
        tunnel->Ip = "127.0.0.1";
        tunnel->Port = Echo.Port();
        Runtime.AppendTunnel(std::move(tunnel));
    }
    void TearDown() override { TSSH::SetDefaultKnownHostsFile({}); }

    // Runs step on another thread, gives the session up once it had time to block, and returns the step's
    // text and how long the step took in all.
    std::pair<std::string, TClock::duration> AbandonDuring(const std::function<std::string()>& step,
                                                           TSSH& session) {
        const auto start = TClock::now();
        auto result = std::async(std::launch::async, step);
        EXPECT_EQ(result.wait_for(300ms), std::future_status::timeout) << "the step did not block";
        session.Abandon();
        EXPECT_EQ(result.wait_for(Prompt), std::future_status::ready);
        std::string text = result.get();
        return {text, TClock::now() - start};
    }

    TServiceSim Sim;
    TEchoServer Echo;
    TRuntime Runtime{"RT-00000001"};
};

// A server that accepts the TCP connection and never sends its banner.
TEST_F(SshAbandonTest, ConnectToASilentServerEndsWhenGivenUp) {
    int port = 0;
    const int listener = ListenOnLoopback(port);
    ASSERT_GE(listener, 0);
    Runtime.SshData.Port = port;
    Runtime.Ssh = std::make_unique<TSSH>();
    TSSH& session = *Runtime.Ssh;
    const auto [text, took] = AbandonDuring([&] { return session.Connect(Runtime); }, session);
    EXPECT_EQ(text, GivenUp);
    EXPECT_LT(took, Prompt);
    EXPECT_FALSE(session.Connected());
    const auto start = TClock::now();
    EXPECT_EQ(Runtime.Disconnect(), "");
    EXPECT_LT(TClock::now() - start, 1s);
    close(listener);
}

// Given up before the connect begins: nothing is attempted.
TEST_F(SshAbandonTest, SessionGivenUpBeforeItsConnectFailsAtOnce) {
    Runtime.SshData.Port = Sim.SshPort();
    Runtime.Ssh = std::make_unique<TSSH>();
    Runtime.Ssh->Abandon();
    EXPECT_EQ(Runtime.Ssh->Connect(Runtime), GivenUp);
    EXPECT_TRUE(Sim.SshSessions().empty());
}

// The server stops answering right after the login: the forward request ends when given up, and the close
// that follows asks the server nothing.
TEST_F(SshAbandonTest, ForwardRequestToAStalledServerEndsWhenGivenUp) {
    Runtime.SshData.Port = Sim.SshPort();
    Sim.StallSshAfterLogin();
    ASSERT_EQ(Runtime.Connect(), "");
    TSSH& session = *Runtime.Ssh;
    TTunnel& tunnel = *Runtime.GetTunnel(0);
    const auto [text, took] = AbandonDuring([&] { return Runtime.OpenTunnel(tunnel); }, session);
    EXPECT_NE(text, "");
    EXPECT_LT(took, Prompt);
    EXPECT_FALSE(tunnel.IsForwardOpen());
    EXPECT_FALSE(session.Connected());
    const auto start = TClock::now();
    Runtime.Disconnect();
    EXPECT_LT(TClock::now() - start, 1s);
    Sim.StallSshAfterLogin(false);
}

} // namespace
} // namespace qv
