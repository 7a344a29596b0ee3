// What one read of an endpoint list costs in memory and time, for hostile lists and a large honest one. One
// list per run, so that the process's peak resident size (/usr/bin/time -v) belongs to it alone:
//   jsonparser_memory_bench empty-arrays|nesting|endpoints SIZE
// empty-arrays: SIZE MiB of [],[],...; nesting: SIZE MiB of arrays nested as deep as the readers allow;
// endpoints: SIZE endpoints of 5 tunnels each, every one listed already, so only the reading is measured.
#include "JsonDocument.h"
#include "Jsonparser.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <memory>
#include <new>
#include <string>

namespace {

// Heap bytes live now and at most since the last reset, counted by the replaced operators below.
std::atomic<long long> LiveBytes{0};
std::atomic<long long> PeakBytes{0};

void* Allocate(std::size_t size) {
    void* block = std::malloc(size ? size : 1);
    if (!block) throw std::bad_alloc();
    const long long live = LiveBytes += static_cast<long long>(malloc_usable_size(block));
    long long peak = PeakBytes.load();
    while (live > peak && !PeakBytes.compare_exchange_weak(peak, live)) {
    }
    return block;
}

void Release(void* block) {
    if (!block) return;
    LiveBytes -= static_cast<long long>(malloc_usable_size(block));
    std::free(block);
}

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

std::string Endpoints(int endpoints, int tunnels) {
    std::string reply = R"({"consumption":{"data":{"total":"1000.5","remaining":250},)"
                        R"("time":{"total":6000,"remaining":"1234.5"}},"endpoints":[)";
    char buffer[256];
    for (int e = 0; e < endpoints; ++e) {
        std::snprintf(buffer, sizeof buffer,
                      R"(%s{"runtime":"AB-%08d","name":"Machine %d","password":%s,"location":"Hall %d",)"
                      R"("status":"%d","tunnels":[)",
                      e ? "," : "", e, e, e % 2 ? "true" : "\"false\"", e % 40, e % 3);
        reply += buffer;
        for (int t = 0; t < tunnels; ++t) {
            std::snprintf(buffer, sizeof buffer,
                          R"(%s{"id":"%d-%d","name":"Service %d","ip":"192.168.%d.%d","port":%d})",
                          t ? "," : "", e, t, t, t, e % 250, 80 + t);
            reply += buffer;
        }
        reply += "]}";
    }
    reply += "]}";
    return reply;
}

} // namespace

void* operator new(std::size_t size) {
    return Allocate(size);
}
void* operator new[](std::size_t size) {
    return Allocate(size);
}
void operator delete(void* block) noexcept {
    Release(block);
}
void operator delete[](void* block) noexcept {
    Release(block);
}
void operator delete(void* block, std::size_t) noexcept {
    Release(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    Release(block);
}

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s empty-arrays|nesting|endpoints SIZE\n", argv[0]);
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
    } else if (kind == "endpoints") {
        text = Endpoints(static_cast<int>(size), 5);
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

    const long long before = LiveBytes.load();
    PeakBytes = before;
    const auto start = std::chrono::steady_clock::now();
    const bool failed = qv::ParseEndpointList(text, list);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const double mib = 1024.0 * 1024.0;
    std::printf("%s %g: text %.1f MiB, read %s in %.1f ms, heap peak during the read %.1f MiB above the text "
                "(%.2f x the text)\n",
                kind.c_str(), size, text.size() / mib, failed ? "failed" : "completely",
                std::chrono::duration<double, std::milli>(elapsed).count(), (PeakBytes - before) / mib,
                static_cast<double>(PeakBytes - before) / static_cast<double>(text.size()));
    return 0;
}
