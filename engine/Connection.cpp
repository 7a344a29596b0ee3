#include "Connection.h"

#include "Httpinterface.h"
#include "Jsonparser.h"
#include "Ssh.h"
#include "SshKey.h"
#include "System.h"
#include "Uitxthdl.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qv {

namespace {
std::atomic<TConnectionThread::TStepObserver> StepObserver{nullptr};
constexpr std::chrono::milliseconds StepPause{1000};
} // namespace

TConnectionThread::TConnectionThread(TDeveloper& developer)
    : Developer(developer), ThreadName("ConnectionThread " + developer.KeyId) {}

void TConnectionThread::SetStepObserver(TStepObserver observer) {
    StepObserver.store(observer, std::memory_order_release);
}

namespace {

// Whether the step just run left the endpoint with nothing to do until the console acts: Idle with no text
// left to clear, or Error waiting for its acknowledgement. Runs on the worker, the only writer of the text.
bool NothingToDo(const TDeveloper& developer, TConnectionState& state) {
    state = developer.State.load(std::memory_order_acquire);
    if (developer.ErrorAcknowledged.load(std::memory_order_acquire)) return false;
    return (state == TConnectionState::Idle && developer.ErrorText.empty()) ||
           state == TConnectionState::Error;
}

// One thread for the whole process looks at the workers that have nothing to do whenever the console changes
// an endpoint (a new state or an acknowledgement), and wakes the worker whose endpoint changed. Idle endpoints
// so cost no wake-up at all, and a request is picked up at once.
class TIdleWatch {
public:
    // Never destroyed: workers of program-wide endpoints park until the very end of the process.
    static TIdleWatch& Instance() {
        static TIdleWatch* const watch = new TIdleWatch;
        return *watch;
    }

    // Returns whether the watch runs, and so will wake the thread. When its own thread cannot be made, the
    // thread stays listed (a watch made by a later Park wakes it) and the next Park tries again.
    bool Park(TConnectionThread& thread, const TDeveloper& developer, TConnectionState state) {
        std::lock_guard lock(Mutex);
        const TEntry entry{&developer, state};
        Parked.insert_or_assign(&thread, entry);
        // A change made after the worker read the state, and looked at by the watch before this entry was
        // there, is seen here.
        if (Changed(entry)) thread.Rouse();
        if (!Running) {
            try {
                MakeThread([this] { Watch(); }).detach();
                Running = true;
            } catch (const std::system_error&) {
                // No thread to be had now (the process is at its limit).
            }
        }
        return Running;
    }

    bool IsRunning() {
        std::lock_guard lock(Mutex);
        return Running;
    }

    std::uint64_t Looks() {
        std::lock_guard lock(Mutex);
        return LookCount;
    }

    // After it returns the watch no longer touches the thread or its endpoint.
    void Unpark(TConnectionThread& thread) {
        std::lock_guard lock(Mutex);
        Parked.erase(&thread);
    }

    void Poke() {
        {
            std::lock_guard lock(PokeMutex);
            ++Pokes;
        }
        Poked.notify_one();
    }

private:
    struct TEntry {
        const TDeveloper* Developer;
        TConnectionState State;
    };

    static bool Changed(const TEntry& entry) {
        return entry.Developer->State.load(std::memory_order_acquire) != entry.State ||
               entry.Developer->ErrorAcknowledged.load(std::memory_order_acquire);
    }

    [[noreturn]] void Watch() {
        std::uint64_t seen = 0;
        bool roused = false;
        for (;;) {
            {
                // A worker roused stays listed until its body has unparked: looked at again a second later,
                // in case its thread could not be made.
                std::unique_lock lock(PokeMutex);
                auto poked = [&] { return Pokes != seen; };
                if (roused)
                    Poked.wait_for(lock, StepPause, poked);
                else
                    Poked.wait(lock, poked);
                seen = Pokes;
            }
            std::lock_guard lock(Mutex);
            ++LookCount;
            roused = false;
            for (const auto& [thread, entry] : Parked)
                if (Changed(entry)) {
                    thread->Rouse();
                    roused = true;
                }
        }
    }

