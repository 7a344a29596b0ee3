#pragma once
// Starts a fresh stand-in of the cloud service for one test: its own temporary folder, free ports, its own CA
// and SSH host key. The stand-in stops with this object (and with the test process, should that die first).

#include "Config.h"

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qv {

class TServiceSim {
public:
    // Accounts of the default seed: a developer account that lists two endpoints (RT-00000001 with the
    // password "secret" and a VNC tunnel, RT-00000002 without password and an HTTP tunnel), and two runtimes
    // that no account lists yet (RT-00000003, RT-00000004).
    static constexpr const char* DefaultAccount = "DV-00000001";
    static constexpr const char* DefaultRuntime = "RT-00000001";
    static constexpr const char* DefaultRuntimePassword = "secret";

    // seed: null for the default seed, else the whole seed (see service-sim/README.md). Throws
    // std::runtime_error with the stand-in's own output when it does not become ready within 30 s.
    explicit TServiceSim(const nlohmann::json& seed = nullptr);
    ~TServiceSim();
    TServiceSim(const TServiceSim&) = delete;
    TServiceSim& operator=(const TServiceSim&) = delete;

    int HttpsPort() const { return httpsPort; }
    int NewsPort() const { return newsPort; } // the news host's own port; GET / answers only there
    const std::string& NewsHost() const { return newsHost; } // "news.localhost" (curl resolves it to loopback)
    int SshPort() const { return sshPort; }
    int AdminPort() const { return adminPort; }
    int AltNamePort() const { return altNamePort; }     // TLS with a certificate for another host name
    int UntrustedPort() const { return untrustedPort; } // TLS with a certificate of an untrusted CA
    const std::string& CaFile() const { return caFile; }
    const std::string& KnownHostsFile() const { return knownHostsFile; }
    const std::string& StateDir() const { return stateDir; }
    // The developer account: DefaultAccount, or the first account of the seed in name order.
    const std::string& AccountId() const { return accountId; }
    const std::string& AdminToken() const { return adminToken; }
    pid_t Pid() const { return pid; }
    // ApiHost "localhost" at the HTTPS port, NewsHost "news.localhost" at the news port, the CA file and the
    // known_hosts file. A client that asks the API host for news, or the news host for the API, gets 404.
    TServiceSettings Settings() const;
    std::string ApiBase() const; // "https://localhost:<port>"

    // Any admin call; throws std::runtime_error when the call fails or answers an error status.
    nlohmann::json Admin(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nullptr) const;

    // The next Count requests whose method (empty = any) and path match get the status, or wait DelayMs
    // first, or get the normal answer ReplyDelayMs after it was made, or lose their connection
    // ("beforeReply", or "midBody" after half a body, or "reset" with a TCP reset), or lose "x-token".
    struct TForce {
        std::string Method;
        std::string Path;
        int Count = 1;
        int Status = 0;
        std::string Reason;  // reason phrase of the status line; empty = the standard one
        nlohmann::json Body; // null = no body; a string is sent as it is
        int DelayMs = 0;
        int ReplyDelayMs = 0; // the answer made at once, held this long: it is that old when it arrives
        std::string Drop;     // "", "beforeReply", "midBody" or "reset"
        bool NoToken = false; // a successful reply without "x-token"
    };
    void Force(const TForce& force) const;
    // Shorthands of Force (designated initialisers of TForce trip -Wmissing-field-initializers).
    void ForceStatus(const std::string& method, const std::string& path, int status, int count = 1,
                     const nlohmann::json& body = nullptr) const;
    void ForceDelay(const std::string& method, const std::string& path, int delayMs, int count = 1) const;
    void ForceDrop(const std::string& method, const std::string& path, const std::string& drop,
                   int count = 1) const;
    void ForceNoToken(const std::string& method, const std::string& path, int count = 1) const;
    void ClearForces() const;
    int ExpireToken(const std::string& account = "") const;   // empty = every session
    std::string LoginToken(const std::string& account) const; // a valid token without a REST login
    void RefuseStream(int count = 1, int status = 401, const std::string& reason = "Unauthorized") const;
    int CloseStream(const std::string& account, bool abort = false) const;
    int Push(const std::string& account, const nlohmann::json& message) const;
    // The current streams of the account stop answering pings (mute false: they answer again).
    int MutePings(const std::string& account, bool mute = true) const;
    int SetConsumption(const std::string& account, const nlohmann::json& consumption) const;
    void SetNews(const std::string& account, const nlohmann::json& news) const;
    void SetSettings(const nlohmann::json& settings) const;

    // [{method, path, query, headers, body, peerPort}]; peerPort is the client's TCP port.
    nlohmann::json Requests(const std::string& path = "") const;
    nlohmann::json StreamMessages(const std::string& account = "") const; // [{account, direction, text}]
    std::vector<std::string> Langs() const; // "x-lang" of every request that carried one, in order
    void ClearRecords() const;
    nlohmann::json Connections() const; // [{tag, runtime, account, sshPorts, runtimeAnswers, ...}]
    // The stand-in plays the runtime itself: online on the stream, answering the password challenge with
    // password, and per tunnel "connected" (listening on the server-side port and carrying connections to the
    // tunnel's target), "error" or nothing ("silent"). online false takes it off again.
    void SimulateRuntime(const std::string& runtime, const std::string& password = "",
                         const std::string& answer = "connected", bool online = true) const;
    nlohmann::json State() const;

    // A key pair for user "ovik", accepted by the SSH server until revoked. Formats: "openssh-ed25519",
    // "openssh-rsa", "openssh-ec", "pem-rsa", "pem-ec", "pem-dsa", "putty2-ed25519", "putty2-rsa",
    // "putty3-ed25519", "putty3-rsa", "putty3-ec". Sessions with it may listen on any port from 1024 and
    // reach 127.0.0.1 at ports of those listeners and at allowPorts.
    struct TSshKey {
        std::string KeyId;
        std::string PrivateKey;
        std::string PublicKey;
    };
    TSshKey CreateSshKey(const std::string& format, const std::vector<int>& allowPorts = {}) const;
    void RevokeSshKey(const std::string& keyId) const;
    void RefuseForward(int port, int count = 1) const;
    nlohmann::json SshSessions() const; // [{id, keyId, tag, listening, stalled}]
    // select: {} for all, or {"id": ...}, {"keyId": ...}, {"tag": ...}.
    int KillSsh(const nlohmann::json& select = nlohmann::json::object(), bool abort = false) const;
    int StallSsh(const nlohmann::json& select = nlohmann::json::object(), bool stall = true) const;
    // Every session that logs in from now on stops reading right after its login (stall false ends that).
    void StallSshAfterLogin(bool stall = true) const;
    // A key exchange on the chosen idle sessions (ids of those re-keyed); a session with open channels is
    // left alone. newHostKey: the server signs this exchange with a fresh host key that nobody pinned.
    std::vector<std::string> RekeySsh(const nlohmann::json& select, bool newHostKey = false) const;

    // Sends the developer streams of account a service message, e.g. {"topic": "connect"}, {"topic":
    // "connect", "tag": "t"} or {"topic": "error", "payload": "..."}, as frame "text", "binary" or "fragmented"
    // (a text message in `fragments` frames). Returns the number of streams it went to.
    int TellDeveloper(const std::string& account, const nlohmann::json& message, const std::string& frame = "text",
                      int fragments = 3) const;
    // A stalled stream stays open but reads nothing (no pong, no message) and sends nothing until resumed.
    int StallStream(const std::string& account, bool stall = true) const;

    // Waits until the condition holds, asking again every 20 ms, at most for the deadline.
    static bool WaitUntil(const std::function<bool()>& condition,
                          std::chrono::milliseconds deadline = std::chrono::seconds(20));

private:
    void Start(const nlohmann::json& seed);
    void Stop();
    std::string LogTail() const;

    std::string stateDir;
    std::string caFile;
    std::string knownHostsFile;
    std::string accountId;
    std::string adminToken;
    pid_t pid = -1;
    int httpsPort = 0;
    int newsPort = 0;
    std::string newsHost;
    int sshPort = 0;
    int adminPort = 0;
    int altNamePort = 0;
    int untrustedPort = 0;
};

} // namespace qv
