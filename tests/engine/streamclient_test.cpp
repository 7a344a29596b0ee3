// The secure WebSocket client against the stand-in service: TLS checks, refused upgrades, the open stream's
// messages, ping, close, and the ends of a stream that the service closes or cuts.
#include "ScopedEnv.h"
#include "ServiceSim.h"
#include "SshPeers.h"
#include "StreamClient.h"

#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace qv {
namespace {

using namespace std::chrono_literals;

// Records the client's events as they come from its I/O thread.
class TEventLog {
public:
    // Returns callbacks that each append one entry to the log: "up", "down", "error" (the error
    // text is dropped), or the message type prefix plus its bytes, with "..." added when the frame
    // is not the end of its message.
    TStreamEvents Events() {
        TStreamEvents events;
        events.AfterConnect = [this] { Add("up"); };
        events.AfterDisconnect = [this] { Add("down"); };
        // A final text message "hi" is logged as "text:hi", and a binary piece "ab" that is not
        // the last is logged as "binary:ab...", so tests can match whole messages exactly.
        events.Message = [this](const std::string& bytes, TStreamMessageType type, bool end) {
            Add(std::string(type == TStreamMessageType::Text ? "text:" : "binary:") + bytes +
                (end ? "" : "..."));
        };
        events.AsyncError = [this](const std::string&) { Add("error"); };
        return events;
    }
    // The predicate runs under the mutex both before and after each wake, so an entry added before
    // the call is found at once. The result is false only when the timeout passes with no exact
    // match.
    bool WaitFor(const std::string& entry, std::chrono::milliseconds timeout = 20s) {
        std::unique_lock lock(Mutex);
        return Changed.wait_for(lock, timeout, [&] { return Count(entry) > 0; });
    }
    // Returns a copy taken under the lock, so callers can inspect it while the I/O thread keeps
    // adding entries.
    std::vector<std::string> Entries() {
        std::lock_guard lock(Mutex);
        return List;
    }

private:
    // The entry is pushed under the lock, and waiters are notified only after the lock is
    // released, so a woken WaitFor does not block on the mutex at once.
    void Add(std::string entry) {
        {
            std::lock_guard lock(Mutex);
            List.push_back(std::move(entry));
        }
        Changed.notify_all();
    }
    // The caller must already hold Mutex. Only WaitFor's predicate calls this, and it runs with
    // the lock held.
    int Count(const std::string& entry) const {
        return static_cast<int>(std::count(List.begin(), List.end(), entry));
    }
    std::mutex Mutex;
    std::condition_variable Changed;
    std::vector<std::string> List;
};

// Sim is declared first and Client last, so members are destroyed in reverse order: the client
// goes before the event log and the service that its callbacks and connection refer to.
class StreamClientTest : public ::testing::Test {
protected:
    TStreamAddress Address(int port, const std::string& host = "localhost", bool trustCa = true) const {
        return {host, port, "/api/v1/stream", trustCa ? Sim.CaFile() : std::string()};
    }
    // Without this header the upgrade is refused with 401, as the refusal test shows, so tests
    // that expect an open stream call this before Connect.
    void Authorise() { Client.SetHeader("x-token", Sim.LoginToken(Sim.AccountId())); }
    std::vector<std::string> Received() const {
        std::vector<std::string> texts;
        for (const auto& m : Sim.StreamMessages(Sim.AccountId()))
            if (m["direction"] == "in") texts.push_back(m["text"]);
        return texts;
    }

