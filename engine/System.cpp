#include "System.h"

#include "Connection.h"
#include "Helpers.h"
#include "Ssh.h"
#include "SshForwarding.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

namespace qv {

// ---- TTunnel ----

TTunnel::TTunnel() = default;

TTunnel::~TTunnel() {
    if (!Channel) return;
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

void TEndpoint::SetKeyId(const std::string& text) { KeyId = ToStoredKeyId(text); }

TTunnel* TEndpoint::AppendTunnel(std::unique_ptr<TTunnel> tunnel) {
    std::unique_lock lock(TunnelLock);
    Tunnels.push_back(std::move(tunnel));
    return Tunnels.back().get();
}

std::unique_ptr<TTunnel> TEndpoint::RemoveTunnel(const TTunnel* tunnel) {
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
    ConnectionThread->Start();
}

TDeveloper::~TDeveloper() {
    StopConnectionThread();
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

// ---- forwarding operations ----

std::string TTunnel::Open(TSSH& ssh, bool local) {
    // A forward still running for this tunnel ends first; the ports stay as the caller set them.
    if (Channel) {
        Channel->Disconnect();
        Channel.reset();
    }
    auto channel = local ? std::make_shared<TForwardChannel>(true, LocalPort.load(), "127.0.0.1", ServerPort.load())
                         : std::make_shared<TForwardChannel>(false, ServerPort.load(), Ip, Port);
    Channel = channel;
    channel->OnSocketConnect = [this](const std::string& remote) { ChannelSocketConnect(remote); };
    channel->OnSocketDisconnect = [this](const std::string& remote) { ChannelSocketDisconnect(remote); };
    try {
        return ssh.StartForward(channel);
    } catch (const std::exception& e) {
        return e.what();
    }
}

std::string TTunnel::Close() {
    std::string text;
    if (Channel) {
        // Stopping the forward ends its connections with their disconnect events before the handlers go.
        try {
            text = Channel->Disconnect();
        } catch (const std::exception& e) {
            text = e.what();
        }
        Channel->OnSocketConnect = nullptr;
        Channel->OnSocketDisconnect = nullptr;
        Channel.reset();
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

std::string TRuntime::Connect() {
    try {
        // A session still held (a connect order while connected) is torn down completely first: its
        // forwards, listeners and connections end before the new session opens anything.
        Ssh.reset();
        Ssh = std::make_unique<TSSH>();
        return Ssh->Connect(*this);
    } catch (const std::exception& e) {
        return e.what();
    }
}

std::string TRuntime::OpenTunnel(TTunnel& tunnel) {
    if (!Ssh) return "No SSH session";
    try {
        return Ssh->OpenTunnel(tunnel, false);
    } catch (const std::exception& e) {
        return e.what();
    }
}

std::string TRuntime::Disconnect() {
    std::string text;
    if (Ssh) {
        try {
            text = Ssh->Disconnect();
        } catch (const std::exception& e) {
            text = e.what();
        }
        Ssh.reset();
    }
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
