// The REST client against a real stand-in over TLS: retries and their error entries, the re-login after 403,
// the token rules, the header sets, the long wait, certificate refusals and the serialisation of requests.

#include "Httpinterface.h"
#include "LoopbackIo.h"
#include "ScopedEnv.h"
#include "ServiceSim.h"
#include "SshPeers.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <regex>
#include <set>
#include <strings.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qv {
namespace {

using json = nlohmann::json;
using TForce = TServiceSim::TForce;

const std::string SessionPath = "/api/v1/session";
const std::string ListPath = "/api/v1/endpoint";
const std::string ConnectPath = "/api/v1/endpoint/RT-00000001/connect";
const std::string TunnelsPath = "/api/v1/endpoint/RT-00000001/tunnel";

// Looks up a header in a recorded request, whose "headers" member is an array of [name, value]
// pairs. Names are compared without case and the first match wins. An absent header gives nullopt,
// so a test can tell it apart from a header that was sent empty.
std::optional<std::string> HeaderOf(const json& request, const std::string& name) {
    for (const auto& header : request.at("headers"))
        if (strcasecmp(header.at(0).get<std::string>().c_str(), name.c_str()) == 0)
            return header.at(1).get<std::string>();
    return std::nullopt;
}

// Builds one simulator force. Count is the number of matching Method and Path requests that get
// Status; the login cases show 3 forced 503s using up 3 attempts. Drop names how the connection is
// cut ("reset", "beforeReply" and "midBody" are used here), and DelayMs holds the reply back.
TForce Forced(const std::string& method, const std::string& path, int count, int status,
              const std::string& drop = "", int delayMs = 0) {
    TForce force;
    force.Method = method;
    force.Path = path;
    force.Count = count;
    force.Status = status;
    force.Drop = drop;
    force.DelayMs = delayMs;
    return force;
}

// Relays connections on a loopback port to the stand-in's HTTPS port; each connection after the first reaches
// it only after `hold`, as a busy service keeps a new connection's handshake waiting.
class TSlowNewConnections {
public:
    // ListenOnLoopback fills port. If it fails, listener stays negative, no acceptor thread
    // starts, and Port() reports -1 so the test can assert before pointing a client at it.
    TSlowNewConnections(int target, std::chrono::milliseconds hold) : target(target), hold(hold) {
        listener = ListenOnLoopback(port);
        if (listener >= 0) acceptor = std::thread([this] { Accept(); });
    }
    // stopping is set under the mutex so a held relay's wait predicate sees it and returns at
    // once. The acceptor is joined before the relays because only the acceptor appends to relays;
    // joining the relays while it still runs would race with emplace_back. The listener is closed
    // last, once no thread polls it.
    ~TSlowNewConnections() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        stopped.notify_all();
        if (acceptor.joinable()) acceptor.join();
        for (auto& relay : relays)
            relay.join();
        if (listener >= 0) close(listener);
    }
    TSlowNewConnections(const TSlowNewConnections&) = delete;
    TSlowNewConnections& operator=(const TSlowNewConnections&) = delete;

    int Port() const { return listener >= 0 ? port : -1; }
    // Counts every accepted connection, held ones included. It is atomic because the test thread
    // reads it while the acceptor thread adds to it.
    int Accepted() const { return accepted.load(); }

private:
    // Read under the mutex because the destructor writes stopping from the test's thread.
    bool Stopping() {
        std::lock_guard lock(mutex);
        return stopping;
    }
    // The 50 ms poll timeout makes the loop check Stopping() at least that often even when nobody
    // connects. A timed-out poll or a failed accept simply loops.
    void Accept() {
        while (!Stopping()) {
            pollfd waiting{listener, POLLIN, 0};
            if (poll(&waiting, 1, 50) <= 0) continue;
            const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            // fetch_add returns the count before the increment, so only the first connection
            // (previous count 0) goes through at once and every later one is held. In the resend
            // test, the login's connection is immediate and the resend's new one waits hold.
            const bool held = accepted.fetch_add(1) > 0;
            // Only this thread touches relays until the destructor joins the acceptor, so the
            // vector needs no lock.
            relays.emplace_back([this, client, held] { Relay(client, held); });
        }
    }
    void Relay(int client, bool held) {
        if (held) {
            std::unique_lock lock(mutex);
            // wait_for with a predicate returns true only if stopping was set during the hold. The
            // client is then closed without ever reaching the target; otherwise the hold ran out
            // and relaying starts.
            if (stopped.wait_for(lock, hold, [this] { return stopping; })) {
                close(client);
                return;
            }
        }
        // If the connect fails, server is negative, the loop never runs and the client is closed
        // at once.
        const int server = ConnectLoopback(target);
        pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        char buffer[16384];
        while (server >= 0 && !Stopping()) {
            if (poll(ends, 2, 50) <= 0) continue;
            // One direction is served per pass, the client side first whenever it has any event.
            // poll reports a still-readable other end again on the next pass. A hang-up shows in
            // revents, so recv then returns 0 or an error.
            const int from = (ends[0].revents != 0) ? 0 : 1;
            const ssize_t got = recv(ends[from].fd, buffer, sizeof buffer, 0);
            // An orderly close (0), a read error or a failed send ends the relay for both
            // directions.
            if (got <= 0 || !SendAll(ends[1 - from].fd, buffer, static_cast<std::size_t>(got))) break;
        }
        close(client);
        if (server >= 0) close(server);
    }

