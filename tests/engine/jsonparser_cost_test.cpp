// What reading a reply or a stream message costs in memory, for any text: a small multiple of the text.
#include "HeapCounter.h"
#include "JsonDocument.h"
#include "Jsonparser.h"

#include <gtest/gtest.h>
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

const std::string ListHead = R"({"consumption":{},"endpoints":[)";
const std::string Nested = std::string(JsonMaxDepth - 3, '[') + std::string(JsonMaxDepth - 3, ']');

class ReadCostTest : public ::testing::TestWithParam<CostCase> {};

// Whatever a reply or a message holds, reading it costs a small multiple of its text.
TEST_P(ReadCostTest, ASmallMultipleOfTheText) {
    const std::string& text = GetParam().Text;
    const auto bound = static_cast<long long>(6 * text.size());
    TEndpoints list;
    EXPECT_LE(test::PeakHeapOf([&] { ParseEndpointList(text, list); }), bound);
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
                          "]}")}),
    [](const auto& info) { return std::string(info.param.Name); });

} // namespace
} // namespace qv