    TServiceSim Sim;
    TEventLog Events;
    TStreamClient Client;
};

struct TTlsCase {
    const char* Name;
    enum { Right, AltName, Untrusted } Port;
    const char* Host;
    bool TrustCa;
    bool Opens;
};

void PrintTo(const TTlsCase& c, std::ostream* os) {
    *os << c.Name;
}

class StreamClientTls : public StreamClientTest, public ::testing::WithParamInterface<TTlsCase> {};

// A connection refused at TLS level has no HTTP reply, so RefusalStatus stays 0. The client also
// raises no events at all, not even "error".
TEST_P(StreamClientTls, OpensOnlyWithATrustedCertificateForTheHost) {
    const TTlsCase& c = GetParam();
    const int port = c.Port == TTlsCase::Right     ? Sim.HttpsPort()
                     : c.Port == TTlsCase::AltName ? Sim.AltNamePort()
                                                   : Sim.UntrustedPort();
    Client.SetEvents(Events.Events());
    Authorise();
    const std::string error = Client.Connect(Address(port, c.Host, c.TrustCa));
    if (c.Opens) {
        EXPECT_EQ(error, "");
        EXPECT_EQ(Client.State(), TStreamState::Open);
        EXPECT_TRUE(Events.WaitFor("up"));
    } else {
        EXPECT_NE(error, "");
        EXPECT_EQ(Client.State(), TStreamState::Aborted);
        EXPECT_EQ(Client.RefusalStatus(), 0);
        EXPECT_TRUE(Events.Entries().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamClientTls,
    ::testing::Values(TTlsCase{"HostName", TTlsCase::Right, "localhost", true, true},
                      TTlsCase{"IpAddress", TTlsCase::Right, "127.0.0.1", true, true},
                      TTlsCase{"SystemRootsOnly", TTlsCase::Right, "localhost", false, false},
                      TTlsCase{"CertificateForAnotherHost", TTlsCase::AltName, "localhost", true, false},
                      TTlsCase{"UntrustedCa", TTlsCase::Untrusted, "localhost", true, false}),
    [](const auto& info) { return std::string(info.param.Name); });

// Each refusal must report its reason phrase and status and raise no event. Only the final,
// successful connect adds "up".
TEST_F(StreamClientTest, RefusedUpgradeGivesTheReasonPhraseAndStatus) {
    Client.SetEvents(Events.Events());
    EXPECT_EQ(Client.Connect(Address(Sim.HttpsPort())), "Unauthorized"); // no token at all
    EXPECT_EQ(Client.RefusalStatus(), 401);
    EXPECT_EQ(Client.State(), TStreamState::Aborted);

    Authorise();
    // The third Connect opens, so this refusal covers just the next upgrade.
    Sim.RefuseStream(1, 403, "Forbidden");
    EXPECT_EQ(Client.Connect(Address(Sim.HttpsPort())), "Forbidden");
    EXPECT_EQ(Client.RefusalStatus(), 403);
    EXPECT_EQ(Client.Connect(Address(Sim.HttpsPort())), "");
    EXPECT_EQ(Client.RefusalStatus(), 0);
    EXPECT_EQ(Events.Entries(), std::vector<std::string>{"up"});
}

// Send and Close before any connection give the same "not connected" text, and the state stays
// Closed.
TEST_F(StreamClientTest, OpenStreamCarriesTextBothWaysAndClosesNormally) {
    Client.SetEvents(Events.Events());
    EXPECT_EQ(Client.Send("early"), "WebSocket is not connected");
    EXPECT_EQ(Client.Close(), "WebSocket is not connected");
    EXPECT_EQ(Client.State(), TStreamState::Closed);
    Authorise();
    ASSERT_EQ(Client.Connect(Address(Sim.HttpsPort())), "");
    EXPECT_EQ(Client.Ping(), "");

    // Multi-byte UTF-8 text checks that the bytes arrive unchanged in both directions.
    const std::string accented = "Grüße aus Zürich – ✓";
    EXPECT_EQ(Client.Send(accented), "");
    EXPECT_TRUE(TServiceSim::WaitUntil([&] { return Received().size() == 1; }));
    EXPECT_EQ(Received(), std::vector<std::string>{accented});

    EXPECT_EQ(Sim.Push(Sim.AccountId(), "{\"topic\":\"status\",\"payload\":\"è\"}"), 1);
    EXPECT_TRUE(Events.WaitFor("text:{\"topic\":\"status\",\"payload\":\"è\"}"));

    EXPECT_EQ(Client.Close(), "");
    EXPECT_TRUE(Events.WaitFor("down"));
    EXPECT_EQ(Client.State(), TStreamState::Closed);
    EXPECT_EQ(Client.Send("late"), "WebSocket is not connected");
    // After the close, a ping fails and the late send never reaches the service, which still holds
    // the one earlier text.
    EXPECT_NE(Client.Ping(), "");
    EXPECT_EQ(Received(), std::vector<std::string>{accented});
    const auto entries = Events.Entries();
    EXPECT_EQ(entries.front(), "up");
    EXPECT_EQ(entries.back(), "down");
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "error"), 0);
}

// Abort chooses whether the service cuts the connection or closes it in order. After and
// AsyncError are the client state and the error count that should follow.
struct TDropCase {
    const char* Name;
    bool Abort;
    TStreamState After;
    bool AsyncError;
};

void PrintTo(const TDropCase& c, std::ostream* os) {
    *os << c.Name;
}

class StreamClientDrop : public StreamClientTest, public ::testing::WithParamInterface<TDropCase> {};

TEST_P(StreamClientDrop, StreamEndedByTheServiceIsReportedOnce) {
    const TDropCase& c = GetParam();
    Client.SetEvents(Events.Events());
    Authorise();
    ASSERT_EQ(Client.Connect(Address(Sim.HttpsPort())), "");
    // CloseStream returns the number of streams it ended for the account, here the single open
    // one.
    EXPECT_EQ(Sim.CloseStream(Sim.AccountId(), c.Abort), 1);
    EXPECT_TRUE(Events.WaitFor("down"));
    EXPECT_EQ(Client.State(), c.After);
    const auto entries = Events.Entries();
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "down"), 1);
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "error"), c.AsyncError ? 1 : 0);
    // The client opens again after the end.
    EXPECT_EQ(Client.Connect(Address(Sim.HttpsPort())), "");
}

