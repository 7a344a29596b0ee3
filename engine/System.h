#pragma once
// The engine's data model: tunnels, endpoints (developer and runtime kinds) and the account's endpoint list.
//
// Locks: TEndpoints::Lock guards the list of endpoints, TEndpoint::TunnelLock an endpoint's list of tunnels,
// TTunnel::Lock a tunnel's live connection count. TEndpoints::Lock is never held while another lock is taken;
// a TunnelLock may be held while a tunnel's Lock is taken, never the reverse. The REST client's request lock
// comes after the model locks. Other fields are written on the main thread only, except those a developer
// endpoint's worker publishes through TDeveloper::State (release/acquire).

#include "Globals.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

class TSSH;
class TForwardChannel;
class THttpInterface;
class TConnectionThread;

// The service's view of an endpoint (TEndpoint::Status).
enum TEndpointStatus : int {
    StatusOffline = 0,
    StatusOnline = 1,  // ready to be connected
    StatusBusy = 2,    // a developer is connected to it
    StatusUnknown = 3, // a REST reply carried a status that is not a whole number
};

// The developer-side connection states (TDeveloper::State); the console writes only RequireConnectionData and
// Disconnection, the worker the others.
enum class TConnectionState : int {
    Connected = 0,
    Idle = 1,
    RequireConnectionData = 2,
    StartSsh = 3,
    OpenTunnels = 4,
    Disconnection = 5,
    NotConnected = 6,
    Error = 7,
};

// Port of the service's SSH server on a new endpoint and when the service's value is not a whole number.
inline constexpr int DefaultSshPort = 1435;
// Ten U+2022 bullets: as a developer endpoint's password, "the service holds one and it is unchanged".
inline constexpr std::string_view PasswordPlaceholder =
    "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

// One forwarded TCP service of an endpoint.
class TTunnel {
public:
    TTunnel();
    // Closes a channel that is still open (a failure is ignored).
    ~TTunnel();
    TTunnel(const TTunnel&) = delete;
    TTunnel& operator=(const TTunnel&) = delete;

    int GetConnectionCount() const;

    // Forwarding: starts the tunnel's forward on the session (local on the developer side, remote on the
    // runtime side); Close always leaves no channel and LocalPort -1. Both return an error text.
    std::string Open(TSSH& ssh, bool local);
    std::string Close();
    // Channel events: one TCP connection through a local forward began or ended.
    void ChannelSocketConnect(const std::string& remoteAddress = {});
    void ChannelSocketDisconnect(const std::string& remoteAddress = {});

    // True while the tunnel's forward runs: listening on 127.0.0.1 (local) or granted by the server (remote).
    // Any thread may ask, while the worker opens and closes the forward; with LocalPort it is all that the
    // console reads of a forward.
    bool IsForwardOpen() const;
    // A channel is attached: from Open to Close, also when its forward failed to start.
    bool HasChannel() const;
    // The local forward did not start because another socket holds LocalPort: one on another port may.
    bool LocalPortHeld() const;
    // Why the developer's last attempt left the forward closed; empty when it opened, or before a first
    // attempt of the current connection. Written by the worker, read by the console at any time.
    std::string ForwardFailure() const;
    void SetForwardFailure(std::string text);

    std::string Id; // the service's identifier; empty until created there
    std::string Name;
    std::string Ip; // target address in the endpoint's network
    int Port = 0;   // target TCP port
    // Written by a developer endpoint's worker while the console reads them for display.
    std::atomic<int> ServerPort{0}; // port on the service's SSH server that carries the tunnel
    std::atomic<int> LocalPort{-1}; // developer side: port on 127.0.0.1 while connected; -1 = none
    int ConnectionCount = 0;        // guarded by Lock
    mutable std::shared_mutex Lock;

private:
    // Swapped by Open and Close on the thread that owns the session; ChannelMutex guards the pointer (not the
    // channel) so that other threads can ask about the forward while it changes.
    mutable std::mutex ChannelMutex;
    std::shared_ptr<TForwardChannel> Channel;
    std::string Failure; // guarded by ChannelMutex too
};

// The SSH server of the current connection.
struct TSSHConnectionData {
    std::string Host;
    int Port = DefaultSshPort;
    std::string Key; // private key text handed out by the service for this connection
};

// A customer machine known to the service.
class TEndpoint {
public:
    explicit TEndpoint(std::string keyId = {}, std::string name = {}, std::string location = {});
    // Stops the worker first, then disconnects the session, then destroys the tunnels in list order.
    virtual ~TEndpoint();
    TEndpoint(const TEndpoint&) = delete;
    TEndpoint& operator=(const TEndpoint&) = delete;

    // AB-12345678 shows as AB-1234-5678.
    std::string GetDisplayKeyId() const;
    // Stores a display form in the stored form; a stored form stays as it is.
    void SetKeyId(const std::string& text);

