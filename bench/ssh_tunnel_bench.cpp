// Local-forward figures, ours side by side with OpenSSH's client (`ssh -N -L`) through the same private
// OpenSSH sshd on loopback: OpenSSH on our cipher (AES-128-GCM) is the headline peer, on its default cipher a
// second row. Measured apart: download (server -> client), upload, echo, 1-byte round trips at 1, 10 and 100
// open connections (p50, p99, worst), and 100 parallel downloads (slowest against median). The runs of the
// clients are interleaved in a random order within each round, so a busy machine hits all of them alike.
//
// Processes: this one holds only our SSH client (its CPU time is ours), a child serves the traffic behind
// sshd, and each measurement's load runs in a child of its own. OpenSSH's CPU time is read from /proc.
//
// Usage: ssh_tunnel_bench [rounds] [MiB per bulk run]; QV_BENCH_ONLY=<kind>/<client> runs one pair only.
//        ssh_tunnel_bench slowreader [seconds]: memory with a slow local reader (see SlowReaders).
#include "Ssh.h"
#include "SshPeers.h"
#include "System.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace qv;
using TClock = std::chrono::steady_clock;

double Seconds(TClock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// ---- the traffic server behind sshd: the first byte picks what a connection does ----
// 'D' + 8-byte size: sends that many bytes, closes. 'U' + size: reads that many, answers "k". 'E': echoes
// until the end of stream. 'P': echoes, for round trips.
void Serve(int fd) {
    char mode = 0;
    if (recv(fd, &mode, 1, MSG_WAITALL) != 1) return;
    std::vector<char> buffer(256 * 1024, 'd');
    std::uint64_t size = 0;
    if (mode == 'D' || mode == 'U') {
        if (recv(fd, &size, sizeof size, MSG_WAITALL) != sizeof size) return;
    }
    if (mode == 'D') {
        while (size > 0) {
            ssize_t n = send(fd, buffer.data(), std::min<std::uint64_t>(size, buffer.size()), MSG_NOSIGNAL);
            if (n <= 0) return;
            size -= static_cast<std::uint64_t>(n);
        }
    } else if (mode == 'U') {
        while (size > 0) {
            ssize_t n = recv(fd, buffer.data(), std::min<std::uint64_t>(size, buffer.size()), 0);
            if (n <= 0) return;
            size -= static_cast<std::uint64_t>(n);
        }
        send(fd, "k", 1, MSG_NOSIGNAL);
    } else {
        for (;;) {
            ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            if (!SendAll(fd, buffer.data(), static_cast<std::size_t>(n))) return;
        }
        shutdown(fd, SHUT_WR);
    }
}

pid_t StartTrafficServer(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 512) != 0)
        return -1;
    pid_t pid = fork();
    if (pid != 0) {
        close(fd);
        return pid;
    }
    for (;;) {
        int client = accept(fd, nullptr, nullptr);
        if (client < 0) continue;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread([client] {
            Serve(client);
            close(client);
        }).detach();
    }
}

// ---- loads, each run in a child process that writes its figures to a pipe ----

int Open(int port, char mode, std::uint64_t size = 0) {
    int fd = ConnectLoopback(port);
    if (fd < 0) return -1;
    std::string head(1, mode);
    if (mode == 'D' || mode == 'U') head.append(reinterpret_cast<const char*>(&size), sizeof size);
    if (!SendAll(fd, head.data(), head.size())) {
        close(fd);
        return -1;
    }
    return fd;
}

// Figures of one load: "ok" plus named values.
using TFigures = std::map<std::string, double>;

// Reads until the end of stream; returns how many bytes came.
std::uint64_t ReceiveToEnd(int fd) {
    std::vector<char> buffer(256 * 1024);
    std::uint64_t got = 0;
    for (;;) {
        ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) return got;
        got += static_cast<std::uint64_t>(n);
    }
}

// Sends size bytes of fill; false when the connection failed first.
bool SendBytes(int fd, std::uint64_t size, char fill) {
    std::vector<char> buffer(256 * 1024, fill);
    for (std::uint64_t left = size; left > 0;) {
        std::size_t n = std::min<std::uint64_t>(left, buffer.size());
        if (!SendAll(fd, buffer.data(), n)) return false;
        left -= n;
    }
    return true;
}

TFigures Download(int port, std::uint64_t size) {
    auto start = TClock::now();
    int fd = Open(port, 'D', size);
    std::uint64_t got = ReceiveToEnd(fd);
    close(fd);
    return {{"ok", got == size}, {"s", Seconds(TClock::now() - start)}};
}

