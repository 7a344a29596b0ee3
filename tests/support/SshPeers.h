#pragma once
// Peers for the SSH tunnel tests and benchmarks: a TCP echo server, free loopback ports, blocking socket
// helpers, and a private OpenSSH sshd on a loopback port with its own config, host key and authorized keys.

#include <atomic>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace qv {

// A free TCP port on 127.0.0.1 (bound and released; good enough for tests on one machine).
int FreeLoopbackPort();
// The same below the ephemeral range (10000-19999), for a port that is listened on later: an outgoing
// connection cannot take it meanwhile.
int FreeFixedLoopbackPort();

// A blocking TCP connection to 127.0.0.1:port; -1 on failure.
int ConnectLoopback(int port);
// Sends all bytes; false on failure.
bool SendAll(int fd, const char* data, std::size_t size);
// Reads until the peer's end of stream (or an error); returns what came.
std::string ReceiveAll(int fd);

// Echoes every connection on 127.0.0.1 until the client's end of stream, then half-closes and closes.
class TEchoServer {
public:
    // BelowEphemeral: a port under the range outgoing connections take, as a service in a customer's network
    // would have (a developer's local port for a tunnel is chosen from its target port up, so it must not be
    // one that an outgoing connection can take meanwhile).
    enum class TPortRange { Any, BelowEphemeral };
    // One: a single thread serves every connection, so a thread that a loaded machine's scheduler holds back
    // delays them all alike, never one alone (for tests that compare connections with each other).
    enum class TThreads { PerConnection, One };
    explicit TEchoServer(TPortRange range = TPortRange::Any, TThreads threads = TThreads::PerConnection);
    ~TEchoServer();
    TEchoServer(const TEchoServer&) = delete;
    TEchoServer& operator=(const TEchoServer&) = delete;
    int Port() const { return port; }
    int Accepted() const { return accepted.load(); }

private:
    void Run();
    void RunAllInOne();
    int listenFd = -1;
    int port = 0;
    std::atomic<bool> stopping{false};
    std::atomic<int> accepted{0};
    std::thread acceptThread;
    std::mutex mutex;
    std::vector<std::thread> workers;
};

// A private OpenSSH server for user "ovik" (created when missing; needs root) on a free loopback port.
class TPrivateSshd {
public:
    // Host keys of the given ssh-keygen types ("ed25519", "rsa", "ecdsa"); the known_hosts file holds the
    // first. Throws std::runtime_error when it cannot start.
    explicit TPrivateSshd(const std::vector<std::string>& hostKeyTypes = {"ed25519"});
    ~TPrivateSshd();
    TPrivateSshd(const TPrivateSshd&) = delete;
    TPrivateSshd& operator=(const TPrivateSshd&) = delete;

    int Port() const { return port; }
    const std::string& Dir() const { return dir; }
    const std::string& KnownHostsFile() const { return knownHosts; }
    // A known_hosts line for the server's host key of that type.
    std::string KnownHostsLine(const std::string& type) const;
    // A new ed25519 key pair authorised for "ovik"; returns the private key text (OpenSSH form) and writes it
    // to <dir>/<name> for other clients.
    std::string AddClientKey(const std::string& name, const std::string& type = "ed25519");
    // Signals every session process of the server (not the listener), e.g. SIGSTOP or SIGKILL.
    int SignalSessions(int signal) const;

    // Whether this machine can run one (root, sshd present).
    static bool Available(std::string& why);

private:
    std::string dir;
    std::string knownHosts;
    int port = 0;
    pid_t pid = -1;
};

} // namespace qv