    const int target;
    const std::chrono::milliseconds hold;
    int listener = -1;
    int port = 0;
    std::atomic<int> accepted{0};
    std::mutex mutex;
    std::condition_variable stopped;
    bool stopping = false;
    std::thread acceptor;
    std::vector<std::thread> relays; // the acceptor's own until it is joined
};

// The client is built lazily by Client(), so a test can assign client itself (as the relay test
// does) before LogIn. The version set here is the value the x-version header must carry.
class HttpInterfaceTest : public testing::Test {
protected:
    HttpInterfaceTest() { config.Version = "1.00.03"; }

    std::unique_ptr<THttpInterface> MakeClient(TServiceSettings settings) {
        return std::make_unique<THttpInterface>(TServiceSim::DefaultAccount, std::move(settings), config,
                                                preference);
    }
    THttpInterface& Client() {
        if (!client) client = MakeClient(sim.Settings());
        return *client;
    }
    // Login returns false on success, as every assert in this file shows. The records are cleared
    // afterwards so each test counts only its own requests, not the login.
    void LogIn() {
        std::string errorText;
        ASSERT_FALSE(Client().Login(errorText, 1)) << errorText;
        sim.ClearRecords();
    }

    TServiceSim sim;
    TConfig config;
    TPreference preference;
    std::unique_ptr<THttpInterface> client;
};

// ---- Login: the retry loop and its error text ----

struct TLoginCase {
    const char* Name;
    std::vector<TForce> Forces;
    int Attempts;
    // Login's return value: true means it failed.
    bool Failed;
    std::size_t Requests;
    // Must match the whole text through regex_match, so an extra or missing entry fails the case.
    std::string ErrorPattern; // the whole error text
};

class LoginTest : public HttpInterfaceTest, public testing::WithParamInterface<TLoginCase> {};

// Each case forces replies on the session path, then checks four things: the return, the whole
// error text, how many session requests were made, and that a token is held exactly when the login
// succeeded.
TEST_P(LoginTest, RetriesAndKeepsTheEntriesItShould) {
    const TLoginCase& c = GetParam();
    for (const auto& force : c.Forces)
        sim.Force(force);
    std::string errorText;
    EXPECT_EQ(Client().Login(errorText, c.Attempts), c.Failed);
    EXPECT_TRUE(std::regex_match(errorText, std::regex(c.ErrorPattern))) << errorText;
    EXPECT_EQ(sim.Requests(SessionPath).size(), c.Requests);
    EXPECT_EQ(Client().GetToken().empty(), c.Failed);
}

// The cases show this rule. A socket error appends an "SE (...)" entry that stays even when a
// later attempt succeeds. A failing HTTP status leaves a single "E status (status line)" entry,
// even after three 503s or after earlier socket errors. With 0 attempts, one request is still
// made.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoginTest,
    testing::Values(
        TLoginCase{"FirstSucceeds", {}, 3, false, 1, ""},
        TLoginCase{"SocketErrorThenSuccess",
                   {Forced("POST", SessionPath, 1, 0, "reset")},
                   3,
                   false,
                   2,
                   R"(SE \(.*reset.*\))"},
        TLoginCase{"ThreeServiceUnavailable",
                   {Forced("POST", SessionPath, 3, 503)},
                   3,
                   true,
                   3,
                   R"(E 503 \(HTTP/1\.1 503 Service Unavailable\))"},
        TLoginCase{"TwoSocketErrorsThenUnauthorized",
                   {Forced("POST", SessionPath, 2, 0, "reset"), Forced("POST", SessionPath, 1, 401)},
                   3,
                   true,
                   3,
                   R"(E 401 \(HTTP/1\.1 401 Unauthorized\))"},
        TLoginCase{
            "ZeroAttemptsMakeOne", {Forced("POST", SessionPath, 5, 503)}, 0, true, 1, R"(E 503 \(.*\))"},
        // Closed before a status line: the held status is still the initial -1.
        TLoginCase{"ClosedBeforeReply",
                   {Forced("POST", SessionPath, 1, 0, "beforeReply")},
                   1,
                   true,
                   1,
                   R"(E -1 \(.+\))"},
        // The status line arrived, then the body was cut: the held status is that reply's.
        TLoginCase{"ClosedMidBody",
                   {Forced("POST", SessionPath, 1, 200, "midBody")},
                   1,
                   true,
                   1,
                   R"(E 200 \(.+\))"}),
    [](const testing::TestParamInfo<TLoginCase>& info) { return info.param.Name; });

