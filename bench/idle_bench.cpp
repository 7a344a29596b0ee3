// Idle cost: the CPU this process uses while it holds idle developer endpoints (each with its connection
// worker) and an open event stream to the stand-in, and nothing happens. Measured as process CPU time
// (user + system, getrusage) over a wall-clock window, as a percentage of one core. The stand-in runs in a
// process of its own and is not counted. The budget is 0.1 % of one core for 100 endpoints and the stream;
// the rows with only one of the two show where the cost comes from. Run: build/<dir>/bin/idle_bench
// The whole program's idle cost (its windows and tray on top of this), shown and hidden: app_idle_bench.py.
#include "Dispatcher.h"
#include "Httpinterface.h"
#include "ServiceSim.h"
#include "System.h"
#include "WebSocket.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

using namespace qv;
using namespace std::chrono_literals;

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_IdleCost(benchmark::State& state) {
    const int endpoints = static_cast<int>(state.range(0));
    const bool stream = state.range(1) != 0;
    TServiceSim sim;
    THttpInterface http(sim.AccountId(), sim.Settings());
    std::string error;
    if (http.Login(error, 3)) {
        state.SkipWithError(("login failed: " + error).c_str());
        return;
    }
    TQueueDispatcher dispatcher;
    std::vector<std::unique_ptr<TDeveloper>> developers;
    for (int i = 0; i < endpoints; ++i)
        developers.push_back(std::make_unique<TDeveloper>("RT-" + std::to_string(10000000 + i)));
    std::unique_ptr<TWebSocketThread> thread;
    if (stream) {
        thread = std::make_unique<TWebSocketThread>(http, ModeDeveloper, dispatcher, sim.Settings());
        thread->Start();
        if (!TServiceSim::WaitUntil([&] { return thread->IsConnected(); })) {
            state.SkipWithError("the stream did not open");
            return;
        }
    }
    std::this_thread::sleep_for(1s); // let start-up work settle before measuring
    double percent = 0;
    for (auto _ : state) {
        const double cpu = CpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(state.range(2)));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(wall);
        percent = (CpuSeconds() - cpu) / wall * 100;
    }
    dispatcher.Pump();
    state.counters["cpu_percent_of_core"] = percent;
    state.counters["stream_open"] = thread && thread->IsConnected() ? 1 : 0;
}

// Arguments: endpoints, stream (1 = open), measuring window in seconds.
BENCHMARK(BM_IdleCost)
    ->ArgNames({"endpoints", "stream", "seconds"})
    ->Args({100, 1, 30})
    ->Args({0, 1, 30})
    ->Args({100, 0, 30})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
