#include "bandIndex.h"

#include "check.h"

#include <bit>
#include <new>

namespace korvel::detail {

std::size_t BandIndex::slotOf(std::int64_t index) const {
    // Fibonacci hashing, the top bits of the product: neighbouring bands land
    // far apart, and so do indices that share their low bits.
    const std::uint64_t h = static_cast<std::uint64_t>(index) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h >> (64 - std::countr_zero(cells.size())));
}

const std::uint32_t* BandIndex::find(std::int64_t index) const {
    if (cells.empty()) return nullptr;
    for (std::size_t i = slotOf(index);; i = (i + 1) & (cells.size() - 1)) {
        const Cell& c = cells[i];
        if (c.id == empty) return nullptr;
        if (c.index == index) return &c.id;
    }
}

void BandIndex::insert(std::int64_t index, std::uint32_t id) {
    KORVEL_ASSERT(find(index) == nullptr && id != empty);
    if (2 * (count + 1) > cells.size()) resize(cells.empty() ? 16 : 2 * cells.size());
    std::size_t i = slotOf(index);
    while (cells[i].id != empty) i = (i + 1) & (cells.size() - 1);
    cells[i] = Cell{index, id};
    ++count;
}

void BandIndex::erase(std::int64_t index) {
    KORVEL_ASSERT(find(index) != nullptr);
    const std::size_t mask = cells.size() - 1;
    std::size_t i = slotOf(index);
    while (cells[i].index != index || cells[i].id == empty) i = (i + 1) & mask;
    // Shift back the cells of the run after it that may move into the gap.
    for (std::size_t j = (i + 1) & mask; cells[j].id != empty; j = (j + 1) & mask) {
        const std::size_t home = slotOf(cells[j].index);
        if (((j - home) & mask) >= ((j - i) & mask)) {
            cells[i] = cells[j];
            i = j;
        }
    }
    cells[i].id = empty;
    --count;
    if (cells.size() > 64 && 8 * count < cells.size()) {
        try {
            resize(cells.size() / 4);
        } catch (const std::bad_alloc&) {
            // Keeping the larger table is as good.
        }
    }
}

void BandIndex::clear() noexcept {
    // Swapped out: assigning {} empties the cells but keeps their room.
    Vector<Cell>(cells.get_allocator()).swap(cells);
    count = 0;
}

void BandIndex::resize(std::size_t capacity) {
    Vector<Cell> old(capacity, Cell{0, empty}, cells.get_allocator());
    old.swap(cells);
    count = 0;
    for (const Cell& c : old)
        if (c.id != empty) insert(c.index, c.id);
}

}  // namespace korvel::detail

namespace korvel::detail {

void BandIndex::validate() const {
    require(cells.empty() || (cells.size() & (cells.size() - 1)) == 0, "a band index is not a power of two long");
    require(cells.empty() ? count == 0 : 2 * count <= cells.size(), "a band index is over half full");
    std::size_t used = 0;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (cells[i].id == empty) continue;
        ++used;
        require(find(cells[i].index) == &cells[i].id, "a band index cell is unreachable or doubled");
    }
    require(used == count, "a band index counts its cells wrong");
}

}  // namespace korvel::detail