// The login body carries the account's license. The first request has no x-token because no reply
// has brought one yet. The GET carries the login's token, and its own reply replaces it, so the
// client ends with a different, non-empty token.
TEST_F(HttpInterfaceTest, LoginSendsTheAccountAndRequestsCarryTheLatestToken) {
    std::string body, errorText;
    ASSERT_FALSE(Client().Login(errorText, 1)) << errorText;
    const std::string loginToken = Client().GetToken();
    ASSERT_EQ(Client().Get(Client().ApiBase() + ListPath, body, 1, false, errorText), 200) << errorText;
    auto requests = sim.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].at("body"), R"({"license":"DV-00000001"})");
    EXPECT_FALSE(HeaderOf(requests[0], "x-token").has_value()) << "no token before the first reply";
    EXPECT_EQ(HeaderOf(requests[1], "x-token"), loginToken);
    EXPECT_FALSE(Client().GetToken().empty());
    EXPECT_NE(Client().GetToken(), loginToken) << "each reply brings a new token";
}

// FreeLoopbackPort gives a port nothing listens on, so each connect is refused. Login does not
// clear errorText: "before:" survives and each of the 2 attempts appends an SE entry. No reply
// ever came, so the held status stays -1.
TEST_F(HttpInterfaceTest, RefusedPortIsASocketErrorAndEntriesAppend) {
    TServiceSettings settings = sim.Settings();
    settings.ApiPort = FreeLoopbackPort();
    auto refused = MakeClient(settings);
    std::string errorText = "before:";
    EXPECT_TRUE(refused->Login(errorText, 2));
    EXPECT_TRUE(std::regex_match(errorText, std::regex(R"(before:SE \(.+\)SE \(.+\))"))) << errorText;
    EXPECT_EQ(refused->GetHeldStatus(), -1);
}

// Nobody accepts, so the TCP connect succeeds and the TLS handshake waits. The failure is reported
// in the HTTP form with status -1 and a timeout text, not as an SE entry.
TEST_F(HttpInterfaceTest, PeerThatNeverAnswersTheHandshakeIsAConnectTimeoutNotASocketError) {
    // The kernel accepts the TCP connection into the backlog; nobody ever speaks TLS on it.
    int port = 0;
    const int listener = ListenOnLoopback(port);
    ASSERT_GE(listener, 0);
    TServiceSettings settings = sim.Settings();
    settings.ApiPort = port;
    auto silent = MakeClient(settings);
    std::string errorText;
    EXPECT_TRUE(silent->Login(errorText, 1));
    EXPECT_TRUE(std::regex_match(errorText, std::regex(R"(E -1 \(.*time.*\))", std::regex::icase)))
        << errorText;
    close(listener);
}

// A 500 on logout returns true and appends its entry after the existing "x". The second,
// successful logout returns false. In both cases the token is left as it was.
TEST_F(HttpInterfaceTest, LogoutAppendsAndKeepsTheToken) {
    LogIn();
    const std::string token = Client().GetToken();
    sim.Force(Forced("DELETE", SessionPath, 1, 500));
    std::string errorText = "x";
    EXPECT_TRUE(Client().Logout(errorText, 1));
    EXPECT_TRUE(std::regex_match(errorText, std::regex(R"(xE 500 \(.+\))"))) << errorText;
    EXPECT_EQ(Client().GetToken(), token);
    EXPECT_FALSE(Client().Logout(errorText, 1));
    EXPECT_EQ(Client().GetToken(), token);
}

// Destroying a logged-in client sends exactly one DELETE on the session path. LogIn cleared the
// records, so that DELETE is the only request left.
TEST_F(HttpInterfaceTest, DestructionEndsTheLogin) {
    LogIn();
    client.reset();
    auto requests = sim.Requests(SessionPath);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].at("method"), "DELETE");
}

// ---- Post, Delete, Get: errors, the one re-login after 403 ----

TEST_F(HttpInterfaceTest, PostAnswered404KeepsTheBodyAndReportsTheStatus) {
    // Post returns 1 on an HTTP failure and reports the real status through its out parameter. The
    // body is left as the caller passed it, not replaced by the error reply.
    LogIn();
    std::string body = R"({"name":"x"})", errorText;
    int status = 0;
    EXPECT_EQ(Client().Post(Client().ApiBase() + "/api/v1/endpoint/RT-99999999", body, 1, status, errorText),
              1);
    EXPECT_EQ(status, 404);
    EXPECT_EQ(errorText, "E 404 (HTTP/1.1 404 Not Found)");
    EXPECT_EQ(body, R"({"name":"x"})");
}

enum class TMethod { Get, Post, Delete };

struct TReloginCase {
    const char* Name;
    TMethod Method;
    std::vector<TForce> Forces;
    bool ExpireToken; // the service forgets the token instead of a forced 403
    // What the call returns: 200 after recovering, or 1 on failure.
    int Result;
    std::string Error;
    // Session-path requests after LogIn cleared the records; 1 means exactly one re-login in the
    // call.
    std::size_t Logins;
};

