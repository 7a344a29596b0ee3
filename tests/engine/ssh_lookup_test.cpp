// An SSH server named by a host name: its lookup is waited for where a stop, a Disconnect from another thread
// and the SSH timeout reach it, so a resolver that stops answering holds none of them up; and the pinned host
// key is still checked for the name and port that the connect data gave, not for the address the name stood
// for. The engine's lookup is replaced by one that knows a few test names only and can hold one of them.
#include "ScopedSshTimeout.h"
#include "ServiceSim.h"
#include "Ssh.h"
#include "SshHandshake.h"
#include "System.h"
#include "TempDir.h"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <netdb.h>
#include <ostream>
#include <stop_token>
#include <string>
#include <thread>

namespace qv {
namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

const std::string HeldName = "held.ssh.test";       // its lookup waits until released
const std::string KnownName = "ssh.test";           // answered at once
const std::string UnknownName = "unknown.ssh.test"; // no such name

// The engine's lookup in these tests: the test names stand for 127.0.0.1, and nothing goes to the system's
// resolver. The lookup of HeldName waits until released, 20 s at most, so that a connect that waited for it
// shows as a long wait instead of a hung test.
class TTestLookup {
public:
    static int Lookup(const char* host, const char* service, const addrinfo* hints, addrinfo** result) {
        const std::string name = host;
        if (name == HeldName) {
            std::unique_lock lock(Mutex);
            ++Holding;
            Cv.notify_all();
            Cv.wait_for(lock, 20s, [] { return !Hold; });
            --Holding;
            Cv.notify_all(); // under the lock: the test may end once it reads none holding
        }
        if (name != HeldName && name != KnownName) return EAI_NONAME;
        return getaddrinfo("127.0.0.1", service, hints, result);
    }
    static void HoldFromNowOn() {
        std::lock_guard lock(Mutex);
        Hold = true;
    }
    static bool WaitHolding(std::chrono::seconds limit) {
        std::unique_lock lock(Mutex);
        return Cv.wait_for(lock, limit, [] { return Holding > 0; });
    }
    // Releases every held lookup and waits until none is inside any more.
    static void Release() {
        std::unique_lock lock(Mutex);
        Hold = false;
        Cv.notify_all();
        Cv.wait(lock, [] { return Holding == 0; });
    }

private:
    static inline std::mutex Mutex;
    static inline std::condition_variable Cv;
    static inline bool Hold = true;
    static inline int Holding = 0;
};

class SshLookupTest : public ::testing::Test {
protected:
    void SetUp() override {
        TTestLookup::HoldFromNowOn();
        SetHostLookup(&TTestLookup::Lookup);
    }
    void TearDown() override {
        TTestLookup::Release();
        SetHostLookup(nullptr);
    }

    // The endpoint's SSH data: the stand-in's SSH server under the given host name.
    void PointAt(const std::string& host) {
        Endpoint.SshData.Host = host;
        Endpoint.SshData.Port = Sim.SshPort();
        Endpoint.SshData.Key = Sim.CreateSshKey("openssh-ed25519").PrivateKey;
    }

    // A known_hosts file holding the stand-in's host key for the one host pattern.
    std::string KnownHosts(const std::string& pattern) const {
        std::ifstream in(Sim.KnownHostsFile());
        std::string host, type, base64;
        in >> host >> type >> base64;
        const std::string file = (Dir.Path / "known_hosts").string();
        std::ofstream(file) << pattern << " " << type << " " << base64 << "\n";
        return file;
    }

    std::string Port() const { return std::to_string(Sim.SshPort()); }

