#pragma once

// The pairs of two resting boxes: found once, when a box comes to rest, and
// kept until one of the two moves, leaves or is re-filtered.

#include <korvel/bandSweep.h>

#include <cstdint>
#include <vector>

namespace korvel::detail {

class RestingPairs {
public:
    // Invariant (after a step): sorted and unique; each a pair of two boxes
    // resting since it was found, overlapping, whose filters agree.
    std::vector<std::uint64_t> pairs;
    // Boxes come to rest in this step, whose pairs are still to find.
    std::vector<Handle> newlyResting;

    void grow(std::size_t handles) { marks.resize(handles, 0); }
    void reserve(std::size_t handles) { marks.reserve(handles); }
    void noteResting(Handle h);
    void noteUnrested(Handle h);
    // A box that came to rest in this step: of two such, the lower handle
    // finds the pair.
    bool isNewlyResting(Handle h) const { return (marks[h] & newlyMark) != 0; }

    // Drops every pair with a box no longer resting.
    void dropUnrested();
    // Adds the sorted pairs found for the newly resting boxes.
    void addFound(std::vector<std::uint64_t>& sorted);
    // Forgets this step's marks.
    void endStep();
    void clear() noexcept;

private:
    static constexpr std::uint8_t newlyMark = 1, unrestedMark = 2;
    std::vector<Handle> unrested;
    std::vector<std::uint8_t> marks;  // by handle
};

}  // namespace korvel::detail
