// The SSH session of an endpoint; see Ssh.h.
#include "Ssh.h"

#include "SshForwarding.h"
#include "SshHandshake.h"
#include "SshKey.h"
#include "System.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <fstream>
#include <libssh/libssh.h>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

namespace qv {

namespace {

const char* const UserName = "ovik";

std::mutex DefaultKnownHostsMutex;
std::string DefaultKnownHosts;
std::atomic<int> Timeout{15};

// The host as a known_hosts line writes it: "host" on port 22, "[host]:port" otherwise.
std::string KnownHostsName(const std::string& host, int port) {
    return port == 22 ? host : "[" + host + "]:" + std::to_string(port);
}

// The key of a known_hosts line's fields after its host patterns ("type base64 [comment]"); null when it
// cannot be read.
ssh_key LineKey(std::istringstream& fields) {
    std::string type, base64;
    if (!(fields >> type >> base64)) return nullptr;
    ssh_key key = nullptr;
    const ssh_keytypes_e keyType = ssh_key_type_from_name(type.c_str());
    if (keyType == SSH_KEYTYPE_UNKNOWN ||
        ssh_pki_import_pubkey_base64(base64.c_str(), keyType, &key) != SSH_OK)
        return nullptr;
    return key;
}

// The keys held for the server in the file; the caller frees them. A key that any "@revoked" line names is
// never among them, whatever other lines say and whichever hosts the revoking line names: a revoked key must
// not be trusted anywhere.
std::vector<ssh_key> TrustedKeys(const std::string& file, const std::string& host, int port) {
    std::vector<ssh_key> keys, revoked;
    if (file.empty()) return keys;
    std::ifstream in(file);
    std::string line;
    std::string name = KnownHostsName(host, port);
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        if (line[start] == '@') {
            // Markers: "@revoked" names a key never to accept; "@cert-authority" trusts no key of its own
            // here.
            std::istringstream fields(line.substr(start));
            std::string marker, hosts;
            fields >> marker >> hosts;
            if (marker == "@revoked")
                if (ssh_key key = LineKey(fields)) revoked.push_back(key);
            continue;
        }
        ssh_knownhosts_entry* entry = nullptr;
        if (ssh_known_hosts_parse_line(name.c_str(), line.c_str() + start, &entry) == SSH_OK && entry) {
            ssh_key copy = entry->publickey ? ssh_key_dup(entry->publickey) : nullptr;
            if (copy) keys.push_back(copy);
        }
        ssh_knownhosts_entry_free(entry);
    }
    std::erase_if(keys, [&](ssh_key key) {
        for (ssh_key bad : revoked)
            if (ssh_key_cmp(key, bad, SSH_KEY_CMP_PUBLIC) == 0) {
                ssh_key_free(key);
                return true;
            }
        return false;
    });
    for (ssh_key bad : revoked)
        ssh_key_free(bad);
    return keys;
}

} // namespace

// A key shared by the storage and whoever still uses it: removed from the storage, it lives on until a
// connect in progress is done with it.
using TSharedKey = std::shared_ptr<ssh_key_struct>;

// The in-memory key storage: named keys, guarded because the host-key handler runs on the I/O thread.
class TKeyStorage {
public:
    void Set(const std::string& name, TSharedKey key) {
        std::lock_guard lock(Mutex);
        Keys[name] = std::move(key);
    }
    // Stores a copy of the key under the name unless a usable key is held there already.
    std::string AddCopyIfAbsent(const std::string& name, ssh_key key) {
        std::lock_guard lock(Mutex);
        auto it = Keys.find(name);
        if (it != Keys.end() && it->second && ssh_key_is_public(it->second.get())) return {};
        ssh_key copy = ssh_key_dup(key);
        if (copy == nullptr) return "Cannot store the SSH server's host key";
        Keys[name] = TSharedKey(copy, ssh_key_free);
        return {};
    }
    void Remove(const std::string& name) {
        std::lock_guard lock(Mutex);
        Keys.erase(name);
    }
    bool Has(const std::string& name) const {
        std::lock_guard lock(Mutex);
        auto it = Keys.find(name);
        return it != Keys.end() && it->second;
    }
    std::string PublicText(const std::string& name) const {
        std::lock_guard lock(Mutex);
        auto it = Keys.find(name);
        if (it == Keys.end() || it->second == nullptr) return {};
        char* base64 = nullptr;
        if (ssh_pki_export_pubkey_base64(it->second.get(), &base64) != SSH_OK || base64 == nullptr) return {};
        std::string text = std::string(ssh_key_type_to_char(ssh_key_type(it->second.get()))) + " " + base64;
        ssh_string_free_char(base64);
        return text;
    }

private:
    mutable std::mutex Mutex;
    std::map<std::string, TSharedKey> Keys;
};

