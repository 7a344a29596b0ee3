// An SSH server that stops reading in the middle of a runtime connection: whatever the runtime does next on
// that session (closing it, replacing it, closing or opening its forwards) costs one SSH timeout in all, not
// one per tunnel, and the session reads as lost afterwards. The stand-in's SSH server plays the stalled
// server; the timeout is shortened so that one timeout and three are far apart without a long test.
#include "LoopbackIo.h"
#include "ScopedSshTimeout.h"
#include "ServiceSim.h"
#include "Ssh.h"
#include "SshPeers.h"
#include "System.h"

#include <arpa/inet.h>
#include <chrono>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <ostream>
#include <poll.h>
#include <sstream>
#include <stop_token>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qv {
namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

constexpr int Timeout = 3; // seconds
constexpr int TunnelCount = 3;
const char* const CancelTimedOut = "did not answer the request to cancel the remote forward in time";
const char* const ForwardTimedOut = "did not answer the remote forward request in time";

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class SshStallTest : public ::testing::Test {
protected:
    void SetUp() override { TSSH::SetDefaultKnownHostsFile(Sim.KnownHostsFile()); }
    void TearDown() override { TSSH::SetDefaultKnownHostsFile({}); }

    // A runtime connected to the stand-in with its remote forwards to the echo server open.
    void ConnectRuntime() {
        Runtime.SshData.Host = "127.0.0.1";
        Runtime.SshData.Port = Sim.SshPort();
        Runtime.SshData.Key = Sim.CreateSshKey("openssh-ed25519").PrivateKey;
        for (int i = 0; i < TunnelCount; ++i)
            AddTunnel();
        ASSERT_EQ(Runtime.Connect(), "");
        for (int i = 0; i < TunnelCount; ++i)
            ASSERT_EQ(Runtime.OpenTunnel(*Runtime.GetTunnel(i)), "");
    }

    // A listener on loopback that accepts and never says a word, and the runtime's SSH data pointed at it;
    // returns the listener (negative when none could be opened).
    int PointAtSilentServer() {
        int port = 0;
        const int listener = ListenOnLoopback(port);
        Runtime.SshData.Host = "127.0.0.1";
        Runtime.SshData.Port = port;
        Runtime.SshData.Key = Sim.CreateSshKey("openssh-ed25519").PrivateKey;
        return listener;
    }

public:
    TTunnel& AddTunnel() {
        auto tunnel = std::make_unique<TTunnel>();
        tunnel->ServerPort = FreeLoopbackPort();
        tunnel->Ip = "127.0.0.1";
        tunnel->Port = Echo.Port();
        return *Runtime.AppendTunnel(std::move(tunnel));
    }

protected:
    TScopedSshTimeout ShortTimeout{Timeout};
    TServiceSim Sim;
    TEchoServer Echo;
    TRuntime Runtime{"RT-00000001"};
};

// What the runtime does next on the stalled session, and what it must find afterwards.
struct TStallCase {
    const char* Name;
    std::function<void(SshStallTest&, TRuntime&)> Act;
};

void PrintTo(const TStallCase& stallCase, std::ostream* out) {
    *out << stallCase.Name;
}

class SshStallCaseTest : public SshStallTest, public ::testing::WithParamInterface<TStallCase> {};

