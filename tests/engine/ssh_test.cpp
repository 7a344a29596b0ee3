// SSH sessions and tunnels against the stand-in service's SSH server: one-time keys in every format, the
// pinned host key, local and remote forwards carrying real traffic, the connection count and the teardown
// paths.
#include "ServiceSim.h"
#include "Ssh.h"
#include "SshForwarding.h"
#include "SshKey.h"
#include "SshPeers.h"
#include "System.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <future>
#include "LoopbackIo.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <random>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qv {
namespace {

using namespace std::chrono_literals;

const char* const DsaRefused = "DSA keys are not supported by this SSH client";

class SshTest : public ::testing::Test {
protected:
    void SetUp() override { TSSH::SetDefaultKnownHostsFile(Sim.KnownHostsFile()); }
    void TearDown() override { TSSH::SetDefaultKnownHostsFile({}); }

    void Fill(TEndpoint& endpoint, const std::string& key) const {
        endpoint.SshData.Host = "127.0.0.1";
        endpoint.SshData.Port = Sim.SshPort();
        endpoint.SshData.Key = key;
    }

    static TTunnel& AddTunnel(TEndpoint& endpoint, int serverPort, int localPort, const std::string& ip = {},
                              int port = 0) {
        auto tunnel = std::make_unique<TTunnel>();
        tunnel->ServerPort = serverPort;
        tunnel->LocalPort = localPort;
        tunnel->Ip = ip;
        tunnel->Port = port;
        return *endpoint.AppendTunnel(std::move(tunnel));
    }

