/*
 * Replaces the global operator new and delete, so that allocations made through the forms defined
 * here pass through allocate() and release(). These keep the bytes in use, their peak and running
 * totals in atomics, and can be told to refuse a request.
 */
#include "countingHeap.h"

#include <cstdlib>
#include <malloc.h>
#include <new>

namespace heap {

std::atomic<std::int64_t> inUse{0}, peak{0};
std::atomic<std::int64_t> allocations{0}, allocatedBytes{0};
std::atomic<long> failIn{0};
std::atomic<std::int64_t> refuseAbove{0};

namespace {

void* allocate(std::size_t n) {
    // With failIn at 3, two allocations succeed and the third sees fetch_sub return 1 and throws,
    // leaving 0, which turns the countdown off.
    if (failIn.load(std::memory_order_relaxed) > 0 && failIn.fetch_sub(1) == 1) throw std::bad_alloc();
    const std::int64_t limit = refuseAbove.load(std::memory_order_relaxed);
    if (limit > 0 && n > static_cast<std::size_t>(limit)) throw std::bad_alloc();
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    // Counts the usable size rather than n, because release() has just the pointer and must
    // subtract the same amount.
    const auto size = static_cast<std::int64_t>(malloc_usable_size(p));
    allocations.fetch_add(1, std::memory_order_relaxed);
    allocatedBytes.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
    const auto now = inUse.fetch_add(size) + size;
    // A failed exchange reloads seen, so the loop ends once another thread has stored a higher
    // peak.
    for (auto seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
    }
    return p;
}

void release(void* p) noexcept {
    if (p == nullptr) return;
    inUse.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
    std::free(p);
}

}  // namespace

std::int64_t resetPeak() {
    const std::int64_t now = inUse.load();
    peak = now;
    return now;
}

}  // namespace heap

void* operator new(std::size_t n) { return heap::allocate(n); }
void* operator new[](std::size_t n) { return heap::allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return heap::allocate(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { heap::release(p); }
void operator delete[](void* p) noexcept { heap::release(p); }
void operator delete(void* p, std::size_t) noexcept { heap::release(p); }
void operator delete[](void* p, std::size_t) noexcept { heap::release(p); }
