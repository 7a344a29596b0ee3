// The forwarding pump under pressure, through a private OpenSSH sshd: a reader that stops reading holds the
// far end back within the channel window plus the stream's buffer (local and remote forwards alike), and many
// connections through one tunnel all keep moving.
#include "Ssh.h"
#include "SshForwarding.h"
#include "SshPeers.h"
#include "SshStream.h"
#include "System.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include "LoopbackIo.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace qv {
namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// libssh's receive window for a channel, and what it may leave unread on top before it stops widening it.
constexpr std::size_t LibsshWindow = 1280000;
constexpr std::size_t LibsshLeftover = LibsshWindow / 2;

void SetBuffer(int fd, int option, int size) {
    setsockopt(fd, SOL_SOCKET, option, &size, sizeof size);
}

// A connection to 127.0.0.1:port whose buffers are set before it connects.
int ConnectSmall(int port, int option, int size) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    SetBuffer(fd, option, size);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Bytes queued in the kernel on loopback connections that have one of the ports at either end: sent but not
// yet taken by the receiver, or received but not yet read. They lie outside the SSH path.
std::size_t KernelQueued(const std::set<int>& ports) {
    std::size_t total = 0;
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        auto port = [](const std::string& address) {
            return static_cast<int>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
        };
        if (!ports.count(port(local)) && !ports.count(port(remote))) continue;
        auto colon = queues.find(':');
        total += std::stoul(queues.substr(0, colon), nullptr, 16) +
                 std::stoul(queues.substr(colon + 1), nullptr, 16);
    }
    return total;
}

class SshPumpTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!TPrivateSshd::Available(why)) GTEST_SKIP() << why;
        Sshd = std::make_unique<TPrivateSshd>();
        Endpoint.SshData.Host = "127.0.0.1";
        Endpoint.SshData.Port = Sshd->Port();
        Endpoint.SshData.Key = Sshd->AddClientKey("client");
        Endpoint.Ssh = std::make_unique<TSSH>(Sshd->KnownHostsFile());
        ASSERT_EQ(Endpoint.Ssh->Connect(Endpoint), "");
    }

    void TearDown() override {
        if (Endpoint.Ssh) Endpoint.Ssh->Disconnect();
    }

    TTunnel& Forward(bool local, int serverPort, int localPort, int targetPort) {
        auto tunnel = std::make_unique<TTunnel>();
        tunnel->ServerPort = serverPort;
        tunnel->LocalPort = localPort;
        tunnel->Ip = "127.0.0.1";
        tunnel->Port = targetPort;
        TTunnel& added = *Endpoint.AppendTunnel(std::move(tunnel));
        EXPECT_EQ(Endpoint.Ssh->OpenTunnel(added, local), "");
        return added;
    }

    std::unique_ptr<TPrivateSshd> Sshd;
    TEndpoint Endpoint{"RT-00000001"};
};

// A sender pushes 32 MiB as fast as it can towards a reader that first reads slowly, then not at all, then
// everything. While it lags, the bytes in the SSH path (sent minus read minus what the kernel queues on the
// plain TCP hops) stay within the windows of both SSH ends plus the stream's buffer; then every byte arrives.
class SshBackPressureTest : public SshPumpTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SshBackPressureTest, StalledReaderHoldsTheSenderBack) {
    const bool local = GetParam();
    const std::string data = RandomBytes(32 << 20, 11);
    const int small = 64 * 1024;
    std::atomic<std::size_t> sent{0};
    std::atomic<bool> stop{false};
    auto pushAll = [&](int fd) {
        std::size_t offset = 0;
        while (offset < data.size() && !stop) {
            ssize_t n = send(fd, data.data() + offset, std::min<std::size_t>(64 * 1024, data.size() - offset),
                             MSG_NOSIGNAL);
            if (n <= 0) break;
            offset += static_cast<std::size_t>(n);
            sent = offset;
        }
        shutdown(fd, SHUT_WR);
    };

