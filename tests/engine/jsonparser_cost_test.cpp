// What reading a reply or a stream message costs, for any text: memory a small multiple of the text beside
// what the list keeps, which is the endpoints' and tunnels' own objects and nothing more, and work that grows
// with the text alone.
#include "HeapCounter.h"
#include "JsonDocument.h"
#include "Jsonparser.h"

#include <algorithm>
#include <ctime>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>

namespace qv {
namespace {

struct CostCase {
    const char* Name;
    std::string Text;
};
void PrintTo(const CostCase& c, std::ostream* os) {
    *os << c.Name;
}

constexpr std::size_t About = 1 << 20;

std::string Repeated(const std::string& head, const std::string& item, const std::string& tail) {
    std::string text = head + item;
    while (text.size() < About)
        text += "," + item;
    return text + tail;
}

// Elements that differ in a number: item(n) for n = 0, 1, ... up to `bytes`.
std::string Numbered(const std::string& head, const std::function<std::string(int)>& item,
                     const std::string& tail, std::size_t bytes = About) {
    std::string text = head + item(0);
    for (int n = 1; text.size() < bytes; ++n)
        text += "," + item(n);
    return text + tail;
}

std::string ManyTunnels(std::size_t bytes = About) {
    return Numbered(R"({"consumption":{},"endpoints":[{"runtime":"AB-00000000","tunnels":[)",
                    [](int n) { return R"({"id":")" + std::to_string(n) + R"("})"; }, "]}]}", bytes);
}

std::string ManyKeys(std::size_t bytes = About) {
    return Numbered(R"({"consumption":{},"endpoints":[)",
                    [](int n) { return R"({"runtime":")" + std::to_string(n) + R"(","tunnels":[]})"; }, "]}",
                    bytes);
}

// What one endpoint of the list and one tunnel of it hold when made by hand.
struct ModelCost {
    long long Endpoint = 0, Tunnel = 0;
};
const ModelCost& CostOfTheModel() {
    static const ModelCost cost = [] {
        ModelCost measured;
        TEndpoints list;
        list.Append(std::make_unique<TDeveloper>("AB-00000000")); // the first may start process-wide helpers
        long long before = test::HeapLiveBytes;
        TEndpoint* endpoint = list.Append(std::make_unique<TDeveloper>("AB-00000001"));
        measured.Endpoint = test::HeapLiveBytes - before;
        before = test::HeapLiveBytes;
        endpoint->AppendTunnel(std::make_unique<TTunnel>());
        measured.Tunnel = test::HeapLiveBytes - before;
        return measured;
    }();
    return cost;
}

const std::string ListHead = R"({"consumption":{},"endpoints":[)";
const std::string Nested = std::string(JsonMaxDepth - 3, '[') + std::string(JsonMaxDepth - 3, ']');

class ReadCostTest : public ::testing::TestWithParam<CostCase> {};

// Whatever a reply or a message holds, reading it costs a small multiple of its text beside what the list
// keeps, and the list keeps the objects of the endpoints and tunnels it gained and nothing more.
TEST_P(ReadCostTest, ASmallMultipleOfTheText) {
    const std::string& text = GetParam().Text;
    const auto bound = static_cast<long long>(6 * text.size());
    const ModelCost& model = CostOfTheModel();
    TEndpoints list;
    long long kept = 0;
    const long long peak = test::PeakHeapOf([&] {
        const long long before = test::HeapLiveBytes;
        ParseEndpointList(text, list);
        kept = test::HeapLiveBytes - before;
    });
    EXPECT_LE(peak - kept, bound);
    long long tunnels = 0;
    for (int i = 0; i < list.GetCount(); ++i)
        tunnels += list.GetEndpoint(i)->GetTunnelCount();
    // The list and the idle watch's table of workers grow by doubling.
    EXPECT_LE(kept, list.GetCount() * (model.Endpoint + 32) + tunnels * (model.Tunnel + 16));

    TPayload payload;
    const std::string message = R"({"topic":"status","payload":)" + text + "}";
    EXPECT_LE(test::PeakHeapOf([&] { ParseStreamMessage(message, payload); }), bound + 6 * 64);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ReadCostTest,
    ::testing::Values(
        CostCase{"empty_arrays", Repeated(ListHead, "[]", "]}")},
        CostCase{"empty_objects", Repeated(ListHead, "{}", "]}")},
        CostCase{"nesting_to_the_limit", Repeated(ListHead, Nested, "]}")},
        CostCase{"numbers", Repeated(ListHead, "0", "]}")},
        CostCase{"empty_names_and_texts", Repeated("{", R"("":"")", "}")},
        CostCase{"escapes", Repeated("[", R"("\n\u00e8\ud83d\ude00")", "]")},
        CostCase{"bad_bytes", Repeated("[", "\"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\"", "]")},
        CostCase{"endpoints",
                 Repeated(ListHead, R"({"runtime":"AB-0000000","name":"n","tunnels":[{"id":"a","port":80}]})",
                          "]}")},
        CostCase{"one_endpoint_many_tunnels", ManyTunnels()}, CostCase{"endpoints_each_own_key", ManyKeys()}),
    [](const auto& info) { return std::string(info.param.Name); });

// CPU time of this thread (not the clock on the wall, so a loaded machine slows both reads alike).
double ThreadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct GrowthCase {
    const char* Name;
    std::string (*Text)(std::size_t bytes);
};
void PrintTo(const GrowthCase& c, std::ostream* os) {
    *os << c.Name;
}

class ReadGrowthTest : public ::testing::TestWithParam<GrowthCase> {};

// Sixteen times the text is about sixteen times the work, not 256: no element is looked up by a scan of
// those before it (the scan made it 390). The reads of the two sizes take turns and the least of each is taken
// (the first read of the larger one also grows the heap); the bound sits well above linear, as page faults and
// cache misses of the larger read's memory count as its time and a busy machine multiplies them (161 seen at
// load 30). A machine busy throughout a measurement is given one more: a scan is over the bound every time.
TEST_P(ReadGrowthTest, LinearInTheText) {
    const auto readSeconds = [](const std::string& text) {
        TEndpoints list;
        const double start = ThreadSeconds();
        ParseEndpointList(text, list);
        return ThreadSeconds() - start;
    };
    const std::string small = GetParam().Text(About / 16), large = GetParam().Text(About);
    double ratio = 0;
    for (int measurement = 0; measurement < 2 && (measurement == 0 || ratio >= 128); ++measurement) {
        double leastSmall = 1e9, leastLarge = 1e9;
        for (int turn = 0; turn < 3; ++turn) {
            leastSmall = std::min(leastSmall, readSeconds(small));
            leastLarge = std::min(leastLarge, readSeconds(large));
        }
        ratio = leastLarge / leastSmall;
    }
    EXPECT_LT(ratio, 128) << "the read of 16 times the text took " << ratio << " times as long";
}

INSTANTIATE_TEST_SUITE_P(Shapes, ReadGrowthTest,
                         ::testing::Values(GrowthCase{"one_endpoint_many_tunnels", ManyTunnels},
                                           GrowthCase{"endpoints_each_own_key", ManyKeys}),
                         [](const auto& info) { return std::string(info.param.Name); });

} // namespace
} // namespace qv
