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

// The allocator of the engine's arrays that grow with the scene: the
// caller's Allocator when one is set (both calls), each block aligned to
// alignof(T), else operator new, so that with no hook an array behaves as a
// std::vector. The allocator travels with the array it serves (copied,
// moved and swapped with it), so a block always goes back to the one that
// gave it; an array emptied by a swap with a new one is to be given its old
// allocator (List(v.get_allocator()).swap(v)).
template <class T>
struct HookAllocator {
    using value_type = T;
    using propagate_on_container_copy_assignment = std::true_type;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;

    Allocator hook{};

    HookAllocator() = default;
    explicit HookAllocator(const Allocator& h) noexcept : hook(h) {}
    template <class U>
    HookAllocator(const HookAllocator<U>& other) noexcept : hook(other.hook) {}

    bool hooked() const noexcept { return hook.allocate != nullptr; }

    T* allocate(std::size_t n) {
        if (n > std::size_t(-1) / sizeof(T)) throw std::bad_alloc();
        if (!hooked()) return static_cast<T*>(::operator new(n * sizeof(T)));
        void* p = hook.allocate(n * sizeof(T), alignof(T), hook.context);
        if (p == nullptr) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (!hooked())
            ::operator delete(p);
        else
            hook.deallocate(p, n * sizeof(T), alignof(T), hook.context);
    }
    template <class U>
    bool operator==(const HookAllocator<U>& other) const noexcept {
        return hook.allocate == other.hook.allocate && hook.deallocate == other.hook.deallocate &&
               hook.context == other.hook.context;
    }
    template <class U>
    bool operator!=(const HookAllocator<U>& other) const noexcept {
        return !(*this == other);
    }
};

// An array of the engine's: on the caller's allocator once given it.
template <class T>
using Vector = std::vector<T, HookAllocator<T>>;

// Puts empty arrays on `hook` (what they held is let go).
template <class... Lists>
void useAllocator(const Allocator& hook, Lists&... lists) noexcept {
    ((lists = Lists(typename Lists::allocator_type(hook))), ...);
}
// Lets go of an array's memory, keeping its allocator.
template <class List>
void letGo(List& v) noexcept {
    List(v.get_allocator()).swap(v);
}

// An allocator for arrays read in random order, such as the box slots that
// every step reads once per band entry: by default, large blocks are aligned
// to 2 MB and offered to the kernel as huge pages before they are first
// touched, so that a random read costs a cache miss but rarely a page walk
// as well. Given the caller's Allocator, every block comes from it instead,
// as for any other array of the engine.
template <class T>
struct HugePageAllocator : HookAllocator<T> {
    static constexpr std::size_t hugePage = std::size_t{2} << 20;
    static constexpr std::size_t threshold = 2 * hugePage;

    HugePageAllocator() = default;
    explicit HugePageAllocator(const Allocator& h) noexcept : HookAllocator<T>(h) {}
    template <class U>
    HugePageAllocator(const HugePageAllocator<U>& other) noexcept : HookAllocator<T>(other.hook) {}

    // Whether a block of n elements takes huge pages.
    bool huge(std::size_t n) const noexcept { return !this->hooked() && n * sizeof(T) >= threshold; }
    // The bytes a block of n elements takes: huge blocks are rounded up to
    // whole huge pages.
    std::size_t bytesFor(std::size_t n) const noexcept {
        const std::size_t bytes = n * sizeof(T);
        return huge(n) ? (bytes + hugePage - 1) & ~(hugePage - 1) : bytes;
    }

    T* allocate(std::size_t n) {
        if (n > std::size_t(-1) / sizeof(T) || !huge(n)) return HookAllocator<T>::allocate(n);
        const std::size_t rounded = bytesFor(n);
        void* p = std::aligned_alloc(hugePage, rounded);
        if (p == nullptr) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        madvise(p, rounded, MADV_HUGEPAGE);  // advice only: without it the pages are small
#endif
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (huge(n))
            std::free(p);
        else
            HookAllocator<T>::deallocate(p, n);
    }
};

// The bytes such an array holds, huge pages rounded up (see byteCount.h).
template <class T>
std::size_t bytesOf(const std::vector<T, HugePageAllocator<T>>& v) {
    return v.get_allocator().bytesFor(v.capacity());
}

}  // namespace korvel::detail
