#pragma once
// The SSH client of one session and its port forwards. One I/O thread per client owns every libssh call of
// the session and every socket of its forwards; they all sit on one ssh_event together with an eventfd
// through which other threads post their requests (connect, start or stop a forward, disconnect) and wait for
// the answer. Bytes are pumped by our own code, within the channels' windows, with half-close in both
// directions.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct ssh_key_struct;

namespace qv {

class TSshClient;

// One port forward: a local forward listens on 127.0.0.1:SourcePort and carries each accepted connection to
// DestHost:DestPort as seen from the SSH server; a remote forward asks the server to listen on SourcePort and
// connects each connection that arrives there to DestHost:DestPort from this machine.
class TForwardChannel {
public:
    TForwardChannel(bool local, int sourcePort, std::string destHost, int destPort);
    // A running forward is held by its client, so a channel is only destroyed once its forward has ended.
    ~TForwardChannel();
    TForwardChannel(const TForwardChannel&) = delete;
    TForwardChannel& operator=(const TForwardChannel&) = delete;

    const bool Local;
    const int SourcePort;
    const std::string DestHost;
    const int DestPort;

    // Socket events of a local forward, run on the session's I/O thread: one TCP connection accepted (before
    // it is carried on) and its end or refusal; every connect is balanced by one disconnect. Set them before
    // the forward starts. A remote forward reports no connections.
    std::function<void(const std::string& remoteAddress)> OnSocketConnect;
    std::function<void(const std::string& remoteAddress)> OnSocketDisconnect;

    // True while the forward runs: listening (local) or granted by the server (remote).
    bool Connected() const { return Active.load(std::memory_order_acquire); }
    // Stops the forward; its open connections end, with their disconnect events, before it returns.
    std::string Disconnect();
    // A local forward that did not start because another socket holds its port: one on another port may.
    bool PortHeld() const { return Held.load(std::memory_order_acquire); }

private:
    friend class TSshClient;
    std::weak_ptr<TSshClient> Client;
    std::atomic<bool> Active{false};
    std::atomic<bool> Held{false};
};

// What a client needs to connect. The keys are borrowed for the length of TSshClient::Connect.
struct TSshClientSettings {
    std::string Host;
    int Port = 22;
    std::string User;
    ssh_key_struct* PrivateKey = nullptr;
    std::vector<ssh_key_struct*> TrustedKeys; // the server's host key must equal one of them
    // Called on the I/O thread with the offered host key when it is not trusted; the key is refused anyway.
    // Returns an error text of its own (e.g. the key could not be stored), empty when nothing failed.
    std::function<std::string(ssh_key_struct* offered)> OnUntrustedKey;
    int TimeoutSeconds = 15;    // the connect as a whole, and each blocking request after it
    int ProbeIntervalMs = 3000; // an idle session is probed this often
    int ProbeDeadMs = 10000;    // nothing heard from the server for this long: disconnected
};

class TSshClient : public std::enable_shared_from_this<TSshClient> {
public:
    static std::shared_ptr<TSshClient> Create();
    // Disconnects when still connected and joins the I/O thread.
    ~TSshClient();
    TSshClient(const TSshClient&) = delete;
    TSshClient& operator=(const TSshClient&) = delete;

    // TCP connect, key exchange with the host-key check, public-key login. One connect per client.
    std::string Connect(const TSshClientSettings& settings);
    // Abandons a connect in progress (from any thread): it fails at once, wherever it waits for the server.
    // Nothing once the connect has ended; before it began, the connect fails at its first wait.
    void Cancel();
    // Gives the session up from any thread, whatever it waits for from the server: a connect in progress is
    // cancelled; a running session's socket is shut down, so that a request waiting for the server's answer
    // fails at once and the session reads as lost.
    void Abandon();
    // Stops every forward, ends the session and the I/O thread. Harmless when not connected; a connect in
    // progress on another thread is abandoned (Cancel).
    // cancelForwards: each remote forward is cancelled with the server first, which waits for its answer (at
    // most one timeout in all: an unanswered request loses the session). Without, nothing waits for the
    // server: it drops the forwards with the session.
    std::string Disconnect(bool cancelForwards = true);
    // True from a successful connect until the session ends; a dropped or silent server reads false.
    bool Connected() const { return Alive.load(std::memory_order_acquire); }

    // Starts the channel's forward on this session. A request to the server waits for its answer until the
    // deadline at most, never longer than the timeout; a deadline already passed sends nothing.
    std::string
    Start(const std::shared_ptr<TForwardChannel>& channel,
          std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
    // Stops it; "" when it does not run (any more).
    std::string Stop(TForwardChannel& channel);

    struct TLoop;

private:
    TSshClient();
    std::string Post(std::function<std::string(TLoop&)> work);

    void Join();
    void CancelLocked(); // Cancel with the loop's mutex held

    std::unique_ptr<TLoop> Loop;
    std::atomic<bool> Alive{false};
    std::mutex JoinMutex;
};

} // namespace qv
