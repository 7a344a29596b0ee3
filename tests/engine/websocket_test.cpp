// The event-stream thread against the stand-in: the unauthorised refusal and its one login, sends, routing by
// mode on the main thread, reconnection, detached receivers and shutdown.
#include "Dispatcher.h"
#include "Httpinterface.h"
#include "Jsonparser.h"
#include "ServiceSim.h"
#include "TempLog.h"
#include "WebSocket.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv {
namespace {

using namespace std::chrono_literals;

// A console as the stream sees it: what reached it, in order.
struct TConsole {
    // The thread receives Token.Watch() together with the handler. Destroying the console, and
    // with it the token, is how a test makes a receiver go away.
    TReceiverToken Token;
    std::vector<std::string> Seen;
    // Makes the message handler throw after it records the first message, so a test can check that
    // the thread logs the exception and carries on.
    bool ThrowOnFirst = false;

    // Each callback records into Seen: a message as 'msg:' plus its bytes, a connect as 'up', a
    // disconnect as 'down'. The message type and end flag are ignored.
    TStreamHandler Handler() {
        TStreamHandler handler;
        handler.WebSocketMessage = [this](const std::string& bytes, TStreamMessageType, bool) {
            Seen.push_back("msg:" + bytes);
            if (ThrowOnFirst && Seen.size() == 1) throw std::runtime_error("malformed message");
        };
        handler.WebSocketAfterConnect = [this] { Seen.push_back("up"); };
        handler.WebSocketAfterDisconnect = [this] { Seen.push_back("down"); };
        return handler;
    }
    int Count(const std::string& entry) const {
        return static_cast<int>(std::count(Seen.begin(), Seen.end(), entry));
    }
};

class WebSocketTest : public ::testing::Test {
protected:
    // Logs in before each test so Http holds a token for the stream upgrade. Login returns false
    // on success and fills error otherwise.
    void SetUp() override {
        std::string error;
        ASSERT_FALSE(Http.Login(error, 3)) << error;
    }

    // Builds an unstarted thread in the given mode with a console registered for each mode, so a
    // test can see which console its mode routes to.
    std::unique_ptr<TWebSocketThread> Make(int mode) {
        auto thread = std::make_unique<TWebSocketThread>(Http, mode, Dispatcher, Sim.Settings(), Log.Log);
        thread->SetHandler(ModeDeveloper, Developer.Token.Watch(), Developer.Handler());
        thread->SetHandler(ModeRuntime, Runtime.Token.Watch(), Runtime.Handler());
        return thread;
    }
    // Runs queued main-thread work until done holds, for up to 20 s. Console callbacks run only
    // through this pump.
    bool Pump(const std::function<bool()>& done) { return Dispatcher.PumpUntil(done, 20s); }
    // Stream messages that arrived at the service from this account.
    std::vector<std::string> Received() const {
        std::vector<std::string> texts;
        for (const auto& m : Sim.StreamMessages(Sim.AccountId()))
            if (m["direction"] == "in") texts.push_back(m["text"]);
        return texts;
    }
    // Counts POST requests to the session path, which are logins, so a test can tell how many
    // logins a refusal caused.
    int Logins() const {
        int count = 0;
        for (const auto& r : Sim.Requests("/api/v1/session"))
            count += r["method"] == "POST";
        return count;
    }
    // Returns the value of the first header with exactly this name from a recorded request, whose
    // headers are name-value pairs. Returns empty when the header is absent.
    static std::string Header(const nlohmann::json& request, const std::string& name) {
        for (const auto& h : request["headers"])
            if (h[0].get<std::string>() == name) return h[1];
        return {};
    }

