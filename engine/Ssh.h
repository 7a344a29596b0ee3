#pragma once
// One SSH client session to the service's SSH server, with its in-memory key storage, and the port forwards
// of an endpoint's tunnels. Every operation returns an error text (empty = success).
//
// Trusted host keys come from a known_hosts-format file (the installation's KnownHostsFile): the one given to
// the constructor, else the program-wide default that the application sets once at start. The server's key
// must equal a key held there for "[host]:port" (or "host" on port 22); it is never accepted on first use.
//
// Threads: the session's I/O thread (see SshForwarding.h) makes every libssh call; Connect, OpenTunnel and
// Disconnect are requests to it that wait for their answer. Call them from one thread at a time, except
// Disconnect: from another thread, at any moment of a Connect, it makes that Connect give up (it returns "The
// SSH connect was abandoned"), and nothing the Connect still reads is freed under it; a Disconnect that ended
// before the Connect began does not touch it. Connected may be read from any thread.

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

namespace qv {

class TEndpoint;
class TTunnel;
class TSshClient;

// One port forward of a tunnel; held by TTunnel::Channel from TTunnel::Open to TTunnel::Close.
class TForwardChannel;

class TSSH {
public:
    // knownHostsFile: empty = the program-wide default at the time of Connect.
    explicit TSSH(std::string knownHostsFile = {});
    // Ends a client that is still connected (its forwards and their connections included) and waits for its
    // I/O thread; closes no tunnel of the endpoint.
    ~TSSH();
    TSSH(const TSSH&) = delete;
    TSSH& operator=(const TSSH&) = delete;

    // The program-wide trusted host keys file; the application sets it at start.
    static void SetDefaultKnownHostsFile(const std::string& path);
    static std::string DefaultKnownHostsFile();
    // The SSH client's timeout in seconds, 15 unless set: the connect as a whole (TCP, key exchange, login)
    // and each blocking request after it. A request left unanswered that long ends the session, so that one
    // stalled server costs one timeout, not one per tunnel. Program-wide; read at Connect.
    static void SetTimeoutSeconds(int seconds);
    static int TimeoutSeconds();

    // Imports the endpoint's key, connects to its SSH server as "ovik" and checks the server's host key (the
    // one pinned for the host name and port of the endpoint's SSH data). A stop requested on `stop` abandons
    // the connect at once, wherever it waits: for the name lookup of the host or for the server. The timeout
    // bounds the lookup too.
    std::string Connect(TEndpoint& endpoint, std::stop_token stop = {});
    // Closes every tunnel of the endpoint, disconnects and removes both keys; runs every step, joins the
    // texts. cancelForwards false: the session ends first without asking the server to cancel each remote
    // forward, so a server that stopped answering costs nothing (the server drops them with the session).
    std::string Disconnect(bool cancelForwards = true);
    // Starts the tunnel's forward: local on the developer side, remote on the runtime side. The server's
    // answer is awaited until the deadline at most (never longer than the timeout), so that a caller with
    // several steps can bound them all together. A stop requested on `stop` gives the session up at once
    // (it reads as lost afterwards).
    std::string
    OpenTunnel(TTunnel& tunnel, bool local,
               std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max(),
               std::stop_token stop = {});
    // From any thread: gives the session up whatever it waits for from the server (a connect, a forward, the
    // cancel of a forward in Disconnect): that wait fails at once and the session reads as lost.
    void Abandon();
    // True while the session is up; a dropped server reads false at once, a silent one within about 10 s.
    bool Connected() const;

    // For TTunnel::Open: starts a forward on the current client.
    std::string StartForward(const std::shared_ptr<TForwardChannel>& channel);

    // The in-memory key storage: "private" (the client key) and "public" (a copy of a refused host key).
    bool HasKey(const std::string& name) const;
    // The public half of a stored key in known_hosts form ("type base64"); empty when absent.
    std::string GetPublicKeyText(const std::string& name) const;

private:
    struct Impl;
    std::unique_ptr<Impl> Impl_;
};

} // namespace qv
