// Stream outage: the time from the service dropping the event stream (closed, or the TCP connection cut) until
// the stream thread has it open again, against the stand-in. The thread looks at the stream once per check
// (every 5 s), so the drop is made at a random moment of that cycle; the figures are the mean and the longest
// outage of the iterations. Run: build/<dir>/bin/stream_reconnect_bench
#include "Dispatcher.h"
#include "Httpinterface.h"
#include "ServiceSim.h"
#include "WebSocket.h"

#include <benchmark/benchmark.h>
#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>

namespace {

using namespace qv;
using namespace std::chrono_literals;

void BM_StreamReconnect(benchmark::State& state) {
    const bool cut = state.range(0) != 0;
    TServiceSim sim;
    THttpInterface http(sim.AccountId(), sim.Settings());
    std::string error;
    if (http.Login(error, 3)) {
        state.SkipWithError(("login failed: " + error).c_str());
        return;
    }
    TQueueDispatcher dispatcher;
    TWebSocketThread thread(http, ModeDeveloper, dispatcher, sim.Settings());
    thread.Start();
    if (!TServiceSim::WaitUntil([&] { return thread.IsConnected(); })) {
        state.SkipWithError("the stream did not open");
        return;
    }
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> phase(0, static_cast<int>(TWebSocketThread::CheckInterval.count()) - 1);
    double longest = 0, total = 0;
    for (auto _ : state) {
        // A moment anywhere in the thread's check cycle (not part of the figure).
        std::this_thread::sleep_for(std::chrono::milliseconds(phase(random)));
        const unsigned opens = thread.OpenCount();
        const auto dropped = std::chrono::steady_clock::now();
        if (sim.CloseStream(sim.AccountId(), cut) != 1 ||
            !TServiceSim::WaitUntil([&] { return thread.OpenCount() > opens && thread.IsConnected(); }, 30s)) {
            state.SkipWithError("the stream did not come back");
            return;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - dropped).count();
        state.SetIterationTime(seconds);
        longest = std::max(longest, seconds);
        total += seconds;
        dispatcher.Pump();
    }
    state.counters["mean_s"] = total / static_cast<double>(state.iterations());
    state.counters["longest_s"] = longest;
}

// Argument: how the service drops it (0 = a close frame, 1 = the TCP connection cut).
BENCHMARK(BM_StreamReconnect)->ArgName("cut")->Arg(0)->Arg(1)->Iterations(12)->UseManualTime()->Unit(
    benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