    // Whether the tunnel list and the tunnels may change now: "" when they may, else the error text. A
    // developer endpoint's worker uses its tunnels from the connect request to the teardown, so they change
    // only while its state is Idle; every change below is refused otherwise.
    virtual std::string TunnelChangeError() const { return {}; }

    // The endpoint takes ownership and returns the tunnel; refused (see TunnelChangeError), it returns null
    // and `tunnel` stays the caller's.
    TTunnel* AppendTunnel(std::unique_ptr<TTunnel>&& tunnel);
    // Removes this very tunnel (not one with its id) and hands it back; null when it is not in the list or
    // the change is refused.
    std::unique_ptr<TTunnel> RemoveTunnel(const TTunnel* tunnel);
    int GetTunnelCount() const;
    TTunnel* GetTunnel(int index) const;
    TTunnel* FindTunnel(const std::string& id) const;
    TTunnel* FindTunnelByLocalPort(int port) const;
    // Live TCP connections over all tunnels.
    int GetConnectionCount() const;

    // REST operations on the tunnels (one request, one attempt; an error text, empty = success). The model
    // changes only when the service answers as expected (200 for add and update, 204 for delete). A change
    // refused by TunnelChangeError sends nothing and returns its text. An empty key identifier or tunnel id
    // (or "." or "..") names no resource: refused with the "KeyIdValid" or "TunnelIdValid" text of `texts`
    // and nothing is sent.
    // AddTunnel: the endpoint takes the tunnel (and `tunnel` becomes null) once the service created it;
    // otherwise it stays the caller's.
    std::string AddTunnel(std::unique_ptr<TTunnel>& tunnel, THttpInterface& http,
                          const TUiTextHandler& texts = UiTextHandler);
    // The caller has written the new fields into the tunnel; the reply is read back under TunnelLock.
    std::string UpdateTunnel(TTunnel& tunnel, THttpInterface& http,
                             const TUiTextHandler& texts = UiTextHandler);
    // Holds TunnelLock across the request, so readers of the list wait until the tunnel is gone. Sends
    // nothing for a tunnel that is not in the list. A deleted tunnel is destroyed.
    std::string DeleteTunnel(const TTunnel* tunnel, THttpInterface& http,
                             const TUiTextHandler& texts = UiTextHandler);

    std::unique_ptr<TSSH> Ssh; // from the start of a connection to its teardown
    TSSHConnectionData SshData;
    std::vector<std::unique_ptr<TTunnel>> Tunnels; // guarded by TunnelLock (membership and order)
    mutable std::shared_mutex TunnelLock;
    std::unique_ptr<TConnectionThread> ConnectionThread; // developer endpoints only
    std::string KeyId;                                   // stored form AB-12345678
    std::string Name;
    std::string Location;
    int Status = StatusOffline; // a TEndpointStatus value

protected:
    // Terminates and joins the worker, then destroys it; nothing when there is none.
    void StopConnectionThread();

private:
    void Init(std::string keyId, std::string name, std::string location);
};

// Wakes the connection workers' idle watch to look at the endpoints of the parked workers (Connection.cpp).
void WakeIdleWatch();

// A value the console writes and a parked worker waits for: each write also wakes the idle watch, so that a
// worker with nothing to do sleeps until its endpoint changes instead of being looked at every second.
template <class T>
class TWatchedAtomic : public std::atomic<T> {
public:
    using std::atomic<T>::atomic;
    void store(T value, std::memory_order order = std::memory_order_seq_cst) noexcept {
        std::atomic<T>::store(value, order);
        WakeIdleWatch();
    }
    T operator=(T value) noexcept {
        store(value);
        return value;
    }
    T exchange(T value, std::memory_order order = std::memory_order_seq_cst) noexcept {
        const T old = std::atomic<T>::exchange(value, order);
        WakeIdleWatch();
        return old;
    }
};

// An endpoint as the developer console uses it, with its own connection worker.
class TDeveloper : public TEndpoint {
public:
    // Starts the worker once every field has its initial value.
    explicit TDeveloper(std::string keyId = {}, std::string name = {}, std::string location = {});
    // Joins the worker before any field is freed.
    ~TDeveloper() override;

    // One step of the connection state machine, run by the worker once a second.
    void ConnectionStep(TConnectionThread& thread);

    // The "TunnelsInUse" text of section "Errors" unless the state is Idle. Asked on the main thread, the
    // only one that moves the state away from Idle, so the answer holds until that thread acts.
    std::string TunnelChangeError() const override;

    THttpInterface* HttpInterface = nullptr; // not owned; set by the console before it requests a connection
    TWatchedAtomic<TConnectionState> State{TConnectionState::Idle};
    std::string ErrorText; // written by the worker before the state that announces it
    TWatchedAtomic<bool> ErrorAcknowledged{false};
    // Set by the worker when it found the SSH connection gone while Connected and began the teardown itself;
    // the console takes it (exchange) to tell a lost connection from one it ended.
    std::atomic<bool> ConnectionLost{false};
    // Set by the worker once the service granted a connection (its connect reply read): from then on the
    // service holds the runtime for this console until the console tells it that the connection is over,
    // which clears the flag. A failed start, a lost session or a teardown leaves it for the console.
    std::atomic<bool> ServiceHolds{false};
    // Connections the service granted so far: the console tells a new connection from the one it shows.
    std::atomic<unsigned> Grants{0};
    std::string Password; // as typed in the editor; PasswordPlaceholder = unchanged
    bool HasPassword = false;
};