struct TSSH::Impl {
    // Client, Endpoint and Disconnects are read and written under ClientMutex: a Disconnect from another
    // thread either finds the client of a connect in progress and cancels it, or is counted before that
    // connect stores its client, which then gives up.
    std::mutex ClientMutex;
    std::shared_ptr<TSshClient> Client; // created by every Connect
    TKeyStorage KeyStorage;
    TEndpoint* Endpoint = nullptr; // not owned
    std::uint64_t Disconnects = 0;
    std::string KnownHostsFile;
    // The deadline of the OpenTunnel call in progress; none outside one.
    std::chrono::steady_clock::time_point Deadline = std::chrono::steady_clock::time_point::max();

    // Host-key handler: keeps a copy of the refused key under "public"; the key is refused anyway.
    std::string ServerKeyValidate(ssh_key offered) { return KeyStorage.AddCopyIfAbsent("public", offered); }

    std::shared_ptr<TSshClient> CurrentClient() {
        std::lock_guard lock(ClientMutex);
        return Client;
    }
    TEndpoint* CurrentEndpoint() {
        std::lock_guard lock(ClientMutex);
        return Endpoint;
    }

    // The connect keeps its own share of the key: a Disconnect meanwhile removes it from the storage only.
    std::string ImportPrivateKey(const TEndpoint& endpoint, TSharedKey& imported) {
        ssh_key key = nullptr;
        std::string text = ImportPrivateKeyText(endpoint.SshData.Key, &key);
        if (!text.empty()) return text;
        imported = TSharedKey(key, ssh_key_free);
        KeyStorage.Set("private", imported);
        return {};
    }

    // A client of an earlier connect of this session ends first, with its forwards. None when a Disconnect
    // came since the connect began (`disconnects` is the count it saw then).
    std::shared_ptr<TSshClient> CreateClient(std::uint64_t disconnects) {
        if (auto old = CurrentClient()) old->Disconnect();
        auto client = TSshClient::Create();
        std::lock_guard lock(ClientMutex);
        if (Disconnects != disconnects) return nullptr;
        Client = client;
        return client;
    }

    bool DisconnectedSince(std::uint64_t disconnects) {
        std::lock_guard lock(ClientMutex);
        return Disconnects != disconnects;
    }
};

TSSH::TSSH(std::string knownHostsFile) : Impl_(std::make_unique<Impl>()) {
    Impl_->KnownHostsFile = std::move(knownHostsFile);
}

TSSH::~TSSH() {
    try {
        if (auto client = Impl_->CurrentClient()) client->Disconnect();
        std::lock_guard lock(Impl_->ClientMutex);
        Impl_->Client.reset();
    } catch (...) {
    }
}

void TSSH::SetDefaultKnownHostsFile(const std::string& path) {
    std::lock_guard lock(DefaultKnownHostsMutex);
    DefaultKnownHosts = path;
}

std::string TSSH::DefaultKnownHostsFile() {
    std::lock_guard lock(DefaultKnownHostsMutex);
    return DefaultKnownHosts;
}

void TSSH::SetTimeoutSeconds(int seconds) {
    Timeout.store(seconds > 0 ? seconds : 15);
}

int TSSH::TimeoutSeconds() {
    return Timeout.load();
}

