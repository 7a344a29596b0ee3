// The REST client on libcurl: one long-lived easy handle driven through a multi handle of its own, so the
// connection stays open between requests and the read timeout can be an exact idle timer.
#include "Httpinterface.h"

#include "Jsonparser.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <curl/curl.h>
#include <filesystem>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <optional>
#include <vector>

namespace qv {

namespace {

using TClock = std::chrono::steady_clock;

void InitCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool EqualsNoCase(const std::string& a, const char* b) {
    std::size_t n = std::char_traits<char>::length(b);
    if (a.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string Trim(std::string text) {
    const char* blanks = " \t\r\n";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

std::string HostPort(std::string host, int port) {
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    return "https://" + host + ":" + std::to_string(port);
}

// Failures that the connection itself reports: the peer refused, reset or broke it, or cannot be reached.
bool IsSocketErrno(long err) {
    switch (err) {
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
    case ENETUNREACH:
    case ENETDOWN:
    case ENETRESET:
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case ENOTCONN:
        return true;
    default:
        return false;
    }
}

// What the public operations do when something throws outside an attempt (out of memory): the call fails.
template <typename TResult, typename TBody>
TResult Guarded(std::string& errorText, TResult failed, TBody body) {
    try {
        return body();
    } catch (...) {
        try {
            errorText += "UE";
        } catch (...) {
        }
        return failed;
    }
}

} // namespace

std::string EncodeUrl(const std::string& url) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(url.size());
    for (unsigned char c : url) {
        bool unsafe = c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
                      c == '`' || c == '{' || c == '|' || c == '}';
        if (unsafe) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool EncodePathSegment(std::string_view id, std::string& segment) {
    if (id.empty() || id == "." || id == "..") return false;
    static const char* hex = "0123456789ABCDEF";
    segment.clear();
    for (unsigned char c : id) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            segment += static_cast<char>(c);
        } else {
            segment += '%';
            segment += hex[c >> 4];
            segment += hex[c & 0x0F];
        }
    }
    return true;
}

// What one request brought back.
struct THttpInterface::TReply {
    enum class TKind { Ok, ErrorStatus, Socket, Transport, Unexpected, Cancelled };
    TKind Kind = TKind::Unexpected;
    int Status = 0;         // status of this request's last status line, 0 when none arrived
    std::string StatusLine; // "HTTP/1.1 404 Not Found"
    std::string Message;    // the failure in the transport's words
    std::string Body;
    std::string Token; // the reply's "x-token", empty when missing
};

// The HTTP component with its TLS settings and the state of the request in flight.
struct THttpInterface::TTransport {
    CURLM* Multi = nullptr;
    CURL* Easy = nullptr;
    curl_slist* Headers = nullptr;
    std::vector<X509*> ExtraRoots; // certificates of the installation's CA file
    char ErrorBuffer[CURL_ERROR_SIZE] = {};
    bool FreshConnect = false; // set after a socket-level failure
    std::size_t MaxReplyBytes = THttpInterface::DefaultMaxReplyBytes;

    // The request in flight; touched only by curl's callbacks on the requesting thread.
    TReply* Reply = nullptr;
    std::atomic<int>* HeldStatus = nullptr;
    bool Connected = false; // connection made (or reused) and TLS done: the idle timer runs
    bool IdleExpired = false;
    bool TooLarge = false; // the reply body passed MaxReplyBytes
    TClock::time_point LastActivity;
    std::chrono::milliseconds IdleLimit{ReadTimeoutMs};
    curl_off_t SeenDown = 0, SeenUp = 0;
    // Set for the length of one public call whose caller may give it up; Cancelled tells why a run ended.
    std::stop_token Cancel;
    bool Cancelled = false;

    ~TTransport() {
        if (Multi && Easy) curl_multi_remove_handle(Multi, Easy);
        if (Easy) curl_easy_cleanup(Easy);
        if (Multi) curl_multi_cleanup(Multi);
        curl_slist_free_all(Headers);
        for (X509* cert : ExtraRoots)
            X509_free(cert);
    }

    void LoadExtraRoots(const std::string& path) {
        if (path.empty()) return;
        FILE* file = std::fopen(path.c_str(), "r");
        if (!file) return;
        while (X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr))
            ExtraRoots.push_back(cert);
        std::fclose(file);
        ERR_clear_error(); // the end of the file reads as an error
    }

    bool Configure() {
        Multi = curl_multi_init();
        Easy = curl_easy_init();
        if (!Multi || !Easy) return false;
        CURL* e = Easy;
        bool ok = true;
        auto set = [&ok](CURLcode code) { ok = ok && code == CURLE_OK; };
        set(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, ErrorBuffer));
        set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https"));
        set(curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
        set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
        // Straight to the service, whatever https_proxy or ALL_PROXY say: the event stream takes no proxy
        // either, and both must take the same road.
        set(curl_easy_setopt(e, CURLOPT_PROXY, ""));
        set(curl_easy_setopt(e, CURLOPT_NOPROXY, "*"));
        set(curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_NONE)));
        set(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ConnectTimeoutMs)));
        set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
        set(curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
        set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
        set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
        set(curl_easy_setopt(e, CURLOPT_USERAGENT, "Quorvantelix"));
        set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &TTransport::OnHeader));
        set(curl_easy_setopt(e, CURLOPT_HEADERDATA, this));
        set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &TTransport::OnWrite));
        set(curl_easy_setopt(e, CURLOPT_WRITEDATA, this));
        set(curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L));
        set(curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &TTransport::OnProgress));
        set(curl_easy_setopt(e, CURLOPT_XFERINFODATA, this));
        set(curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &TTransport::OnConnected));
        set(curl_easy_setopt(e, CURLOPT_PREREQDATA, this));
        set(curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &TTransport::OnNewSocket));
        set(curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, this));
        // The system's roots from libcurl's CA directory alone, where it has one: a root is read from it when
        // a chain asks for it, while the CA file beside it (the same roots in one file) was parsed whole on
        // every new connection, inside its connect timeout. Without such a directory the file stays, and
        // libcurl then keeps it parsed between connections.
        const char* caDir = nullptr;
        std::error_code ec;
        if (curl_easy_getinfo(e, CURLINFO_CAPATH, &caDir) == CURLE_OK && caDir &&
            std::filesystem::is_directory(caDir, ec))
            set(curl_easy_setopt(e, CURLOPT_CAINFO, nullptr));
        if (!ExtraRoots.empty()) {
            set(curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &TTransport::OnSslContext));
            set(curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this));
        }
        return ok;
    }

    // Adds the installation's roots to the store that already holds the system's.
    static CURLcode OnSslContext(CURL*, void* sslContext, void* self) {
        auto* transport = static_cast<TTransport*>(self);
        X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
        if (!store) return CURLE_SSL_CERTPROBLEM;
        for (X509* cert : transport->ExtraRoots)
            X509_STORE_add_cert(store, cert);
        ERR_clear_error(); // a certificate already in the store is not a failure
        return CURLE_OK;
    }

    static int OnConnected(void* self, char*, char*, int, int) {
        auto* transport = static_cast<TTransport*>(self);
        transport->Connected = true;
        transport->LastActivity = TClock::now();
        return CURL_PREREQFUNC_OK;
    }

    // A new connection (curl's resend after a kept one died, too) is timed by the connect timeout until it
    // is made, not by the idle timer of the connection before it.
    static int OnNewSocket(void* self, curl_socket_t, curlsocktype) {
        static_cast<TTransport*>(self)->Connected = false;
        return CURL_SOCKOPT_OK;
    }

    static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
        auto* transport = static_cast<TTransport*>(self);
        std::size_t length = size * count;
        transport->LastActivity = TClock::now();
        std::string line = Trim(std::string(data, length));
        TReply& reply = *transport->Reply;
        if (line.rfind("HTTP/", 0) == 0) {
            // A new status line: headers of an earlier (interim) reply no longer count.
            int status = 0;
            if (std::sscanf(line.c_str(), "HTTP/%*s %d", &status) == 1) {
                reply.Status = status;
                reply.StatusLine = line;
                reply.Token.clear();
                transport->HeldStatus->store(status);
            }
            return length;
        }
        auto colon = line.find(':');
        if (colon != std::string::npos && EqualsNoCase(Trim(line.substr(0, colon)), "x-token"))
            reply.Token = Trim(line.substr(colon + 1));
        return length;
    }

    static size_t OnWrite(char* data, size_t size, size_t count, void* self) {
        auto* transport = static_cast<TTransport*>(self);
        transport->LastActivity = TClock::now();
        std::string& body = transport->Reply->Body;
        if (size * count > transport->MaxReplyBytes - body.size()) {
            // A reply this large is no reply of the service: end the transfer before it takes the memory.
            transport->TooLarge = true;
            return CURL_WRITEFUNC_ERROR;
        }
        body.append(data, size * count);
        return size * count;
    }

    // The read timeout: no byte in either direction for IdleLimit once the connection is up.
    static int OnProgress(void* self, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
        auto* transport = static_cast<TTransport*>(self);
        if (transport->Cancel.stop_requested()) {
            transport->Cancelled = true;
            return 1;
        }
        auto now = TClock::now();
        if (downloaded != transport->SeenDown || uploaded != transport->SeenUp) {
            transport->SeenDown = downloaded;
            transport->SeenUp = uploaded;
            transport->LastActivity = now;
        }
        if (transport->Connected && now - transport->LastActivity >= transport->IdleLimit) {
            transport->IdleExpired = true;
            return 1;
        }
        return 0;
    }

    // Runs the configured request to its end. Returns curl's result.
    CURLcode Run() {
        Connected = false;
        IdleExpired = false;
        Cancelled = false;
        TooLarge = false;
        SeenDown = SeenUp = 0;
        LastActivity = TClock::now();
        ErrorBuffer[0] = '\0';
        if (curl_multi_add_handle(Multi, Easy) != CURLM_OK) return CURLE_FAILED_INIT;
        // A stop request wakes the poll below at once; the transfer then ends here or in the progress
        // callback.
        std::stop_callback wake(Cancel, [multi = Multi] { curl_multi_wakeup(multi); });
        CURLcode result = CURLE_OK;
        bool done = false;
        while (!done) {
            if (Cancel.stop_requested()) {
                Cancelled = true;
                result = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
            int running = 0;
            if (curl_multi_perform(Multi, &running) != CURLM_OK) {
                result = CURLE_FAILED_INIT;
                break;
            }
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(Multi, &queued)) {
                if (message->msg == CURLMSG_DONE && message->easy_handle == Easy) {
                    result = message->data.result;
                    done = true;
                }
            }
            if (done || running == 0) break;
            // Wake at the idle deadline at the latest; curl shortens the wait for its own timers.
            int waitMs = ConnectTimeoutMs;
            if (Connected) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(LastActivity + IdleLimit -
                                                                                  TClock::now());
                if (left.count() < -100) {
                    // The progress callback did not run in time: end the transfer here.
                    IdleExpired = true;
                    result = CURLE_ABORTED_BY_CALLBACK;
                    break;
                }
                waitMs = static_cast<int>(std::clamp<long long>(left.count() + 1, 1, ConnectTimeoutMs));
            }
            if (curl_multi_poll(Multi, nullptr, 0, waitMs, nullptr) != CURLM_OK) {
                result = CURLE_FAILED_INIT;
                break;
            }
        }
        curl_multi_remove_handle(Multi, Easy);
        return result;
    }

    // Drops every open connection; the next request connects afresh.
    void CloseConnections() {
        curl_multi_cleanup(Multi);
        Multi = curl_multi_init();
    }
};

