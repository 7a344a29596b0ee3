// The start of a client SSH session; see SshHandshake.h.
#include "SshHandshake.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace qv {

const char* const AbandonedText = "The SSH connect was abandoned";

namespace {

using TClock = std::chrono::steady_clock;

// What AwaitSession and the handshake's calls end with besides libssh's own answers.
constexpr int Ready = 1;
constexpr int TimedOut = -2000;
constexpr int Abandoned = -2001;

std::atomic<THostLookup> HostLookup{nullptr};

// Waits until fd is ready for events, the deadline passes, or a cancel abandons the connect.
int Await(int fd, short events, int wakeFd, const std::atomic<bool>& cancel, TClock::time_point deadline) {
    for (;;) {
        if (cancel.load(std::memory_order_acquire)) return Abandoned;
        const auto left = deadline - TClock::now();
        if (left <= TClock::duration::zero()) return TimedOut;
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        pollfd fds[2] = {{wakeFd, POLLIN, 0}, {fd, events, 0}};
        const nfds_t count = fds[1].fd >= 0 ? 2 : 1;
        const int rc = poll(fds, count, static_cast<int>(std::min<long long>(ms, 60000)));
        if (rc < 0 && errno != EINTR) return Ready; // libssh's next call finds what is wrong
        if (fds[0].revents) {
            std::uint64_t wakes = 0;
            if (read(wakeFd, &wakes, sizeof wakes) < 0) {
                // Nothing to drain: the next poll tells.
            }
        }
        if (count == 2 && fds[1].revents) return Ready;
    }
}

// Waits until the session's socket is ready for what libssh waits for.
int AwaitSession(ssh_session session, int wakeFd, const std::atomic<bool>& cancel,
                 TClock::time_point deadline) {
    const short events = POLLIN | ((ssh_get_poll_flags(session) & SSH_WRITE_PENDING) ? POLLOUT : 0);
    return Await(ssh_get_fd(session), events, wakeFd, cancel, deadline);
}

// One lookup, shared by its helper thread and the handshake that waits for it; the last one frees it, so a
// handshake that leaves early leaves the lookup behind.
struct TLookup {
    ~TLookup() {
        if (Result) freeaddrinfo(Result);
        if (Fd >= 0) close(Fd);
    }
    int Fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); // written once the answer is in
    std::mutex Mutex;
    bool Done = false; // under Mutex, with Rc and Result
    int Rc = EAI_FAIL;
    addrinfo* Result = nullptr;
};

// The address libssh connects to for the host: libssh would look the name up itself, blocking and before
// there is a socket to watch, so that neither a cancel nor the timeout would reach the wait. The lookup runs
// on a helper thread instead, and the handshake waits for it together with the wake descriptor. Returns Ready
// with the address (empty: the host is an address already, or no host), Abandoned, TimedOut, or 0 with the
// error text in `text`.
int LookUpHost(const TSshClientSettings& settings, int wakeFd, const std::atomic<bool>& cancel,
               TClock::time_point deadline, std::string& text) {
    text.clear();
    if (settings.Host.empty()) return Ready; // libssh reports it
    // The same question libssh asks, so that the same address comes first.
    addrinfo hints{};
    hints.ai_family = PF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    const std::string service = std::to_string(settings.Port);
    addrinfo numeric = hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    addrinfo* result = nullptr;
    if (getaddrinfo(settings.Host.c_str(), service.c_str(), &numeric, &result) == 0) {
        freeaddrinfo(result); // an address: nothing to look up
        return Ready;
    }

    auto lookup = std::make_shared<TLookup>();
    if (lookup->Fd < 0) {
        text = "Cannot look up " + settings.Host + ": no descriptor left";
        return 0;
    }
    try {
        THostLookup function = HostLookup.load();
        std::thread([lookup, function, host = settings.Host, service, hints] {
            addrinfo* found = nullptr;
            const int rc = (function ? function : getaddrinfo)(host.c_str(), service.c_str(), &hints, &found);
            {
                std::lock_guard lock(lookup->Mutex);
                lookup->Rc = rc;
                lookup->Result = found;
                lookup->Done = true;
            }
            const std::uint64_t one = 1;
            if (write(lookup->Fd, &one, sizeof one) < 0) {
                // Cannot fail on an eventfd written once.
            }
        }).detach();
    } catch (const std::exception& e) {
        text = "Cannot look up " + settings.Host + ": " + e.what();
        return 0;
    }
    for (;;) {
        const int wait = Await(lookup->Fd, POLLIN, wakeFd, cancel, deadline);
        if (wait != Ready) return wait;
        std::lock_guard lock(lookup->Mutex);
        if (lookup->Done) break;
    }
    std::lock_guard lock(lookup->Mutex);
    if (lookup->Rc != 0 || lookup->Result == nullptr) {
        text = "Failed to resolve hostname " + settings.Host + " (" + gai_strerror(lookup->Rc) + ")";
        return 0;
    }
    // libssh takes the first address it can open a socket for.
    for (addrinfo* address = lookup->Result; address; address = address->ai_next) {
        const int probe = socket(address->ai_family, address->ai_socktype, address->ai_protocol);
        if (probe < 0) continue;
        close(probe);
        char numericHost[NI_MAXHOST];
        if (getnameinfo(address->ai_addr, address->ai_addrlen, numericHost, sizeof numericHost, nullptr, 0,
                        NI_NUMERICHOST) == 0) {
            text = numericHost;
            return Ready;
        }
    }
    text = "Failed to resolve hostname " + settings.Host + " (no usable address)";
    return 0;
}

} // namespace