TFigures Upload(int port, std::uint64_t size) {
    auto start = TClock::now();
    int fd = Open(port, 'U', size);
    bool ok = fd >= 0 && SendBytes(fd, size, 'u');
    char answer = 0;
    ok = ok && recv(fd, &answer, 1, MSG_WAITALL) == 1 && answer == 'k';
    close(fd);
    return {{"ok", ok}, {"s", Seconds(TClock::now() - start)}};
}

TFigures Echo(int port, std::uint64_t size) {
    auto start = TClock::now();
    int fd = Open(port, 'E');
    std::thread sender([fd, size] {
        SendBytes(fd, size, 'e');
        shutdown(fd, SHUT_WR);
    });
    std::uint64_t got = ReceiveToEnd(fd);
    sender.join();
    close(fd);
    return {{"ok", got == size}, {"s", Seconds(TClock::now() - start)}};
}

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// 1-byte round trips on `count` open connections, all in flight at once, for `seconds`; one thread polls
// them.
TFigures RoundTrips(int port, int count, double seconds) {
    std::vector<pollfd> fds(static_cast<std::size_t>(count));
    std::vector<TClock::time_point> sentAt(fds.size());
    for (auto& pfd : fds) {
        pfd = {Open(port, 'P'), POLLIN, 0};
        if (pfd.fd < 0) return {{"ok", 0}};
    }
    // One warm-up round trip on each.
    for (auto& pfd : fds) {
        char byte = 'p';
        if (!SendAll(pfd.fd, &byte, 1) || recv(pfd.fd, &byte, 1, MSG_WAITALL) != 1) return {{"ok", 0}};
    }
    std::vector<double> samples;
    auto start = TClock::now();
    for (std::size_t i = 0; i < fds.size(); ++i) {
        sentAt[i] = TClock::now();
        send(fds[i].fd, "p", 1, MSG_NOSIGNAL);
    }
    bool ok = true;
    while (ok && Seconds(TClock::now() - start) < seconds) {
        if (poll(fds.data(), fds.size(), 1000) < 0) ok = false;
        for (std::size_t i = 0; ok && i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            char byte;
            if (recv(fds[i].fd, &byte, 1, 0) != 1) {
                ok = false;
                break;
            }
            auto now = TClock::now();
            samples.push_back(Seconds(now - sentAt[i]) * 1e6);
            sentAt[i] = now;
            send(fds[i].fd, "p", 1, MSG_NOSIGNAL);
        }
    }
    for (auto& pfd : fds)
        close(pfd.fd);
    return {{"ok", ok},
            {"p50_us", Percentile(samples, 0.5)},
            {"p99_us", Percentile(samples, 0.99)},
            {"max_us", Percentile(samples, 1.0)},
            {"n", static_cast<double>(samples.size())}};
}

// `count` downloads at once; finish times, and the longest gap between two arrivals on any one connection.
TFigures Parallel(int port, int count, std::uint64_t size) {
    std::vector<pollfd> fds(static_cast<std::size_t>(count));
    std::vector<std::uint64_t> got(fds.size());
    std::vector<double> finish(fds.size(), 0);
    std::vector<TClock::time_point> last(fds.size());
    auto start = TClock::now();
    for (std::size_t i = 0; i < fds.size(); ++i) {
        fds[i] = {Open(port, 'D', size), POLLIN, 0};
        if (fds[i].fd < 0) return {{"ok", 0}};
        last[i] = TClock::now();
    }
    // A stall is a gap between two reads of one connection once its data flows; the wait for the first byte
    // (the channel open, queued behind the other 99) is reported apart.
    double worstGap = 0, worstFirst = 0;
    std::vector<bool> flowing(fds.size(), false);
    std::vector<char> buffer(256 * 1024);
    std::size_t open = fds.size();
    while (open > 0) {
        if (poll(fds.data(), fds.size(), 20000) <= 0) return {{"ok", 0}};
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = recv(fds[i].fd, buffer.data(), buffer.size(), 0);
            auto now = TClock::now();
            if (n > 0) {
                got[i] += static_cast<std::uint64_t>(n);
                if (flowing[i])
                    worstGap = std::max(worstGap, Seconds(now - last[i]));
                else
                    worstFirst = std::max(worstFirst, Seconds(now - last[i]));
                flowing[i] = true;
                last[i] = now;
                continue;
            }
            finish[i] = Seconds(now - start);
            close(fds[i].fd);
            fds[i].fd = -1;
            --open;
        }
    }
    bool ok = std::all_of(got.begin(), got.end(), [&](auto g) { return g == size; });
    return {{"ok", ok},
            {"median_s", Percentile(finish, 0.5)},
            {"slowest_s", Percentile(finish, 1.0)},
            {"gap_ms", worstGap * 1e3},
            {"first_ms", worstFirst * 1e3}};
}

