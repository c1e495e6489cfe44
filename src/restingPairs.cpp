/*
 * Keeps a sorted list of pair keys current from step to step with mark bits held per handle. Boxes
 * that start or stop resting are marked and listed once; dropUnrested then erases keys by those
 * marks and addFound merges in the new keys. endStep has to come last, since it wipes the marks
 * dropUnrested reads.
 */
#include "restingPairs.h"

#include "pairKey.h"

#include <algorithm>

namespace korvel::detail {

void RestingPairs::noteResting(Handle h) {
    if (marks[h] & newlyMark) return;
    marks[h] |= newlyMark;
    newlyResting.push_back(h);
}

void RestingPairs::noteUnrested(Handle h) {
    if (marks[h] & unrestedMark) return;
    marks[h] |= unrestedMark;
    unrested.push_back(h);
}

void RestingPairs::dropUnrested() {
    if (unrested.empty()) return;
    std::erase_if(pairs, [&](std::uint64_t key) {
        return ((marks[firstOf(key)] | marks[secondOf(key)]) & unrestedMark) != 0;
    });
}

void RestingPairs::addFound(std::vector<std::uint64_t>& sorted) {
    if (pairs.empty()) {
        pairs.swap(sorted);
    } else {
        const std::size_t old = pairs.size();
        pairs.insert(pairs.end(), sorted.begin(), sorted.end());
        std::inplace_merge(pairs.begin(), pairs.begin() + static_cast<std::ptrdiff_t>(old), pairs.end());
    }
    sorted.clear();
}

void RestingPairs::endStep() {
    // Going through the two lists makes the cost follow the boxes changed in this step, not the
    // number of handles.
    for (Handle h : newlyResting) marks[h] = 0;
    for (Handle h : unrested) marks[h] = 0;
    newlyResting.clear();
    unrested.clear();
}

void RestingPairs::clear() noexcept {
    pairs.clear();
    newlyResting.clear();
    unrested.clear();
    std::fill(marks.begin(), marks.end(), 0);
}

}  // namespace korvel::detail