class ReloginTest : public HttpInterfaceTest, public testing::WithParamInterface<TReloginCase> {
protected:
    // Every verb goes to ListPath with a single attempt, so a second ListPath record can only be
    // the resend after the re-login, never a retry. Post's status is not used, and the final
    // return is reached only for a value outside the three enumerators.
    int Call(TMethod method, std::string& body, std::string& errorText) {
        const std::string url = Client().ApiBase() + ListPath;
        int status = 0;
        switch (method) {
        case TMethod::Get:
            return Client().Get(url, body, 1, false, errorText);
        case TMethod::Post:
            return Client().Post(url, body, 1, status, errorText);
        case TMethod::Delete:
            return Client().Delete(url, body, 1, errorText);
        }
        return 0;
    }
};

// errorText starts as "stale" and must equal c.Error exactly. The recovering cases therefore
// expect an empty text after a call that went through a re-login.
TEST_P(ReloginTest, LogsInAgainOncePerCall) {
    const TReloginCase& c = GetParam();
    LogIn();
    for (const auto& force : c.Forces)
        sim.Force(force);
    if (c.ExpireToken) sim.ExpireToken();
    std::string body, errorText = "stale";
    EXPECT_EQ(Call(c.Method, body, errorText), c.Result);
    EXPECT_EQ(errorText, c.Error);
    auto logins = sim.Requests(SessionPath);
    EXPECT_EQ(logins.size(), c.Logins);
    // After a recovery there are two ListPath records. The resend carries a token other than the
    // first request's, and the resend's reply has replaced it again.
    if (c.Result != 1) {
        // The resend carried the re-login's token; the client now holds the resend's.
        auto requests = sim.Requests(ListPath);
        ASSERT_EQ(requests.size(), 2u);
        const auto resent = HeaderOf(requests[1], "x-token");
        ASSERT_TRUE(resent.has_value());
        EXPECT_NE(*resent, HeaderOf(requests[0], "x-token").value_or(""));
        EXPECT_NE(Client().GetToken(), *resent);
        EXPECT_FALSE(Client().GetToken().empty());
    }
}

TForce Forbidden(const char* method, int count) {
    return Forced(method, ListPath, count, 403);
}

// When the resend is forbidden too (DeleteForbiddenTwice), no second re-login is made and the 403
// is reported. When the re-login itself gets 401, that entry is reported and no resend follows.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReloginTest,
    testing::Values(TReloginCase{"GetExpiredTokenRecovers", TMethod::Get, {}, true, 200, "", 1},
                    TReloginCase{
                        "GetForbiddenOnceRecovers", TMethod::Get, {Forbidden("GET", 1)}, false, 200, "", 1},
                    TReloginCase{"DeleteForbiddenTwice",
                                 TMethod::Delete,
                                 {Forbidden("DELETE", 2)},
                                 false,
                                 1,
                                 "E 403 (HTTP/1.1 403 Forbidden)",
                                 1},
                    TReloginCase{"PostForbiddenReloginUnauthorized",
                                 TMethod::Post,
                                 {Forbidden("POST", 1), Forced("POST", SessionPath, 1, 401)},
                                 false,
                                 1,
                                 "E 401 (HTTP/1.1 401 Unauthorized)",
                                 1}),
    [](const testing::TestParamInfo<TReloginCase>& info) { return info.param.Name; });

// With 2 forced 502s and 3 attempts, attempts 1 and 2 each append an entry and attempt 3 gets the
// real list. The entries stay even though the call returns 200, and ListPath sees 3 requests.
TEST_F(HttpInterfaceTest, RetriesUpToTheAttemptsAndSucceedsLate) {
    LogIn();
    sim.Force(Forced("GET", ListPath, 2, 502));
    std::string body, errorText;
    EXPECT_EQ(Client().Get(Client().ApiBase() + ListPath, body, 3, false, errorText), 200);
    EXPECT_EQ(errorText, "E 502 (HTTP/1.1 502 Bad Gateway)E 502 (HTTP/1.1 502 Bad Gateway)");
    EXPECT_NE(body.find("\"endpoints\""), std::string::npos);
    EXPECT_EQ(sim.Requests(ListPath).size(), 3u);
}

// A reply without a token leaves the client holding "". The next GET goes out without an x-token
// header at all, the simulator answers 403, and the re-login path recovers. That gives the four
// records checked below.
TEST_F(HttpInterfaceTest, ReplyWithoutTokenEmptiesItAndTheNextRequestRecovers) {
    LogIn();
    sim.ForceNoToken("GET", ListPath);
    std::string body, errorText;
    ASSERT_EQ(Client().Get(Client().ApiBase() + ListPath, body, 1, false, errorText), 200);
    EXPECT_EQ(Client().GetToken(), "");
    ASSERT_EQ(Client().Get(Client().ApiBase() + ListPath, body, 1, false, errorText), 200) << errorText;
    auto requests = sim.Requests();
    ASSERT_EQ(requests.size(), 4u); // GET, GET without token (403), login, GET again
    EXPECT_FALSE(HeaderOf(requests[1], "x-token").has_value());
    EXPECT_EQ(requests[2].at("path"), SessionPath);
    EXPECT_FALSE(Client().GetToken().empty());
}