THttpInterface::THttpInterface(std::string accountId, TServiceSettings service, const TConfig& config,
                               const TPreference& preference)
    : AccountId(std::move(accountId)), Service(std::move(service)), ConfigRef(config),
      PreferenceRef(preference) {
    try {
        InitCurlOnce();
        auto transport = std::make_unique<TTransport>();
        transport->HeldStatus = &HeldStatus;
        transport->LoadExtraRoots(Service.CaFile);
        if (transport->Configure()) Http = std::move(transport);
    } catch (...) {
        Http.reset(); // requests then fail with "UE"
    }
}

THttpInterface::~THttpInterface() {
    try {
        std::string ignored;
        Logout(ignored, 1);
        std::lock_guard lock(RequestLock);
        Http.reset();
    } catch (...) {
    }
}

std::string THttpInterface::ApiBase() const {
    return HostPort(Service.ApiHost, Service.ApiPort);
}

std::string THttpInterface::NewsBase() const {
    return HostPort(Service.NewsHost, Service.NewsPort);
}

void THttpInterface::SetMaxReplyBytes(std::size_t bytes) {
    std::lock_guard lock(RequestLock);
    if (Http) Http->MaxReplyBytes = bytes;
}

int THttpInterface::GetHeldStatus() const {
    return HeldStatus.load();
}

