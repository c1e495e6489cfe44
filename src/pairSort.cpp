/*
 * Linear passes over sorted key lists: one joins two, the other checks order.
 */
#include "pairSort.h"

#include <functional>

namespace korvel::detail {

void mergeKeys(Vector<std::uint64_t>& keys, const Vector<std::uint64_t>& extra,
               Vector<std::uint64_t>& scratch) {
    if (extra.empty()) return;
    scratch.resize(keys.size() + extra.size());
    // A key in both lists comes out twice.
    std::merge(keys.begin(), keys.end(), extra.begin(), extra.end(), scratch.begin());
    keys.swap(scratch);
}

bool isStrictlySorted(const Vector<std::uint64_t>& keys) {
    // Equal neighbours match too, so 3, 3 fails.
    return std::adjacent_find(keys.begin(), keys.end(), std::greater_equal<>()) == keys.end();
}

}  // namespace korvel::detail
