#pragma once
// Counts every heap block of the program that includes it, so that a test or a benchmark can see the most a
// call held at once. It replaces the global operators new and delete: include it in exactly one source file of
// a program.

#include <atomic>
#include <cstdlib>
#include <malloc.h>
#include <new>

namespace qv::test {

// Heap bytes live now, and the most live since the last reset.
inline std::atomic<long long> HeapLiveBytes{0};
inline std::atomic<long long> HeapPeakBytes{0};

inline void* CountedAllocate(std::size_t size) {
    void* block = std::malloc(size ? size : 1);
    if (!block) throw std::bad_alloc();
    const long long live = HeapLiveBytes += static_cast<long long>(malloc_usable_size(block));
    long long peak = HeapPeakBytes.load();
    while (live > peak && !HeapPeakBytes.compare_exchange_weak(peak, live)) {
    }
    return block;
}

inline void CountedRelease(void* block) noexcept {
    if (!block) return;
    HeapLiveBytes -= static_cast<long long>(malloc_usable_size(block));
    std::free(block);
}

// The most heap a call holds at once beyond what was held before it.
template <class Call> long long PeakHeapOf(Call&& call) {
    const long long before = HeapLiveBytes.load();
    HeapPeakBytes = before;
    call();
    return HeapPeakBytes.load() - before;
}

} // namespace qv::test

void* operator new(std::size_t size) {
    return qv::test::CountedAllocate(size);
}
void* operator new[](std::size_t size) {
    return qv::test::CountedAllocate(size);
}
void operator delete(void* block) noexcept {
    qv::test::CountedRelease(block);
}
void operator delete[](void* block) noexcept {
    qv::test::CountedRelease(block);
}
void operator delete(void* block, std::size_t) noexcept {
    qv::test::CountedRelease(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    qv::test::CountedRelease(block);
}