std::string THttpInterface::GetToken() const {
    std::lock_guard lock(TokenMutex);
    return Token;
}

void THttpInterface::SetToken(std::string token) {
    std::lock_guard lock(TokenMutex);
    Token = std::move(token);
}

void THttpInterface::SetRequestHeaders(bool contentType) {
    curl_slist_free_all(Http->Headers);
    Http->Headers = nullptr;
    std::vector<std::string> lines;
    lines.push_back(contentType ? "Content-Type: application/json; charset=utf-8" : "Content-Type:");
    lines.push_back("Accept: application/json");
    lines.push_back("x-version: " + ConfigRef.Version);
    if (const std::string token = GetToken(); !token.empty()) lines.push_back("x-token: " + token);
    if (!Lang.empty()) lines.push_back("x-lang: " + Lang);
    lines.push_back("Expect:");
    for (const auto& line : lines) {
        curl_slist* next = curl_slist_append(Http->Headers, line.c_str());
        if (!next) throw std::bad_alloc();
        Http->Headers = next;
    }
    curl_easy_setopt(Http->Easy, CURLOPT_HTTPHEADER, Http->Headers);
}

THttpInterface::TReply THttpInterface::Send(TMethod method, const std::string& url, const std::string& body,
                                            bool contentType) {
    using TKind = TReply::TKind;
    TReply reply;
    if (!Http || !Http->Multi) return reply; // TKind::Unexpected
    CURL* e = Http->Easy;
    SetRequestHeaders(contentType);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, Http->FreshConnect ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
    if (method == TMethod::Post) {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    } else {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        if (method == TMethod::Delete) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE");
    }
    Http->IdleLimit = std::chrono::milliseconds(ReadTimeout);
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(Http->MaxReplyBytes));
    Http->Reply = &reply;
    CURLcode result = Http->Run();
    Http->Reply = nullptr;
    Http->FreshConnect = false;

    if (result == CURLE_OK) {
        reply.Kind = reply.Status >= 400 ? TKind::ErrorStatus : TKind::Ok;
        reply.Message = reply.StatusLine;
        return reply;
    }
    long osError = 0;
    curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &osError);
    reply.Message = Http->ErrorBuffer[0] ? Http->ErrorBuffer : curl_easy_strerror(result);
    if (Http->TooLarge || result == CURLE_FILESIZE_EXCEEDED) {
        // Nothing of it reaches the caller; the connection, with the rest of the reply unread, goes too.
        reply.Kind = TKind::Transport;
        reply.Message = "The reply is larger than " + std::to_string(Http->MaxReplyBytes) + " bytes";
        reply.Body.clear();
        reply.Body.shrink_to_fit();
        Http->CloseConnections();
        return reply;
    }
    switch (result) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
        reply.Kind = TKind::Socket;
        break;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
        // A TLS layer fault also arrives here; only a broken connection is socket-level.
        reply.Kind = IsSocketErrno(osError) ? TKind::Socket : TKind::Transport;
        break;
    case CURLE_ABORTED_BY_CALLBACK:
        if (Http->Cancelled) {
            reply.Kind = TKind::Cancelled;
            reply.Message = CancelledMessage;
        } else {
            reply.Kind = Http->IdleExpired ? TKind::Transport : TKind::Unexpected;
            if (Http->IdleExpired) reply.Message = "Read timed out.";
        }
        break;
    case CURLE_OUT_OF_MEMORY:
    case CURLE_FAILED_INIT:
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
        reply.Kind = TKind::Unexpected;
        break;
    default:
        reply.Kind = TKind::Transport; // timeouts, TLS failures, a connection closed by the peer, ...
        break;
    }
    if (reply.Kind == TKind::Socket) {
        Http->CloseConnections();
        Http->FreshConnect = true;
    }
    return reply;
}