    TServiceSim Sim;
    TTempLog Log;
    TConfig HttpConfig;
    TPreference HttpPreference;
    // Declared after Sim, HttpConfig and HttpPreference, so those exist when Http is built from
    // them; moving these members would break construction.
    THttpInterface Http{Sim.AccountId(), Sim.Settings(), HttpConfig, HttpPreference};
    // The stream thread posts console callbacks onto this queue, and they run only when the test
    // pumps it.
    TQueueDispatcher Dispatcher;
    TConsole Developer;
    TConsole Runtime;
};

// The status and reason Sim answers the first upgrade with, and whether the thread is expected to
// log in again.
struct TRefusal {
    const char* Name;
    int Status;
    const char* Reason;
    bool Login;
};

void PrintTo(const TRefusal& c, std::ostream* os) {
    *os << c.Name;
}

class WebSocketRefusal : public WebSocketTest, public ::testing::WithParamInterface<TRefusal> {};

// Sim refuses only the first upgrade, and the thread logs its reason. Only status 401 with the
// exact reason 'Unauthorized' triggers one new login, after which the second upgrade carries the
// new token from Http. 'unauthorized' in lower case, and status 403, reuse the first token. Either
// way the second attempt succeeds and the console sees 'up'.
TEST_P(WebSocketRefusal, OnlyUnauthorizedBringsOneLoginAndAFreshTokenForTheNextAttempt) {
    const TRefusal& c = GetParam();
    Sim.RefuseStream(1, c.Status, c.Reason);
    const int loginsBefore = Logins();
    auto thread = Make(ModeRuntime);
    thread->Start();
    ASSERT_TRUE(Pump([&] { return Runtime.Count("up") == 1; }));

    std::vector<std::string> expected{std::string("WSThread - ") + c.Reason};
    if (c.Login) expected.push_back("WSThread - Login - ");
    EXPECT_EQ(Log.Lines(), expected);
    EXPECT_EQ(Logins() - loginsBefore, c.Login ? 1 : 0);

    // Exactly two upgrades are recorded: the refused one and the one that succeeded.
    const auto upgrades = Sim.Requests("/api/v1/stream");
    ASSERT_EQ(upgrades.size(), 2u);
    const std::string first = Header(upgrades[0], "x-token");
    const std::string second = Header(upgrades[1], "x-token");
    EXPECT_FALSE(first.empty());
    if (c.Login) {
        EXPECT_NE(second, first);
        EXPECT_EQ(second, Http.GetToken());
    } else {
        EXPECT_EQ(second, first);
    }
    // The second attempt waits for the next check.
    EXPECT_GE(upgrades[1]["time"].get<double>() - upgrades[0]["time"].get<double>(), 4.5);
}

INSTANTIATE_TEST_SUITE_P(Cases, WebSocketRefusal,
                         ::testing::Values(TRefusal{"Unauthorized", 401, "Unauthorized", true},
                                           TRefusal{"OtherCase", 401, "unauthorized", false},
                                           TRefusal{"Forbidden", 403, "Forbidden", false}),
                         [](const auto& info) { return std::string(info.param.Name); });

// A send while the stream is down is dropped and logged, and so is an empty send. Every other send
// reaches the service in order with its bytes intact, non-ASCII text included.
TEST_F(WebSocketTest, SendsOnlyWhatItCanAtOnceAndLogsTheRest) {
    auto thread = Make(ModeDeveloper);
    // Start has not been called, so there is no connection and this send is only logged.
    thread->Send("lost while down");
    thread->Start();
    ASSERT_TRUE(Sim.WaitUntil([&] { return thread->IsConnected(); }));
    thread->Send("");
    const std::string accented = "Grüße, café – ✓";
    thread->Send(accented);
    // Waiting for the first message before sending the last makes the expected order independent
    // of timing.
    ASSERT_TRUE(Sim.WaitUntil([&] { return !Received().empty(); }));
    thread->Send("last");
    ASSERT_TRUE(Sim.WaitUntil([&] { return Received().size() == 2; }));
    EXPECT_EQ(Received(), (std::vector<std::string>{accented, "last"}));
    // And the other way: the console gets the same bytes the service sent.
    ASSERT_EQ(Sim.Push(Sim.AccountId(), accented), 1);
    ASSERT_TRUE(Pump([&] { return !Developer.Seen.empty(); }));
    EXPECT_EQ(Developer.Seen, std::vector<std::string>{"msg:" + accented});
    EXPECT_EQ(Log.Lines(), (std::vector<std::string>{"WSThread - WebSocket is not connected",
                                                     "Try to send empty message via websocket"}));
}

// The mode passed to the thread, and whether GetMode should then report ModeRuntime.
struct TRouting {
    const char* Name;
    int Mode;
    bool RoutedAsRuntime;
};

void PrintTo(const TRouting& c, std::ostream* os) {
    *os << c.Name;
}

class WebSocketRouting : public WebSocketTest, public ::testing::WithParamInterface<TRouting> {};

// Mode 1 gives ModeDeveloper; every other value, here 0, 2 and 7, gives ModeRuntime. In runtime
// mode the console also gets 'up' and 'down'; in developer mode it gets messages only. The console
// of the other mode must receive nothing.
TEST_P(WebSocketRouting, EventsReachTheConsoleOfTheModeAndTheStreamReopensAfterClose) {
    const TRouting& c = GetParam();
    auto thread = Make(c.Mode);
    EXPECT_EQ(thread->GetMode(), c.RoutedAsRuntime ? ModeRuntime : ModeDeveloper);
    TConsole& routed = c.RoutedAsRuntime ? Runtime : Developer;
    TConsole& other = c.RoutedAsRuntime ? Developer : Runtime;
    thread->Start();
    ASSERT_TRUE(Sim.WaitUntil([&] { return thread->IsConnected(); }));
    ASSERT_EQ(Sim.Push(Sim.AccountId(), "first"), 1);
    ASSERT_EQ(Sim.Push(Sim.AccountId(), "second"), 1);
    ASSERT_TRUE(Pump([&] { return routed.Count("msg:second") == 1; }));
    EXPECT_TRUE(Sim.WaitUntil([&] { return thread->OpenCount() == 1u; })) << thread->OpenCount();

    // The developer console's Update: close, and the thread opens the stream again at its next check.
    thread->Close();
    // Close drops the connection at once, so IsConnected is already false when it returns.
    EXPECT_FALSE(thread->IsConnected());
    ASSERT_TRUE(Sim.WaitUntil([&] { return thread->IsConnected(); }, 10s));
    // The count moves once the open call returns, a moment after the stream reads as connected.
    EXPECT_TRUE(Sim.WaitUntil([&] { return thread->OpenCount() == 2u; }, 10s))
        << "a console learns that the stream was away: " << thread->OpenCount();
    ASSERT_EQ(Sim.Push(Sim.AccountId(), "third"), 1);
    ASSERT_TRUE(Pump([&] { return routed.Count("msg:third") == 1; }));

    if (c.RoutedAsRuntime)
        EXPECT_EQ(routed.Seen,
                  (std::vector<std::string>{"up", "msg:first", "msg:second", "down", "up", "msg:third"}));
    else
        EXPECT_EQ(routed.Seen, (std::vector<std::string>{"msg:first", "msg:second", "msg:third"}));
    EXPECT_TRUE(other.Seen.empty());
    EXPECT_TRUE(Log.Lines().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, WebSocketRouting,
                         ::testing::Values(TRouting{"Developer", 1, false}, TRouting{"Runtime", 2, true},
                                           TRouting{"Zero", 0, true}, TRouting{"Seven", 7, true}),
                         [](const auto& info) { return std::string(info.param.Name); });

// Abort cuts the connection instead of closing it cleanly; the thread logs a cut as an AsyncError
// and a clean close not at all.
struct TDrop {
    const char* Name;
    bool Abort;
};

void PrintTo(const TDrop& c, std::ostream* os) {
    *os << c.Name;
}

class WebSocketDrop : public WebSocketTest, public ::testing::WithParamInterface<TDrop> {};

TEST_P(WebSocketDrop, ReconnectsWithinOneCheckAfterTheServiceDropsTheStream) {
    auto thread = Make(ModeRuntime);
    thread->Start();
    ASSERT_TRUE(Pump([&] { return Runtime.Count("up") == 1; }));
    const auto dropped = std::chrono::steady_clock::now();
    // Sim drops this account's one stream. The thread must notice and reopen within 7 s, and the
    // runtime console sees 'down' followed by a second 'up'.
    ASSERT_EQ(Sim.CloseStream(Sim.AccountId(), GetParam().Abort), 1);
    ASSERT_TRUE(Pump([&] { return Runtime.Count("up") == 2; }));
    EXPECT_LT(std::chrono::steady_clock::now() - dropped, 7s);
    EXPECT_EQ(Runtime.Seen, (std::vector<std::string>{"up", "down", "up"}));
    const auto lines = Log.Lines();
    if (GetParam().Abort) {
        ASSERT_EQ(lines.size(), 1u);
        // rfind at position 0 checks that the line starts with the prefix; the error text after it
        // varies.
        EXPECT_EQ(lines[0].rfind("WSThread - AsyncError - ", 0), 0u) << lines[0];
    } else {
        EXPECT_TRUE(lines.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, WebSocketDrop, ::testing::Values(TDrop{"Closed", false}, TDrop{"Cut", true}),
                         [](const auto& info) { return std::string(info.param.Name); });

// The service's own topics in every frame kind it may use: each message reaches the console whole, with its
// kind, in the order sent.
TEST_F(WebSocketTest, ServiceTopicsInEveryFrameKindReachTheConsoleWhole) {
    // Records a message only when the call is marked as its end. The expected list shows each
    // message arrives with its full bytes, so fragments are joined before this handler is called.
    std::vector<std::pair<std::string, TStreamMessageType>> seen;
    // The token lives for the whole test, so deliveries are never blocked by it.
    TReceiverToken console;
    auto thread = std::make_unique<TWebSocketThread>(Http, ModeDeveloper, Dispatcher, Sim.Settings(), Log.Log);
    // Only the message callback is set; the connect and disconnect callbacks are left empty.
    thread->SetHandler(ModeDeveloper, console.Watch(),
                       {[&](const std::string& bytes, TStreamMessageType type, bool end) {
                            if (end) seen.emplace_back(bytes, type);
                        },
                        {},
                        {}});
    thread->Start();
    ASSERT_TRUE(Sim.WaitUntil([&] { return thread->IsConnected(); }));
    // A 3000-byte payload sent fragmented, to check that a long message arrives joined.
    const std::string longError(3000, 'e');
    ASSERT_EQ(Sim.TellDeveloper(Sim.AccountId(), {{"topic", "connect"}}), 1);
    ASSERT_EQ(Sim.TellDeveloper(Sim.AccountId(), {{"topic", "error"}, {"payload", "binary"}}, "binary"), 1);
    ASSERT_EQ(Sim.TellDeveloper(Sim.AccountId(), {{"topic", "error"}, {"payload", longError}}, "fragmented", 4), 1);
    // The tag appears in the topic as 'connect/t1', and ParseStreamMessage then yields the Connect
    // topic with 't1' as its argument.
    ASSERT_EQ(Sim.TellDeveloper(Sim.AccountId(), {{"topic", "connect"}, {"tag", "t1"}}, "fragmented", 2), 1);
    ASSERT_TRUE(Pump([&] { return seen.size() >= 4; })) << seen.size();
    const std::vector<std::pair<std::string, TStreamMessageType>> expected{
        {R"({"topic":"connect"})", TStreamMessageType::Text},
        {R"({"topic":"error","payload":"binary"})", TStreamMessageType::Binary},
        {R"({"topic":"error","payload":")" + longError + "\"}", TStreamMessageType::Text},
        {R"({"topic":"connect/t1"})", TStreamMessageType::Text}};
    EXPECT_EQ(seen, expected);
    TPayload payload;
    EXPECT_EQ(ParseStreamMessage(seen.back().first, payload), TStreamTopic::Connect);
    EXPECT_EQ(payload.Argument, "t1");
}

// The first handler call throws. The thread logs the message after 'Exception - ' and still
// delivers the next message to the same console.
TEST_F(WebSocketTest, AFailingHandlerIsLoggedAndDoesNotStopTheNextMessage) {
    Developer.ThrowOnFirst = true;
    auto thread = Make(ModeDeveloper);
    thread->Start();
    ASSERT_TRUE(Sim.WaitUntil([&] { return thread->IsConnected(); }));
    ASSERT_EQ(Sim.Push(Sim.AccountId(), "{not json"), 1);
    ASSERT_EQ(Sim.Push(Sim.AccountId(), "next"), 1);
    ASSERT_TRUE(Pump([&] { return Developer.Count("msg:next") == 1; }));
    EXPECT_EQ(Developer.Seen, (std::vector<std::string>{"msg:{not json", "msg:next"}));
    EXPECT_EQ(Log.Lines(), std::vector<std::string>{"Exception - malformed message"});
}

// Delivery on the main thread is checked against the console's token. A message queued before the
// console is destroyed is pumped (Pump returns 1) but reaches no one. A handler set later with a
// new token receives the next message.
TEST_F(WebSocketTest, NothingReachesAGoneConsoleOrComesFromADestroyedThread) {
    auto console = std::make_unique<TConsole>();
    auto thread = std::make_unique<TWebSocketThread>(Http, ModeRuntime, Dispatcher, Sim.Settings(), Log.Log);
    thread->SetHandler(ModeRuntime, console->Token.Watch(), console->Handler());
    thread->Start();
    ASSERT_TRUE(Pump([&] { return console->Count("up") == 1; }));

    // A message queued for the main thread while its console goes away is dropped.
    ASSERT_EQ(Sim.Push(Sim.AccountId(), "for the gone console"), 1);
    // Waiting until one delivery is queued makes sure the message sits in the dispatcher, not in
    // the thread, when the console is destroyed.
    ASSERT_TRUE(Sim.WaitUntil([&] { return Dispatcher.Pending() == 1; }));
    console.reset();
    EXPECT_EQ(Dispatcher.Pump(), 1u);

    thread->SetHandler(ModeRuntime, Runtime.Token.Watch(), Runtime.Handler());
    ASSERT_EQ(Sim.Push(Sim.AccountId(), "for the new console"), 1);
    ASSERT_TRUE(Pump([&] { return Runtime.Count("msg:for the new console") == 1; }));

    // Deliveries still queued when the thread is destroyed, and its own close, reach nobody.
    ASSERT_EQ(Sim.Push(Sim.AccountId(), "queued at shutdown"), 1);
    ASSERT_TRUE(Sim.WaitUntil([&] { return Dispatcher.Pending() == 1; }));
    // Destroying the thread closes the stream. PumpFor then runs the queue, and Runtime must show
    // neither the queued message nor a 'down'.
    thread.reset();
    Dispatcher.PumpFor(200ms);
    EXPECT_EQ(Runtime.Seen, (std::vector<std::string>{"msg:for the new console"}));
    EXPECT_TRUE(Log.Lines().empty()); // the stream was up, so it closed without a failure
}

TEST_F(WebSocketTest, ShutdownWithTheStreamDownLogsTheFailedClose) {
    // Sim refuses the upgrade repeatedly with 503, so the stream never comes up. Destroying the
    // thread then tries to close a stream that is not connected, logs that under 'Delete - ', and
    // runs no console callback.
    Sim.RefuseStream(100, 503, "Service Unavailable");
    auto thread = Make(ModeRuntime);
    thread->Start();
    // Waiting for the first refusal line makes sure the thread has tried once before it is
    // destroyed.
    ASSERT_TRUE(Sim.WaitUntil([&] { return !Log.Lines().empty(); }));
    thread.reset();
    Dispatcher.PumpFor(100ms);
    EXPECT_EQ(Log.Lines(), (std::vector<std::string>{"WSThread - Service Unavailable",
                                                     "WSThread - Delete - WebSocket is not connected"}));
    EXPECT_TRUE(Runtime.Seen.empty());
}

// ---- a stream that hangs or goes silent ----

int Milliseconds(std::chrono::steady_clock::duration time) {
    // Truncates a duration to whole milliseconds for RecordProperty, which writes the value into
    // the test report.
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(time).count());
}

// The service takes the upgrade request and answers nothing: a send fails at once rather than wait for the
// connect, and destroying the thread gives the connect up instead of waiting out its time-out.
TEST_F(WebSocketTest, StalledUpgradeHoldsUpNeitherASendNorTheShutdown) {
    // Sim holds back its answer to the upgrade by 60000 ms, far past both limits below, so the
    // connect is still pending during both measurements.
    Sim.ForceDelay("GET", "/api/v1/stream", 60000);
    auto thread = Make(ModeRuntime);
    thread->Start();
    ASSERT_TRUE(Sim.WaitUntil([&] { return !Sim.Requests("/api/v1/stream").empty(); }));

    auto start = std::chrono::steady_clock::now();
    // A send during the pending connect must be refused and logged within 50 ms instead of waiting
    // behind the connect.
    thread->Send("while connecting");
    const auto send = std::chrono::steady_clock::now() - start;
    EXPECT_LT(send, 50ms);
    start = std::chrono::steady_clock::now();
    // Destroying the thread must give up the pending connect within 1 s.
    thread.reset();
    const auto shutdown = std::chrono::steady_clock::now() - start;
    EXPECT_LT(shutdown, 1s);
    RecordProperty("send_ms", Milliseconds(send));
    RecordProperty("shutdown_ms", Milliseconds(shutdown));

    Dispatcher.PumpFor(100ms);
    EXPECT_TRUE(Runtime.Seen.empty());
    // The given-up connect is no failure worth a line.
    EXPECT_EQ(Log.Lines(), (std::vector<std::string>{"WSThread - WebSocket is not connected",
                                                     "WSThread - Delete - WebSocket is not connected"}));
}

// Whether a TCP connection to the port, in the kernel's tables, runs its keep-alive timer.
bool KeepAliveTimerRunsToPort(int port) {
    // Reads the Linux kernel's TCP tables under /proc. A row matches when the connection is
    // established, its remote port, written as a colon and four upper-case hex digits, equals
    // port, and its timer field starts with kind 02. For port 443 the match string is ':01BB'.
    char remote[8];
    // ':%04X' gives five characters, the same width as the tail of the peer field compared below.
    std::snprintf(remote, sizeof remote, ":%04X", port);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // headings
        while (std::getline(in, line)) {
            // Rows are whitespace-separated: slot, local address:port, remote address:port, state,
            // queue sizes, then the timer as kind:expiry.
            std::istringstream fields(line);
            std::string slot, local, peer, state, queues, timer;
            fields >> slot >> local >> peer >> state >> queues >> timer;
            // State 01 is established; timer kind 02 is the keep-alive timer.
            if (peer.size() > 5 && peer.substr(peer.size() - 5) == remote && state == "01" &&
                timer.rfind("02:", 0) == 0)
                return true;
        }
    }
    return false;
}

// A peer gone without a word keeps the TCP connection "open" for minutes: the stream's socket runs the
// kernel's keep-alive, and two pings in a row without a pong count as a lost stream, cut and reopened.
TEST_F(WebSocketTest, StreamWhosePeerAnswersNoPingIsLostAndReopened) {
    auto thread = Make(ModeRuntime);
    thread->Start();
    ASSERT_TRUE(Pump([&] { return Runtime.Count("up") == 1; }));
    EXPECT_TRUE(Sim.WaitUntil([&] { return KeepAliveTimerRunsToPort(Sim.HttpsPort()); }, 5s));

    // Sim stops answering pings on this account's stream. Within 30 s the thread must declare the
    // stream lost, log one line, tell the console 'down', and reopen.
    ASSERT_EQ(Sim.MutePings(Sim.AccountId()), 1);
    const auto muted = std::chrono::steady_clock::now();
    ASSERT_TRUE(Dispatcher.PumpUntil([&] { return Runtime.Count("up") == 2; }, 30s));
    // Writes how long the reopen took into the test report.
    RecordProperty("reopened_after_ms", Milliseconds(std::chrono::steady_clock::now() - muted));
    EXPECT_TRUE(thread->IsConnected());
    EXPECT_EQ(Runtime.Seen, (std::vector<std::string>{"up", "down", "up"}));
    EXPECT_EQ(Log.Lines(),
              (std::vector<std::string>{"WSThread - No pong to two pings in a row: the stream is lost"}));
}

} // namespace
} // namespace qv