    TServiceSim Sim;
    TTempDir Dir;
    TEndpoint Endpoint{"RT-00000001"};
};

// Each way a connect waiting for a lookup that does not answer ends: a stop, a Disconnect from another
// thread, the SSH timeout.
struct TGiveUpCase {
    const char* Name;
    int TimeoutSeconds;
    std::function<void(TSSH& session, std::stop_source& stop)> Act; // while the lookup is held
    const char* Text;                                               // part of the connect's answer
};

void PrintTo(const TGiveUpCase& giveUpCase, std::ostream* out) {
    *out << giveUpCase.Name;
}

class SshLookupGiveUpTest : public SshLookupTest, public ::testing::WithParamInterface<TGiveUpCase> {};

TEST_P(SshLookupGiveUpTest, ConnectEndsWithoutWaitingForTheLookup) {
    TScopedSshTimeout timeout{GetParam().TimeoutSeconds};
    PointAt(HeldName);
    TSSH session(KnownHosts("[" + HeldName + "]:" + Port()));
    std::stop_source stop;
    std::string text = "not yet";
    std::thread connecting([&] { text = session.Connect(Endpoint, stop.get_token()); });
    EXPECT_TRUE(TTestLookup::WaitHolding(10s));

    const auto start = TClock::now();
    GetParam().Act(session, stop);
    connecting.join();
    const auto took = TClock::now() - start;
    // The lookup is held for 20 s: a connect that waited for it takes that long.
    EXPECT_LT(took, 3s);
    RecordProperty("given_up_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_NE(text.find(GetParam().Text), std::string::npos) << text;
    EXPECT_FALSE(session.Connected());
    EXPECT_TRUE(Sim.SshSessions().empty());
    EXPECT_EQ(session.Disconnect(), "");
}

INSTANTIATE_TEST_SUITE_P(
    HeldLookup, SshLookupGiveUpTest,
    ::testing::Values(TGiveUpCase{"StopRequested", 15,
                                  [](TSSH&, std::stop_source& stop) { stop.request_stop(); }, "abandoned"},
                      TGiveUpCase{
                          "DisconnectFromAnotherThread", 15,
                          [](TSSH& session, std::stop_source&) { EXPECT_EQ(session.Disconnect(), ""); },
                          "abandoned"},
                      TGiveUpCase{"Timeout", 1, [](TSSH&, std::stop_source&) {},
                                  "Failed to resolve hostname held.ssh.test (no answer in time)"}),
    [](const auto& info) { return std::string(info.param.Name); });

// libssh is handed the address the name stands for, but the server's key must still be the one pinned for the
// name and port of the connect data.
struct TPinnedCase {
    const char* Name;
    const std::string& Host;
    const char* Pattern; // the known_hosts line's host pattern; "$PORT" the server's port
    const char* Text;    // part of the connect's answer; "" = connected
};

void PrintTo(const TPinnedCase& pinnedCase, std::ostream* out) {
    *out << pinnedCase.Name;
}

class SshLookupPinnedKeyTest : public SshLookupTest, public ::testing::WithParamInterface<TPinnedCase> {};

TEST_P(SshLookupPinnedKeyTest, HostKeyIsCheckedForTheName) {
    const TPinnedCase& c = GetParam();
    std::string pattern = c.Pattern;
    if (auto at = pattern.find("$PORT"); at != std::string::npos) pattern.replace(at, 5, Port());
    PointAt(c.Host);
    TSSH session(KnownHosts(pattern));
    const std::string text = session.Connect(Endpoint);
    if (*c.Text == '\0') {
        EXPECT_EQ(text, "");
        EXPECT_TRUE(session.Connected());
    } else {
        EXPECT_NE(text.find(c.Text), std::string::npos) << text;
        EXPECT_FALSE(session.Connected());
    }
    session.Disconnect();
}

INSTANTIATE_TEST_SUITE_P(
    Names, SshLookupPinnedKeyTest,
    ::testing::Values(TPinnedCase{"KeyPinnedForTheName", KnownName, "[ssh.test]:$PORT", ""},
                      // The address the name stood for is not the name the key was pinned for.
                      TPinnedCase{"KeyPinnedForTheAddressOnly", KnownName, "[127.0.0.1]:$PORT",
                                  "Host key verification failed: the SSH server's key for ssh.test:"},
                      TPinnedCase{"KeyPinnedForAnotherPort", KnownName, "[ssh.test]:1",
                                  "Host key verification failed: the SSH server's key for ssh.test:"},
                      TPinnedCase{"NameNotFound", UnknownName, "[unknown.ssh.test]:$PORT",
                                  "Failed to resolve hostname unknown.ssh.test"}),
    [](const auto& info) { return std::string(info.param.Name); });

} // namespace
} // namespace qv
