#pragma once

#include <korvel/types.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace korvel::detail {

// An allocator for arrays read in random order, such as the box slots that
// every step reads once per band entry: by default, large blocks are aligned
// to 2 MB and offered to the kernel as huge pages before they are first
// touched, so that a random read costs a cache miss but rarely a page walk
// as well. Given the caller's Allocator (both calls set), every block comes
// from it instead, aligned to alignof(T). The allocator travels with the
// array it serves (copied, moved and swapped with it), so a block always
// goes back to the one that gave it.
template <class T>
struct HugePageAllocator {
    using value_type = T;
    using propagate_on_container_copy_assignment = std::true_type;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;
    static constexpr std::size_t hugePage = std::size_t{2} << 20;
    static constexpr std::size_t threshold = 2 * hugePage;

    Allocator hook{};

    HugePageAllocator() = default;
    explicit HugePageAllocator(const Allocator& h) noexcept : hook(h) {}
    template <class U>
    HugePageAllocator(const HugePageAllocator<U>& other) noexcept : hook(other.hook) {}

    bool hooked() const noexcept { return hook.allocate != nullptr; }
    // The bytes a block of n elements takes: huge blocks are rounded up to
    // whole huge pages.
    std::size_t bytesFor(std::size_t n) const noexcept {
        const std::size_t bytes = n * sizeof(T);
        return hooked() || bytes < threshold ? bytes : (bytes + hugePage - 1) & ~(hugePage - 1);
    }

    T* allocate(std::size_t n) {
        if (n > std::size_t(-1) / sizeof(T)) throw std::bad_alloc();
        const std::size_t bytes = n * sizeof(T);
        if (hooked()) {
            void* p = hook.allocate(bytes, alignof(T), hook.context);
            if (p == nullptr) throw std::bad_alloc();
            return static_cast<T*>(p);
        }
        if (bytes < threshold) return static_cast<T*>(::operator new(bytes));
        const std::size_t rounded = bytesFor(n);
        void* p = std::aligned_alloc(hugePage, rounded);
        if (p == nullptr) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        madvise(p, rounded, MADV_HUGEPAGE);  // advice only: without it the pages are small
#endif
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (hooked())
            hook.deallocate(p, n * sizeof(T), alignof(T), hook.context);
        else if (n * sizeof(T) < threshold)
            ::operator delete(p);
        else
            std::free(p);
    }
    template <class U>
    bool operator==(const HugePageAllocator<U>& other) const noexcept {
        return hook.allocate == other.hook.allocate && hook.deallocate == other.hook.deallocate &&
               hook.context == other.hook.context;
    }
    template <class U>
    bool operator!=(const HugePageAllocator<U>& other) const noexcept {
        return !(*this == other);
    }
};

// The bytes such an array holds, huge pages rounded up (see byteCount.h).
template <class T>
std::size_t bytesOf(const std::vector<T, HugePageAllocator<T>>& v) {
    return v.get_allocator().bytesFor(v.capacity());
}

}  // namespace korvel::detail
