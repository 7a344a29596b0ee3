#include "System.h"

#include "Connection.h"
#include "Helpers.h"
#include "Httpinterface.h"
#include "Jsonparser.h"
#include "Ssh.h"
#include "SshForwarding.h"
#include "SshKey.h"
#include "Uitxthdl.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

namespace qv {

// ---- TTunnel ----

TTunnel::TTunnel() = default;

TTunnel::~TTunnel() {
    if (!HasChannel()) return;
    try {
        Close();
    } catch (...) {
        // a channel that fails to stop is dropped anyway
    }
}

int TTunnel::GetConnectionCount() const {
    std::shared_lock lock(Lock);
    return ConnectionCount;
}

bool TTunnel::IsForwardOpen() const {
    std::lock_guard lock(ChannelMutex);
    return Channel && Channel->Connected();
}

bool TTunnel::HasChannel() const {
    std::lock_guard lock(ChannelMutex);
    return Channel != nullptr;
}

bool TTunnel::LocalPortHeld() const {
    std::lock_guard lock(ChannelMutex);
    return Channel && Channel->PortHeld();
}

std::string TTunnel::ForwardFailure() const {
    std::lock_guard lock(ChannelMutex);
    return Failure;
}

void TTunnel::SetForwardFailure(std::string text) {
    std::lock_guard lock(ChannelMutex);
    Failure = std::move(text);
}

// ---- TEndpoint ----

TEndpoint::TEndpoint(std::string keyId, std::string name, std::string location) {
    Init(std::move(keyId), std::move(name), std::move(location));
}

void TEndpoint::Init(std::string keyId, std::string name, std::string location) {
    KeyId = std::move(keyId);
    Name = std::move(name);
    Location = std::move(location);
    Status = StatusOffline;
    SshData = {};
}

TEndpoint::~TEndpoint() {
    // The worker uses every other field, so it goes first (a TDeveloper has already stopped it).
    StopConnectionThread();
    if (Ssh) {
        try {
            Ssh->Disconnect();
        } catch (...) {
        }
        Ssh.reset();
    }
    WipeKeyText(SshData.Key);
    for (auto& tunnel : Tunnels)
        tunnel.reset();
    Tunnels.clear();
}

void TEndpoint::StopConnectionThread() {
    if (!ConnectionThread) return;
    ConnectionThread->Terminate();
    ConnectionThread->WaitFor();
    ConnectionThread.reset();
}

std::string TEndpoint::GetDisplayKeyId() const {
    if (KeyId.empty()) return {};
    return KeyId.substr(0, 7) + "-" + (KeyId.size() > 7 ? KeyId.substr(7, 4) : std::string());
}

void TEndpoint::SetKeyId(const std::string& text) {
    KeyId = ToStoredKeyId(text);
}

TTunnel* TEndpoint::AppendTunnel(std::unique_ptr<TTunnel>&& tunnel) {
    if (!TunnelChangeError().empty()) return nullptr;
    std::unique_lock lock(TunnelLock);
    Tunnels.push_back(std::move(tunnel));
    return Tunnels.back().get();
}

std::unique_ptr<TTunnel> TEndpoint::RemoveTunnel(const TTunnel* tunnel) {
    if (!TunnelChangeError().empty()) return nullptr;
    std::unique_lock lock(TunnelLock);
    for (auto it = Tunnels.begin(); it != Tunnels.end(); ++it) {
        if (it->get() != tunnel) continue;
        auto removed = std::move(*it);
        Tunnels.erase(it);
        return removed;
    }
    return nullptr;
}

int TEndpoint::GetTunnelCount() const {
    std::shared_lock lock(TunnelLock);
    return static_cast<int>(Tunnels.size());
}

TTunnel* TEndpoint::GetTunnel(int index) const {
    std::shared_lock lock(TunnelLock);
    if (index < 0 || static_cast<std::size_t>(index) >= Tunnels.size()) return nullptr;
    return Tunnels[static_cast<std::size_t>(index)].get();
}

TTunnel* TEndpoint::FindTunnel(const std::string& id) const {
    std::shared_lock lock(TunnelLock);
    for (const auto& tunnel : Tunnels)
        if (tunnel->Id == id) return tunnel.get();
    return nullptr;
}

TTunnel* TEndpoint::FindTunnelByLocalPort(int port) const {
    std::shared_lock lock(TunnelLock);
    for (const auto& tunnel : Tunnels)
        if (tunnel->LocalPort == port) return tunnel.get();
    return nullptr;
}

int TEndpoint::GetConnectionCount() const {
    std::shared_lock lock(TunnelLock);
    int count = 0;
    for (const auto& tunnel : Tunnels)
        count += tunnel->GetConnectionCount();
    return count;
}

// ---- TDeveloper ----

TDeveloper::TDeveloper(std::string keyId, std::string name, std::string location)
    : TEndpoint(std::move(keyId), std::move(name), std::move(location)) {
    // Every field above has its initial value before the worker may look at it.
    ConnectionThread = std::make_unique<TConnectionThread>(*this);
    ConnectionThread->StartWhenNeeded();
}

TDeveloper::~TDeveloper() {
    StopConnectionThread();
}

std::string TDeveloper::TunnelChangeError() const {
    if (State.load(std::memory_order_acquire) == TConnectionState::Idle) return {};
    return UiTextHandler.GetText(
        "Errors", "TunnelsInUse",
        "The tunnels cannot be changed while the endpoint is connected. Disconnect it "
        "first.");
}

// ---- TRuntime ----

TRuntime::TRuntime(std::string keyId) : TEndpoint(std::move(keyId)) {}

// ---- TEndpoints ----

TEndpoints::TEndpoints() = default;

TEndpoints::~TEndpoints() {
    for (auto& endpoint : Items)
        endpoint.reset();
    Items.clear();
}

int TEndpoints::GetCount() const {
    std::shared_lock lock(Lock);
    return static_cast<int>(Items.size());
}

TEndpoint* TEndpoints::GetEndpoint(int index) const {
    std::shared_lock lock(Lock);
    if (index < 0 || static_cast<std::size_t>(index) >= Items.size()) return nullptr;
    return Items[static_cast<std::size_t>(index)].get();
}

TEndpoint* TEndpoints::Append(std::unique_ptr<TEndpoint> endpoint) {
    std::unique_lock lock(Lock);
    Items.push_back(std::move(endpoint));
    return Items.back().get();
}

void TEndpoints::StopWorkers() {
    // Only the main thread changes the list, so the workers stay put once the lock is released; they are
    // all asked first, so that their network calls end together rather than one after the other.
    std::vector<TConnectionThread*> workers;
    {
        std::shared_lock lock(Lock);
        for (const auto& endpoint : Items)
            if (endpoint->ConnectionThread) workers.push_back(endpoint->ConnectionThread.get());
    }
    for (TConnectionThread* worker : workers)
        worker->Terminate();
    for (TConnectionThread* worker : workers)
        worker->WaitFor();
}

void TEndpoints::CloseSessions() {
    std::shared_lock lock(Lock);
    for (const auto& endpoint : Items) {
        if (!endpoint->Ssh) continue;
        try {
            endpoint->Ssh->Disconnect(false);
        } catch (...) {
        }
        endpoint->Ssh.reset();
        WipeKeyText(endpoint->SshData.Key);
    }
}

TEndpoint* TEndpoints::FindByKeyId(const std::string& keyId) const {
    std::shared_lock lock(Lock);
    for (const auto& endpoint : Items)
        if (endpoint->KeyId == keyId) return endpoint.get();
    return nullptr;
}

namespace {

// At least two digits, zero-padded, the minus sign in front of the padding.
std::string TwoDigits(long long value) {
    char text[32];
    if (value < 0)
        std::snprintf(text, sizeof text, "-%02llu", 0ULL - static_cast<unsigned long long>(value));
    else
        std::snprintf(text, sizeof text, "%02lld", value);
    return text;
}

} // namespace

std::string TEndpoints::GetRemainingTimeText() const {
    double seconds = RemainingTime.count();
    // Figures come from the service: keep the arithmetic inside the range of a whole number.
    constexpr double limit = 9.0e15;
    if (!std::isfinite(seconds)) seconds = std::isnan(seconds) ? 0 : std::copysign(limit, seconds);
    seconds = std::clamp(seconds, -limit, limit);
    const auto hours = static_cast<long long>(std::trunc(seconds / 3600));
    const auto minutes =
        static_cast<long long>(std::trunc((seconds - static_cast<double>(hours) * 3600) / 60));
    return TwoDigits(hours) + ":" + TwoDigits(minutes);
}

double TEndpoints::GetRemainingDataPercent() const {
    if (TotalData <= 0 || RemainingData <= 0) return 0;
    return RemainingData * 100 / TotalData;
}

// ---- REST operations ----
// Each sends one request with one attempt and changes the model only when the service has accepted it. The
// REST client's request lock is taken after any model lock, never the reverse.

namespace {

std::string KeyIdRefusal(const TUiTextHandler& texts) {
    return texts.GetText("Errors", "KeyIdValid", "Enter a valid key identifier");
}

std::string TunnelIdRefusal(const TUiTextHandler& texts) {
    return texts.GetText("Errors", "TunnelIdValid", "The tunnel is not known to the service");
}

// The endpoint's REST address; false when its key identifier cannot name one (empty, "." or ".."), so that
// no request reaches the collection or another path. Identifiers are percent-encoded as path segments.
bool EndpointUrl(const THttpInterface& http, const TEndpoint& endpoint, std::string& url) {
    std::string segment;
    if (!EncodePathSegment(endpoint.KeyId, segment)) return false;
    url = http.ApiBase() + "/api/v1/endpoint/" + segment;
    return true;
}

bool TunnelUrl(const THttpInterface& http, const TEndpoint& endpoint, const TTunnel& tunnel,
               std::string& url) {
    std::string segment;
    if (!EndpointUrl(http, endpoint, url) || !EncodePathSegment(tunnel.Id, segment)) return false;
    url += "/tunnel/" + segment;
    return true;
}

// What refuses a tunnel request before it is sent: the endpoint's key identifier first, then the tunnel's id.
std::string TunnelRefusal(const TEndpoint& endpoint, const TTunnel& tunnel, const TUiTextHandler& texts) {
    std::string segment;
    if (!EncodePathSegment(endpoint.KeyId, segment)) return KeyIdRefusal(texts);
    if (!EncodePathSegment(tunnel.Id, segment)) return TunnelIdRefusal(texts);
    return {};
}

} // namespace

std::string TEndpoints::Load(THttpInterface& http) {
    std::string reply, errorText;
    if (http.Get(http.ApiBase() + "/api/v1/endpoint", reply, 1, false, errorText) == 1) return errorText;
    ParseEndpointList(reply, *this); // a reply that cannot be read is not reported
    return errorText;
}

std::string TEndpoints::RefreshStatus(THttpInterface& http) {
    TStatusList statuses;
    std::string errorText = FetchStatus(http, statuses);
    ApplyStatus(statuses);
    return errorText;
}

std::string TEndpoints::FetchStatus(THttpInterface& http, TStatusList& statuses, std::stop_token cancel) {
    statuses.clear();
    std::string reply, errorText;
    if (http.Get(http.ApiBase() + "/api/v1/endpoint", reply, 1, false, errorText, std::move(cancel)) == 1)
        return errorText;
    TEndpoints listed;
    if (ParseEndpointList(reply, listed)) return errorText;
    for (int i = 0; i < listed.GetCount(); ++i) {
        const TEndpoint* fresh = listed.GetEndpoint(i);
        statuses.emplace_back(fresh->KeyId, fresh->Status);
    }
    return errorText;
}

void TEndpoints::ApplyStatus(const TStatusList& statuses) {
    for (const auto& [keyId, status] : statuses)
        if (TEndpoint* own = FindByKeyId(keyId)) own->Status = status;
}

std::string TEndpoints::AddEndpoint(std::unique_ptr<TDeveloper>& endpoint, THttpInterface& http,
                                    const TUiTextHandler& texts) {
    std::string url;
    if (!EndpointUrl(http, *endpoint, url)) return KeyIdRefusal(texts);
    std::string body = BuildEndpointJson(*endpoint, true), errorText;
    int status = 0, replyStatus = 0;
    int result = http.Post(url, body, 1, status, errorText, &replyStatus);
    if (result == 200) {
        if (!ParseEndpointReply(body, *endpoint, true))
            Append(std::move(endpoint));
        else // never an empty text for an endpoint that is not in the list
            errorText = texts.GetText("Errors", "UnableToReadReplay", "Unable to read replay from server");
    } else if (result == 1 && replyStatus == 404) {
        // Only this request's own 404: the held status may still read one of an earlier request.
        errorText = KeyIdRefusal(texts);
    }
    return errorText;
}

std::string TEndpoints::UpdateEndpoint(TDeveloper& endpoint, THttpInterface& http,
                                       const TUiTextHandler& texts) {
    std::string url;
    if (!EndpointUrl(http, endpoint, url)) return KeyIdRefusal(texts);
    std::string body = BuildEndpointJson(endpoint, false), errorText;
    int status = 0;
    if (http.Post(url, body, 1, status, errorText) != 1)
        ParseEndpointReply(body, endpoint, false); // the endpoint keeps its own tunnels
    return errorText;
}

std::string TEndpoints::DeleteEndpoint(const TEndpoint* endpoint, THttpInterface& http,
                                       const TUiTextHandler& texts) {
    std::string url;
    if (!EndpointUrl(http, *endpoint, url)) return KeyIdRefusal(texts);
    std::string body, errorText;
    if (http.Delete(url, body, 1, errorText) != 204) return errorText;
    std::unique_ptr<TEndpoint> removed;
    {
        std::unique_lock lock(Lock);
        auto found = std::find_if(Items.begin(), Items.end(),
                                  [endpoint](const auto& item) { return item.get() == endpoint; });
        if (found != Items.end()) {
            removed = std::move(*found);
            Items.erase(found);
        }
    }
    // Destroyed outside the list lock: stopping its worker can take up to the worker's pause.
    removed.reset();
    return errorText;
}

std::string TEndpoint::AddTunnel(std::unique_ptr<TTunnel>& tunnel, THttpInterface& http,
                                 const TUiTextHandler& texts) {
    if (std::string refused = TunnelChangeError(); !refused.empty()) return refused;
    std::string url;
    if (!EndpointUrl(http, *this, url)) return KeyIdRefusal(texts);
    std::string body = BuildTunnelJson(*tunnel), errorText;
    int status = 0;
    if (http.Post(url + "/tunnel", body, 1, status, errorText) == 200) {
        ParseTunnelReply(body, *tunnel); // appended even when the reply cannot be read completely
        AppendTunnel(std::move(tunnel));
    }
    return errorText;
}

std::string TEndpoint::UpdateTunnel(TTunnel& tunnel, THttpInterface& http, const TUiTextHandler& texts) {
    if (std::string refused = TunnelChangeError(); !refused.empty()) return refused;
    std::string url;
    if (!TunnelUrl(http, *this, tunnel, url)) return TunnelRefusal(*this, tunnel, texts);
    std::string body = BuildTunnelJson(tunnel), errorText;
    int status = 0;
    int result = http.Post(url, body, 1, status, errorText);
    std::unique_lock lock(TunnelLock);
    if (result == 200) ParseTunnelReply(body, tunnel);
    return errorText;
}

std::string TEndpoint::DeleteTunnel(const TTunnel* tunnel, THttpInterface& http,
                                    const TUiTextHandler& texts) {
    if (std::string refused = TunnelChangeError(); !refused.empty()) return refused;
    std::string body = BuildTunnelJson(*tunnel), errorText;
    std::unique_ptr<TTunnel> removed;
    // Held across the request: the worker reading the list waits until the tunnel is gone.
    std::unique_lock lock(TunnelLock);
    auto found = std::find_if(Tunnels.begin(), Tunnels.end(),
                              [tunnel](const auto& item) { return item.get() == tunnel; });
    if (found == Tunnels.end()) return {};
    std::string url;
    if (!TunnelUrl(http, *this, *tunnel, url)) return TunnelRefusal(*this, *tunnel, texts);
    if (http.Delete(url, body, 1, errorText) == 204) {
        removed = std::move(*found);
        Tunnels.erase(found);
    }
    lock.unlock();
    return errorText;
}

// ---- forwarding operations ----

std::string TTunnel::Open(TSSH& ssh, bool local) {
    // A forward still running for this tunnel ends first; the ports stay as the caller set them.
    std::shared_ptr<TForwardChannel> old;
    {
        std::lock_guard lock(ChannelMutex);
        old = std::move(Channel);
    }
    if (old) old->Disconnect();
    auto channel =
        local ? std::make_shared<TForwardChannel>(true, LocalPort.load(), "127.0.0.1", ServerPort.load())
              : std::make_shared<TForwardChannel>(false, ServerPort.load(), Ip, Port);
    channel->OnSocketConnect = [this](const std::string& remote) { ChannelSocketConnect(remote); };
    channel->OnSocketDisconnect = [this](const std::string& remote) { ChannelSocketDisconnect(remote); };
    {
        std::lock_guard lock(ChannelMutex);
        Channel = channel;
    }
    try {
        return ssh.StartForward(channel);
    } catch (const std::exception& e) {
        return e.what();
    }
}

std::string TTunnel::Close() {
    std::string text;
    std::shared_ptr<TForwardChannel> channel;
    {
        // Taken out first: from here on the forward reads as closed.
        std::lock_guard lock(ChannelMutex);
        channel = std::move(Channel);
    }
    if (channel) {
        // Stopping the forward ends its connections with their disconnect events before the handlers go.
        try {
            text = channel->Disconnect();
        } catch (const std::exception& e) {
            text = e.what();
        }
        channel->OnSocketConnect = nullptr;
        channel->OnSocketDisconnect = nullptr;
    }
    LocalPort = -1;
    return text;
}

void TTunnel::ChannelSocketConnect(const std::string&) {
    std::unique_lock lock(Lock);
    ++ConnectionCount;
}

void TTunnel::ChannelSocketDisconnect(const std::string&) {
    std::unique_lock lock(Lock);
    --ConnectionCount;
}

std::string TRuntime::Connect(std::stop_token stop) {
    try {
        // A session still held (a connect order while connected) is torn down completely first: its
        // forwards, listeners and connections end before the new session opens anything.
        Ssh.reset();
        Ssh = std::make_unique<TSSH>();
        return Ssh->Connect(*this, std::move(stop));
    } catch (const std::exception& e) {
        return e.what();
    }
}

std::string TRuntime::OpenTunnel(TTunnel& tunnel, std::chrono::steady_clock::time_point deadline,
                                 std::stop_token stop) {
    if (!Ssh) return "No SSH session";
    try {
        return Ssh->OpenTunnel(tunnel, false, deadline, std::move(stop));
    } catch (const std::exception& e) {
        return e.what();
    }
}

std::string TRuntime::Disconnect(bool cancelForwards) {
    std::string text;
    if (Ssh) {
        try {
            text = Ssh->Disconnect(cancelForwards);
        } catch (const std::exception& e) {
            text = e.what();
        }
        Ssh.reset();
    }
    WipeKeyText(SshData.Key); // the one-time key served this connection only
    // The runtime's tunnels exist for one connection only.
    std::vector<std::unique_ptr<TTunnel>> dropped;
    {
        std::unique_lock lock(TunnelLock);
        while (!Tunnels.empty()) {
            dropped.push_back(std::move(Tunnels.back()));
            Tunnels.pop_back();
        }
    }
    for (auto& tunnel : dropped)
        tunnel.reset();
    return text;
}

// ---- end of forwarding operations ----

} // namespace qv