std::string THttpInterface::EntryOf(const TReply& reply) const {
    switch (reply.Kind) {
    case TReply::TKind::Socket:
        return "SE (" + reply.Message + ")";
    case TReply::TKind::ErrorStatus:
    case TReply::TKind::Transport:
    case TReply::TKind::Cancelled:
        return "E " + std::to_string(HeldStatus.load()) + " (" + reply.Message + ")";
    default:
        return "UE";
    }
}

namespace {

// For one public call: the transport gives its requests up when `cancel` asks (none outside the call).
class TCancelScope {
public:
    TCancelScope(std::stop_token& slot, std::stop_token cancel) : Slot(slot) { Slot = std::move(cancel); }
    ~TCancelScope() { Slot = {}; }
    TCancelScope(const TCancelScope&) = delete;
    TCancelScope& operator=(const TCancelScope&) = delete;

private:
    std::stop_token& Slot;
};

} // namespace

bool THttpInterface::Login(std::string& errorText, int attempts, std::stop_token cancel) {
    if (!RequestLock.lock(cancel)) {
        errorText = "E " + std::to_string(HeldStatus.load()) + " (" + CancelledMessage + ")";
        return true;
    }
    std::lock_guard lock(RequestLock, std::adopt_lock);
    std::optional<TCancelScope> scope;
    if (Http) scope.emplace(Http->Cancel, std::move(cancel));
    return Guarded(errorText, true, [&] { return LoginLocked(errorText, attempts); });
}

