// The session's I/O thread: requests, forwards, the liveness probe; the pump itself is in SshStream.cpp.
//
// Rules that keep libssh 0.10 well-behaved here:
// - fd callbacks and channel callbacks only set flags: channel reads and writes run the event inside them;
// - never ssh_connector: it ends a stream when the send window is full and closes instead of half-closing;
// - ssh_channel_read_nonblocking returns SSH_EOF, not 0, at the end of a stream;
// - global requests (the liveness probe, tcpip-forward, cancel-tcpip-forward) share one pending state in the
//   session, so an unanswered probe is settled before a forward is requested, in blocking mode;
// - a channel closed while its peer may still send is given a wide window first (OpenWindowBeforeClose).
#include "SshForwarding.h"

#include "Helpers.h"
#include "SshHandshake.h"
#include "SshStream.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h> // ssh_send_keepalive: a global request that the server must answer
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace qv {

namespace {

using TClock = std::chrono::steady_clock;
// A wake-up reads the session's socket again while packets keep coming, up to this many times: libssh takes
// only 4 KiB from it per poll.
constexpr int DrainPolls = 64;
constexpr std::size_t DrainWindow = 4 * 1024 * 1024; // well above the size at which libssh grows a window
// Blocking's answer when the caller's deadline had passed before anything was sent; no libssh code.
constexpr int NoTimeLeft = -1000;

std::string ErrnoText(const char* what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

std::string PeerText(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

void SetNoDelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

} // namespace

struct TSshClient::TLoop {
    struct TRequest {
        std::function<std::string(TLoop&)> Work;
        std::string Result;
        bool Done = false;
    };

    explicit TLoop(std::atomic<bool>& alive) : Alive(alive) {}
    // The wake descriptor outlives the thread: a request may be posted while the thread ends.
    ~TLoop() {
        if (Wake.Fd >= 0) close(Wake.Fd);
        ssh_key_free(HostKey);
    }

    std::atomic<bool>& Alive;
    std::mutex Mutex;
    std::condition_variable Cv;
    std::deque<TRequest*> Queue;
    bool Running = false;
    bool ConnectDone = false;
    std::string ConnectResult;
    std::atomic<bool> CancelRequested{false}; // set under Mutex; read by the handshake without it
    int AbandonFd = -1; // under Mutex: a duplicate of the session's socket while it runs
    std::thread Thread;
    std::atomic<std::thread::id> ThreadId{}; // read by threads that join or post

    TSshClientSettings Settings;
    ssh_session Session = nullptr;
    ssh_event Event = nullptr;
    ssh_counter_struct SocketCounter{};
    ssh_counter_struct RawCounter{};
    TPollFd Wake;
    bool Lost = false;
    bool StopLoop = false;
    ssh_key HostKey = nullptr; // the pinned key the server showed at the handshake
    std::vector<std::unique_ptr<TForward>> Forwards;
    std::vector<std::unique_ptr<TStream>> Streams;
    std::vector<char> Buffer = std::vector<char>(StreamBufferLimit);
    std::size_t Turn = 0; // the stream that goes first in the next pass
    std::vector<pollfd> PollSet;
    std::vector<TPollFd*> PollOwners; // none for the session
    std::vector<char> Drain;          // see OpenWindowBeforeClose

    // liveness
    std::uint64_t SeenPackets = 0;
    TClock::time_point LastInbound;
    TClock::time_point LastProbe;
    bool GlobalPending = false;

    // ---- thread ----
    void ThreadMain() {
        ThreadId = std::this_thread::get_id();
        std::string error;
        try {
            error = Handshake();
        } catch (const std::exception& e) {
            error = e.what();
        }
        {
            std::lock_guard lock(Mutex);
            // A cancel that came as the handshake succeeded still ends the session: its caller is leaving.
            if (error.empty() && CancelRequested.load()) error = AbandonedText;
            ConnectResult = error;
            ConnectDone = true;
            Running = error.empty();
            if (Running) {
                Alive.store(true, std::memory_order_release);
                // Our own descriptor of the session's socket: Abandon shuts the socket down through it
                // whenever libssh may have closed or reused its own.
                AbandonFd = fcntl(ssh_get_fd(Session), F_DUPFD_CLOEXEC, 0);
            }
        }
        Cv.notify_all();
        if (error.empty()) {
            try {
                while (!StopLoop)
                    Iterate();
            } catch (const std::exception&) {
                // A failure inside the loop ends the session; nothing may escape the thread.
            }
        }
        Alive.store(false, std::memory_order_release);
        try {
            EndSession();
        } catch (const std::exception&) {
        }
        {
            std::lock_guard lock(Mutex);
            Running = false;
            if (AbandonFd >= 0) close(AbandonFd);
            AbandonFd = -1;
            for (auto* request : Queue)
                request->Done = true;
            Queue.clear();
        }
        Cv.notify_all();
    }

    std::string Handshake() {
        Session = ssh_new();
        if (Session == nullptr) return "Cannot create an SSH session";
        ConfigureSession(Session, Settings);
        SetWait(Timeout()); // for the blocking flush of a disconnect on the way
        if (auto text = RunHandshake(Session, Settings, Wake.Fd, CancelRequested, &HostKey); !text.empty())
            return text;

        int yes = 1;
        int fd = ssh_get_fd(Session);
        int idle = 5, interval = 2, count = 3;
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &yes, sizeof yes);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);

        SetWait(Timeout()); // every later blocking request has the whole timeout again
        ssh_set_counters(Session, &SocketCounter, &RawCounter);
        Event = ssh_event_new();
        if (Event == nullptr || Wake.Fd < 0 || ssh_event_add_session(Event, Session) != SSH_OK)
            return "Cannot set up the SSH session's event loop";
        SeenPackets = RawCounter.in_packets;
        LastInbound = LastProbe = TClock::now();
        return {};
    }

    // ---- requests from other threads ----
    void RunRequests() {
        std::uint64_t value;
        while (read(Wake.Fd, &value, sizeof value) > 0) {
        }
        for (;;) {
            TRequest* request = nullptr;
            {
                std::lock_guard lock(Mutex);
                if (Queue.empty()) return;
                request = Queue.front();
                Queue.pop_front();
            }
            std::string result;
            try {
                result = request->Work(*this);
            } catch (const std::exception& e) {
                result = e.what();
            }
            {
                std::lock_guard lock(Mutex);
                request->Result = std::move(result);
                request->Done = true;
            }
            Cv.notify_all();
        }
    }

    // ---- the loop ----
    // Our descriptors are polled by the loop itself, apart from libssh's event, which holds the session only:
    // libssh polls its event inside every channel write, and that poll then costs one descriptor, not all.
    void Register(TPollFd& fd, short wanted) {
        if (fd.Fd >= 0) fd.Registered = wanted;
    }

    void Unregister(TPollFd& fd) { Register(fd, 0); }

    void RefreshInterest() {
        Register(Wake, POLLIN);
        for (auto& forward : Forwards)
            Register(forward->Listen, POLLIN);
        for (auto& stream : Streams) {
            short wanted = 0;
            if (stream->State == TStream::EState::Connecting) {
                wanted = POLLOUT;
            } else if (stream->State == TStream::EState::Open) {
                if (stream->Held() > 0) wanted |= POLLOUT;
                // Only the stream's own window holds its socket back, never another stream's traffic.
                if (!stream->SockEof && stream->ToChanOff >= stream->ToChan.size() &&
                    ssh_channel_window_size(stream->Channel) > 0)
                    wanted |= POLLIN;
            }
            Register(stream->Sock, wanted);
        }
    }

    int NextTimeoutMs() const {
        if (Lost) return -1;
        if (RawCounter.in_packets != SeenPackets) return 0; // packets were read inside a libssh call
        auto now = TClock::now();
        auto next = std::max(LastInbound, LastProbe) + std::chrono::milliseconds(Settings.ProbeIntervalMs);
        next = std::min(next, LastInbound + std::chrono::milliseconds(Settings.ProbeDeadMs));
        for (auto& stream : Streams) {
            if (stream->State != TStream::EState::Open) next = std::min(next, stream->Deadline);
            if (stream->State == TStream::EState::Open && stream->Readable && stream->Held() == 0) return 0;
        }
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
        return static_cast<int>(std::clamp<long long>(ms + 1, 0, 60000));
    }

    void Iterate() {
        RefreshInterest();
        PollSet.clear();
        PollOwners.clear();
        const bool session = !Lost && Session;
        if (session) {
            short events = POLLIN;
            if (ssh_get_poll_flags(Session) & SSH_WRITE_PENDING) events |= POLLOUT;
            PollSet.push_back({ssh_get_fd(Session), events, 0});
            PollOwners.push_back(nullptr);
        }
        auto add = [&](TPollFd& fd) {
            if (fd.Fd < 0 || !fd.Registered) return;
            PollSet.push_back({fd.Fd, fd.Registered, 0});
            PollOwners.push_back(&fd);
        };
        add(Wake);
        for (auto& forward : Forwards)
            add(forward->Listen);
        for (auto& stream : Streams)
            add(stream->Sock);
        if (poll(PollSet.data(), PollSet.size(), NextTimeoutMs()) > 0)
            for (std::size_t i = 0; i < PollSet.size(); ++i)
                if (PollOwners[i] && PollSet[i].revents)
                    OnPollFd(PollSet[i].fd, PollSet[i].revents, PollOwners[i]);
        if (session) {
            // Drain what the server sent before serving the sockets: libssh takes only 4 KiB per poll.
            for (int i = 0; i < DrainPolls && !Lost; ++i) {
                std::uint64_t before = SocketCounter.in_bytes;
                ssh_event_dopoll(Event, 0);
                if (SocketCounter.in_bytes == before) break;
            }
        }
        if (Wake.Revents) {
            Wake.Revents = 0;
            RunRequests();
            if (StopLoop) return;
        }
        if (Lost) return;
        auto now = TClock::now();
        bool packets = RawCounter.in_packets != SeenPackets;
        if (packets) {
            SeenPackets = RawCounter.in_packets;
            LastInbound = now;
        }
        if (!ssh_is_connected(Session) || (ssh_get_status(Session) & (SSH_CLOSED | SSH_CLOSED_ERROR))) {
            LoseSession();
            return;
        }
        if (packets && !SameHostKey()) {
            // libssh checks a re-key's signature but not whose key signed it: a server that turns up with
            // another key after a key exchange is not the one we pinned. Nothing more goes either way.
            LoseSession();
            ssh_disconnect(Session);
            return;
        }
        if (packets) {
            AcceptRemote();
            ProgressOpening();
        }
        for (std::size_t i = 0; i < Forwards.size(); ++i)
            if (Forwards[i]->Listen.Revents) AcceptLocal(*Forwards[i]);
        // Round robin: each pass starts one stream further, and each stream reads at most its quantum.
        std::size_t count = Streams.size();
        for (std::size_t i = 0; i < count; ++i)
            Streams[(Turn + i) % count]->Pump(Buffer, now);
        Turn = count ? (Turn + 1) % count : 0;
        Reap();
        Probe(now);
    }

    // Whether the server's key of the current key exchange is still the pinned one (a few microseconds for an
    // RSA key, so it runs only when packets came in).
    bool SameHostKey() {
        ssh_key current = nullptr;
        if (ssh_get_server_publickey(Session, &current) != SSH_OK || current == nullptr) return false;
        const bool same = ssh_key_cmp(current, HostKey, SSH_KEY_CMP_PUBLIC) == 0;
        ssh_key_free(current);
        return same;
    }

    void Probe(TClock::time_point now) {
        if (now - LastInbound >= std::chrono::milliseconds(Settings.ProbeDeadMs)) {
            LoseSession(); // the server stopped answering
            return;
        }
        if (now - LastInbound >= std::chrono::milliseconds(Settings.ProbeIntervalMs) &&
            now - LastProbe >= std::chrono::milliseconds(Settings.ProbeIntervalMs)) {
            // The first call settles an answered probe, the second sends a new one; while a probe is still
            // unanswered both only look for its answer.
            ssh_send_keepalive(Session);
            ssh_send_keepalive(Session);
            GlobalPending = true;
            LastProbe = now;
        }
    }

    // A blocking call on the I/O thread (forward requests); the event holds the session only, so its polls
    // wait for the session alone. A request left unanswered for the whole timeout loses the session: libssh
    // keeps waiting for that answer in every later request, so each further forward, cancel or probe would
    // block for a timeout of its own (three tunnels closing on a stalled server: three timeouts). Lost, the
    // rest fail at once and the caller sees the session as gone. Returns SSH_AGAIN on a timeout.
    // A deadline (the caller's whole budget, e.g. one connect order's) shortens the waits; once it has passed
    // nothing is sent and NoTimeLeft comes back, the session untouched.
    template <typename F> int Blocking(F call, TClock::time_point deadline = TClock::time_point::max()) {
        if (Lost || !Session) return SSH_ERROR;
        if (WaitLeft(deadline).count() == 0) return NoTimeLeft;
        ssh_set_blocking(Session, 1);
        auto requests = [&] {
            if (GlobalPending) {
                // Waits for the probe's answer, leaving no request pending; it reports no timeout itself.
                const auto allowed = WaitLeft(deadline);
                SetWait(allowed);
                const auto start = TClock::now();
                ssh_send_keepalive(Session);
                GlobalPending = false;
                if (TClock::now() - start >= allowed) return int(SSH_AGAIN);
            }
            const auto wait = WaitLeft(deadline);
            if (wait.count() == 0) return NoTimeLeft;
            SetWait(wait);
            return call();
        };
        const int rc = requests();
        SetWait(Timeout());
        ssh_set_blocking(Session, 0);
        if (rc == SSH_AGAIN) LoseSession();
        return rc;
    }

    std::chrono::microseconds Timeout() const { return std::chrono::seconds(Settings.TimeoutSeconds); }

    // What is left until the deadline, at most the timeout; libssh reads a wait under a millisecond as "no
    // timeout set", so that counts as nothing left.
    std::chrono::microseconds WaitLeft(TClock::time_point deadline) const {
        if (deadline == TClock::time_point::max()) return Timeout();
        const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(deadline - TClock::now());
        return wait < std::chrono::milliseconds(1) ? std::chrono::microseconds(0) : std::min(wait, Timeout());
    }

    // How long libssh's blocking calls on the session wait for the server.
    void SetWait(std::chrono::microseconds wait) {
        long seconds = static_cast<long>(wait.count() / 1000000);
        long micros = static_cast<long>(wait.count() % 1000000);
        ssh_options_set(Session, SSH_OPTIONS_TIMEOUT, &seconds);
        ssh_options_set(Session, SSH_OPTIONS_TIMEOUT_USEC, &micros);
    }

    // ---- forwards ----
    std::string StartForward(const std::shared_ptr<TForwardChannel>& channel,
                             TClock::time_point deadline = TClock::time_point::max()) {
        if (Lost || !Session) return "The SSH session is not connected";
        auto forward = std::make_unique<TForward>();
        forward->Channel = channel;
        if (channel->Local) {
            int error = 0;
            const int fd = OpenLoopbackListener(channel->SourcePort, error);
            if (fd < 0) {
                channel->Held.store(error == EADDRINUSE, std::memory_order_release);
                return ErrnoText(
                    ("Cannot listen on 127.0.0.1:" + std::to_string(channel->SourcePort)).c_str(), error);
            }
            forward->Listen.Fd = fd;
        } else {
            int rc = Blocking(
                [&] { return ssh_channel_listen_forward(Session, "0.0.0.0", channel->SourcePort, nullptr); },
                deadline);
            if (rc == NoTimeLeft) return "No time was left to ask the SSH server for the remote forward";
            if (rc == SSH_AGAIN) return "The SSH server did not answer the remote forward request in time";
            if (rc != SSH_OK) {
                std::string text = ssh_get_error(Session);
                return text.empty() ? "The SSH server refused the remote forward" : text;
            }
        }
        channel->Active.store(true, std::memory_order_release);
        Forwards.push_back(std::move(forward));
        return {};
    }

    std::string StopForward(TForwardChannel& channel) {
        auto it = std::find_if(Forwards.begin(), Forwards.end(),
                               [&](auto& forward) { return forward->Channel.get() == &channel; });
        if (it == Forwards.end()) return {};
        std::string text = EndForward(**it, true);
        Forwards.erase(it);
        return text;
    }

    // Ends a forward's connections and its listener (or the server's); the forward stays in the list.
    std::string EndForward(TForward& forward, bool cancel) {
        std::string text;
        for (auto& stream : Streams)
            if (stream->Forward == &forward) stream->Failed = true;
        Reap();
        if (forward.Listen.Fd >= 0) {
            Unregister(forward.Listen);
            close(forward.Listen.Fd);
            forward.Listen.Fd = -1;
        }
        if (!forward.Channel->Local && cancel && !Lost && Session && ssh_is_connected(Session) &&
            forward.Channel->Active.load()) {
            int rc = Blocking(
                [&] { return ssh_channel_cancel_forward(Session, "0.0.0.0", forward.Channel->SourcePort); });
            if (rc == SSH_AGAIN)
                text = "The SSH server did not answer the request to cancel the remote forward in time";
            else if (rc != SSH_OK && !Lost)
                text = ssh_get_error(Session);
        }
        forward.Channel->Active.store(false, std::memory_order_release);
        return text;
    }

    // ---- connections ----
    TStream& NewStream(TForward& forward, int fd) {
        auto stream = std::make_unique<TStream>();
        stream->Forward = &forward;
        stream->Sock.Fd = fd;
        stream->Deadline = TClock::now() + std::chrono::seconds(Settings.TimeoutSeconds);
        Streams.push_back(std::move(stream));
        return *Streams.back();
    }

    void AcceptLocal(TForward& forward) {
        forward.Listen.Revents = 0;
        for (;;) {
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            int fd = accept4(forward.Listen.Fd, reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;
            SetNoDelay(fd);
            TStream& stream = NewStream(forward, fd);
            stream.Remote = PeerText(peer);
            stream.PeerPort = ntohs(peer.sin_port);
            stream.Counted = true;
            if (forward.Channel->OnSocketConnect) forward.Channel->OnSocketConnect(stream.Remote);
            stream.Channel = ssh_channel_new(Session);
            if (stream.Channel == nullptr) {
                stream.Failed = true;
                continue;
            }
            ssh_set_channel_callbacks(stream.Channel, &stream.Callbacks);
            stream.State = TStream::EState::Opening;
            OpenStep(stream);
        }
    }

    void OpenStep(TStream& stream) {
        int rc = ssh_channel_open_forward(stream.Channel, stream.Forward->Channel->DestHost.c_str(),
                                          stream.Forward->Channel->DestPort, "127.0.0.1", stream.PeerPort);
        if (rc == SSH_OK)
            stream.State = TStream::EState::Open;
        else if (rc != SSH_AGAIN)
            stream.Failed = true;
    }

    void ProgressOpening() {
        for (auto& stream : Streams)
            if (stream->State == TStream::EState::Opening && !stream->Failed) OpenStep(*stream);
    }

    void AcceptRemote() {
        for (;;) {
            int port = 0, originatorPort = 0;
            char* originator = nullptr;
            ssh_channel channel =
                ssh_channel_open_forward_port(Session, 0, &port, &originator, &originatorPort);
            if (channel == nullptr) return;
            ssh_string_free_char(originator);
            auto it = std::find_if(Forwards.begin(), Forwards.end(), [&](auto& forward) {
                return !forward->Channel->Local && forward->Channel->SourcePort == port;
            });
            sockaddr_in target{};
            target.sin_family = AF_INET;
            if (it == Forwards.end() ||
                inet_pton(AF_INET, (*it)->Channel->DestHost.c_str(), &target.sin_addr) != 1) {
                ssh_channel_close(channel);
                ssh_channel_free(channel);
                continue;
            }
            target.sin_port = htons(static_cast<std::uint16_t>((*it)->Channel->DestPort));
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            TStream& stream = NewStream(**it, fd);
            stream.Channel = channel;
            ssh_set_channel_callbacks(channel, &stream.Callbacks);
            stream.State = TStream::EState::Connecting;
            if (fd < 0) {
                stream.Failed = true;
                continue;
            }
            SetNoDelay(fd);
            if (connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0)
                stream.State = TStream::EState::Open;
            else if (errno != EINPROGRESS)
                stream.Failed = true;
        }
    }

    // libssh answers data that arrives after our close with a window adjust when the window runs low, and a
    // peer that has already forgotten the channel then ends the whole session ("invalid channel"). A window
    // opened wide before the close keeps it quiet: data still in flight only fills the buffer we discard.
    void OpenWindowBeforeClose(ssh_channel channel) {
        if (Drain.empty()) Drain.resize(DrainWindow);
        ssh_channel_read_timeout(channel, Drain.data(), static_cast<uint32_t>(Drain.size()), 0, 0);
    }

    // Closes finished connections; a local forward's disconnect event balances its connect event.
    void Reap() {
        for (std::size_t i = 0; i < Streams.size();) {
            TStream& stream = *Streams[i];
            if (!stream.Finished()) {
                ++i;
                continue;
            }
            if (stream.Sock.Fd >= 0) {
                Unregister(stream.Sock);
                close(stream.Sock.Fd);
            }
            if (stream.Channel) {
                ssh_remove_channel_callbacks(stream.Channel, &stream.Callbacks);
                if (!Lost && ssh_channel_is_open(stream.Channel)) {
                    if (!ssh_channel_is_eof(stream.Channel)) OpenWindowBeforeClose(stream.Channel);
                    ssh_channel_close(stream.Channel);
                }
                ssh_channel_free(stream.Channel);
            }
            auto channel = stream.Forward->Channel;
            std::string remote = stream.Remote;
            bool counted = stream.Counted;
            Streams.erase(Streams.begin() + static_cast<std::ptrdiff_t>(i));
            if (counted && channel->OnSocketDisconnect) channel->OnSocketDisconnect(remote);
        }
    }

    // ---- the end ----
    // The session ended under us: its forwards stop, their connections end; Connected reads false.
    void LoseSession() {
        if (Lost) return;
        Lost = true;
        Alive.store(false, std::memory_order_release);
        for (auto& forward : Forwards)
            EndForward(*forward, false);
        if (Event && Session) ssh_event_remove_session(Event, Session);
    }

    // cancel: asks the server to cancel each remote forward and waits for its answer; without, the forwards
    // end here only and the server drops them with the session.
    std::string Disconnect(bool cancel = true) {
        std::string text;
        for (auto& forward : Forwards)
            text += EndForward(*forward, cancel);
        Forwards.clear();
        if (!Lost && Session) {
            Lost = true;
            Alive.store(false, std::memory_order_release);
            if (Event) ssh_event_remove_session(Event, Session);
            ssh_disconnect(Session);
        }
        StopLoop = true;
        return text;
    }

    void EndSession() {
        if (Session && !Forwards.empty()) Disconnect();
        for (auto& stream : Streams)
            stream->Failed = true;
        Reap();
        if (Event) {
            if (!Lost && Session) ssh_event_remove_session(Event, Session);
            ssh_event_free(Event);
            Event = nullptr;
        }
        if (Session) {
            if (ssh_is_connected(Session)) ssh_disconnect(Session);
            ssh_free(Session);
            Session = nullptr;
        }
    }
};

// ---- TForwardChannel ----

TForwardChannel::TForwardChannel(bool local, int sourcePort, std::string destHost, int destPort)
    : Local(local), SourcePort(sourcePort), DestHost(std::move(destHost)), DestPort(destPort) {}

TForwardChannel::~TForwardChannel() = default;

std::string TForwardChannel::Disconnect() {
    auto client = Client.lock();
    if (!client) {
        Active.store(false, std::memory_order_release);
        return {};
    }
    return client->Stop(*this);
}

// ---- TSshClient ----

std::shared_ptr<TSshClient> TSshClient::Create() {
    return std::shared_ptr<TSshClient>(new TSshClient());
}

TSshClient::TSshClient() : Loop(std::make_unique<TLoop>(Alive)) {}

TSshClient::~TSshClient() {
    Disconnect();
    Join();
}

void TSshClient::Join() {
    // Both the connecting thread and one that disconnects meanwhile may get here.
    std::lock_guard lock(JoinMutex);
    if (Loop->Thread.joinable() && std::this_thread::get_id() != Loop->ThreadId.load()) Loop->Thread.join();
}

void TSshClient::Abandon() {
    std::lock_guard lock(Loop->Mutex);
    if (!Loop->ConnectDone) {
        CancelLocked();
        return;
    }
    // The blocking request the I/O thread may be in ends at once: the server's silence is no longer waited
    // for.
    if (Loop->AbandonFd >= 0) shutdown(Loop->AbandonFd, SHUT_RDWR);
}

void TSshClient::Cancel() {
    std::lock_guard lock(Loop->Mutex);
    CancelLocked();
}

void TSshClient::CancelLocked() {
    if (Loop->ConnectDone) return;
    Loop->CancelRequested.store(true, std::memory_order_release);
    if (Loop->Wake.Fd >= 0) {
        std::uint64_t one = 1;
        if (write(Loop->Wake.Fd, &one, sizeof one) < 0) {
            // The flag alone ends the handshake at its next wait.
        }
    }
}

std::string TSshClient::Connect(const TSshClientSettings& settings) {
    {
        std::lock_guard join(JoinMutex);
        if (Loop->Thread.joinable()) return "The SSH client is already in use";
    }
    Loop->Settings = settings;
    {
        // Cancel, from another thread, writes to it.
        std::lock_guard lock(Loop->Mutex);
        Loop->Wake.Fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (Loop->Wake.Fd < 0) return ErrnoText("Cannot create the session's wake-up descriptor", errno);
    }
    try {
        // A Disconnect from another thread may be joining meanwhile.
        std::lock_guard join(JoinMutex);
        Loop->Thread = std::thread([this] { Loop->ThreadMain(); });
    } catch (const std::exception& e) {
        return e.what();
    }
    std::unique_lock lock(Loop->Mutex);
    Loop->Cv.wait(lock, [&] { return Loop->ConnectDone; });
    std::string result = Loop->ConnectResult;
    bool failed = !result.empty();
    lock.unlock();
    // The keys were borrowed for the handshake only.
    Loop->Settings.PrivateKey = nullptr;
    Loop->Settings.TrustedKeys.clear();
    if (failed) Join();
    return result;
}

std::string TSshClient::Disconnect(bool cancelForwards) {
    // A connect still in its handshake is abandoned; the I/O thread then ends by itself.
    Cancel();
    std::string text = Post([cancelForwards](TLoop& loop) { return loop.Disconnect(cancelForwards); });
    Join();
    return text;
}

std::string TSshClient::Start(const std::shared_ptr<TForwardChannel>& channel,
                              std::chrono::steady_clock::time_point deadline) {
    channel->Client = weak_from_this();
    bool posted = false;
    std::string text = Post([&](TLoop& loop) {
        posted = true;
        return loop.StartForward(channel, deadline);
    });
    return posted ? text : "The SSH session is not connected";
}

std::string TSshClient::Stop(TForwardChannel& channel) {
    std::string text = Post([&](TLoop& loop) { return loop.StopForward(channel); });
    channel.Active.store(false, std::memory_order_release);
    return text;
}

std::string TSshClient::Post(std::function<std::string(TLoop&)> work) {
    if (std::this_thread::get_id() == Loop->ThreadId.load()) return work(*Loop);
    TLoop::TRequest request;
    request.Work = std::move(work);
    std::unique_lock lock(Loop->Mutex);
    if (!Loop->Running) return {};
    Loop->Queue.push_back(&request);
    std::uint64_t one = 1;
    if (write(Loop->Wake.Fd, &one, sizeof one) < 0) {
        // The counter cannot overflow at one increment per request; a failure here leaves the wake pending.
    }
    Loop->Cv.wait(lock, [&] { return request.Done; });
    return request.Result;
}

} // namespace qv
