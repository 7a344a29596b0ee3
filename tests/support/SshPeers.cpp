/*
 * Loopback socket helpers and two peers for tests: an echo server and a private sshd. TEchoServer
 * binds a port in its constructor and starts one accept thread, which either gives each connection
 * its own echo thread or serves all connections in one poll loop; the atomic stopping flag and the
 * shutdown of the listener end it. TPrivateSshd needs root, creates the login user "ovik", builds
 * a temporary folder with host keys, an empty authorized_keys and an sshd_config, then runs
 * /usr/sbin/sshd as a child. AddClientKey appends accepted keys, and the destructor kills session
 * processes before the listener and removes the folder.
 */
#include "SshPeers.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qv {

namespace {

sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A file that cannot be opened yields an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs a command through the shell; its exit status.
int Shell(const std::string& command) {
    // A shell killed by a signal, or one that did not exit normally, gives -1.
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

// Binds port 0 and reads back the port the kernel chose, then releases it; 0 when binding fails.
// The port is only free at that moment, and another process may take it before the caller binds.
int FreeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

int FreeFixedLoopbackPort() {
    static std::atomic<int> next{0};
    // The start depends on the process id and the static counter, so every call moves on. Example:
    // pid 12345 gives base 13450, and the first call tries 13450; the candidates wrap from 19999
    // to 10000, and 0 comes back after 10000 busy ports.
    const int base = 10000 + static_cast<int>(getpid() % 1000) * 10;
    for (int i = 0; i < 10000; ++i) {
        int port = 10000 + (base - 10000 + next++) % 10000;
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = Loopback(port);
        bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(fd);
        if (free) return port;
    }
    return 0;
}

// Blocking connect; -1 on failure. TCP_NODELAY sends small writes at once.
int ConnectLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Retries partial sends and EINTR; MSG_NOSIGNAL turns a closed peer into false instead of SIGPIPE.
bool SendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Blocks until the peer closes or an error occurs, returning whatever arrived until then.
std::string ReceiveAll(int fd) {
    std::string received;
    char buffer[65536];
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        received.append(buffer, static_cast<std::size_t>(n));
    }
    return received;
}

// ---- TEchoServer ----

TEchoServer::TEchoServer(TPortRange range, TThreads threads) {
    // Below the ephemeral range each test process searches from its own start, so parallel tests rarely meet.
    const int first = range == TPortRange::Any ? 0 : 20000 + static_cast<int>(getpid() % 500) * 20;
    // Any gives a single pass with port 0. Otherwise up to 2001 candidates are tried: pid 1234
    // gives 20000 + 234 * 20 = 24680 to 26680.
    const int last = range == TPortRange::Any ? 0 : first + 2000;
    for (int candidate = first; candidate <= last && port == 0; ++candidate) {
        listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = Loopback(candidate);
        socklen_t length = sizeof address;
        if (listenFd >= 0 && bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            listen(listenFd, 256) == 0 &&
            getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
        else if (listenFd >= 0)
            close(listenFd);
    }
    if (port == 0) throw std::runtime_error("echo server cannot listen");
    // Runs only once the listener is ready; it captures this, so the object must outlive the
    // thread, which the destructor ensures.
    acceptThread = std::thread([this, threads] { threads == TThreads::One ? RunAllInOne() : Run(); });
}

// The flag is set first so that the woken loop exits. The accept thread is joined before its
// descriptor is closed. Worker threads stop only when their client closes or fails, so destruction
// waits for every open connection.
TEchoServer::~TEchoServer() {
    stopping = true;
    shutdown(listenFd, SHUT_RDWR);
    acceptThread.join();
    close(listenFd);
    std::lock_guard lock(mutex);
    for (auto& worker : workers)
        worker.join();
}

// One thread per connection echoes each read in full until the client ends; accepted counts the
// connections.
void TEchoServer::Run() {
    while (!stopping) {
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Interrupted or aborted accepts are retried; any other error, such as after the
            // destructor's shutdown, ends the loop.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        ++accepted;
        // The mutex keeps workers consistent with the destructor's joins.
        std::lock_guard lock(mutex);
        workers.emplace_back([fd] {
            char buffer[65536];
            for (;;) {
                ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0 || !SendAll(fd, buffer, static_cast<std::size_t>(n))) break;
            }
            // Half-closes so that a client reading with ReceiveAll sees the end of the echo.
            shutdown(fd, SHUT_WR);
            close(fd);
        });
    }
}

// Each peer is either reading or flushing Pending. While bytes wait, only POLLOUT is asked for, so
// a slow reader holds back only its own connection.
void TEchoServer::RunAllInOne() {
    struct TPeer {
        int Fd;
        std::string Pending; // read, not yet echoed: nothing more is read meanwhile
    };
    std::vector<TPeer> peers;
    std::vector<pollfd> fds;
    std::vector<char> buffer(65536);
    // A non-blocking listener lets the accept loop drain the backlog and stop at EAGAIN.
    fcntl(listenFd, F_SETFL, fcntl(listenFd, F_GETFL) | O_NONBLOCK); // accepts until none is waiting
    // Bytes the socket does not take now; -1 when the connection failed.
    auto sendSome = [](int fd, const char* data, std::size_t size) -> ssize_t {
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n >= 0) return static_cast<ssize_t>(size) - n;
        return errno == EAGAIN || errno == EINTR ? static_cast<ssize_t>(size) : -1;
    };
    while (!stopping) {
        // fds[0] is the listener and fds[i + 1] matches peers[i]; both are rebuilt each pass.
        fds.assign(1, pollfd{listenFd, POLLIN, 0});
        for (const auto& peer : peers)
            fds.push_back({peer.Fd, static_cast<short>(peer.Pending.empty() ? POLLIN : POLLOUT), 0});
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
        if (stopping) break;
        // Each connection with work gets one turn per pass; connections accepted now join the next pass.
        std::size_t live = 0;
        for (std::size_t i = 0; i < peers.size(); ++i) {
            TPeer& peer = peers[i];
            ssize_t left = 0;
            // Any event, including hang-up or error, leads to a send or recv, which then reports
            // the failure.
            if (fds[i + 1].revents && !peer.Pending.empty()) {
                left = sendSome(peer.Fd, peer.Pending.data(), peer.Pending.size());
                // Drops the sent prefix: with Pending of 100 and left 40, the first 60 bytes go.
                if (left >= 0) peer.Pending.erase(0, peer.Pending.size() - static_cast<std::size_t>(left));
            } else if (fds[i + 1].revents) {
                ssize_t n = recv(peer.Fd, buffer.data(), buffer.size(), 0);
                if (n > 0) {
                    left = sendSome(peer.Fd, buffer.data(), static_cast<std::size_t>(n));
                    // Keeps the unsent tail of the read: n 65536 with left 1000 stores its last
                    // 1000 bytes.
                    if (left > 0) peer.Pending.assign(buffer.data() + (n - left), static_cast<std::size_t>(left));
                } else if (n == 0) {
                    // The client finished sending, so it is half-closed and dropped after its echo
                    // went out.
                    shutdown(peer.Fd, SHUT_WR);
                    left = -1;
                } else if (errno != EAGAIN && errno != EINTR) {
                    left = -1;
                }
            }
            if (left < 0) {
                close(peer.Fd);
                continue;
            }
            // Compacts surviving peers to the front in order, so closed peers disappear without
            // extra copies.
            if (live != i) peers[live] = std::move(peer);
            ++live;
        }
        peers.resize(live);
        // Accepting after the compaction keeps fds and peers aligned for this pass; new peers are
        // polled from the next pass on.
        if (fds[0].revents & POLLIN)
            for (int fd; (fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
                ++accepted;
                peers.push_back({fd, {}});
            }
    }
    // On stop, unsent Pending bytes are discarded.
    for (const auto& peer : peers)
        close(peer.Fd);
}

// ---- TPrivateSshd ----

bool TPrivateSshd::Available(std::string& why) {
    // sshd is started as root here, and it must be able to switch to the user ovik.
    if (geteuid() != 0) {
        why = "a private sshd needs root here";
        return false;
    }
    if (access("/usr/sbin/sshd", X_OK) != 0) {
        why = "/usr/sbin/sshd is missing";
        return false;
    }
    return true;
}

TPrivateSshd::TPrivateSshd(const std::vector<std::string>& hostKeyTypes) {
    std::string why;
    if (!Available(why)) throw std::runtime_error(why);
    // The fixed login name; a password field of "*" keeps key logins open where "!" would lock the account.
    if (getpwnam("ovik") == nullptr) {
        // Failures are silenced; getpwnam afterwards decides.
        Shell("useradd -M -d /nonexistent -s /usr/sbin/nologin ovik >/dev/null 2>&1");
        Shell("usermod -p '*' ovik >/dev/null 2>&1");
        if (getpwnam("ovik") == nullptr) throw std::runtime_error("cannot create the user ovik");
    }
    // An existing folder only makes mkdir fail, which is ignored.
    mkdir("/run/sshd", 0755);
    char pattern[] = "/tmp/qv-sshd-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("no temporary folder");
    dir = pattern;
    // mkdtemp creates the folder as 0700; 0755 lets processes running as ovik reach the keys and
    // authorized_keys.
    chmod(dir.c_str(), 0755);
    std::string hostKeys;
    for (const auto& type : hostKeyTypes) {
        // Each host key lands at host_<type>, and KnownHostsLine later reads its .pub.
        if (Shell("ssh-keygen -q -t " + type + " -N '' -f " + dir + "/host_" + type + " >/dev/null") != 0)
            throw std::runtime_error("ssh-keygen failed");
        hostKeys += "HostKey " + dir + "/host_" + type + "\n";
    }
    // An empty file admits nobody until AddClientKey appends a key.
    std::ofstream(dir + "/authorized_keys").close();
    chmod((dir + "/authorized_keys").c_str(), 0644);

    // Up to five attempts, each with a fresh port and a rewritten config, since a port from
    // FreeLoopbackPort can be taken before sshd binds it.
    for (int attempt = 0; attempt < 5 && pid < 0; ++attempt) {
        port = FreeLoopbackPort();
        std::ofstream config(dir + "/sshd_config");
        config << "Port " << port << "\nListenAddress 127.0.0.1\n"
               << hostKeys << "PidFile " << dir << "/sshd.pid\nAuthorizedKeysFile " << dir
               << "/authorized_keys\n"
               << "StrictModes no\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
               << "PubkeyAuthentication yes\nAllowTcpForwarding yes\nPermitTTY no\nAllowUsers ovik\n"
               << "MaxStartups 100\nLogLevel ERROR\n";
        config.close();
        pid_t child = fork();
        // -D keeps sshd in the foreground, so the child's pid is the listener; -e sends its log to
        // stderr, redirected to sshd.log. Exit 127 means exec failed.
        if (child == 0) {
            std::string log = dir + "/sshd.log";
            FILE* out = freopen(log.c_str(), "a", stderr);
            (void)out;
            execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", (dir + "/sshd_config").c_str(),
                  nullptr);
            _exit(127);
        }
        // A successful connect within 10 s counts as ready.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(child, &status, WNOHANG) == child) break; // exited: port taken or bad config
            int fd = ConnectLoopback(port);
            if (fd >= 0) {
                close(fd);
                pid = child;
                break;
            }
            usleep(20000);
        }
        if (pid < 0) {
            // A child that never accepted is killed and reaped before the next attempt.
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
    }
    if (pid < 0) throw std::runtime_error("sshd did not start: " + ReadFile(dir + "/sshd.log"));
    knownHosts = dir + "/known_hosts";
    // Only the first host key type is pinned.
    std::ofstream(knownHosts) << KnownHostsLine(hostKeyTypes.front());
}

