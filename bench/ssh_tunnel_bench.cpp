// Local-forward throughput (one stream, 20 in parallel) and per-connection latency, ours side by side with
// OpenSSH's client (`ssh -N -L`) through the same private OpenSSH sshd on loopback to the same echo server.
// Bytes are sent through the tunnel, echoed and read back: "bytes_per_second" counts the payload once.
#include "Ssh.h"
#include "SshPeers.h"
#include "System.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace qv;

struct TPeers {
    std::unique_ptr<TPrivateSshd> Sshd;
    std::unique_ptr<TEchoServer> Echo;
    TEndpoint Endpoint{"RT-00000001"};
    int OurPort = 0;
    // OpenSSH's client with its own cipher choice, and with ours (AES-128-GCM) for a like-for-like figure.
    int OpenSshPorts[2] = {0, 0};
    pid_t OpenSsh[2] = {-1, -1};
};

TPeers* Peers = nullptr;

bool WaitForPort(int port) {
    for (int i = 0; i < 500; ++i) {
        int fd = ConnectLoopback(port);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string SetUp(TPeers& peers) {
    peers.Sshd = std::make_unique<TPrivateSshd>();
    peers.Echo = std::make_unique<TEchoServer>();
    std::string key = peers.Sshd->AddClientKey("client");

    peers.Endpoint.SshData.Host = "127.0.0.1";
    peers.Endpoint.SshData.Port = peers.Sshd->Port();
    peers.Endpoint.SshData.Key = key;
    auto tunnel = std::make_unique<TTunnel>();
    tunnel->ServerPort = peers.Echo->Port();
    peers.OurPort = FreeLoopbackPort();
    tunnel->LocalPort = peers.OurPort;
    TTunnel* ours = peers.Endpoint.AppendTunnel(std::move(tunnel));
    peers.Endpoint.Ssh = std::make_unique<TSSH>(peers.Sshd->KnownHostsFile());
    if (auto text = peers.Endpoint.Ssh->Connect(peers.Endpoint); !text.empty()) return "connect: " + text;
    if (auto text = peers.Endpoint.Ssh->OpenTunnel(*ours, true); !text.empty()) return "forward: " + text;

    std::string knownHosts = "UserKnownHostsFile=" + peers.Sshd->KnownHostsFile();
    std::string port = std::to_string(peers.Sshd->Port());
    std::string identity = peers.Sshd->Dir() + "/client";
    for (int i = 0; i < 2; ++i) {
        peers.OpenSshPorts[i] = FreeLoopbackPort();
        std::string forward =
            std::to_string(peers.OpenSshPorts[i]) + ":127.0.0.1:" + std::to_string(peers.Echo->Port());
        std::string cipher = i == 0 ? "Ciphers=chacha20-poly1305@openssh.com,aes128-gcm@openssh.com"
                                    : "Ciphers=aes128-gcm@openssh.com";
        peers.OpenSsh[i] = fork();
        if (peers.OpenSsh[i] == 0) {
            execlp("ssh", "ssh", "-N", "-F", "/dev/null", "-L", forward.c_str(), "-i", identity.c_str(), "-o",
                   knownHosts.c_str(), "-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes", "-o",
                   "ExitOnForwardFailure=yes", "-o", cipher.c_str(), "-p", port.c_str(), "ovik@127.0.0.1",
                   nullptr);
            _exit(127);
        }
        if (!WaitForPort(peers.OpenSshPorts[i])) return "ssh -N -L did not start listening";
    }
    return {};
}

void TearDown(TPeers& peers) {
    for (pid_t pid : peers.OpenSsh)
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    if (peers.Endpoint.Ssh) peers.Endpoint.Ssh->Disconnect();
}

int PortOf(int client) {
    return client == 0 ? Peers->OurPort : Peers->OpenSshPorts[client - 1];
}

const char* Label(int64_t client) {
    return client == 0 ? "ours" : client == 1 ? "openssh" : "openssh-aes128-gcm";
}

// One connection: sends the block `rounds` times, reads every byte back, half-closes; false on a short echo.
bool Stream(int port, const std::string& block, int rounds) {
    int fd = ConnectLoopback(port);
    if (fd < 0) return false;
    auto sender = std::async(std::launch::async, [&] {
        bool ok = true;
        for (int i = 0; i < rounds && ok; ++i)
            ok = SendAll(fd, block.data(), block.size());
        shutdown(fd, SHUT_WR);
        return ok;
    });
    std::size_t expected = block.size() * static_cast<std::size_t>(rounds), received = 0;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        received += static_cast<std::size_t>(n);
    }
    bool sent = sender.get();
    close(fd);
    return sent && received == expected;
}

void Throughput(benchmark::State& state) {
    int port = PortOf(static_cast<int>(state.range(0)));
    int streams = static_cast<int>(state.range(1));
    const int rounds = streams == 1 ? 256 : 32; // 64 MiB in one stream, 20 x 8 MiB in parallel
    std::string block(256 * 1024, 'q');
    for (auto _ : state) {
        std::vector<std::future<bool>> results;
        for (int i = 0; i < streams; ++i)
            results.push_back(std::async(std::launch::async, [&] { return Stream(port, block, rounds); }));
        for (auto& result : results)
            if (!result.get()) state.SkipWithError("a stream came back short");
    }
    state.SetBytesProcessed(state.iterations() * streams * static_cast<int64_t>(block.size()) * rounds);
    state.SetLabel(Label(state.range(0)));
}

void ConnectionLatency(benchmark::State& state) {
    int port = PortOf(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        int fd = ConnectLoopback(port);
        char byte = 'x';
        if (fd < 0 || !SendAll(fd, &byte, 1) || recv(fd, &byte, 1, 0) != 1) state.SkipWithError("no echo");
        close(fd);
    }
    state.SetLabel(Label(state.range(0)));
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::string why;
    if (!TPrivateSshd::Available(why)) {
        std::fprintf(stderr, "skipped: %s\n", why.c_str());
        return 0;
    }
    TPeers peers;
    Peers = &peers;
    std::string text;
    try {
        text = SetUp(peers);
    } catch (const std::exception& e) {
        text = e.what();
    }
    if (!text.empty()) {
        std::fprintf(stderr, "set-up failed: %s\n", text.c_str());
        TearDown(peers);
        return 1;
    }
    for (int client : {0, 1, 2})
        benchmark::RegisterBenchmark("LocalForward/Throughput/1stream", Throughput)
            ->Args({client, 1})
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond)
            ->MinTime(2.0);
    for (int client : {0, 1, 2})
        benchmark::RegisterBenchmark("LocalForward/Throughput/20streams", Throughput)
            ->Args({client, 20})
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond)
            ->MinTime(2.0);
    for (int client : {0, 1, 2})
        benchmark::RegisterBenchmark("LocalForward/ConnectionLatency", ConnectionLatency)
            ->Args({client})
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    TearDown(peers);
    return 0;
}
