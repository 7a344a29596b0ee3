#pragma once
// The program's one HTTPS client for the service's REST interface and the news host. It serialises requests,
// retries, logs in again by itself after a 403 and turns every failure into an error-text entry:
//   "SE (<message>)"           a socket-level failure (refused, reset, broken, unreachable); the connection
//   is
//                              closed so the next request connects afresh
//   "E <held status> (<msg>)"  an error status (the message is the reply's status line), a connect or read
//                              timeout, a TLS failure, a connection closed by the peer, a reply body over
//                              the size limit
//   "UE"                       anything else
// No operation lets an exception out. The connection is kept between requests; when a kept connection turns
// out to be closed by the peer before any byte of a reply arrived, libcurl sends that request once more on a
// new connection within the same attempt (a stale keep-alive connection is not a failure of the service).

#include "Config.h"
#include "Globals.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

namespace qv {

// Percent-encodes the bytes that may not appear in a URL (blanks, controls, non-ASCII, "<>\"\\^`{|}");
// an already valid URL, "%" escapes included, comes back unchanged.
std::string EncodeUrl(const std::string& url);
// One path segment made of an identifier: every byte other than letters, digits and "-._~" percent-encoded,
// so that no identifier can reach another path. Empty, "." and ".." name no resource of their own: false.
bool EncodePathSegment(std::string_view id, std::string& segment);

// The REST client's request lock: a plain mutex to most callers, while a caller with a stop token gives up
// waiting once a stop is requested.
class TRequestLock {
public:
    void lock();
    void unlock();
    // False when the stop came first; the lock is then not held.
    bool lock(const std::stop_token& stop);

private:
    std::mutex Mutex;
    std::condition_variable_any Free;
    bool Busy = false;
};

class THttpInterface {
public:
    static constexpr int ConnectTimeoutMs = 2000;
    static constexpr int ReadTimeoutMs = 1000;
    static constexpr int LongWaitReadTimeoutMs = 20000;
    // PostLongWait's result when the call failed while the held status reads 200.
    static constexpr int NoServerConnection = 700;
    // A reply body larger than this fails its attempt ("E"), and nothing of it reaches the caller. The
    // service's largest replies (an account's endpoint list) are a few hundred kilobytes.
    static constexpr std::size_t DefaultMaxReplyBytes = 64u << 20;

    // Reads Config.Version for "x-version" and Preference.Language for the news request's "x-lang" at each
    // request. service.CaFile names extra trusted roots (PEM) added to the system's.
    explicit THttpInterface(std::string accountId, TServiceSettings service = {},
                            const TConfig& config = Config, const TPreference& preference = Preference);
    // Ends the service login (one attempt, outcome ignored) and closes the connection. No other thread may be
    // using the client any more.
    ~THttpInterface();
    THttpInterface(const THttpInterface&) = delete;
    THttpInterface& operator=(const THttpInterface&) = delete;

    // What a request given up on a stop request reports.
    static constexpr const char* CancelledMessage = "Request cancelled";

    // POST ApiBase() + "/api/v1/session". Returns true when every attempt failed. An "E" entry replaces the
    // whole error text, other entries are appended; entries of attempts before a success stay. A stop
    // requested on `cancel` ends the login at once, also while it waits for another request, as a failure.
    bool Login(std::string& errorText, int attempts, std::stop_token cancel = {});
    // DELETE ApiBase() + "/api/v1/session"; the token is kept. Returns true when every attempt failed.
    bool Logout(std::string& errorText, int attempts);

    // The next three empty errorText first and return 1 when the call failed, else the reply's status; on
    // success the reply body replaces `body` and the token becomes the reply's "x-token" (empty when
    // missing). A 403 answering this call is met by one re-login per call and a resend that is not counted
    // as an attempt; a failure without a reply is never taken for a 403 an earlier request left held.
    // Post: status receives the held status after the call, success or not.
    // replyStatus, when given, receives the status line of this call's own last reply (a resend after a
    // re-login included), 0 when none arrived: unlike the held status, never an earlier request's.
    int Post(const std::string& url, std::string& body, int attempts, int& status, std::string& errorText,
             int* replyStatus = nullptr);
    // No body is sent; an empty `body` leaves out Content-Type, any other keeps it.
    int Delete(const std::string& url, std::string& body, int attempts, std::string& errorText);
    // With `news`, the request also carries "x-lang" ("it" for language 1040, else "en"), and so does every
    // later request of any kind.
    int Get(const std::string& url, std::string& body, int attempts, bool news, std::string& errorText);
    // The connect request: one attempt (the argument is not used), read timeout 20000 ms, never a
    // Content-Type. Returns the held status, or NoServerConnection when it failed while that reads 200 or
    // before any reply of its own arrived (the held status is then an earlier request's).
    // A stop requested on `cancel` (its worker is told to end) gives the call up at once, also while it
    // waits for another request to finish: NoServerConnection and an entry with CancelledMessage.
    int PostLongWait(const std::string& url, std::string& body, int attempts, std::string& errorText,
                     std::stop_token cancel = {});

    // The reply body limit from the next request on (tests make it small).
    void SetMaxReplyBytes(std::size_t bytes);

    // Status of the last status line received, -1 before the first; a failure before a status line leaves it.
    int GetHeldStatus() const;
    // The current token. Never waits for a running request: it is read under a lock of its own that every
    // update takes, so a reader sees one whole token.
    std::string GetToken() const;
    std::string GetAccountId() const { return AccountId; }
    // "https://host:port" of the REST interface and of the news host.
    std::string ApiBase() const;
    std::string NewsBase() const;
    // Host name of the REST interface (the default SSH host of a connect reply).
    const std::string& ApiHost() const { return Service.ApiHost; }

    // Where news requests read the display language from, in place of the preferences the client was given:
    // the news thread asks while the main thread may change the preference, so the program hands over an
    // accessor that is safe from any thread. Set it before another thread uses the client.
    void SetLanguageSource(std::function<std::uint16_t()> source) { LanguageSource = std::move(source); }

private:
    enum class TMethod { Get, Post, Delete };
    struct TTransport;
    struct TReply;

    bool LoginLocked(std::string& errorText, int attempts);
    int Request(TMethod method, const std::string& url, std::string& body, int attempts, bool news,
                bool contentType, std::string& errorText, int* replyStatus = nullptr);
    TReply Send(TMethod method, const std::string& url, const std::string& body, bool contentType);
    void SetRequestHeaders(bool contentType);
    std::string EntryOf(const TReply& reply) const;

    const std::string AccountId;
    const TServiceSettings Service;
    const TConfig& ConfigRef;
    const TPreference& PreferenceRef;
    std::function<std::uint16_t()> LanguageSource; // empty: PreferenceRef.Language

    // One request, its retries, the re-login and the token update at a time.
    mutable TRequestLock RequestLock;
    std::unique_ptr<TTransport> Http; // null when it could not be created
    void SetToken(std::string token);
    mutable std::mutex TokenMutex; // taken inside RequestLock for an update, alone for a read
    std::string Token;
    std::string Lang; // "x-lang" of the most recent news request, empty before the first
    int ReadTimeout = ReadTimeoutMs;
    std::atomic<int> HeldStatus{-1};
};

} // namespace qv