    std::mutex PokeMutex; // never held with Mutex
    std::condition_variable Poked;
    std::uint64_t Pokes = 0;
    std::mutex Mutex;
    // Keyed by worker: thousands of endpoints park here, and each leaves on its own.
    std::unordered_map<TConnectionThread*, TEntry> Parked;
    bool Running = false;
    std::uint64_t LookCount = 0;
};

} // namespace

void WakeIdleWatch() {
    TIdleWatch::Instance().Poke();
}

TConnectionThread::~TConnectionThread() {
    // Once out of the watch, no thread can be made for this worker any more; then the body is ended.
    TIdleWatch::Instance().Unpark(*this);
    Stop();
}

void TConnectionThread::StartWhenNeeded() {
    TConnectionState state;
    if (StepObserver.load(std::memory_order_acquire) || !NothingToDo(Developer, state)) {
        Start();
        return;
    }
    // Counts as started at once; ten thousand endpoints of a list so cost no OS thread until one is used.
    StartDeferred();
    // Without a watch to wake it the worker needs its thread now (which, idle, tries the watch again).
    if (!TIdleWatch::Instance().Park(*this, Developer, state)) Rouse();
}

bool TConnectionThread::IdleWatchRunning() {
    return TIdleWatch::Instance().IsRunning();
}

std::uint64_t TConnectionThread::IdleWatchLooks() {
    return TIdleWatch::Instance().Looks();
}

void TConnectionThread::Rouse() {
    Launch();
    Wake();
}

void TConnectionThread::Execute() {
    // Kernel thread names hold 15 characters: keep the key identifier, which tells the workers apart.
    const std::string osName = ("cn " + ThreadName.substr(ThreadName.find(' ') + 1)).substr(0, 15);
    pthread_setname_np(pthread_self(), osName.c_str());
    // A thread made by the watch leaves it here; its first step sees what the console changed.
    TIdleWatch::Instance().Unpark(*this);
    while (!Terminated()) {
        const auto observer = StepObserver.load(std::memory_order_acquire);
        try {
            Developer.ConnectionStep(*this);
            if (observer) observer(Developer);
        } catch (...) {
            // A failed step is dropped; the state stays as the step left it and the next step runs.
        }
        TConnectionState state;
        // While tests watch the steps, every step runs; otherwise an endpoint with nothing to do sleeps until
        // the console changes it.
        if (!observer && NothingToDo(Developer, state)) {
            const auto since = Wakes();
            const bool watched = TIdleWatch::Instance().Park(*this, Developer, state);
            if (watched) WaitWoken(since);
            TIdleWatch::Instance().Unpark(*this);
            // No watch could be made: step again at the next tick, whose Park tries it again.
            if (!watched) WaitTerminated(StepPause);
        } else {
            WaitTerminated(StepPause);
        }
    }
}

// ---- connection state machine ----

