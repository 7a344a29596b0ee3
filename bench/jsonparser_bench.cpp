// Reading the endpoint list of a large account: 10,000 endpoints with 5 tunnels each.
#include "EndpointListReply.h"
#include "JsonDocument.h"
#include "Jsonparser.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <memory>
#include <string>

namespace {


// The whole load into an empty list, with every endpoint's worker started; the list is freed untimed.
void BM_ParseEndpointList(benchmark::State& state) {
    const std::string reply = EndpointListReply(static_cast<int>(state.range(0)), 5);
    for (auto _ : state) {
        auto list = std::make_unique<qv::TEndpoints>();
        if (qv::ParseEndpointList(reply, *list)) state.SkipWithError("reply not read");
        benchmark::DoNotOptimize(list->GetCount());
        state.PauseTiming();
        list.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_ParseEndpointList)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reading alone: every endpoint of the reply is listed already (without a worker), so the document is
// read whole and every element is looked up, and nothing is created.
void BM_ReadEndpointList(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const std::string reply = EndpointListReply(count, 5);
    qv::TEndpoints list;
    char keyId[32];
    for (int e = 0; e < count; ++e) {
        std::snprintf(keyId, sizeof keyId, "AB-%08d", e);
        list.Append(std::make_unique<qv::TEndpoint>(keyId));
    }
    for (auto _ : state) {
        if (qv::ParseEndpointList(reply, list)) state.SkipWithError("reply not read");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_ReadEndpointList)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The part of a full load that is not reading: making the developer endpoints, each starting its worker.
void BM_StartDeveloperEndpoints(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        auto list = std::make_unique<qv::TEndpoints>();
        for (int e = 0; e < count; ++e)
            list->Append(std::make_unique<qv::TDeveloper>("AB-00000000"));
        state.PauseTiming();
        list.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StartDeveloperEndpoints)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reader document alone: the text parsed, nothing looked up.
void BM_ParseJsonDocument(benchmark::State& state) {
    const std::string reply = EndpointListReply(static_cast<int>(state.range(0)), 5);
    for (auto _ : state) {
        qv::TJsonDocument document;
        if (!document.Parse(reply)) state.SkipWithError("reply not read");
        benchmark::DoNotOptimize(document.Root());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_ParseJsonDocument)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Yardstick: the library's own parse of the same text into its document.
void BM_JsonLibraryParse(benchmark::State& state) {
    const std::string reply = EndpointListReply(static_cast<int>(state.range(0)), 5);
    for (auto _ : state)
        benchmark::DoNotOptimize(nlohmann::json::parse(reply));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_JsonLibraryParse)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
