/*
 * Keeps the hash slots, the dense key list and the marks in step while pairs are added and
 * removed. Every lookup goes through find, which stops at the key or at the first empty slot, so
 * the table must never fill up. add grows it beforehand to ensure that, and erase closes gaps so
 * that no probe stops too early.
 */
#include "pairSet.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace {

// find keeps only the low bits of the result, so the shifts and multiplications must carry the
// high half of the key, the smaller box index, down into them.
std::size_t hash(PairKey key) {
    key ^= key >> 33;
    key *= 0xff51afd7ed558ccdULL;
    key ^= key >> 33;
    key *= 0xc4ceb9fe1a85ec53ULL;
    key ^= key >> 33;
    return static_cast<std::size_t>(key);
}

}  // namespace

void PairSet::add(PairKey key, std::uint32_t mark) {
    // Growing comes before find because it relocates the slots. With 64 slots the 33rd key
    // triggers it, as 2 * 33 exceeds 64.
    if (2 * (list.size() + 1) > slots.size()) grow();
    const std::size_t at = find(key);
    // A key already present keeps its old mark.
    if (slots[at].key == key) return;
    slots[at] = {key, static_cast<std::uint32_t>(list.size())};
    list.push_back(key);
    marks.push_back(mark);
}

void PairSet::removeAt(std::size_t index) {
    // The slot is erased while list[index] still names the removed key. Erasing can shift other
    // slots, so the moved key's slot is looked up afterwards.
    erase(find(list[index]));
    if (index + 1 < list.size()) {
        list[index] = list.back();
        marks[index] = marks.back();
        slots[find(list[index])].index = static_cast<std::uint32_t>(index);
    }
    list.pop_back();
    marks.pop_back();
}

std::size_t PairSet::find(PairKey key) const {
    const std::size_t mask = slots.size() - 1;
    std::size_t at = hash(key) & mask;
    while (slots[at].key != key && slots[at].key != empty) at = (at + 1) & mask;
    return at;
}

// Empties a slot and shifts back the entries that probed past it.
void PairSet::erase(std::size_t hole) {
    const std::size_t mask = slots.size() - 1;
    for (std::size_t at = (hole + 1) & mask; slots[at].key != empty; at = (at + 1) & mask) {
        // With the hole at 10 and an entry at 12, a home of 9 gives 3 >= 2 and the entry moves; a
        // home of 11 gives 1 >= 2 and it stays, since its probe never crosses the hole.
        const std::size_t home = hash(slots[at].key) & mask;
        // Movable when its home is not cyclically within (hole, at].
        if (((at - home) & mask) >= ((at - hole) & mask)) {
            slots[hole] = slots[at];
            hole = at;
        }
    }
    slots[hole] = Slot{};
}

void PairSet::grow() {
    std::vector<Slot> old(std::max<std::size_t>(64, 2 * slots.size()));
    // After the swap, old holds the former entries and slots is empty at double size. Entries are
    // placed anew because the mask changed; their indices into list stay valid.
    old.swap(slots);
    for (const Slot& s : old)
        if (s.key != empty) slots[find(s.key)] = s;
}

void PairSet::validate() const {
    const auto fail = [](const std::string& what) { throw std::logic_error("PairSet: " + what); };
    if (marks.size() != list.size()) fail("a mark per pair");
    if ((slots.size() & (slots.size() - 1)) != 0 || slots.size() < 2 * list.size()) fail("slots a power of two, twice the pairs");
    std::size_t used = 0;
    for (const Slot& s : slots) used += s.key != empty;
    if (used != list.size()) fail("a slot per pair");
    // The checks above leave empty slots, so find ends even for a key that is absent. A key listed
    // twice fails here, as its one slot holds a single index.
    for (std::size_t i = 0; i < list.size(); ++i)
        if (slots[find(list[i])].key != list[i] || slots[find(list[i])].index != i)
            fail("pair " + std::to_string(i) + " found at its index");
}