namespace {

constexpr auto Acquire = std::memory_order_acquire;
constexpr auto Release = std::memory_order_release;

// Texts of section "Errors" for the statuses that the connect call can end with.
struct TStatusText {
    int Status;
    const char* Key;
    const char* Default;
};
constexpr TStatusText StatusTexts[] = {
    {401, "HttpStatusUnauthorized", "Endpoint password doesn't match the remote password"},
    {403, "HttpStatusTokenExpired", "Error on connection, token expired"},
    {409, "HttpStatusSshNotReady", "Error on connection, server not ready"},
    {410, "HttpStatusUserNotEnable", "This installation is not enabled to use the service"},
    {503, "HttpStatusOneEndpointNotConnected", "One endpoint not connected"},
    {504, "HttpStatusRuntimeConnectionTimeout", "Endpoint connection timeout"},
    {530, "HttpStatusUnableToStartSshServer", "Unable to start SSH server"},
    {THttpInterface::NoServerConnection, "NoConnection", "No connection to server"},
};

std::string ErrorsText(const char* key, const char* defaultText) {
    return UiTextHandler.GetText("Errors", key, defaultText);
}

// The text goes first, the state that announces it after it (release), so the console that sees the state
// (acquire) reads a complete text.
void Publish(TDeveloper& developer, std::string text, TConnectionState next) {
    developer.ErrorText = std::move(text);
    developer.State.store(next, Release);
}

// Stores next only while the state still reads from; true when it did.
bool Replace(std::atomic<TConnectionState>& state, TConnectionState from, TConnectionState next) {
    return state.compare_exchange_strong(from, next, std::memory_order_acq_rel, Acquire);
}

// Ends a step of the connect road: the text, then next unless the console asked for a disconnection while
// the step ran (it tells the service first, so that request must not be lost to a connection coming up).
void Settle(TDeveloper& developer, TConnectionState from, std::string text, TConnectionState next) {
    developer.ErrorText = std::move(text);
    Replace(developer.State, from, next);
}

// Ends a session and destroys it; the text of the teardown, or of a failure on the way.
std::string ReleaseSession(std::unique_ptr<TSSH>& ssh) {
    std::string text;
    try {
        text = ssh->Disconnect();
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
        text = "UE";
    }
    ssh.reset();
    return text;
}

// A failed attempt keeps nothing: a session still held (the failed start's own, or the one a re-request
// replaces) goes with its forwards, and so does the one-time key. The console then sees the error and, when
// the service had granted the connection, tells it that the connection is over.
void Fail(TDeveloper& developer, TConnectionState from, std::string text) {
    if (developer.Ssh) ReleaseSession(developer.Ssh);
    WipeKeyText(developer.SshData.Key);
    Settle(developer, from, std::move(text), TConnectionState::Error);
}

// The console reads the text whenever it sees Error: a text that is already empty is left unwritten.
void ClearErrorText(TDeveloper& developer) {
    if (!developer.ErrorText.empty()) developer.ErrorText.clear();
}

void RequestConnectionData(TDeveloper& developer, const std::stop_token& stop) {
    ClearErrorText(developer);
    // A new attempt: what kept a forward of the last one closed says nothing about this one.
    for (int i = 0; TTunnel* tunnel = developer.GetTunnel(i); ++i)
        tunnel->SetForwardFailure({});
    THttpInterface* http = developer.HttpInterface;
    if (!http) {
        // The console stores the REST client before it asks for a connection; without one there is none.
        Publish(developer, ErrorsText("NoConnection", "No connection to server"), TConnectionState::Error);
        return;
    }
    std::string keyId;
    if (!EncodePathSegment(developer.KeyId, keyId)) {
        // An endpoint without a usable key identifier has no connect address; nothing is sent.
        Publish(developer, ErrorsText("KeyIdValid", "Enter a valid key identifier"), TConnectionState::Error);
        return;
    }
    const std::string url = http->ApiBase() + "/api/v1/endpoint/" + keyId + "/connect";
    std::string body, callError;
    const int status = http->PostLongWait(url, body, 1, callError, stop);
    // A worker told to stop gives the call up and leaves the request as it found it.
    if (stop.stop_requested()) return;
    constexpr auto from = TConnectionState::RequireConnectionData;
    if (status == 200) {
        // Granted: the service now holds the runtime for us, also when its reply cannot be read.
        developer.Grants.fetch_add(1, Release);
        developer.ServiceHolds.store(true, Release);
        if (ParseConnectReply(body, developer, http->ApiHost()))
            Fail(developer, from, ErrorsText("UnableToReadReplay", "Unable to read replay from server"));
        else
            Settle(developer, from, std::move(callError), TConnectionState::StartSsh);
        return;
    }
    for (const auto& row : StatusTexts)
        if (row.Status == status) {
            Fail(developer, from, ErrorsText(row.Key, row.Default));
            return;
        }
    Fail(developer, from, std::move(callError));
}

void StartSession(TDeveloper& developer, const std::stop_token& stop) {
    if (developer.Ssh) {
        // A session still held (a failed start, or a re-request while connected) is torn down completely
        // before the new one opens its forwards. Its teardown closes every tunnel's channel, which also
        // resets the local ports that the connect reply has just chosen: keep those.
        std::vector<std::pair<TTunnel*, int>> chosen;
        for (int i = 0; TTunnel* tunnel = developer.GetTunnel(i); ++i)
            chosen.emplace_back(tunnel, tunnel->LocalPort.load());
        ReleaseSession(developer.Ssh);
        for (const auto& [tunnel, port] : chosen)
            tunnel->LocalPort.store(port);
    }
    developer.Ssh = std::make_unique<TSSH>();
    std::string text = developer.Ssh->Connect(developer, stop);
    // A worker told to stop abandons the connect and leaves the state as it found it.
    if (stop.stop_requested()) return;
    if (!text.empty())
        Fail(developer, TConnectionState::StartSsh, std::move(text));
    else
        Settle(developer, TConnectionState::StartSsh, std::move(text), TConnectionState::OpenTunnels);
}

// Opens the tunnel's local forward and keeps, on the tunnel, why it stayed closed. A port that a socket holds
// without listening (a connection bound to it, one in TIME-WAIT), or that was taken since the reply chose it,
// refuses the listener: the forward moves on to the next free port, so that LocalPort is where it listens.
std::string OpenForward(TDeveloper& developer, TTunnel& tunnel) {
    std::string text =
        developer.Ssh ? developer.Ssh->OpenTunnel(tunnel, true) : std::string("No SSH session");
    while (developer.Ssh && tunnel.LocalPortHeld()) {
        const int next = ChooseLocalPort(developer, tunnel.LocalPort.load() + 1);
        tunnel.LocalPort.store(next);
        if (next < 0) break;
        text = developer.Ssh->OpenTunnel(tunnel, true);
    }
    if (tunnel.IsForwardOpen()) {
        text.clear();
    } else if (tunnel.LocalPort.load() < 0) {
        text = "No free local port for the tunnel";
    } else if (text.empty()) {
        text = "The tunnel could not be opened";
    }
    tunnel.SetForwardFailure(text);
    return text;
}

void OpenForwards(TDeveloper& developer) {
    // Every tunnel is tried; the text that remains is the last tunnel's, each tunnel keeps its own. A tunnel
    // whose forward failed is simply not connected, but a connection without any open forward carries
    // nothing: that is a failure.
    std::string text;
    int tunnels = 0;
    int open = 0;
    for (int i = 0; TTunnel* tunnel = developer.GetTunnel(i); ++i) {
        ++tunnels;
        text = OpenForward(developer, *tunnel);
        open += tunnel->IsForwardOpen();
    }
    if (tunnels > 0 && open == 0) {
        if (text.empty()) text = "No tunnel could be opened";
        Fail(developer, TConnectionState::OpenTunnels, std::move(text));
    } else {
        Settle(developer, TConnectionState::OpenTunnels, std::move(text), TConnectionState::Connected);
    }
}

// Teardown of Disconnection and NotConnected: closes every forward and the session when there is one. The
// one-time key goes too, also when the teardown came before the session started.
void TearDown(TDeveloper& developer) {
    if (developer.Ssh) developer.ErrorText = ReleaseSession(developer.Ssh);
    WipeKeyText(developer.SshData.Key);
}

} // namespace

