#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace korvel::detail {

// An allocator for arrays read in random order, such as the box slots that
// every step reads once per band entry: large blocks are aligned to 2 MB and
// offered to the kernel as huge pages before they are first touched, so that
// a random read costs a cache miss but rarely a page walk as well.
template <class T>
struct HugePageAllocator {
    using value_type = T;
    static constexpr std::size_t hugePage = std::size_t{2} << 20;
    static constexpr std::size_t threshold = 2 * hugePage;

    HugePageAllocator() = default;
    template <class U>
    HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::size_t(-1) / sizeof(T)) throw std::bad_alloc();
        const std::size_t bytes = n * sizeof(T);
        if (bytes < threshold) return static_cast<T*>(::operator new(bytes));
        const std::size_t rounded = (bytes + hugePage - 1) & ~(hugePage - 1);
        void* p = std::aligned_alloc(hugePage, rounded);
        if (p == nullptr) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        madvise(p, rounded, MADV_HUGEPAGE);  // advice only: without it the pages are small
#endif
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n * sizeof(T) < threshold)
            ::operator delete(p);
        else
            std::free(p);
    }
    template <class U>
    bool operator==(const HugePageAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace korvel::detail