TEST_P(SshStallCaseTest, CostsOneTimeoutNotOnePerTunnel) {
    ConnectRuntime();
    ASSERT_GE(Sim.StallSsh(), 1);
    const auto start = TClock::now();
    GetParam().Act(*this, Runtime);
    const auto took = TClock::now() - start;
    // Each forward waiting out a timeout of its own would take TunnelCount timeouts.
    EXPECT_LT(took, std::chrono::seconds(2 * Timeout))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

INSTANTIATE_TEST_SUITE_P(
    StalledServer, SshStallCaseTest,
    ::testing::Values(
        // The console closing the connection: the first cancel times out, the rest and the disconnect cost
        // nothing.
        TStallCase{"Disconnect",
                   [](SshStallTest&, TRuntime& runtime) {
                       const std::string text = runtime.Disconnect();
                       EXPECT_TRUE(Contains(text, CancelTimedOut)) << text;
                       EXPECT_FALSE(runtime.Ssh);
                       EXPECT_EQ(runtime.GetTunnelCount(), 0);
                   }},
        // The connection dropped without notice: the session ends without asking the server anything, so
        // nothing waits for it (waiting would show as the cancel's timeout text).
        TStallCase{"DisconnectWithoutCancelling",
                   [](SshStallTest&, TRuntime& runtime) {
                       EXPECT_EQ(runtime.Disconnect(false), "");
                       EXPECT_FALSE(runtime.Ssh);
                       EXPECT_EQ(runtime.GetTunnelCount(), 0);
                   }},
        // A new connect order replacing the connection: the held session goes first, then a fresh one opens.
        TStallCase{"ConnectAgain",
                   [](SshStallTest& test, TRuntime& runtime) {
                       EXPECT_EQ(runtime.Connect(), "");
                       ASSERT_TRUE(runtime.Ssh);
                       EXPECT_TRUE(runtime.Ssh->Connected());
                       // A port of its own: the stalled server never learns that the old session ended.
                       EXPECT_EQ(runtime.OpenTunnel(test.AddTunnel()), "");
                   }},
        // Tunnels closed one by one: only the first waits, and the session is reported lost.
        TStallCase{"CloseEachTunnel",
                   [](SshStallTest&, TRuntime& runtime) {
                       std::vector<std::string> texts;
                       for (int i = 0; i < TunnelCount; ++i)
                           texts.push_back(runtime.GetTunnel(i)->Close());
                       EXPECT_TRUE(Contains(texts[0], CancelTimedOut)) << texts[0];
                       for (int i = 1; i < TunnelCount; ++i)
                           EXPECT_EQ(texts[i], "") << "tunnel " << i;
                       EXPECT_FALSE(runtime.Ssh->Connected());
                       EXPECT_EQ(runtime.Disconnect(), "");
                   }},
        // Further forwards asked for on the stalled session: the first times out, the rest fail at once.
        TStallCase{"OpenMoreTunnels",
                   [](SshStallTest& test, TRuntime& runtime) {
                       std::vector<TTunnel*> added;
                       for (int i = 0; i < TunnelCount; ++i)
                           added.push_back(&test.AddTunnel());
                       std::vector<std::string> texts;
                       for (TTunnel* tunnel : added)
                           texts.push_back(runtime.OpenTunnel(*tunnel));
                       EXPECT_TRUE(Contains(texts[0], ForwardTimedOut)) << texts[0];
                       for (int i = 1; i < TunnelCount; ++i)
                           EXPECT_EQ(texts[i], "The SSH session is not connected") << "tunnel " << i;
                       for (TTunnel* tunnel : added)
                           EXPECT_FALSE(tunnel->IsForwardOpen());
                       EXPECT_FALSE(runtime.Ssh->Connected());
                       EXPECT_FALSE(runtime.GetTunnel(0)->IsForwardOpen());
                       EXPECT_EQ(runtime.Disconnect(), "");
                   }}),
    [](const auto& info) { return std::string(info.param.Name); });

// A forward request with a deadline of its own (the rest of a connect order's time) on the stalled session.
struct TDeadlineCase {
    const char* Name;
    std::chrono::milliseconds Left; // from the request to its deadline
    const char* Text;               // part of the answer
    bool SessionLost;
};

void PrintTo(const TDeadlineCase& deadlineCase, std::ostream* out) {
    *out << deadlineCase.Name;
}

class SshDeadlineTest : public SshStallTest, public ::testing::WithParamInterface<TDeadlineCase> {};

TEST_P(SshDeadlineTest, ForwardRequestEndsByItsDeadline) {
    ConnectRuntime();
    ASSERT_GE(Sim.StallSsh(), 1);
    TTunnel& tunnel = AddTunnel();
    const auto start = TClock::now();
    const std::string text = Runtime.OpenTunnel(tunnel, start + GetParam().Left);
    const auto took = TClock::now() - start;
    EXPECT_TRUE(Contains(text, GetParam().Text)) << text;
    EXPECT_FALSE(tunnel.IsForwardOpen());
    EXPECT_EQ(Runtime.Ssh->Connected(), !GetParam().SessionLost);
    // The timeout itself would end it only after Timeout seconds.
    EXPECT_LT(took, GetParam().Left + std::chrono::seconds(Timeout) / 2)
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

INSTANTIATE_TEST_SUITE_P(
    StalledServer, SshDeadlineTest,
    ::testing::Values(
        // Nothing is sent once the deadline has passed: the session is not spoilt by an unanswered request.
        TDeadlineCase{"Passed", -1ms, "No time was left", false},
        // The request goes out and waits until the deadline only; unanswered, it loses the session.
        TDeadlineCase{"BeforeTheTimeout", 1000ms, ForwardTimedOut, true}),
    [](const auto& info) { return std::string(info.param.Name); });

// A server that accepts the TCP connection and never answers: the connect fails within one timeout.
TEST_F(SshStallTest, SilentServerFailsTheConnectWithinOneTimeout) {
    const int listener = PointAtSilentServer();
    ASSERT_GE(listener, 0);
    AddTunnel();
    const auto start = TClock::now();
    EXPECT_NE(Runtime.Connect(), "");
    EXPECT_FALSE(Runtime.Ssh->Connected());
    EXPECT_EQ(Runtime.Disconnect(), "");
    EXPECT_LT(TClock::now() - start, std::chrono::seconds(2 * Timeout));
    close(listener);
}

// A connect to a silent server is abandoned at once, each way a caller can leave it: another thread
// disconnects the session, or the connecting caller's stop is requested. The default timeout (15 s) is the
// fault to tell apart.
struct TAbandonCase {
    const char* Name;
    // Abandons the connect that `connecting` runs on another thread.
    std::function<void(TSSH& session, std::stop_source& stop)> Abandon;
};

void PrintTo(const TAbandonCase& abandonCase, std::ostream* out) {
    *out << abandonCase.Name;
}

class SshAbandonTest : public SshStallTest, public ::testing::WithParamInterface<TAbandonCase> {};

TEST_P(SshAbandonTest, ConnectToASilentServerIsAbandonedAtOnce) {
    TScopedSshTimeout defaultTimeout{15};
    const int listener = PointAtSilentServer();
    ASSERT_GE(listener, 0);
    TSSH session;
    std::stop_source stop;
    std::string text = "not yet";
    std::thread connecting([&] { text = session.Connect(Runtime, stop.get_token()); });
    // Under way once the listener holds the TCP connection.
    pollfd pending{listener, POLLIN, 0};
    ASSERT_EQ(poll(&pending, 1, 10000), 1);
    const int peer = accept(listener, nullptr, nullptr);

    const auto start = TClock::now();
    GetParam().Abandon(session, stop);
    connecting.join();
    const auto took = TClock::now() - start;
    EXPECT_LT(took, 3s);
    RecordProperty("abandon_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_TRUE(Contains(text, "abandoned")) << text;
    EXPECT_FALSE(session.Connected());
    EXPECT_EQ(session.Disconnect(), "");
    close(peer);
    close(listener);
}

INSTANTIATE_TEST_SUITE_P(Ways, SshAbandonTest,
                         ::testing::Values(TAbandonCase{"DisconnectFromAnotherThread",
                                                        [](TSSH& session, std::stop_source&) {
                                                            EXPECT_EQ(session.Disconnect(), "");
                                                        }},
                                           TAbandonCase{
                                               "StopRequested",
                                               [](TSSH&, std::stop_source& stop) { stop.request_stop(); }}),
                         [](const auto& info) { return std::string(info.param.Name); });

// A Disconnect from another thread at a varied moment of a Connect, from just after the key's import to the
// login: the Connect gives up (or had already ended), nothing it reads is freed under it (the sanitizer
// builds tell), and afterwards the session holds no connection and no key. Against a silent server the
// Connect can only end by giving up, so one that went on would wait out the default 15 s timeout.
struct TRaceCase {
    const char* Name;
    bool Silent;                    // the silent listener, else the stand-in's SSH server
    std::chrono::microseconds Step; // the Disconnect comes round * Step after the key is in
    int Rounds;
};

void PrintTo(const TRaceCase& raceCase, std::ostream* out) {
    *out << raceCase.Name;
}

class SshDisconnectRaceTest : public SshStallTest, public ::testing::WithParamInterface<TRaceCase> {};

TEST_P(SshDisconnectRaceTest, ConnectGivesUpWhateverTheMoment) {
    TScopedSshTimeout defaultTimeout{15};
    const TRaceCase& race = GetParam();
    int listener = -1;
    if (race.Silent) {
        listener = PointAtSilentServer();
        ASSERT_GE(listener, 0);
    } else {
        Runtime.SshData.Host = "127.0.0.1";
        Runtime.SshData.Port = Sim.SshPort();
        Runtime.SshData.Key = Sim.CreateSshKey("openssh-ed25519").PrivateKey;
    }
    for (int round = 0; round < race.Rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TSSH session;
        std::string text = "not yet";
        std::thread connecting([&] { text = session.Connect(Runtime); });
        // Busy waits: the moments to hit are microseconds apart.
        const auto limit = TClock::now() + 10s;
        while (!session.HasKey("private") && TClock::now() < limit)
            std::this_thread::yield();
        const auto moment = TClock::now() + round * race.Step;
        while (TClock::now() < moment)
            std::this_thread::yield();
        const auto start = TClock::now();
        session.Disconnect();
        connecting.join();
        ASSERT_LT(TClock::now() - start, 3s) << text;
        if (race.Silent)
            ASSERT_TRUE(Contains(text, "abandoned")) << text;
        else
            ASSERT_TRUE(text.empty() || Contains(text, "abandoned")) << text;
        ASSERT_FALSE(session.Connected());
        ASSERT_FALSE(session.HasKey("private"));
        ASSERT_FALSE(session.HasKey("public"));
    }
    if (listener >= 0) close(listener);
}

INSTANTIATE_TEST_SUITE_P(Moments, SshDisconnectRaceTest,
                         ::testing::Values(
                             // Around the client's creation: microseconds after the key is in.
                             TRaceCase{"SilentServer", true, 1us, 100},
                             // Through the key exchange and the login, which take milliseconds.
                             TRaceCase{"StandIn", false, 400us, 100}),
                         [](const auto& info) { return std::string(info.param.Name); });

// Whether a connection accepted on 127.0.0.1:port holds bytes its server has not read.
bool UnreadAt(int port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        if (std::stoi(local.substr(local.find(':') + 1), nullptr, 16) == port && state == "01" &&
            std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16) > 0)
            return true;
    }
    return false;
}

// The runtime asks a server that went silent after the login for a remote forward: a stop from another
// thread (the program is ending) gives the request up at once instead of after the default 15 s timeout.
TEST_F(SshStallTest, RuntimeForwardRequestIsGivenUpOnAStop) {
    TScopedSshTimeout defaultTimeout{15};
    Sim.StallSshAfterLogin();
    Runtime.SshData.Host = "127.0.0.1";
    Runtime.SshData.Port = Sim.SshPort();
    Runtime.SshData.Key = Sim.CreateSshKey("openssh-ed25519").PrivateKey;
    TTunnel& tunnel = AddTunnel();
    ASSERT_EQ(Runtime.Connect(), "");
    std::stop_source stop;
    std::string text = "not yet";
    std::thread asking(
        [&] { text = Runtime.OpenTunnel(tunnel, TClock::time_point::max(), stop.get_token()); });
    // The request waits for its answer once the server holds it unread.
    EXPECT_TRUE(TServiceSim::WaitUntil([&] { return UnreadAt(Sim.SshPort()); }, 10s));

    const auto start = TClock::now();
    stop.request_stop();
    asking.join();
    const auto took = TClock::now() - start;
    EXPECT_LT(took, 3s);
    RecordProperty("abandon_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_NE(text, "");
    EXPECT_FALSE(tunnel.IsForwardOpen());
    EXPECT_TRUE(TServiceSim::WaitUntil([&] { return !Runtime.Ssh->Connected(); }, 3s));
    EXPECT_EQ(Runtime.Disconnect(), "");
}

// A runtime told to stop before its connect began never waits for the server.
TEST_F(SshStallTest, RuntimeConnectWithAStopAlreadyRequestedFailsAtOnce) {
    TScopedSshTimeout defaultTimeout{15};
    const int listener = PointAtSilentServer();
    ASSERT_GE(listener, 0);
    std::stop_source stop;
    stop.request_stop();
    const auto start = TClock::now();
    const std::string text = Runtime.Connect(stop.get_token());
    EXPECT_LT(TClock::now() - start, 3s);
    EXPECT_TRUE(Contains(text, "abandoned")) << text;
    EXPECT_EQ(Runtime.Disconnect(), "");
    close(listener);
}

} // namespace
} // namespace qv