void SetHostLookup(THostLookup lookup) {
    HostLookup.store(lookup);
}

void ConfigureSession(ssh_session session, const TSshClientSettings& settings) {
    int port = settings.Port;
    int yes = 1;
    int no = 0;
    ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(session, SSH_OPTIONS_HOST, settings.Host.c_str());
    ssh_options_set(session, SSH_OPTIONS_PORT, &port);
    ssh_options_set(session, SSH_OPTIONS_USER, settings.User.c_str());
    ssh_options_set(session, SSH_OPTIONS_NODELAY, &yes);
    ssh_options_set(session, SSH_OPTIONS_COMPRESSION, "no");
    // AES-GCM first: hardware-assisted on this class of machine, the fastest bulk cipher libssh offers.
    const char* ciphers = "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,"
                          "aes128-ctr,aes256-ctr";
    ssh_options_set(session, SSH_OPTIONS_CIPHERS_C_S, ciphers);
    ssh_options_set(session, SSH_OPTIONS_CIPHERS_S_C, ciphers);
    // Negotiate only the host-key algorithms that the pinned keys can match.
    std::string hostKeyTypes;
    for (auto* key : settings.TrustedKeys) {
        std::string names;
        switch (ssh_key_type(key)) {
        case SSH_KEYTYPE_RSA:
            names = "rsa-sha2-512,rsa-sha2-256,ssh-rsa";
            break;
        default: {
            const char* name = ssh_key_type_to_char(ssh_key_type(key));
            names = name ? name : "";
        }
        }
        if (!names.empty() && hostKeyTypes.find(names) == std::string::npos)
            hostKeyTypes += (hostKeyTypes.empty() ? "" : ",") + names;
    }
    if (!hostKeyTypes.empty()) ssh_options_set(session, SSH_OPTIONS_HOSTKEYS, hostKeyTypes.c_str());
}

std::string RunHandshake(ssh_session session, const TSshClientSettings& settings, int wakeFd,
                         const std::atomic<bool>& cancel, ssh_key* hostKey) {
    // The handshake runs without blocking, each wait polled together with the wake descriptor, so that
    // Cancel abandons it at once wherever the server went silent (TCP connect, key exchange, login).
    ssh_set_blocking(session, 0);

    // The TCP connect, the key exchange and the login share one timeout: whoever waits for the connect
    // (the runtime's main thread) waits no longer than that, wherever the server stops answering.
    const auto deadline = TClock::now() + std::chrono::seconds(settings.TimeoutSeconds);
    // Repeats a call that libssh answers with "again" once the socket is ready; the last answer, or
    // Abandoned or TimedOut.
    auto drive = [&](int again, auto call) {
        int rc = call();
        while (rc == again) {
            const int wait = AwaitSession(session, wakeFd, cancel, deadline);
            if (wait != Ready) return wait;
            rc = call();
        }
        return rc;
    };
    const char* const notInTime = "The SSH server did not answer in time";

    std::string answer; // the address, or the error text
    int rc = LookUpHost(settings, wakeFd, cancel, deadline, answer);
    if (rc == Abandoned) return AbandonedText;
    if (rc == TimedOut) return "Failed to resolve hostname " + settings.Host + " (no answer in time)";
    if (rc != Ready) return answer;
    // The host key check below and the error texts still go by the name.
    if (!answer.empty()) ssh_options_set(session, SSH_OPTIONS_HOST, answer.c_str());

    rc = drive(SSH_AGAIN, [&] { return ssh_connect(session); });
    if (rc == Abandoned) return AbandonedText;
    if (rc == TimedOut) return notInTime;
    if (rc != SSH_OK) return ssh_get_error(session);

    ssh_key offered = nullptr;
    if (ssh_get_server_publickey(session, &offered) != SSH_OK || offered == nullptr)
        return "The SSH server offered no host key";
    bool trusted = false;
    for (auto* key : settings.TrustedKeys)
        if (ssh_key_cmp(offered, key, SSH_KEY_CMP_PUBLIC) == 0) trusted = true;
    if (!trusted) {
        std::string text = settings.OnUntrustedKey ? settings.OnUntrustedKey(offered) : std::string();
        ssh_key_free(offered);
        ssh_disconnect(session);
        if (!text.empty()) return text;
        return "Host key verification failed: the SSH server's key for " + settings.Host + ":" +
               std::to_string(settings.Port) + " is not the trusted one";
    }
    *hostKey = offered; // every later key exchange must show this same key

    // Asking "none" first makes libssh read the server's algorithm list before it signs with an RSA key.
    rc = drive(SSH_AUTH_AGAIN, [&] { return ssh_userauth_none(session, nullptr); });
    if (rc != SSH_AUTH_SUCCESS && rc != Abandoned && rc != TimedOut)
        rc = drive(SSH_AUTH_AGAIN,
                   [&] { return ssh_userauth_publickey(session, nullptr, settings.PrivateKey); });
    if (rc == Abandoned || rc == TimedOut) {
        ssh_disconnect(session);
        return rc == Abandoned ? AbandonedText : notInTime;
    }
    if (rc != SSH_AUTH_SUCCESS) {
        std::string text = ssh_get_error(session);
        ssh_disconnect(session);
        return text.empty() ? "Public key authentication was refused" : "Authentication failed: " + text;
    }
    return {};
}

} // namespace qv
