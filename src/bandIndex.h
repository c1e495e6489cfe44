#pragma once

#include "hugePageAllocator.h"

#include <cstdint>
#include <vector>

namespace korvel::detail {

// Band index -> band id, for the bands of one level: open addressing with
// linear probing and backward-shift deletion, so that a lookup is a few
// probes in one array however far apart the bands lie. Memory follows the
// number of bands in use: the table shrinks when most of them are gone.
class BandIndex {
public:
    const std::uint32_t* find(std::int64_t index) const;
    void insert(std::int64_t index, std::uint32_t id);  // index must be absent
    void erase(std::int64_t index);                     // index must be present
    void clear() noexcept;
    std::size_t size() const { return count; }
    std::size_t byteCount() const { return cells.capacity() * sizeof(Cell); }
    void useAllocator(const Allocator& hook) noexcept { detail::useAllocator(hook, cells); }
    void validate() const;
    template <class Visit>
    void forEach(Visit&& visit) const {
        for (const Cell& c : cells)
            if (c.id != empty) visit(c.index, c.id);
    }

private:
    static constexpr std::uint32_t empty = 0xffffffffu;
    struct Cell {
        std::int64_t index;
        std::uint32_t id;
    };
    std::size_t slotOf(std::int64_t index) const;
    void resize(std::size_t capacity);

    // Invariant: cells is empty or a power of two long and at most half full;
    // count cells are not empty; each such cell is reached from its home slot
    // without passing an empty one; no index twice.
    Vector<Cell> cells;
    std::size_t count = 0;
};

}  // namespace korvel::detail
