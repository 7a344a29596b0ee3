// The program's teardown order without the window: every developer worker stopped, the stream and news
// threads asked to stop together and joined, the SSH sessions closed, then the REST client deleted (its
// logout) — while a worker is inside its connect call (the service holds the reply for 20 s) and the stream is
// being refused as it reconnects. It must end without waiting on the network, and (in the TSan build) without
// a race.

#include "Dispatcher.h"
#include "Httpinterface.h"
#include "News.h"
#include "ServiceSim.h"
#include "System.h"
#include "TempDir.h"
#include "TempLog.h"
#include "Uitxthdl.h"
#include "WebSocket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(ShutdownTest, EndsWithAWorkerMidConnectAndTheStreamReconnecting) {
    TServiceSim sim;
    TTempLog log;
    TTempDir data;
    TConfig config;
    TPreference preference;
    TUiTextHandler texts(QV_SOURCE_DIR "/lang", "Quorvantelix");
    TQueueDispatcher dispatcher;
    TEndpoints endpoints;

    auto http = std::make_unique<THttpInterface>(sim.AccountId(), sim.Settings(), config, preference);
    std::string error;
    ASSERT_FALSE(http->Login(error, 3)) << error;
    auto stream = std::make_unique<TWebSocketThread>(*http, ModeDeveloper, dispatcher, sim.Settings(), log.Log, texts);
    stream->Start();
    ASSERT_TRUE(dispatcher.PumpUntil([&] { return stream->IsConnected(); }, 20s));
    auto news = std::make_unique<TNews>(*http, data.Path.string(), SystemClock(), config, log.Log);
    news->Start();

    const std::string connect = std::string("/api/v1/endpoint/") + TServiceSim::DefaultRuntime + "/connect";
    sim.ForceDelay("POST", connect, 20000);
    auto* endpoint = static_cast<TDeveloper*>(
        endpoints.Append(std::make_unique<TDeveloper>(TServiceSim::DefaultRuntime, "Press 1")));
    endpoint->HttpInterface = http.get();
    endpoint->State.store(TConnectionState::RequireConnectionData, std::memory_order_release);
    ASSERT_TRUE(TServiceSim::WaitUntil([&] { return !sim.Requests(connect).empty(); }));
    sim.RefuseStream(1000);
    ASSERT_GE(sim.CloseStream(sim.AccountId()), 1);
    ASSERT_TRUE(dispatcher.PumpUntil([&] { return !stream->IsConnected(); }, 20s));

    // The program's order: the workers first (a worker's connect call gives up and frees the REST client, which
    // the stream's re-login may be waiting for), then the stream and news threads, then the logout.
    const auto started = std::chrono::steady_clock::now();
    endpoints.StopWorkers();
    stream->Terminate();
    news->Terminate();
    stream->WaitFor();
    news->WaitFor();
    stream.reset();
    news.reset();
    endpoints.CloseSessions();
    http.reset();
    const auto took = std::chrono::steady_clock::now() - started;
    std::cout << "teardown took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    // Generous: it must end, not wait for the held reply or the stream's next check.
    EXPECT_LT(took, 10s);
    dispatcher.Pump();
}

} // namespace
} // namespace qv