// This machine as an endpoint in runtime mode.
class TRuntime : public TEndpoint {
public:
    explicit TRuntime(std::string keyId);

    // A new session connected to SshData; returns an error text. A stop requested on `stop` (from another
    // thread: the program is ending) abandons the connect at once.
    std::string Connect(std::stop_token stop = {});
    // Opens the tunnel's remote forward on the session, waiting for the server until the deadline at most
    // (see TSSH::OpenTunnel); a stop requested on `stop` gives the session up at once.
    std::string
    OpenTunnel(TTunnel& tunnel,
               std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max(),
               std::stop_token stop = {});
    // Ends the session and drops every tunnel (they live for one connection). cancelForwards false: no
    // request to the server waits for an answer (see TSSH::Disconnect), for a connection dropped without
    // notice.
    std::string Disconnect(bool cancelForwards = true);
};

// The account's endpoint list with its consumption figures.
class TEndpoints {
public:
    TEndpoints();
    // Destroys every endpoint in list order, each as its own kind.
    ~TEndpoints();
    TEndpoints(const TEndpoints&) = delete;
    TEndpoints& operator=(const TEndpoints&) = delete;

    int GetCount() const;
    TEndpoint* GetEndpoint(int index) const;
    // The list takes ownership; returns the endpoint.
    TEndpoint* Append(std::unique_ptr<TEndpoint> endpoint);
    // Exact, case-sensitive comparison with the stored key identifiers.
    TEndpoint* FindByKeyId(const std::string& keyId) const;

    // Asks every developer endpoint's worker to stop, then waits for all of them; a worker in its connect
    // call gives the call up. The program runs it before it frees the REST client that the workers use. The
    // workers stay stopped: the endpoints no longer connect.
    void StopWorkers();
    // Ends every endpoint's SSH session (its forwards and their connections closed) and frees it, without
    // waiting for a server that stopped answering. Run after StopWorkers, so that no worker holds a session.
    void CloseSessions();

    // REST operations on the list (one request, one attempt; an error text, empty = success).
    // Load merges the service's list: new endpoints are appended, known ones and unlisted ones stay as they
    // are.
    std::string Load(THttpInterface& http);
    // Reads the service's list and takes over the status of every endpoint listed here; nothing else changes.
    // A reply that cannot be read changes nothing and is not reported.
    std::string RefreshStatus(THttpInterface& http);
    // The same in two halves, so that the request can leave the main thread: FetchStatus reads the service's
    // statuses (key identifier, status) and touches no list, so any thread may run it; a stop requested on
    // `cancel` gives the request up. ApplyStatus then takes them over on the list's own thread.
    using TStatusList = std::vector<std::pair<std::string, int>>;
    static std::string FetchStatus(THttpInterface& http, TStatusList& statuses, std::stop_token cancel = {});
    void ApplyStatus(const TStatusList& statuses);
    // Answered 200 with a readable reply: the list takes the endpoint (and `endpoint` becomes null), with the
    // reply's tunnels; otherwise it stays the caller's. This request's own 404 gives the "KeyIdValid" text of
    // `texts`, a 200 whose reply cannot be read its "UnableToReadReplay" text. Key identifiers are refused
    // before sending as for the tunnel operations.
    std::string AddEndpoint(std::unique_ptr<TDeveloper>& endpoint, THttpInterface& http,
                            const TUiTextHandler& texts = UiTextHandler);
    // Reads the reply into the endpoint; its own tunnels stay as they are.
    std::string UpdateEndpoint(TDeveloper& endpoint, THttpInterface& http,
                               const TUiTextHandler& texts = UiTextHandler);
    // Answered 204: removes this very endpoint from the list and destroys it (its worker stops first).
    std::string DeleteEndpoint(const TEndpoint* endpoint, THttpInterface& http,
                               const TUiTextHandler& texts = UiTextHandler);

    // "hh:mm" of the remaining time; hours are not wrapped, a negative figure keeps its sign.
    std::string GetRemainingTimeText() const;
    // Remaining data as a percentage of the allowance; 0 when either figure is not positive.
    double GetRemainingDataPercent() const;

    using TTimeSpan = std::chrono::duration<double>; // seconds

    std::vector<std::unique_ptr<TEndpoint>> Items; // guarded by Lock
    TTimeSpan TotalTime{0};
    double TotalData = 0;
    TTimeSpan RemainingTime{0};
    double RemainingData = 0;
    mutable std::shared_mutex Lock;
};

} // namespace qv