// ---- headers ----

struct TContentTypeCase {
    const char* Name;
    // "LONGWAIT" calls PostLongWait, which is recorded as a POST.
    std::string Method; // "POST", "DELETE", "GET" or "LONGWAIT"
    std::string Body;
    // Whether a Content-Type header is expected on the wire.
    bool ContentType;
};

class ContentTypeTest : public HttpInterfaceTest, public testing::WithParamInterface<TContentTypeCase> {};

// With an empty method, the force answers any verb on /probe with 200 and a small JSON body, so
// every case gets a success and an empty error text.
TEST_P(ContentTypeTest, StandardHeadersAndContentTypeOnlyWithABody) {
    const TContentTypeCase& c = GetParam();
    LogIn();
    sim.ForceStatus("", "/probe", 200, 1, json{{"ok", true}});
    std::string body = c.Body, errorText;
    const std::string url = Client().ApiBase() + "/probe";
    int status = 0;
    if (c.Method == "POST") Client().Post(url, body, 1, status, errorText);
    if (c.Method == "DELETE") Client().Delete(url, body, 1, errorText);
    if (c.Method == "GET") Client().Get(url, body, 1, false, errorText);
    if (c.Method == "LONGWAIT") Client().PostLongWait(url, body, 1, errorText);
    EXPECT_EQ(errorText, "");
    auto requests = sim.Requests("/probe");
    ASSERT_EQ(requests.size(), 1u);
    const json& request = requests[0];
    EXPECT_EQ(request.at("method"), c.Method == "LONGWAIT" ? "POST" : c.Method);
    // Only POST and the long wait are expected to put the caller's text on the wire. The case
    // table shows the header follows the call, not the recorded body: a DELETE with text gets
    // Content-Type but is recorded with an empty body, and the long wait sends its body with no
    // Content-Type.
    EXPECT_EQ(request.at("body"), c.Method == "POST" || c.Method == "LONGWAIT" ? c.Body : "");
    auto contentType = HeaderOf(request, "Content-Type");
    EXPECT_EQ(contentType.has_value(), c.ContentType) << contentType.value_or("");
    EXPECT_EQ(contentType.value_or(""), c.ContentType ? "application/json; charset=utf-8" : "");
    EXPECT_EQ(HeaderOf(request, "Accept"), "application/json");
    EXPECT_EQ(HeaderOf(request, "User-Agent"), "Quorvantelix");
    EXPECT_EQ(HeaderOf(request, "x-version"), "1.00.03");
    EXPECT_TRUE(HeaderOf(request, "x-token").has_value());
    // No Expect header means no wait for a 100-continue. x-lang must be absent because no news
    // request has been made since this client was created.
    EXPECT_FALSE(HeaderOf(request, "Expect").has_value());
    EXPECT_FALSE(HeaderOf(request, "Cookie").has_value());
    EXPECT_FALSE(HeaderOf(request, "Authorization").has_value());
    EXPECT_FALSE(HeaderOf(request, "x-lang").has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ContentTypeTest,
    testing::Values(TContentTypeCase{"PostWithBody", "POST", R"({"a":"1"})", true},
                    TContentTypeCase{"PostEmpty", "POST", "", false},
                    TContentTypeCase{"DeleteWithText", "DELETE", R"({"id":"7"})", true},
                    TContentTypeCase{"DeleteEmpty", "DELETE", "", false},
                    TContentTypeCase{"GetEmpty", "GET", "", false},
                    TContentTypeCase{"LongWaitWithBody", "LONGWAIT", R"({"a":"1"})", false}),
    [](const testing::TestParamInfo<TContentTypeCase>& info) { return info.param.Name; });

struct TLangCase {
    std::uint16_t Language;
    const char* Lang;
};

class LangTest : public HttpInterfaceTest, public testing::WithParamInterface<TLangCase> {};

// x-lang appears only after a news request (Get with its last argument true). Its value comes from
// preference.Language at that moment and is sent on every later request. Three recorded x-lang
// values means the news GET, the Post and the Delete all carried the same one.
TEST_P(LangTest, NewsRequestSetsXLangForEveryLaterRequest) {
    LogIn();
    std::string body, errorText;
    ASSERT_EQ(Client().Get(Client().ApiBase() + ListPath, body, 1, false, errorText), 200);
    EXPECT_TRUE(sim.Langs().empty()) << "no x-lang before the first news request";
    preference.Language = GetParam().Language;
    body.clear();
    ASSERT_EQ(Client().Get(Client().NewsBase() + "/", body, 1, true, errorText), 200) << errorText;
    EXPECT_NE(body.find("Welcome"), std::string::npos);
    // For 1033 this gives 1040, for 1040 it gives 1033, and for 2057 it gives 16. The first two
    // would change the expected language if the Post or Delete read the preference again.
    preference.Language = 1040 + 1033 - GetParam().Language; // only a news request reads it again
    int status = 0;
    body.clear();
    Client().Post(Client().ApiBase() + ListPath, body, 1, status, errorText);
    body.clear();
    Client().Delete(Client().ApiBase() + "/nothing", body, 1, errorText);
    EXPECT_EQ(sim.Langs(), std::vector<std::string>(3, GetParam().Lang));
}

// Cases are named by the numeric id because Lang repeats ("en" twice).
INSTANTIATE_TEST_SUITE_P(Cases, LangTest,
                         testing::Values(TLangCase{1033, "en"}, TLangCase{1040, "it"}, TLangCase{2057, "en"}),
                         [](const testing::TestParamInfo<TLangCase>& info) {
                             return std::to_string(info.param.Language);
                         });

// The name holds two-, three- and four-byte UTF-8 sequences. The parse compares the decoded value;
// the find checks that the raw bytes reach the caller unescaped. The recorded request body must
// equal the dumped text byte for byte.
TEST_F(HttpInterfaceTest, NonAsciiTextsRoundTrip) {
    LogIn();
    const std::string name = "Caff\xC3\xA8 \xC3\xBC"
                             "ber \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x94\xA7";
    std::string body = json{{"id", ""}, {"name", name}, {"ip", "10.0.0.1"}, {"port", "80"}}.dump();
    const std::string sent = body;
    std::string errorText;
    int status = 0;
    ASSERT_EQ(Client().Post(Client().ApiBase() + TunnelsPath, body, 1, status, errorText), 200) << errorText;
    EXPECT_EQ(json::parse(body).at("name"), name);
    EXPECT_NE(body.find(name), std::string::npos) << "the reply's bytes reach the caller as they are";
    EXPECT_EQ(sim.Requests(TunnelsPath).at(0).at("body"), sent);
}

// ---- the reply limit ----

struct TLimitCase {
    const char* Name;
    std::size_t Size;
    bool Accepted;
};

// Gives gtest the case's name in failure output instead of a byte dump of the struct.
void PrintTo(const TLimitCase& c, std::ostream* os) {
    *os << c.Name;
}

class ReplyLimitTest : public HttpInterfaceTest, public testing::WithParamInterface<TLimitCase> {};

// With the limit at 4096, a body of exactly 4096 bytes passes and 4097 fails. On failure the call
// returns 1, the entry carries the reply's status 200 with the limit in its text, and the caller's
// body is untouched. The closing Get shows the client still works after a refused reply.
TEST_P(ReplyLimitTest, LargerBodyFailsTheCallAndTheNextRequestWorks) {
    constexpr std::size_t limit = 4096;
    LogIn();
    Client().SetMaxReplyBytes(limit);
    TForce force = Forced("GET", ListPath, 1, 200);
    force.Body = std::string(GetParam().Size, 'x');
    sim.Force(force);
    std::string body = "unchanged", errorText;
    const int result = Client().Get(Client().ApiBase() + ListPath, body, 1, false, errorText);
    if (GetParam().Accepted) {
        EXPECT_EQ(result, 200) << errorText;
        EXPECT_EQ(body.size(), GetParam().Size);
    } else {
        EXPECT_EQ(result, 1);
        EXPECT_EQ(errorText, "E 200 (The reply is larger than 4096 bytes)");
        EXPECT_EQ(body, "unchanged");
    }
    EXPECT_EQ(Client().Get(Client().ApiBase() + ListPath, body, 1, false, errorText), 200) << errorText;
}

// FarOver is 512 << 10 = 524288 bytes, far past the limit rather than at its edge.
INSTANTIATE_TEST_SUITE_P(Cases, ReplyLimitTest,
                         testing::Values(TLimitCase{"AtTheLimit", 4096, true},
                                         TLimitCase{"OneByteOver", 4097, false},
                                         TLimitCase{"FarOver", 512 << 10, false}),
                         [](const testing::TestParamInfo<TLimitCase>& info) { return info.param.Name; });

TEST(ReplyLimit, DefaultIsFarAboveAnyReplyOfTheService) {
    // 64u << 20 is 67108864 bytes, 64 MiB.
    EXPECT_EQ(THttpInterface::DefaultMaxReplyBytes, 64u << 20);
}

// ---- no proxy ----

// The environment's proxy settings are not followed: requests go straight to the service, as the event
// stream's do.
TEST_F(HttpInterfaceTest, TakesNoProxyFromTheEnvironment) {
    // The echo server counts accepted connections. With the proxy variables pointing at it, a
    // count of 0 after a login and a GET shows neither request went through it.
    TEchoServer proxy;
    TScopedEnv env(TScopedEnv::ProxyAt("http://127.0.0.1:" + std::to_string(proxy.Port())));
    std::string errorText, body;
    ASSERT_FALSE(Client().Login(errorText, 1)) << errorText;
    EXPECT_EQ(Client().Get(Client().ApiBase() + ListPath, body, 1, false, errorText), 200) << errorText;
    EXPECT_EQ(proxy.Accepted(), 0);
}

// ---- the long wait ----

TEST_F(HttpInterfaceTest, LongWaitOutlastsTheOrdinaryReadTimeoutWhichThenApplies) {
    // A forced 1600 ms delay on the connect path is outlasted by the long wait, even with 0
    // attempts. The same delay on an ordinary Post fails with "Read timed out.". That entry shows
    // status 200, held from the long wait's reply, since the timed-out reply never sent a status
    // line.
    LogIn();
    TForce slow = Forced("POST", ConnectPath, 1, 200, "", 1600);
    slow.Body = json{{"port", "1435"}};
    sim.Force(slow);
    std::string body = "{}", errorText;
    EXPECT_EQ(Client().PostLongWait(Client().ApiBase() + ConnectPath, body, 0, errorText), 200) << errorText;
    // The space after the colon shows the body is the simulator's bytes as sent, not re-serialised
    // by the client.
    EXPECT_EQ(body, R"({"port": "1435"})");
    sim.Force(Forced("POST", ConnectPath, 1, 200, "", 1600));
    int status = 0;
    EXPECT_EQ(Client().Post(Client().ApiBase() + ConnectPath, body, 1, status, errorText), 1);
    EXPECT_EQ(errorText, "E 200 (Read timed out.)");
}

// LogIn leaves 200 held. A 25000 ms delay outlasts even the long wait, which then returns
// NoServerConnection rather than 1. The entry uses the held 200, and the caller's body stays "{}".
TEST_F(HttpInterfaceTest, LongWaitReadTimeoutAfterA200Gives700) {
    LogIn();
    ASSERT_EQ(Client().GetHeldStatus(), 200);
    sim.ForceDelay("POST", ConnectPath, 25000);
    std::string body = "{}", errorText;
    EXPECT_EQ(Client().PostLongWait(Client().ApiBase() + ConnectPath, body, 1, errorText),
              THttpInterface::NoServerConnection);
    EXPECT_EQ(errorText, "E 200 (Read timed out.)");
    EXPECT_EQ(body, "{}");
}

// Unlike Post, Get and Delete, which return 1 on an HTTP error, the long wait returns the error
// status itself.
TEST_F(HttpInterfaceTest, LongWaitAnsweredWithAnErrorGivesThatStatus) {
    LogIn();
    sim.ForceStatus("POST", ConnectPath, 409);
    std::string body = "{}", errorText;
    EXPECT_EQ(Client().PostLongWait(Client().ApiBase() + ConnectPath, body, 1, errorText), 409);
    EXPECT_EQ(errorText, "E 409 (HTTP/1.1 409 Conflict)");
}

// ---- TLS refusals and the connection ----

struct TRefusalCase {
    const char* Name;
    // Member function of the simulator that picks the port whose certificate is to be refused.
    int (TServiceSim::*Port)() const;
};

class RefusalTest : public HttpInterfaceTest, public testing::WithParamInterface<TRefusalCase> {};

TEST_P(RefusalTest, CertificateIsRefusedBeforeAnythingIsSent) {
    TServiceSettings settings = sim.Settings();
    // Calls the case's member function on sim. The case names say one port presents a certificate
    // for another host name and the other one from a CA the client does not trust.
    settings.ApiPort = (sim.*GetParam().Port)();
    auto refused = MakeClient(settings);
    std::string errorText;
    EXPECT_TRUE(refused->Login(errorText, 1));
    EXPECT_TRUE(std::regex_match(errorText, std::regex(R"(E -1 \(.+\))"))) << errorText;
    // The client is destroyed before the check because destruction tries a logout. An empty record
    // then shows that neither the login nor the logout got a request through.
    refused.reset();
    EXPECT_TRUE(sim.Requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusalTest,
                         testing::Values(TRefusalCase{"OtherHostName", &TServiceSim::AltNamePort},
                                         TRefusalCase{"UntrustedCa", &TServiceSim::UntrustedPort}),
                         [](const testing::TestParamInfo<TRefusalCase>& info) { return info.param.Name; });

TEST_F(HttpInterfaceTest, WithoutTheCaFileTheServiceIsNotTrusted) {
    TServiceSettings settings = sim.Settings();
    // With no CA file, the simulator's certificate is not trusted, so the login fails before any
    // request is recorded.
    settings.CaFile.clear();
    auto refused = MakeClient(settings);
    std::string errorText;
    EXPECT_TRUE(refused->Login(errorText, 1));
    EXPECT_TRUE(sim.Requests().empty());
}

// The reset hits the first login POST on the first connection, and attempt 2 opens a new one.
// peerPort is the client's source port as seen by the simulator, so equal ports mean a reused
// connection: both GETs ride the connection the successful login made.
TEST_F(HttpInterfaceTest, ConnectionIsReusedAndClosedAfterASocketFailure) {
    sim.Force(Forced("POST", SessionPath, 1, 0, "reset"));
    std::string errorText, body;
    ASSERT_FALSE(Client().Login(errorText, 2));
    ASSERT_EQ(Client().Get(Client().ApiBase() + ListPath, body, 1, false, errorText), 200);
    ASSERT_EQ(Client().Get(Client().ApiBase() + ListPath, body, 1, false, errorText), 200);
    auto requests = sim.Requests();
    ASSERT_EQ(requests.size(), 4u);
    const int failed = requests[0].at("peerPort"), fresh = requests[1].at("peerPort");
    EXPECT_NE(fresh, failed) << "the attempt after the reset connected afresh";
    EXPECT_EQ(requests[2].at("peerPort"), fresh);
    EXPECT_EQ(requests[3].at("peerPort"), fresh);
}

// A kept connection that dies before the reply is resent on a new one, which has the connect timeout to be
// made: the read timeout that ran on the dead connection does not cut its handshake short.
TEST_F(HttpInterfaceTest, ResendOnANewConnectionHasTheConnectTimeoutToConnect) {
    // The hold is ReadTimeoutMs + 250 ms, longer than the read timeout. The resend's new
    // connection therefore gets through only if the client waits on it with the connect timeout.
    const TSlowNewConnections relay(sim.HttpsPort(),
                                    std::chrono::milliseconds(THttpInterface::ReadTimeoutMs + 250));
    ASSERT_GE(relay.Port(), 0);
    TServiceSettings settings = sim.Settings();
    settings.ApiPort = relay.Port();
    client = MakeClient(settings);
    LogIn();
    // "beforeReply" closes the kept connection after the GET arrives but before any status line,
    // so the client must resend on a new connection. Accepted() == 2 means exactly one new
    // connection was made after the login's.
    sim.Force(Forced("GET", ListPath, 1, 0, "beforeReply"));
    std::string body, errorText;
    EXPECT_EQ(Client().Get(Client().ApiBase() + ListPath, body, 1, false, errorText), 200) << errorText;
    EXPECT_EQ(sim.Requests(ListPath).size(), 2u);
    EXPECT_EQ(relay.Accepted(), 2);
}

// ---- one request at a time ----

TEST_F(HttpInterfaceTest, ThreadsNeverInterleaveRequestsNorLoseATokenUpdate) {
    LogIn();
    constexpr int Threads = 4, Rounds = 15;
    std::atomic<int> failures{0};
    std::atomic<bool> done{false};
    // Reads the token in a loop while the workers' replies update it, so the token's guard is
    // exercised from a thread that sends nothing.
    std::thread reader([&] {
        while (!done.load()) {
            (void)Client().GetToken(); // the stream's way of reading the token
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < Threads; ++t) {
        workers.emplace_back([&, t] {
            for (int round = 0; round < Rounds; ++round) {
                std::string errorText;
                // Even rounds create a tunnel with a name unique to thread and round, and check
                // that the reply echoes it. A reply handed to the wrong thread would carry another
                // thread's name.
                if (round % 2 == 0) {
                    std::string name = "t" + std::to_string(t) + "-" + std::to_string(round);
                    std::string body =
                        json{{"id", ""}, {"name", name}, {"ip", "10.0.0.1"}, {"port", "80"}}.dump();
                    int status = 0;
                    if (Client().Post(Client().ApiBase() + TunnelsPath, body, 1, status, errorText) != 200 ||
                        json::parse(body).value("name", "") != name)
                        ++failures;
                } else {
                    std::string body;
                    if (Client().Get(Client().ApiBase() + ListPath, body, 1, false, errorText) != 200)
                        ++failures;
                }
            }
        });
    }
    for (auto& worker : workers)
        worker.join();
    done = true;
    reader.join();
    EXPECT_EQ(failures.load(), 0);
    // Each reply brings a fresh token: a request sent concurrently with another, or after a lost update,
    // would repeat a token.
    auto requests = sim.Requests();
    // 4 threads × 15 rounds = 60 requests. Any retry or re-login would add records and fail this
    // check.
    ASSERT_EQ(requests.size(), static_cast<std::size_t>(Threads * Rounds));
    std::set<std::string> tokens;
    for (const auto& request : requests)
        tokens.insert(HeaderOf(request, "x-token").value_or(""));
    // Every request carried a distinct, non-empty token. The token held at the end comes from the
    // last reply, so no request can have sent it.
    EXPECT_EQ(tokens.size(), requests.size());
    EXPECT_FALSE(tokens.count(""));
    EXPECT_FALSE(tokens.count(Client().GetToken()));
}

} // namespace
} // namespace qv