bool THttpInterface::LoginLocked(std::string& errorText, int attempts) {
    const std::string url = EncodeUrl(ApiBase() + "/api/v1/session");
    for (int attempt = 0; attempt < std::max(attempts, 1); ++attempt) {
        TReply reply;
        try {
            std::string body = BuildSessionJson(AccountId);
            reply = Send(TMethod::Post, url, body, !body.empty());
        } catch (...) {
            reply.Kind = TReply::TKind::Unexpected;
        }
        if (reply.Kind == TReply::TKind::Ok) {
            SetToken(std::move(reply.Token));
            return false;
        }
        if (reply.Kind == TReply::TKind::Cancelled) {
            errorText = EntryOf(reply);
            return true;
        }
        if (reply.Kind == TReply::TKind::ErrorStatus || reply.Kind == TReply::TKind::Transport)
            errorText = EntryOf(reply);
        else
            errorText += EntryOf(reply);
    }
    return true;
}

bool THttpInterface::Logout(std::string& errorText, int attempts) {
    std::lock_guard lock(RequestLock);
    return Guarded(errorText, true, [&] {
        const std::string url = EncodeUrl(ApiBase() + "/api/v1/session");
        for (int attempt = 0; attempt < std::max(attempts, 1); ++attempt) {
            TReply reply;
            try {
                reply = Send(TMethod::Delete, url, {}, false);
            } catch (...) {
                reply.Kind = TReply::TKind::Unexpected;
            }
            if (reply.Kind == TReply::TKind::Ok) return false;
            errorText += EntryOf(reply);
        }
        return true;
    });
}

