// What one read of an endpoint list costs in memory and time, for hostile lists and a large honest one. One
// list per run, so that the process's peak resident size (/usr/bin/time -v) belongs to it alone:
//   jsonparser_memory_bench empty-arrays|nesting|endpoints|tunnels|keys SIZE
// empty-arrays: SIZE MiB of [],[],...; nesting: SIZE MiB of arrays nested as deep as the readers allow;
// endpoints: SIZE endpoints of 5 tunnels each, every one listed already, so only the reading is measured;
// tunnels: one new endpoint with SIZE MiB of tunnels, each with its own id; keys: SIZE MiB of new endpoints,
// each with its own key identifier. The last two also print what the read leaves in the list.
#include "EndpointListReply.h"
#include "HeapCounter.h"
#include "JsonDocument.h"
#include "Jsonparser.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

std::string EmptyArrays(std::size_t bytes) {
    std::string text = R"({"consumption":{},"endpoints":[)";
    while (text.size() < bytes)
        text += "[],";
    text += "[]]}";
    return text;
}

std::string Nesting(std::size_t bytes) {
    // The document and the list take two levels; every element goes as deep as the rest allows.
    const std::size_t depth = qv::JsonMaxDepth - 2;
    const std::string element = std::string(depth, '[') + std::string(depth, ']');
    std::string text = R"({"consumption":{},"endpoints":[)";
    while (text.size() < bytes)
        text += element + ",";
    text += element + "]}";
    return text;
}

std::string ManyTunnels(std::size_t bytes) {
    std::string text = R"({"consumption":{},"endpoints":[{"runtime":"AB-00000000","tunnels":[)";
    for (int t = 0; text.size() < bytes; ++t)
        text += (t ? R"(,{"id":")" : R"({"id":")") + std::to_string(t) + "\"}";
    text += "]}]}";
    return text;
}

std::string ManyKeys(std::size_t bytes) {
    std::string text = R"({"consumption":{},"endpoints":[)";
    char element[64];
    for (int e = 0; text.size() < bytes; ++e) {
        std::snprintf(element, sizeof element, R"(%s{"runtime":"AB-%08d","tunnels":[]})", e ? "," : "", e);
        text += element;
    }
    text += "]}";
    return text;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s empty-arrays|nesting|endpoints|tunnels|keys SIZE\n", argv[0]);
        return 2;
    }
    const std::string kind = argv[1];
    const double size = std::atof(argv[2]);
    std::string text;
    qv::TEndpoints list;
    if (kind == "empty-arrays") {
        text = EmptyArrays(static_cast<std::size_t>(size * 1024 * 1024));
    } else if (kind == "nesting") {
        text = Nesting(static_cast<std::size_t>(size * 1024 * 1024));
    } else if (kind == "tunnels") {
        text = ManyTunnels(static_cast<std::size_t>(size * 1024 * 1024));
    } else if (kind == "keys") {
        text = ManyKeys(static_cast<std::size_t>(size * 1024 * 1024));
    } else if (kind == "endpoints") {
        text = EndpointListReply(static_cast<int>(size), 5);
        char keyId[32];
        for (int e = 0; e < static_cast<int>(size); ++e) {
            std::snprintf(keyId, sizeof keyId, "AB-%08d", e);
            list.Append(std::make_unique<qv::TEndpoint>(keyId));
        }
    } else {
        std::fprintf(stderr, "unknown list %s\n", kind.c_str());
        return 2;
    }
    text.shrink_to_fit();

    bool failed = false;
    const long long before = qv::test::HeapLiveBytes.load();
    const auto start = std::chrono::steady_clock::now();
    const long long peak = qv::test::PeakHeapOf([&] { failed = qv::ParseEndpointList(text, list); });
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const long long kept = qv::test::HeapLiveBytes.load() - before;
    int tunnels = 0;
    for (int e = 0; e < list.GetCount(); ++e)
        tunnels += list.GetEndpoint(e)->GetTunnelCount();
    const double mib = 1024.0 * 1024.0;
    const auto times = [&](long long bytes) {
        return static_cast<double>(bytes) / static_cast<double>(text.size());
    };
    std::printf("%s %g: text %.1f MiB, read %s in %.1f ms, heap peak during the read %.1f MiB above the text "
                "(%.2f x the text), of which the list keeps %.1f MiB (%.2f x; %d endpoints, %d tunnels)\n",
                kind.c_str(), size, text.size() / mib, failed ? "failed" : "completely",
                std::chrono::duration<double, std::milli>(elapsed).count(), peak / mib, times(peak),
                kept / mib, times(kept), list.GetCount(), tunnels);
    return 0;
}