// An orderly close leaves the stream Closed with no error event. A cut leaves it Aborted with
// exactly one error event, and each case reports "down" once.
INSTANTIATE_TEST_SUITE_P(Cases, StreamClientDrop,
                         ::testing::Values(TDropCase{"Closed", false, TStreamState::Closed, false},
                                           TDropCase{"Cut", true, TStreamState::Aborted, true}),
                         [](const auto& info) { return std::string(info.param.Name); });

// A message over the limit is never handed on: the stream ends with an error text and is opened again.
TEST_F(StreamClientTest, MessageOverTheLimitEndsTheStreamUnread) {
    // The error handler runs on the client's I/O thread, so the collected texts are guarded by a
    // lock of the test's own.
    std::mutex mutex;
    std::vector<std::string> errors;
    TStreamEvents events = Events.Events();
    events.AsyncError = [&](const std::string& message) {
        std::lock_guard lock(mutex);
        errors.push_back(message);
    };
    Client.SetEvents(events);
    // A message of exactly 4096 bytes is still delivered, and one of 4097 bytes ends the stream.
    Client.SetMaxMessageBytes(4096);
    Authorise();
    ASSERT_EQ(Client.Connect(Address(Sim.HttpsPort())), "");
    const std::string atTheLimit(4096, 'a');
    EXPECT_EQ(Sim.Push(Sim.AccountId(), atTheLimit), 1);
    EXPECT_TRUE(Events.WaitFor("text:" + atTheLimit));
    EXPECT_EQ(Sim.Push(Sim.AccountId(), std::string(4097, 'b')), 1);
    EXPECT_TRUE(Events.WaitFor("down"));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(errors, std::vector<std::string>{"A stream message is larger than 4096 bytes"});
    }
    // rfind with position 0 only matches at the start, so this checks that no entry begins with
    // "text:b".
    for (const auto& entry : Events.Entries())
        EXPECT_NE(entry.rfind("text:b", 0), 0u) << "the oversized message was handed on";
    EXPECT_EQ(Client.Connect(Address(Sim.HttpsPort())), "");
}

// The stream goes straight to the service whatever the environment's proxy settings say, as REST requests do.
TEST_F(StreamClientTest, TakesNoProxyFromTheEnvironment) {
    // The token must be fetched before the proxy variables are set.
    Authorise(); // the stand-in's admin calls would take the proxy
    TEchoServer proxy;
    // The proxy settings point at an echo server for this scope only. A count of zero accepted
    // connections shows that the stream never went through it.
    TScopedEnv env(TScopedEnv::ProxyAt("http://127.0.0.1:" + std::to_string(proxy.Port())));
    EXPECT_EQ(Client.Connect(Address(Sim.HttpsPort())), "");
    EXPECT_EQ(Client.State(), TStreamState::Open);
    EXPECT_EQ(proxy.Accepted(), 0);
}

TEST_F(StreamClientTest, StalledUpgradeEndsAtTheTimeout) {
    // The client's own timeout is 1 s, while the service holds the upgrade for 15000 ms. The 10 s
    // bound shows that the client's limit, and not the delay, ends the attempt.
    TStreamClient client(1s);
    client.SetHeader("x-token", Sim.LoginToken(Sim.AccountId()));
    Sim.ForceDelay("GET", "/api/v1/stream", 15000);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.Connect(Address(Sim.HttpsPort())), "Operation timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(client.State(), TStreamState::Aborted);
}

TEST_F(StreamClientTest, DetachedEventsReportNothing) {
    Client.SetEvents(Events.Events());
    Authorise();
    ASSERT_EQ(Client.Connect(Address(Sim.HttpsPort())), "");
    // With no argument the callbacks are detached: the later push and the close must add nothing
    // after "up".
    Client.SetEvents();
    EXPECT_EQ(Sim.Push(Sim.AccountId(), "after detach"), 1);
    EXPECT_EQ(Client.Close(), "");
    EXPECT_EQ(Events.Entries(), std::vector<std::string>{"up"});
}

} // namespace
} // namespace qv