    int reader = -1;
    std::set<int> plainPorts;
    std::future<void> sender;
    int listenPort = 0;
    if (local) {
        // sender -> sshd -> our local forward -> reader
        int listener = ListenOnLoopback(listenPort);
        ASSERT_GE(listener, 0);
        sender = std::async(std::launch::async, [&, listener] {
            int fd = accept(listener, nullptr, nullptr);
            close(listener);
            if (fd < 0) return;
            SetBuffer(fd, SO_SNDBUF, small);
            pushAll(fd);
            close(fd);
        });
        TTunnel& tunnel = Forward(true, listenPort, FreeFixedLoopbackPort(), 0);
        reader = ConnectSmall(tunnel.LocalPort, SO_RCVBUF, small);
        plainPorts = {listenPort, tunnel.LocalPort};
    } else {
        // sender -> sshd's remote listener -> our remote forward -> the target, which is the reader
        int listener = ListenOnLoopback(listenPort, small);
        ASSERT_GE(listener, 0);
        int serverPort = FreeFixedLoopbackPort();
        Forward(false, serverPort, -1, listenPort);
        sender = std::async(std::launch::async, [&, serverPort] {
            int fd = ConnectSmall(serverPort, SO_SNDBUF, small);
            if (fd < 0) return;
            pushAll(fd);
            close(fd);
        });
        reader = accept(listener, nullptr, nullptr);
        close(listener);
        plainPorts = {listenPort, serverPort};
    }
    ASSERT_GE(reader, 0);

    const std::size_t bound = LibsshWindow + LibsshLeftover + StreamBufferLimit + // our end
                              2 * 1024 * 1024 + // the server's end of the channel (OpenSSH's window)
                              256 * 1024;       // SSH packets in flight and rounding
    std::string received;
    std::size_t worst = 0;
    auto measure = [&] {
        // Sent first, then what has left the path: bytes moving on between the two reads can only make the
        // figure smaller, never count kernel-queued bytes as still inside the SSH path.
        std::size_t now = sent.load();
        std::size_t outside = received.size() + KernelQueued(plainPorts);
        std::size_t inPath = now > outside ? now - outside : 0;
        worst = std::max(worst, inPath);
    };
    std::vector<char> buffer(16 * 1024);
    auto readSome = [&](std::size_t limit) {
        ssize_t n = recv(reader, buffer.data(), std::min(buffer.size(), limit), MSG_DONTWAIT);
        if (n > 0) received.append(buffer.data(), static_cast<std::size_t>(n));
        return n;
    };

    // A slow reader: 16 KiB every 10 ms for 2 s.
    auto until = TClock::now() + 2s;
    while (TClock::now() < until) {
        readSome(16 * 1024);
        measure();
        std::this_thread::sleep_for(10ms);
    }
    // Then none: the sender must come to a halt.
    std::size_t last = sent.load();
    auto quietSince = TClock::now();
    auto deadline = TClock::now() + 20s;
    while (TClock::now() - quietSince < 500ms && TClock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        measure();
        if (sent.load() != last) {
            last = sent.load();
            quietSince = TClock::now();
        }
    }
    EXPECT_LT(TClock::now(), deadline) << "the sender never stopped";
    EXPECT_LT(sent.load(), data.size()) << "everything was taken while the reader did not read";
    RecordProperty("worst_bytes_in_ssh_path", static_cast<int>(worst));
    EXPECT_LE(worst, bound);

    // Reading again: everything arrives, intact.
    for (;;) {
        pollfd pfd{reader, POLLIN, 0};
        if (poll(&pfd, 1, 20000) <= 0) break;
        ssize_t n = readSome(buffer.size());
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
    stop = true;
    close(reader);
    sender.get();
    EXPECT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data);
}