// Runs the load in a child and returns its figures.
template <typename F> TFigures InChild(F load) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return {{"ok", 0}};
    pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        TFigures figures = load();
        std::ostringstream out;
        for (auto& [name, value] : figures)
            out << name << ' ' << value << '\n';
        std::string text = out.str();
        for (std::size_t done = 0; done < text.size();) {
            ssize_t n = write(pipeFds[1], text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        _exit(0);
    }
    close(pipeFds[1]);
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = read(pipeFds[0], chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<std::size_t>(n));
    close(pipeFds[0]);
    waitpid(pid, nullptr, 0);
    TFigures figures;
    std::istringstream in(text);
    std::string name;
    double value;
    while (in >> name >> value)
        figures[name] = value;
    return figures;
}

// ---- memory with a slow local reader ----

// One download through the port that the far end sends as fast as it can, taken 16 KiB every 100 ms for
// `seconds`; returns the bytes taken.
std::uint64_t SlowRead(int port, double seconds) {
    int fd = Open(port, 'D', std::uint64_t(1) << 60);
    if (fd < 0) return 0;
    constexpr std::size_t Bite = 16 * 1024;
    std::vector<char> buffer(Bite);
    std::uint64_t total = 0;
    const auto end =
        TClock::now() + std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(seconds));
    auto next = TClock::now();
    while (TClock::now() < end) {
        std::size_t got = 0;
        while (got < Bite) {
            ssize_t n = recv(fd, buffer.data() + got, Bite - got, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (got < Bite) break;
        total += got;
        next += std::chrono::milliseconds(100);
        std::this_thread::sleep_until(next); // the reader's pace, not a synchronisation
    }
    close(fd);
    return total;
}

// Resident memory of a process in MiB (VmRSS), 0 when it cannot be read.
double RssMiB(pid_t pid) {
    std::ifstream in(pid < 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// ---- the clients ----

struct TClient {
    std::string Name;
    int Port = 0;
    pid_t Pid = -1; // OpenSSH's client; -1 for ours (this process)
};

double CpuSeconds(const TClient& client) {
    if (client.Pid < 0) {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    std::ifstream in("/proc/" + std::to_string(client.Pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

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

pid_t StartOpenSsh(const TPrivateSshd& sshd, int localPort, int targetPort, const std::string& ciphers) {
    std::string forward = std::to_string(localPort) + ":127.0.0.1:" + std::to_string(targetPort);
    std::string knownHosts = "UserKnownHostsFile=" + sshd.KnownHostsFile();
    std::string identity = sshd.Dir() + "/client";
    std::string port = std::to_string(sshd.Port());
    std::string cipher = "Ciphers=" + ciphers;
    pid_t pid = fork();
    if (pid == 0) {
        execlp("ssh", "ssh", "-N", "-F", "/dev/null", "-L", forward.c_str(), "-i", identity.c_str(), "-o",
               knownHosts.c_str(), "-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes", "-o",
               "ExitOnForwardFailure=yes", "-o", cipher.c_str(), "-p", port.c_str(), "ovik@127.0.0.1",
               nullptr);
        _exit(127);
    }
    return pid;
}

// Each client gets one slow reader, all at once (they are mostly idle); the clients' resident memory is
// sampled every 5 s. Bounded buffering shows as a flat series; buffering what the reader does not take grows.
void SlowReaders(const std::vector<TClient>& clients, double seconds) {
    struct TReader {
        pid_t Pid = -1;
        int Pipe = -1;
    };
    std::vector<TReader> readers;
    for (auto& client : clients) {
        int pipeFds[2];
        if (pipe(pipeFds) != 0) return;
        pid_t pid = fork();
        if (pid == 0) {
            close(pipeFds[0]);
            std::uint64_t total = SlowRead(client.Port, seconds);
            if (write(pipeFds[1], &total, sizeof total) != sizeof total) _exit(1);
            _exit(0);
        }
        close(pipeFds[1]);
        readers.push_back({pid, pipeFds[0]});
    }
    std::printf(
        "slow local reader: 16 KiB every 100 ms for %.0f s while the far end sends as fast as it can\n",
        seconds);
    std::printf("%8s", "t s");
    for (auto& client : clients)
        std::printf(" %24s", (client.Name + " RSS MiB").c_str());
    std::printf("\n");
    const auto start = TClock::now();
    for (int step = 0;; ++step) {
        std::this_thread::sleep_until(start + std::chrono::seconds(5 * step));
        std::printf("%8d", 5 * step);
        for (auto& client : clients)
            std::printf(" %24.1f", RssMiB(client.Pid));
        std::printf("\n");
        std::fflush(stdout);
        if (5 * step >= seconds) break;
    }
    std::printf("%8s", "taken MB");
    for (auto& reader : readers) {
        std::uint64_t total = 0;
        if (read(reader.Pipe, &total, sizeof total) != sizeof total) total = 0;
        close(reader.Pipe);
        waitpid(reader.Pid, nullptr, 0);
        std::printf(" %24.1f", static_cast<double>(total) / 1e6);
    }
    std::printf("\n");
}

double LoadAverage() {
    std::ifstream in("/proc/loadavg");
    double load = 0;
    in >> load;
    return load;
}

} // namespace

int main(int argc, char** argv) {
    const bool slowReader = argc > 1 && std::string(argv[1]) == "slowreader";
    const double slowSeconds = slowReader && argc > 2 ? std::max(5, std::atoi(argv[2])) : 120;
    int rounds = argc > 1 && !slowReader ? std::max(1, std::atoi(argv[1])) : 3;
    std::uint64_t bulk =
        (argc > 2 && !slowReader ? std::max(1, std::atoi(argv[2])) : 64) * std::uint64_t(1 << 20);
    std::signal(SIGPIPE, SIG_IGN);
    std::string why;
    if (!TPrivateSshd::Available(why)) {
        std::fprintf(stderr, "skipped: %s\n", why.c_str());
        return 0;
    }
    TPrivateSshd sshd;
    sshd.AddClientKey("client");
    int trafficPort = FreeFixedLoopbackPort();
    pid_t traffic = StartTrafficServer(trafficPort);
    if (traffic < 0) {
        std::fprintf(stderr, "cannot start the traffic server\n");
        return 1;
    }

    std::vector<TClient> clients = {{"ours", FreeFixedLoopbackPort(), -1},
                                    {"openssh-aes128-gcm", FreeFixedLoopbackPort(), -1},
                                    {"openssh-default", FreeFixedLoopbackPort(), -1}};
    TEndpoint endpoint("RT-00000001");
    endpoint.SshData.Host = "127.0.0.1";
    endpoint.SshData.Port = sshd.Port();
    std::ifstream keyFile(sshd.Dir() + "/client");
    endpoint.SshData.Key.assign(std::istreambuf_iterator<char>(keyFile), std::istreambuf_iterator<char>());
    auto tunnel = std::make_unique<TTunnel>();
    tunnel->ServerPort = trafficPort;
    tunnel->LocalPort = clients[0].Port;
    TTunnel* ours = endpoint.AppendTunnel(std::move(tunnel));
    endpoint.Ssh = std::make_unique<TSSH>(sshd.KnownHostsFile());
    std::string text = endpoint.Ssh->Connect(endpoint);
    if (text.empty()) text = endpoint.Ssh->OpenTunnel(*ours, true);
    clients[1].Pid = StartOpenSsh(sshd, clients[1].Port, trafficPort, "aes128-gcm@openssh.com");
    clients[2].Pid = StartOpenSsh(sshd, clients[2].Port, trafficPort, "chacha20-poly1305@openssh.com");
    for (auto& client : clients)
        if (text.empty() && !WaitForPort(client.Port)) text = client.Name + " does not listen";
    auto stop = [&] {
        for (auto& client : clients)
            if (client.Pid > 0) {
                kill(client.Pid, SIGTERM);
                waitpid(client.Pid, nullptr, 0);
            }
        kill(traffic, SIGKILL);
        waitpid(traffic, nullptr, 0);
        if (endpoint.Ssh) endpoint.Ssh->Disconnect();
    };
    if (!text.empty()) {
        std::fprintf(stderr, "set-up failed: %s\n", text.c_str());
        stop();
        return 1;
    }

    if (slowReader) {
        // Our client and OpenSSH on the same cipher: the default-cipher run adds nothing here.
        SlowReaders({clients[0], clients[1]}, slowSeconds);
        stop();
        return 0;
    }

    struct TKind {
        std::string Name;
        std::function<TFigures(int)> Load;
        std::uint64_t Bytes; // payload counted once, for MiB/s and CPU per GiB
    };
    std::vector<TKind> kinds = {
        {"download", [&](int port) { return Download(port, bulk); }, bulk},
        {"upload", [&](int port) { return Upload(port, bulk); }, bulk},
        {"echo", [&](int port) { return Echo(port, bulk); }, bulk},
        {"rtt1", [](int port) { return RoundTrips(port, 1, 1.5); }, 0},
        {"rtt10", [](int port) { return RoundTrips(port, 10, 1.5); }, 0},
        {"rtt100", [](int port) { return RoundTrips(port, 100, 2.0); }, 0},
        {"parallel100", [](int port) { return Parallel(port, 100, 4 << 20); }, 100ull * (4 << 20)},
    };
    // results[kind][client] -> list of figure maps (with "MiBps" and "cpu_s_per_GiB" added)
    std::map<std::string, std::map<std::string, std::vector<TFigures>>> results;
    std::mt19937 random(static_cast<unsigned>(TClock::now().time_since_epoch().count()));
    std::vector<double> loads;
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::pair<std::size_t, std::size_t>> runs;
        for (std::size_t k = 0; k < kinds.size(); ++k)
            for (std::size_t c = 0; c < clients.size(); ++c)
                runs.emplace_back(k, c);
        std::shuffle(runs.begin(), runs.end(), random);
        for (auto [k, c] : runs) {
            // QV_BENCH_ONLY=<kind>/<client> runs one pair (e.g. under callgrind).
            if (const char* only = std::getenv("QV_BENCH_ONLY");
                only && kinds[k].Name + "/" + clients[c].Name != only)
                continue;
            loads.push_back(LoadAverage());
            double cpu = CpuSeconds(clients[c]);
            auto start = TClock::now();
            TFigures figures = InChild([&] { return kinds[k].Load(clients[c].Port); });
            double wall = Seconds(TClock::now() - start);
            double used = CpuSeconds(clients[c]) - cpu;
            if (figures["ok"] == 0)
                std::fprintf(stderr, "%s/%s failed\n", kinds[k].Name.c_str(), clients[c].Name.c_str());
            if (kinds[k].Bytes) {
                double seconds = figures.count("s") ? figures["s"] : wall;
                double gib = static_cast<double>(kinds[k].Bytes) / (1 << 30);
                figures["MiBps"] = static_cast<double>(kinds[k].Bytes) / (1 << 20) / seconds;
                figures["cpu_s_per_GiB"] = used / gib;
            }
            results[kinds[k].Name][clients[c].Name].push_back(figures);
        }
    }

    auto median = [](const std::vector<TFigures>& list, const std::string& name) {
        std::vector<double> values;
        for (auto& figures : list)
            if (figures.count(name)) values.push_back(figures.at(name));
        return Percentile(values, 0.5);
    };
    std::printf("rounds %d, bulk %llu MiB, load average during the runs: median %.1f, max %.1f\n", rounds,
                static_cast<unsigned long long>(bulk >> 20), Percentile(loads, 0.5), Percentile(loads, 1.0));
    std::printf("%-34s", "figure (median of rounds)");
    for (auto& client : clients)
        std::printf(" %20s", client.Name.c_str());
    std::printf("\n");
    auto row = [&](const std::string& kind, const std::string& figure, const char* label) {
        std::printf("%-34s", label);
        for (auto& client : clients)
            std::printf(" %20.2f", median(results[kind][client.Name], figure));
        std::printf("\n");
    };
    for (const char* kind : {"download", "upload", "echo"}) {
        row(kind, "MiBps", (std::string(kind) + " MiB/s").c_str());
        row(kind, "cpu_s_per_GiB", (std::string(kind) + " client CPU s/GiB").c_str());
    }
    for (const char* kind : {"rtt1", "rtt10", "rtt100"}) {
        row(kind, "p50_us", (std::string(kind) + " p50 us").c_str());
        row(kind, "p99_us", (std::string(kind) + " p99 us").c_str());
        row(kind, "max_us", (std::string(kind) + " worst us").c_str());
    }
    row("parallel100", "median_s", "100 x 4 MiB: median finish s");
    row("parallel100", "slowest_s", "100 x 4 MiB: slowest finish s");
    row("parallel100", "first_ms", "100 x 4 MiB: slowest first byte ms");
    row("parallel100", "gap_ms", "100 x 4 MiB: worst stall ms");
    row("parallel100", "cpu_s_per_GiB", "100 x 4 MiB: client CPU s/GiB");
    stop();
    return 0;
}
