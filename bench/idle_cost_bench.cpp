// What an idle developer installation costs: a process holding 100 developer endpoints whose workers step
// once a second, and an open event stream to the stand-in service that the stream thread checks and pings
// every 5 s. The figure is the process's CPU time (user + system, all threads, from getrusage) over a
// wall-clock window, as a percentage of one core; the goal is under 0.1 %.
//
// QV_IDLE_SECONDS sets the window (default 30 s). The stand-in runs in its own process and is not counted.

#include "Dispatcher.h"
#include "Httpinterface.h"
#include "ServiceSim.h"
#include "System.h"
#include "WebSocket.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <sys/resource.h>
#include <vector>

namespace qv {
namespace {

using namespace std::chrono_literals;

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::chrono::seconds Window() {
    const char* text = std::getenv("QV_IDLE_SECONDS");
    const int seconds = text ? std::atoi(text) : 0;
    return std::chrono::seconds(seconds > 0 ? seconds : 30);
}

// Holds the endpoints (and the stream when asked) idle for the window; reports CPU percent of one core.
void Idle(benchmark::State& state, int endpointCount, bool stream) {
    TServiceSim sim;
    const TServiceSettings settings = sim.Settings();
    THttpInterface http(TServiceSim::DefaultAccount, settings);
    std::string error;
    if (http.Login(error, 3)) {
        state.SkipWithError(("login failed: " + error).c_str());
        return;
    }
    TQueueDispatcher mainThread;
    std::unique_ptr<TWebSocketThread> streamThread;
    if (stream) {
        streamThread = std::make_unique<TWebSocketThread>(http, ModeDeveloper, mainThread, settings);
        streamThread->Start();
        // The stream's opening delivers nothing in developer mode: look again every 100 ms.
        bool open = false;
        for (int i = 0; i < 200 && !open; ++i)
            open = mainThread.PumpUntil([&] { return streamThread->IsConnected(); }, 100ms);
        if (!open) {
            state.SkipWithError("the stream did not open");
            return;
        }
    }
    std::vector<std::unique_ptr<TDeveloper>> endpoints;
    for (int i = 0; i < endpointCount; ++i) {
        char key[16];
        std::snprintf(key, sizeof key, "RT-%08d", 10000000 + i);
        endpoints.push_back(std::make_unique<TDeveloper>(key, "Press", "Hall"));
        endpoints.back()->HttpInterface = &http;
    }
    mainThread.PumpFor(2s); // start-up work (first steps, first check) is not part of the idle figure

    double percent = 0;
    for (auto _ : state) {
        const auto wallStart = std::chrono::steady_clock::now();
        const double cpuStart = CpuSeconds();
        mainThread.PumpFor(Window()); // the main thread handles what the stream delivers meanwhile
        const double cpu = CpuSeconds() - cpuStart;
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
        percent = 100.0 * cpu / wall;
        state.SetIterationTime(wall);
    }
    state.counters["cpu_percent_of_one_core"] = percent;
    state.counters["goal_percent"] = 0.1;
    state.counters["stream_open"] = stream && streamThread->IsConnected() ? 1 : 0;
    endpoints.clear();
    streamThread.reset();
}

void BM_IdleDevelopersWithStream(benchmark::State& state) {
    Idle(state, 100, true);
}
void BM_IdleDevelopersOnly(benchmark::State& state) {
    Idle(state, 100, false);
}
void BM_IdleStreamOnly(benchmark::State& state) {
    Idle(state, 0, true);
}

BENCHMARK(BM_IdleDevelopersWithStream)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleDevelopersOnly)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleStreamOnly)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
} // namespace qv

BENCHMARK_MAIN();