INSTANTIATE_TEST_SUITE_P(BothForwards, SshBackPressureTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Local" : "Remote"; });

// 100 connections through one tunnel, each sending a small message and waiting for its echo, over and over,
// next to one bulk upload. A connection that waits over 100 ms while the others complete twenty full rounds
// is starved. Every thread on the way (this one, the pump's, sshd's, the echo server's) serves all
// connections alike, so a thread that the loaded machine holds back stalls them all, and only a pump that
// starves a connection holds it back alone. An echo thread per connection would not do: the scheduler has
// left one waiting for most of a second, its bytes already received, while the others went round.
TEST_F(SshPumpTest, HundredConnectionsAllKeepMoving) {
    TEchoServer echo(TEchoServer::TPortRange::Any, TEchoServer::TThreads::One);
    TTunnel& tunnel = Forward(true, echo.Port(), FreeFixedLoopbackPort(), 0);
    constexpr int Count = 100;
    constexpr std::size_t Message = 64;
    struct TConn {
        int Fd = -1;
        std::size_t Got = 0;
        TClock::time_point Last;
        long long DoneAtLast = 0;
    };
    std::vector<TConn> conns(Count);
    std::vector<pollfd> fds(Count);
    const std::string message(Message, 'm');
    for (int i = 0; i < Count; ++i) {
        conns[i].Fd = ConnectLoopback(tunnel.LocalPort);
        ASSERT_GE(conns[i].Fd, 0);
        fds[i] = {conns[i].Fd, POLLIN, 0};
    }
    // A bulk upload on the same tunnel, so that the session always has output waiting.
    std::atomic<bool> stop{false};
    auto bulk = std::async(std::launch::async, [&] {
        int fd = ConnectLoopback(tunnel.LocalPort);
        std::string block(256 * 1024, 'b');
        auto drain = std::async(std::launch::async, [fd] {
            std::vector<char> sink(1 << 16);
            while (recv(fd, sink.data(), sink.size(), 0) > 0) {
            }
        });
        while (!stop && SendAll(fd, block.data(), block.size())) {
        }
        shutdown(fd, SHUT_WR);
        drain.get();
        close(fd);
    });

    long long done = 0;
    std::chrono::nanoseconds worstStall{0};
    long long worstOthers = 0;
    int starved = 0;
    auto start = TClock::now();
    for (auto& conn : conns) {
        ASSERT_TRUE(SendAll(conn.Fd, message.data(), Message));
        conn.Last = start;
    }
    std::vector<char> buffer(Message);
    const auto warmUp = start + 1s;
    // Four seconds, longer while fewer than ten rounds each went (a sanitizer build on a busy machine).
    const auto enough = [&] {
        return TClock::now() >= start + 4s && (done > 10 * Count || TClock::now() >= start + 20s);
    };
    while (!enough()) {
        int ready = poll(fds.data(), fds.size(), 1000);
        ASSERT_GE(ready, 0);
        auto now = TClock::now();
        for (int i = 0; i < Count; ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            TConn& conn = conns[i];
            ssize_t n = recv(conn.Fd, buffer.data(), Message - conn.Got, 0);
            ASSERT_GT(n, 0) << "connection " << i << " ended";
            conn.Got += static_cast<std::size_t>(n);
            if (conn.Got < Message) continue;
            conn.Got = 0;
            ++done;
            if (conn.Last >= warmUp) {
                auto stall = now - conn.Last;
                long long others = done - conn.DoneAtLast;
                if (stall > worstStall) {
                    worstStall = stall;
                    worstOthers = others;
                }
                if (stall > 100ms && others > 20 * Count) {
                    ++starved;
                    ADD_FAILURE() << "connection " << i << " waited "
                                  << std::chrono::duration_cast<std::chrono::milliseconds>(stall).count()
                                  << " ms while " << others << " other round trips completed";
                }
            }
            conn.Last = now;
            conn.DoneAtLast = done;
            ASSERT_TRUE(SendAll(conn.Fd, message.data(), Message));
        }
    }
    stop = true;
    for (auto& conn : conns)
        close(conn.Fd);
    bulk.get();
    RecordProperty("round_trips", static_cast<int>(done));
    RecordProperty(
        "worst_stall_us",
        static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(worstStall).count()));
    EXPECT_GT(done, 10 * Count);
    EXPECT_EQ(starved, 0) << "worst stall "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(worstStall).count()
                          << " ms while " << worstOthers << " other round trips completed";
}

} // namespace
} // namespace qv