std::string TPrivateSshd::KnownHostsLine(const std::string& type) const {
    return "[127.0.0.1]:" + std::to_string(port) + " " + ReadFile(dir + "/host_" + type + ".pub");
}

TPrivateSshd::~TPrivateSshd() {
    if (pid > 0) {
        // Sessions are separate processes that would outlive the listener, so they are killed
        // first.
        SignalSessions(SIGKILL);
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    if (!dir.empty()) Shell("rm -rf '" + dir + "'");
}

std::string TPrivateSshd::AddClientKey(const std::string& name, const std::string& type) {
    std::string file = dir + "/" + name;
    // "rsa-pem" gives a 2048-bit RSA key in PEM format; any other name goes to -t.
    std::string extra = type == "rsa-pem" ? "-t rsa -b 2048 -m PEM" : "-t " + type;
    if (Shell("ssh-keygen -q " + extra + " -N '' -f " + file + " >/dev/null") != 0)
        throw std::runtime_error("ssh-keygen failed");
    // The public key is appended, so logins from then on accept it; the private key text is
    // returned.
    std::ofstream(dir + "/authorized_keys", std::ios::app) << ReadFile(file + ".pub");
    return ReadFile(file);
}

int TPrivateSshd::SignalSessions(int signal) const {
    // Session processes are the listener's descendants; walk /proc for them.
    std::vector<pid_t> parents{pid};
    int count = 0;
    // Breadth-first: parents grows while it is scanned, and each entry rescans /proc for its
    // children. Index 0, the listener, is never signalled; the count is the kills that succeeded.
    for (std::size_t i = 0; i < parents.size(); ++i) {
        DIR* proc = opendir("/proc");
        if (proc == nullptr) break;
        while (dirent* entry = readdir(proc)) {
            // Non-numeric entries give 0 and are skipped.
            pid_t child = static_cast<pid_t>(std::atoi(entry->d_name));
            if (child <= 0) continue;
            std::string stat = ReadFile("/proc/" + std::string(entry->d_name) + "/stat");
            // The command name in parentheses may hold spaces or ')', so parsing starts after the
            // last ')'. Example: "123 (sshd: ovik) S 45 ..." gives state S and parent 45.
            auto close = stat.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream fields(stat.substr(close + 2));
            char state;
            pid_t parent = 0;
            fields >> state >> parent;
            if (parent == parents[i]) parents.push_back(child);
        }
        closedir(proc);
    }
    for (std::size_t i = 1; i < parents.size(); ++i)
        if (kill(parents[i], signal) == 0) ++count;
    return count;
}

} // namespace qv