std::string TSSH::Connect(TEndpoint& endpoint, std::stop_token stop) {
    try {
        std::uint64_t disconnects = 0;
        {
            std::lock_guard lock(Impl_->ClientMutex);
            Impl_->Endpoint = &endpoint;
            disconnects = Impl_->Disconnects;
        }
        TSharedKey privateKey;
        if (auto text = Impl_->ImportPrivateKey(endpoint, privateKey); !text.empty()) return text;
        auto client = Impl_->CreateClient(disconnects);
        if (!client) {
            // A Disconnect came first and may have found no key yet to remove.
            Impl_->KeyStorage.Remove("private");
            return AbandonedText;
        }
        // A stop abandons the connect wherever it waits for the server.
        std::stop_callback onStop(stop, [client] { client->Abandon(); });

        TSshClientSettings settings;
        settings.Host = endpoint.SshData.Host;
        settings.Port = endpoint.SshData.Port;
        settings.User = UserName;
        settings.TimeoutSeconds = TimeoutSeconds();
        settings.PrivateKey = privateKey.get();
        std::string file = Impl_->KnownHostsFile.empty() ? DefaultKnownHostsFile() : Impl_->KnownHostsFile;
        std::vector<ssh_key> trusted = TrustedKeys(file, settings.Host, settings.Port);
        settings.TrustedKeys.assign(trusted.begin(), trusted.end());
        settings.OnUntrustedKey = [impl = Impl_.get()](ssh_key offered) {
            return impl->ServerKeyValidate(offered);
        };
        std::string text = client->Connect(settings);
        for (auto key : trusted)
            ssh_key_free(key);
        // A Disconnect that came as the connect ended has ended the session again.
        if (text.empty() && Impl_->DisconnectedSince(disconnects)) return AbandonedText;
        return text;
    } catch (const std::exception& e) {
        return e.what();
    }
}

std::string TSSH::Disconnect(bool cancelForwards) {
    std::string text;
    std::shared_ptr<TSshClient> client;
    {
        // A connect in progress on another thread that has not stored its client yet gives up when it does.
        std::lock_guard lock(Impl_->ClientMutex);
        ++Impl_->Disconnects;
        client = Impl_->Client;
    }
    // A connect in progress on another thread is abandoned first, so that nothing below waits for it.
    if (client) client->Cancel();
    if (!cancelForwards) {
        // Ended first, the client leaves the tunnels nothing to ask the server.
        try {
            if (client) text += client->Disconnect(false);
        } catch (const std::exception& e) {
            text += e.what();
        }
    }
    if (TEndpoint* endpoint = Impl_->CurrentEndpoint()) {
        for (int i = 0; i < endpoint->GetTunnelCount(); ++i) {
            TTunnel* tunnel = endpoint->GetTunnel(i);
            if (tunnel == nullptr) continue;
            try {
                text += tunnel->Close();
            } catch (const std::exception& e) {
                text += e.what();
            }
        }
    }
    try {
        if (client) text += client->Disconnect();
    } catch (const std::exception& e) {
        text += e.what();
    }
    Impl_->KeyStorage.Remove("private");
    Impl_->KeyStorage.Remove("public");
    return text;
}

std::string TSSH::OpenTunnel(TTunnel& tunnel, bool local, std::chrono::steady_clock::time_point deadline,
                             std::stop_token stop) {
    // The tunnel asks back through StartForward, which takes the deadline from here.
    Impl_->Deadline = deadline;
    std::string text;
    // A stop gives the session up while the server is asked for the forward.
    std::stop_callback onStop(stop, [client = Impl_->CurrentClient()] {
        if (client) client->Abandon();
    });
    try {
        text = tunnel.Open(*this, local);
    } catch (const std::exception& e) {
        text = e.what();
    }
    Impl_->Deadline = std::chrono::steady_clock::time_point::max();
    return text;
}

void TSSH::Abandon() {
    if (const auto client = Impl_->CurrentClient()) client->Abandon();
}

bool TSSH::Connected() const {
    const auto client = Impl_->CurrentClient();
    return client && client->Connected();
}

std::string TSSH::StartForward(const std::shared_ptr<TForwardChannel>& channel) {
    const auto client = Impl_->CurrentClient();
    if (!client) return "The SSH session is not connected";
    return client->Start(channel, Impl_->Deadline);
}

bool TSSH::HasKey(const std::string& name) const {
    return Impl_->KeyStorage.Has(name);
}

std::string TSSH::GetPublicKeyText(const std::string& name) const {
    return Impl_->KeyStorage.PublicText(name);
}

} // namespace qv
