// Round trip of one ordinary REST request (GET of the endpoint list) against the stand-in over TLS:
//   Client          THttpInterface on its kept connection (multi handle, idle timer, header set, lock)
//   CurlKept        a bare libcurl easy handle reused for every request (the same keep-alive, nothing else)
//   CurlFresh       a new libcurl easy handle per request: a TCP connect and a TLS handshake each time
// Client against CurlKept is the cost of the client's own machinery; CurlFresh shows what the kept
// connection saves.
#include "Httpinterface.h"
#include "ServiceSim.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <memory>
#include <stdexcept>

namespace qv {
namespace {

TServiceSim& Sim() {
    static TServiceSim sim;
    return sim;
}

// A token of the account's session, fetched once, so no admin call runs inside a measured loop.
const std::string& TokenHeader() {
    static const std::string header = "x-token: " + Sim().LoginToken(TServiceSim::DefaultAccount);
    return header;
}

size_t Discard(char*, size_t size, size_t count, void*) {
    return size * count;
}

struct TBareCurl {
    CURL* Easy = curl_easy_init();
    curl_slist* Headers = nullptr;
    TBareCurl() {
        Headers = curl_slist_append(Headers, TokenHeader().c_str());
        const std::string url = Sim().ApiBase() + "/api/v1/endpoint";
        curl_easy_setopt(Easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(Easy, CURLOPT_HTTPHEADER, Headers);
        curl_easy_setopt(Easy, CURLOPT_CAINFO, Sim().CaFile().c_str());
        curl_easy_setopt(Easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(Easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(Easy, CURLOPT_WRITEFUNCTION, Discard);
    }
    ~TBareCurl() {
        curl_easy_cleanup(Easy);
        curl_slist_free_all(Headers);
    }
    void Get(benchmark::State& state) {
        long status = 0;
        if (curl_easy_perform(Easy) != CURLE_OK ||
            (curl_easy_getinfo(Easy, CURLINFO_RESPONSE_CODE, &status), status != 200))
            state.SkipWithError("request failed");
    }
};

void Client(benchmark::State& state) {
    THttpInterface http(TServiceSim::DefaultAccount, Sim().Settings(), Config, Preference);
    std::string errorText;
    if (http.Login(errorText, 1)) state.SkipWithError(errorText.c_str());
    const std::string url = http.ApiBase() + "/api/v1/endpoint";
    for (auto _ : state) {
        std::string body;
        if (http.Get(url, body, 1, false, errorText) != 200) state.SkipWithError(errorText.c_str());
    }
}

void CurlKept(benchmark::State& state) {
    TBareCurl curl;
    for (auto _ : state)
        curl.Get(state);
}

void CurlFresh(benchmark::State& state) {
    TokenHeader();
    for (auto _ : state) {
        TBareCurl curl;
        curl.Get(state);
    }
}

BENCHMARK(Client)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(CurlKept)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(CurlFresh)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

} // namespace
} // namespace qv

BENCHMARK_MAIN();