void TDeveloper::ConnectionStep(TConnectionThread& thread) {
    switch (State.load(Acquire)) {
    case TConnectionState::Connected:
        // A request that the console stored during the check stays for the next step.
        if ((!Ssh || !Ssh->Connected()) &&
            Replace(State, TConnectionState::Connected, TConnectionState::Disconnection))
            ConnectionLost.store(true, Release);
        break;
    case TConnectionState::Idle:
        ClearErrorText(*this);
        break;
    case TConnectionState::RequireConnectionData:
        RequestConnectionData(*this, thread.StopToken());
        break;
    case TConnectionState::StartSsh:
        StartSession(*this, thread.StopToken());
        break;
    case TConnectionState::OpenTunnels:
        OpenForwards(*this);
        break;
    case TConnectionState::Disconnection:
        TearDown(*this);
        State.store(TConnectionState::Idle, Release);
        break;
    case TConnectionState::NotConnected:
        // Nothing stores this state; its teardown stays in it (the store publishes the teardown and keeps a
        // request that the console stored meanwhile).
        TearDown(*this);
        Replace(State, TConnectionState::NotConnected, TConnectionState::NotConnected);
        break;
    case TConnectionState::Error:
        break;
    }
    // An acknowledgement is consumed in every state and turns only an error back to Idle; the exchange keeps
    // a request that the console stored meanwhile.
    if (ErrorAcknowledged.exchange(false, std::memory_order_acq_rel))
        Replace(State, TConnectionState::Error, TConnectionState::Idle);
}

// ---- end of connection state machine ----

} // namespace qv
