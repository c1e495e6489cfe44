#pragma once

#include "pairs.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// A set of pair keys as Box2D keeps its pairs: a hash set (open addressing,
// linear probing, Box2D's key hash) beside a dense array of the keys, so that
// a pass over every pair is a loop over an array that threads can share, and
// a mark per pair (a flag or a stamp, whatever the owner keeps with it).
//
// Invariants: list holds each key once; for each key in list at index i, the
// slot found for it holds {key, i}; every other slot is empty; the slots are a
// power of two, at least twice the keys. marks has one entry per key.
class PairSet {
public:
    static constexpr std::size_t absent = ~std::size_t{0};

    const std::vector<PairKey>& pairs() const { return list; }
    std::size_t size() const { return list.size(); }

    // The index of the key in pairs(), or absent. O(1) expected.
    std::size_t indexOf(PairKey key) const {
        const Slot& s = slots[find(key)];
        return s.key == key ? s.index : absent;
    }
    bool contains(PairKey key) const { return indexOf(key) != absent; }

    // Adds the key with the mark, at the end of pairs(); nothing when present.
    void add(PairKey key, std::uint32_t mark = 0);

    // Removes the pair at `index` of pairs(); the last pair (and its mark)
    // takes its place.
    void removeAt(std::size_t index);

    std::uint32_t mark(std::size_t index) const { return marks[index]; }
    // Distinct indices may be marked from distinct threads at once.
    void setMark(std::size_t index, std::uint32_t mark) { marks[index] = mark; }

    // Throws std::logic_error naming the first invariant that does not hold. O(slots).
    void validate() const;

private:
    struct Slot {
        PairKey key = empty;
        std::uint32_t index = 0;
    };
    static constexpr PairKey empty = 0;  // no pair: a box is never paired with itself

    // The slot that holds key, or the empty slot where it would go.
    std::size_t find(PairKey key) const;
    void erase(std::size_t hole);
    void grow();

    std::vector<Slot> slots = std::vector<Slot>(64);
    std::vector<PairKey> list;
    std::vector<std::uint32_t> marks;
};
