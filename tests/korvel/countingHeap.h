#pragma once

// The test program's global operator new, replaced (countingHeap.cpp) to
// measure what the library allocates and to make chosen allocations fail.
// Counts are of the whole program: read them around the call measured.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace heap {

extern std::atomic<std::int64_t> inUse, peak;  // bytes, as malloc_usable_size counts them
extern std::atomic<std::int64_t> allocations, allocatedBytes;  // since the start, never decreasing
extern std::atomic<long> failIn;  // when positive, the failIn-th allocation from now fails
extern std::atomic<std::int64_t> refuseAbove;  // when positive, any larger allocation fails

// Bytes in use now, and a fresh peak from now on.
std::int64_t resetPeak();

// What the allocations between its construction and now added up to.
struct Tally {
    std::int64_t allocations0 = heap::allocations.load(), bytes0 = heap::allocatedBytes.load();
    std::int64_t count() const { return heap::allocations.load() - allocations0; }
    std::int64_t bytes() const { return heap::allocatedBytes.load() - bytes0; }
};

}  // namespace heap