int THttpInterface::Request(TMethod method, const std::string& url, std::string& body, int attempts,
                            bool news, bool contentType, std::string& errorText, int* replyStatus) {
    errorText.clear();
    if (replyStatus) *replyStatus = 0;
    const std::string encoded = EncodeUrl(url);
    bool reloggedIn = false;
    int made = 0;
    while (made < std::max(attempts, 1)) {
        TReply reply;
        try {
            if (news) {
                const std::uint16_t language = LanguageSource ? LanguageSource() : PreferenceRef.Language;
                Lang = language == 1040 ? "it" : "en";
            }
            reply = Send(method, encoded, method == TMethod::Post ? body : std::string(), contentType);
        } catch (...) {
            reply.Kind = TReply::TKind::Unexpected;
        }
        if (replyStatus && reply.Status != 0) *replyStatus = reply.Status;
        if (reply.Kind == TReply::TKind::Ok) {
            body = std::move(reply.Body);
            SetToken(std::move(reply.Token));
            return reply.Status;
        }
        if (reply.Kind == TReply::TKind::Cancelled) {
            errorText += EntryOf(reply);
            return 1;
        }
        bool refused = reply.Kind == TReply::TKind::ErrorStatus || reply.Kind == TReply::TKind::Transport;
        if (refused && reply.Status == 403 && !reloggedIn) {
            // This request's token was refused (never an earlier request's 403 still held when this one
            // failed without a reply): log in again once and resend without counting an attempt.
            reloggedIn = true;
            if (!LoginLocked(errorText, 1)) continue;
        } else {
            errorText += EntryOf(reply);
        }
        ++made;
    }
    return 1;
}

int THttpInterface::Post(const std::string& url, std::string& body, int attempts, int& status,
                         std::string& errorText, int* replyStatus) {
    std::lock_guard lock(RequestLock);
    int result = Guarded(errorText, 1, [&] {
        return Request(TMethod::Post, url, body, attempts, false, !body.empty(), errorText, replyStatus);
    });
    status = HeldStatus.load();
    return result;
}

int THttpInterface::Delete(const std::string& url, std::string& body, int attempts, std::string& errorText) {
    std::lock_guard lock(RequestLock);
    return Guarded(errorText, 1, [&] {
        return Request(TMethod::Delete, url, body, attempts, false, !body.empty(), errorText);
    });
}

int THttpInterface::Get(const std::string& url, std::string& body, int attempts, bool news,
                        std::string& errorText, std::stop_token cancel) {
    if (!RequestLock.lock(cancel)) {
        errorText = "E " + std::to_string(HeldStatus.load()) + " (" + CancelledMessage + ")";
        return 1;
    }
    std::lock_guard lock(RequestLock, std::adopt_lock);
    std::optional<TCancelScope> scope;
    if (Http) scope.emplace(Http->Cancel, std::move(cancel));
    return Guarded(errorText, 1, [&] {
        return Request(TMethod::Get, url, body, attempts, news, !body.empty(), errorText);
    });
}

int THttpInterface::PostLongWait(const std::string& url, std::string& body, int /*attempts*/,
                                 std::string& errorText, std::stop_token cancel) {
    // Waiting for another thread's request is given up as promptly as the request itself.
    if (!RequestLock.lock(cancel)) {
        errorText = "E " + std::to_string(HeldStatus.load()) + " (" + CancelledMessage + ")";
        return NoServerConnection;
    }
    std::lock_guard lock(RequestLock, std::adopt_lock);
    std::optional<TCancelScope> scope;
    if (Http) scope.emplace(Http->Cancel, cancel);
    ReadTimeout = LongWaitReadTimeoutMs;
    int replyStatus = 0;
    int result = Guarded(errorText, 1, [&] {
        return Request(TMethod::Post, url, body, 1, false, false, errorText, &replyStatus);
    });
    ReadTimeout = ReadTimeoutMs;
    if (cancel.stop_requested() && result == 1) return NoServerConnection;
    // A call that failed before any reply of its own came (refused, reset, timed out) had no connection to
    // the server, whatever an earlier request left in the held status.
    if (result == 1 && replyStatus == 0) return NoServerConnection;
    int held = HeldStatus.load();
    return result == 1 && held == 200 ? NoServerConnection : held;
}

void TRequestLock::lock() {
    std::unique_lock lock(Mutex);
    Free.wait(lock, [this] { return !Busy; });
    Busy = true;
}

bool TRequestLock::lock(const std::stop_token& stop) {
    std::unique_lock lock(Mutex);
    if (!Free.wait(lock, stop, [this] { return !Busy; })) return false;
    Busy = true;
    return true;
}

void TRequestLock::unlock() {
    {
        std::lock_guard lock(Mutex);
        Busy = false;
    }
    Free.notify_all();
}

} // namespace qv