    TServiceSim Sim;
};

// Sends the data through the port, half-closes, and returns what comes back until the far end closes.
std::string RoundTrip(int port, const std::string& data) {
    int fd = ConnectLoopback(port);
    if (fd < 0) return "<no connection>";
    auto sender = std::async(std::launch::async, [&] {
        bool sent = SendAll(fd, data.data(), data.size());
        shutdown(fd, SHUT_WR);
        return sent;
    });
    std::string received = ReceiveAll(fd);
    bool sent = sender.get();
    close(fd);
    return sent ? received : "<send failed>";
}

// What comes back through a port whose far end is gone: the upload itself may meet a reset.
std::string Uncarried(int port) {
    int fd = ConnectLoopback(port);
    if (fd < 0) return "<no connection>";
    SendAll(fd, "lost", 4);
    std::string back = ReceiveAll(fd);
    close(fd);
    return back;
}

// ---- keys ----

class SshKeyFormatTest : public SshTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(SshKeyFormatTest, ConnectsWithTheOneTimeKey) {
    auto key = Sim.CreateSshKey(GetParam());
    TEndpoint endpoint("RT-00000001");
    Fill(endpoint, key.PrivateKey);
    TSSH ssh;
    std::string text = ssh.Connect(endpoint);
    if (std::string(GetParam()) == "pem-dsa") {
        // Debian's libssh 0.10 reads DSA keys but cannot sign an ssh-dss login: a clear refusal, no session.
        EXPECT_EQ(text, DsaRefused);
        EXPECT_FALSE(ssh.Connected());
        EXPECT_TRUE(Sim.SshSessions().empty());
        return;
    }
    ASSERT_EQ(text, "");
    EXPECT_TRUE(ssh.Connected());
    EXPECT_TRUE(ssh.HasKey("private"));
    EXPECT_FALSE(ssh.HasKey("public"));
    EXPECT_EQ(ssh.Disconnect(), "");
    EXPECT_FALSE(ssh.Connected());
    EXPECT_FALSE(ssh.HasKey("private"));
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, SshKeyFormatTest,
                         ::testing::Values("pem-rsa", "pem-ec", "openssh-ed25519", "openssh-rsa",
                                           "openssh-ec", "putty2-ed25519", "putty2-rsa", "putty3-ed25519",
                                           "putty3-rsa", "putty3-ec", "pem-dsa"),
                         [](const auto& info) {
                             std::string name = info.param;
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

// Keys that fail before any TCP connection: the "server" is a listener that must see no connection.
TEST(SshKeyImport, BadKeysFailBeforeAnyConnection) {
    std::string putty =
        "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nComment: k\nPublic-Lines: 1\n"
        "AAAAC3NzaC1lZDI1NTE5AAAAIOCVXa3u5T7yQ8n0v4+Pk0bKq6mXy7zG2w9v7o8sV1aU\nPrivate-Lines: 1\n"
        "AAAAIG5vdCBhIHJlYWwga2V5IGF0IGFsbCwganVzdCBieXRlcyE=\nPrivate-MAC: 00\n";
    struct TCase {
        const char* Name;
        std::string Key;
        std::string Expected;
    } cases[] = {
        {"empty", "", "The private key is empty"},
        {"blank", " \n\t\n", "The private key is empty"},
        {"garbage", "not a key", "The private key cannot be read"},
        {"putty with a wrong MAC", putty, "The PuTTY key file failed its MAC check"},
        {"encrypted putty", "PuTTY-User-Key-File-2: ssh-rsa\nEncryption: aes256-cbc\n",
         "Encrypted PuTTY key files are not supported"},
    };
    int port = 0;
    const int listener = ListenOnLoopback(port);
    ASSERT_GE(listener, 0);
    fcntl(listener, F_SETFL, O_NONBLOCK); // accept answers at once: no connection means none was made
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TEndpoint endpoint;
        endpoint.SshData.Host = "127.0.0.1";
        endpoint.SshData.Port = port;
        endpoint.SshData.Key = c.Key;
        TSSH ssh;
        EXPECT_EQ(ssh.Connect(endpoint), c.Expected);
        EXPECT_FALSE(ssh.HasKey("private"));
        EXPECT_EQ(accept(listener, nullptr, nullptr), -1) << "a TCP connection was made";
        EXPECT_EQ(ssh.Disconnect(), "");
    }
    close(listener);
}

TEST_F(SshTest, KeyTheServerDidNotAuthoriseIsRefused) {
    auto key = Sim.CreateSshKey("openssh-ed25519");
    Sim.RevokeSshKey(key.KeyId);
    TEndpoint endpoint;
    Fill(endpoint, key.PrivateKey);
    TSSH ssh;
    std::string text = ssh.Connect(endpoint);
    EXPECT_NE(text, "");
    EXPECT_NE(text.find("uthentication"), std::string::npos) << text;
    EXPECT_FALSE(ssh.Connected());
    EXPECT_EQ(ssh.Disconnect(), ""); // harmless after a failed connect
    EXPECT_FALSE(ssh.HasKey("private"));
}

// ---- host key ----

std::string KnownHostsKey(const std::string& file) {
    std::ifstream in(file);
    std::string host, type, base64;
    in >> host >> type >> base64;
    return type + " " + base64;
}

TEST_F(SshTest, UntrustedHostKeyIsRefusedAndKeptUnderPublic) {
    auto key = Sim.CreateSshKey("openssh-ed25519");
    TEndpoint endpoint;
    Fill(endpoint, key.PrivateKey);
    std::string serverKey = KnownHostsKey(Sim.KnownHostsFile());

    // Another key held for this server, and no key held at all: both refused, the offered key kept.
    std::string other = ::testing::TempDir() + "qv_other_known_hosts";
    std::ofstream(other)
        << "[127.0.0.1]:" << Sim.SshPort()
        << " ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIJ2vL0Ytq9g6Ztk0n3Yh3u5M8kzQfJr2oWqk5aZl1b3W\n";
    std::string empty = ::testing::TempDir() + "qv_empty_known_hosts";
    std::ofstream(empty).close();
    for (const auto& file : {other, empty}) {
        SCOPED_TRACE(file);
        TSSH ssh(file);
        std::string text = ssh.Connect(endpoint);
        EXPECT_NE(text.find("Host key verification failed"), std::string::npos) << text;
        EXPECT_FALSE(ssh.Connected());
        EXPECT_EQ(ssh.GetPublicKeyText("public"), serverKey);
        EXPECT_EQ(ssh.Disconnect(), "");
        EXPECT_FALSE(ssh.HasKey("public"));
    }
}

// What a known_hosts file must hold for the server's key to be accepted: a plain line for this host and port
// with this key, and no "@revoked" line naming the key anywhere in the file.
struct TKnownHostsCase {
    const char* Name;
    std::vector<std::string>
        Lines; // "$HOST" the server's "[127.0.0.1]:port", "$KEY" its key, "$OTHER" another
    bool NoFile;
    bool Accepted;
};

void PrintTo(const TKnownHostsCase& c, std::ostream* os) {
    *os << c.Name;
}

class SshKnownHostsTest : public SshTest, public ::testing::WithParamInterface<TKnownHostsCase> {};

TEST_P(SshKnownHostsTest, AcceptsOnlyAKeyTrustedAndNotRevoked) {
    const TKnownHostsCase& c = GetParam();
    const std::string hostName = "[127.0.0.1]:" + std::to_string(Sim.SshPort());
    const std::string key = KnownHostsKey(Sim.KnownHostsFile());
    const std::string other =
        "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIJ2vL0Ytq9g6Ztk0n3Yh3u5M8kzQfJr2oWqk5aZl1b3W";
    const std::string file = ::testing::TempDir() + "qv_known_hosts_" + c.Name;
    std::remove(file.c_str());
    if (!c.NoFile) {
        std::ofstream out(file);
        for (std::string line : c.Lines) {
            for (const auto& [from, to] :
                 {std::pair<std::string, std::string>{"$HOST", hostName}, {"$KEY", key}, {"$OTHER", other}})
                for (auto at = line.find(from); at != std::string::npos; at = line.find(from))
                    line.replace(at, from.size(), to);
            out << line << "\n";
        }
    }
    TEndpoint endpoint;
    Fill(endpoint, Sim.CreateSshKey("openssh-ed25519").PrivateKey);
    TSSH ssh(file);
    const std::string text = ssh.Connect(endpoint);
    if (c.Accepted) {
        EXPECT_EQ(text, "");
        EXPECT_TRUE(ssh.Connected());
    } else {
        EXPECT_NE(text.find("Host key verification failed"), std::string::npos) << text;
        EXPECT_FALSE(ssh.Connected());
    }
    ssh.Disconnect();
    std::remove(file.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SshKnownHostsTest,
    ::testing::Values(
        TKnownHostsCase{"TheServersKey", {"$HOST $KEY"}, false, true},
        TKnownHostsCase{"AnotherKey", {"$HOST $OTHER"}, false, false},
        TKnownHostsCase{"AnotherPort", {"[127.0.0.1]:1 $KEY"}, false, false},
        TKnownHostsCase{"AnotherHostName", {"[other.example]:1435 $KEY", "other.example $KEY"}, false, false},
        TKnownHostsCase{"Revoked", {"@revoked $HOST $KEY"}, false, false},
        TKnownHostsCase{"RevokedPlusPlain", {"@revoked * $KEY", "$HOST $KEY"}, false, false},
        TKnownHostsCase{"PlainPlusRevokedAfter", {"$HOST $KEY", "@revoked $HOST $KEY comment"}, false, false},
        TKnownHostsCase{
            "RevokedUnderAnotherName", {"$HOST $KEY", "@revoked other.example $KEY"}, false, false},
        TKnownHostsCase{"AnotherKeyRevoked", {"@revoked * $OTHER", "# note", "$HOST $KEY"}, false, true},
        TKnownHostsCase{"CertificateAuthorityOnly", {"@cert-authority * $KEY"}, false, false},
        TKnownHostsCase{"EmptyFile", {}, false, false}, TKnownHostsCase{"NoFile", {}, true, false}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(SshTest, SecondValidationKeepsTheStoredKey) {
    TServiceSim second; // its own host key
    auto key = Sim.CreateSshKey("openssh-ed25519");
    TEndpoint endpoint;
    Fill(endpoint, key.PrivateKey);
    std::string empty = ::testing::TempDir() + "qv_empty_known_hosts2";
    std::ofstream(empty).close();
    TSSH ssh(empty);
    EXPECT_NE(ssh.Connect(endpoint), "");
    std::string first = ssh.GetPublicKeyText("public");
    ASSERT_EQ(first, KnownHostsKey(Sim.KnownHostsFile()));
    endpoint.SshData.Port = second.SshPort();
    EXPECT_NE(ssh.Connect(endpoint), "");
    EXPECT_NE(KnownHostsKey(second.KnownHostsFile()), first);
    EXPECT_EQ(ssh.GetPublicKeyText("public"), first);
}

// A server with several host keys is held to the type of the pinned one: with only its RSA key pinned (not
// the type a client would otherwise negotiate first) the session still connects.
TEST(SshPinnedKeyType, NegotiatesThePinnedType) {
    std::string why;
    if (!TPrivateSshd::Available(why)) GTEST_SKIP() << why;
    TPrivateSshd sshd({"ed25519", "rsa"});
    TEndpoint endpoint;
    endpoint.SshData.Host = "127.0.0.1";
    endpoint.SshData.Port = sshd.Port();
    endpoint.SshData.Key = sshd.AddClientKey("client");
    std::string rsaOnly = sshd.Dir() + "/known_rsa";
    std::ofstream(rsaOnly) << sshd.KnownHostsLine("rsa");
    TSSH ssh(rsaOnly);
    EXPECT_EQ(ssh.Connect(endpoint), "");
    EXPECT_TRUE(ssh.Connected());
    EXPECT_EQ(ssh.Disconnect(), "");
}

// ---- tunnels: a runtime side with a remote forward to an echo server, a developer side with a local forward
// ----

class SshTunnelTest : public SshTest {
protected:
    void SetUp() override {
        SshTest::SetUp();
        ServerPort = FreeLoopbackPort();
        Fill(Runtime, Sim.CreateSshKey("openssh-ed25519").PrivateKey);
        AddTunnel(Runtime, ServerPort, -1, "127.0.0.1", Echo.Port());
        ASSERT_EQ(Runtime.Connect(), "");
        ASSERT_EQ(Runtime.OpenTunnel(*Runtime.GetTunnel(0)), "");

        Fill(Developer, Sim.CreateSshKey("openssh-ed25519").PrivateKey);
        LocalPort = FreeLoopbackPort();
        Tunnel = &AddTunnel(Developer, ServerPort, LocalPort);
        Developer.Ssh = std::make_unique<TSSH>();
        ASSERT_EQ(Developer.Ssh->Connect(Developer), "");
        ASSERT_EQ(Developer.Ssh->OpenTunnel(*Tunnel, true), "");
        ASSERT_TRUE(Tunnel->IsForwardOpen());
    }

    // A further runtime tunnel to 127.0.0.1:targetPort (none when remote is false: then nothing listens at
    // the server-side port) and the developer's local forward to that port; returns the developer's tunnel.
    TTunnel& OpenPair(int targetPort, bool remote = true) {
        int serverPort = FreeLoopbackPort();
        if (remote) {
            TTunnel& far = AddTunnel(Runtime, serverPort, -1, "127.0.0.1", targetPort);
            EXPECT_EQ(Runtime.OpenTunnel(far), "");
        }
        TTunnel& near = AddTunnel(Developer, serverPort, FreeLoopbackPort());
        EXPECT_EQ(Developer.Ssh->OpenTunnel(near, true), "");
        return near;
    }

    TEchoServer Echo;
    TRuntime Runtime{"RT-00000001"};
    TEndpoint Developer{"RT-00000001"};
    TTunnel* Tunnel = nullptr;
    int ServerPort = 0;
    int LocalPort = 0;
};

TEST_F(SshTunnelTest, LargeTransferComesBackIdentical) {
    std::string data = RandomBytes(64 << 20, 1);
    std::string back = RoundTrip(LocalPort, data);
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data);
}

TEST_F(SshTunnelTest, HundredParallelConnectionsStayIntact) {
    std::vector<std::future<bool>> results;
    for (unsigned i = 0; i < 100; ++i)
        results.push_back(std::async(std::launch::async, [this, i] {
            std::string data = RandomBytes(64 * 1024 + i * 97, i + 7);
            return RoundTrip(LocalPort, data) == data;
        }));
    int intact = 0;
    for (auto& result : results)
        intact += result.get() ? 1 : 0;
    EXPECT_EQ(intact, 100);
    EXPECT_TRUE(TServiceSim::WaitUntil([&] { return Tunnel->GetConnectionCount() == 0; }));
}

TEST_F(SshTunnelTest, ConnectionCountFollowsOpenConnections) {
    int first = ConnectLoopback(LocalPort);
    int second = ConnectLoopback(LocalPort);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    EXPECT_TRUE(TServiceSim::WaitUntil([&] { return Tunnel->GetConnectionCount() == 2; }));
    EXPECT_EQ(Developer.GetConnectionCount(), 2);
    close(first);
    EXPECT_TRUE(TServiceSim::WaitUntil([&] { return Tunnel->GetConnectionCount() == 1; }));
    EXPECT_EQ(Tunnel->Close(), "");
    EXPECT_EQ(Tunnel->GetConnectionCount(), 0);
    EXPECT_EQ(Tunnel->LocalPort, -1);
    EXPECT_FALSE(Tunnel->HasChannel());
    EXPECT_EQ(ConnectLoopback(LocalPort), -1) << "the local port still listens";
    close(second);
    // A runtime tunnel reports no connections.
    EXPECT_EQ(Runtime.GetTunnel(0)->GetConnectionCount(), 0);
}

// The console asks about a forward on its own thread while the worker opens and closes it: the question and
// the local port are safe to read at any moment (ThreadSanitizer checks), and the answers follow the forward.
TEST_F(SshTunnelTest, ForwardStateCanBeAskedWhileTheForwardOpensAndCloses) {
    std::atomic<bool> done{false};
    std::atomic<int> seenOpen{0}, seenClosed{0};
    std::thread console([&] {
        while (!done.load()) {
            const bool open = Tunnel->IsForwardOpen();
            if (Tunnel->LocalPort.load() == 0) ADD_FAILURE() << "a port the worker never wrote";
            (open ? seenOpen : seenClosed).fetch_add(1);
            std::this_thread::yield();
        }
    });
    // Each state is held until the console has seen it, so that both are asked about while they change.
    for (int round = 0; round < 20; ++round) {
        const int closedBefore = seenClosed.load();
        EXPECT_EQ(Tunnel->Close(), "");
        EXPECT_FALSE(Tunnel->IsForwardOpen());
        if (!TServiceSim::WaitUntil([&] { return seenClosed.load() > closedBefore; })) break;
        const int openBefore = seenOpen.load();
        Tunnel->LocalPort = LocalPort;
        EXPECT_EQ(Developer.Ssh->OpenTunnel(*Tunnel, true), "");
        EXPECT_TRUE(Tunnel->IsForwardOpen());
        if (!TServiceSim::WaitUntil([&] { return seenOpen.load() > openBefore; })) break;
    }
    done = true;
    console.join();
    EXPECT_GE(seenOpen.load(), 20);
    EXPECT_GE(seenClosed.load(), 20);
    EXPECT_EQ(RoundTrip(LocalPort, "after"), "after");
}

TEST_F(SshTunnelTest, ServerKillingTheSessionIsSeenAtOnce) {
    int open = ConnectLoopback(LocalPort);
    ASSERT_TRUE(TServiceSim::WaitUntil([&] { return Tunnel->GetConnectionCount() == 1; }));
    auto start = std::chrono::steady_clock::now();
    EXPECT_GE(Sim.KillSsh(), 1);
    EXPECT_TRUE(
        TServiceSim::WaitUntil([&] { return !Developer.Ssh->Connected() && !Runtime.Ssh->Connected(); }, 5s));
    auto seen = std::chrono::steady_clock::now() - start;
    RecordProperty("seen_after_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(seen).count()));
    EXPECT_TRUE(TServiceSim::WaitUntil([&] { return Tunnel->GetConnectionCount() == 0; }));
    EXPECT_TRUE(Tunnel->HasChannel());
    EXPECT_FALSE(Tunnel->IsForwardOpen());
    close(open);
    EXPECT_EQ(Developer.Ssh->Disconnect(), "");
    EXPECT_EQ(Tunnel->LocalPort, -1);
}

TEST_F(SshTunnelTest, SilentServerIsSeenAsDisconnected) {
    EXPECT_GE(Sim.StallSsh(), 1);
    EXPECT_TRUE(TServiceSim::WaitUntil([&] { return !Developer.Ssh->Connected(); }, 25s));
}

// The liveness probe must not take a quiet but healthy session for a silent one: past the 10 s limit both
// sessions are still up and carry traffic.
TEST_F(SshTunnelTest, IdleHealthySessionStaysConnected) {
    auto until = std::chrono::steady_clock::now() + 13s;
    EXPECT_FALSE(TServiceSim::WaitUntil(
        [&] { return !Developer.Ssh->Connected() || !Runtime.Ssh->Connected(); }, 13s));
    EXPECT_GE(std::chrono::steady_clock::now(), until);
    EXPECT_EQ(RoundTrip(LocalPort, "awake"), "awake");
}

TEST_F(SshTunnelTest, RuntimeDisconnectEndsTheForwardAndDropsTheTunnels) {
    EXPECT_EQ(Runtime.Disconnect(), "");
    EXPECT_FALSE(Runtime.Ssh);
    EXPECT_EQ(Runtime.SshData.Key, "") << "the one-time key outlived its session";
    EXPECT_EQ(Runtime.GetTunnelCount(), 0);
    // The local forward still accepts, but nothing listens at the server-side port any more.
    EXPECT_EQ(Uncarried(LocalPort), "");
}

TEST_F(SshTunnelTest, NewRuntimeConnectTearsDownTheHeldSession) {
    EXPECT_EQ(Runtime.Connect(), ""); // the same one-time key: the old session is gone first
    EXPECT_FALSE(Runtime.GetTunnel(0)->IsForwardOpen());
    EXPECT_EQ(Runtime.OpenTunnel(*Runtime.GetTunnel(0)), "");
    EXPECT_EQ(RoundTrip(LocalPort, "again"), "again");
}

// The far end half-closes first: its greeting arrives with an end of stream, and the client's upload that
// follows still reaches it whole.
TEST_F(SshTunnelTest, HalfCloseFromTheFarEnd) {
    int port = 0;
    const int listener = ListenOnLoopback(port);
    ASSERT_GE(listener, 0);
    auto far = std::async(std::launch::async, [listener] {
        int fd = accept(listener, nullptr, nullptr);
        SendAll(fd, "hello", 5);
        shutdown(fd, SHUT_WR);
        std::string upload = ReceiveAll(fd);
        close(fd);
        return upload;
    });
    TTunnel& tunnel = OpenPair(port);
    int fd = ConnectLoopback(tunnel.LocalPort);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ReceiveAll(fd), "hello");
    std::string upload = RandomBytes(4 << 20, 3);
    EXPECT_TRUE(SendAll(fd, upload.data(), upload.size()));
    shutdown(fd, SHUT_WR);
    EXPECT_TRUE(far.get() == upload);
    EXPECT_EQ(ReceiveAll(fd), "");
    close(fd);
    close(listener);
    EXPECT_TRUE(TServiceSim::WaitUntil([&] { return tunnel.GetConnectionCount() == 0; }));
}

// Connections that cannot be carried end cleanly, and their count returns to 0: nothing listens at the
// runtime's target, or the server refuses the developer's channel.
TEST_F(SshTunnelTest, UncarriedConnectionsEndCleanly) {
    TTunnel& noTarget = OpenPair(FreeLoopbackPort());
    TTunnel& refused = OpenPair(0, false);
    for (TTunnel* tunnel : {&noTarget, &refused}) {
        SCOPED_TRACE(tunnel == &refused ? "channel refused" : "no target");
        EXPECT_EQ(Uncarried(tunnel->LocalPort), "");
        EXPECT_TRUE(TServiceSim::WaitUntil([&] { return tunnel->GetConnectionCount() == 0; }));
    }
    EXPECT_TRUE(Developer.Ssh->Connected());
    EXPECT_EQ(RoundTrip(LocalPort, "still"), "still");
}

TEST_F(SshTunnelTest, LocalPortInUseFailsThatTunnel) {
    TTunnel& taken = AddTunnel(Developer, ServerPort, LocalPort); // the fixture's tunnel listens there
    std::string text = Developer.Ssh->OpenTunnel(taken, true);
    EXPECT_NE(text.find("Cannot listen on 127.0.0.1:" + std::to_string(LocalPort)), std::string::npos)
        << text;
    EXPECT_TRUE(taken.HasChannel());
    EXPECT_FALSE(taken.IsForwardOpen());
    EXPECT_EQ(taken.Close(), "");
    EXPECT_EQ(RoundTrip(LocalPort, "fine"), "fine");
}

TEST_F(SshTest, RefusedRemotePortFailsOnlyThatTunnel) {
    TEchoServer echo;
    TRuntime runtime("RT-00000001");
    Fill(runtime, Sim.CreateSshKey("openssh-ed25519").PrivateKey);
    int refused = FreeLoopbackPort();
    int good = FreeLoopbackPort();
    AddTunnel(runtime, refused, -1, "127.0.0.1", echo.Port());
    AddTunnel(runtime, good, -1, "127.0.0.1", echo.Port());
    Sim.RefuseForward(refused);
    ASSERT_EQ(runtime.Connect(), "");
    EXPECT_NE(runtime.OpenTunnel(*runtime.GetTunnel(0)), "");
    EXPECT_EQ(runtime.OpenTunnel(*runtime.GetTunnel(1)), "");
    EXPECT_TRUE(runtime.GetTunnel(1)->IsForwardOpen());
    EXPECT_TRUE(runtime.Ssh->Connected());
    EXPECT_EQ(runtime.Disconnect(), "");
    EXPECT_EQ(runtime.GetTunnelCount(), 0);
}

TEST(SshTunnelModel, CloseWithoutChannelAndDisconnectWithoutSession) {
    TTunnel tunnel;
    tunnel.LocalPort = 4000;
    EXPECT_EQ(tunnel.Close(), "");
    EXPECT_EQ(tunnel.LocalPort, -1);

    TRuntime runtime("RT-00000001");
    runtime.AppendTunnel(std::make_unique<TTunnel>());
    runtime.AppendTunnel(std::make_unique<TTunnel>());
    EXPECT_EQ(runtime.Disconnect(), "");
    EXPECT_EQ(runtime.GetTunnelCount(), 0);
}

} // namespace
} // namespace qv
