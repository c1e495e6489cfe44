#include "settled.h"

#include "check.h"
#include "pairSort.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace korvel::detail {

bool isSmallMove(const Box& from, const Box& to) {
    const float limit = ((to.maxX - to.minX) + (to.maxY - to.minY)) / 2048;
    return std::abs(to.minX - from.minX) <= limit && std::abs(to.maxX - from.maxX) <= limit &&
           std::abs(to.minY - from.minY) <= limit && std::abs(to.maxY - from.maxY) <= limit;
}

Box boundFor(const Box& box, bool isStatic) {
    if (isStatic) return box;
    constexpr float largest = std::numeric_limits<float>::max();
    // x - m rounds to at most x, and x + m to at least x: the bound holds the
    // box; only an overflow needs the clamp.
    const float m = std::min(((box.maxX - box.minX) + (box.maxY - box.minY)) / 64, largest);
    const auto down = [&](float v) { return std::max(v - m, -largest); };
    const auto up = [&](float v) { return std::min(v + m, largest); };
    return Box{down(box.minX), down(box.minY), up(box.maxX), up(box.maxY)};
}

std::size_t expectedAbove(const SettledList& list, float key) {
    if (list.empty()) return 0;
    // In double: the spread of two finite floats stays finite.
    const double first = list.front().minX, last = list.back().minX;
    if (!(key > first) || !(last > first)) return 0;
    const double share = std::min(1.0, (double{key} - first) / (last - first));
    return static_cast<std::size_t>(share * static_cast<double>(list.size() - 1));
}

std::size_t firstAboveNear(const SettledList& list, std::size_t from, std::size_t guess, float key) {
    const std::size_t n = list.size();
    if (from >= n) return n;
    // Entries before one not above the key are not above it either.
    std::size_t at = std::clamp(guess, from, n - 1);
    for (std::size_t step = 1; at > from && list[at].minX > key; step *= 2) at = at - from > step ? at - step : from;
    return firstAbove(list, at, key);
}

void SettledColumns::resize(std::size_t n) {
    for (Vector<float>* column : {&minX, &minY, &maxY, &before[0], &before[1], &before[2], &before[3], &now[0], &now[1],
                                       &now[2], &now[3]})
        column->resize(n);
    marked.resize(n);
}

void SettledColumns::padAt(std::size_t k) {
    const SettledEntry never{std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(), 0, 0, 0, Box{}};
    const Writer to = writer();
    for (std::size_t i = k; i < k + pad; ++i) to.set(i, never, Box{}, 0);
}

std::uint32_t SettledBoxes::make(const Box& bound, const Box& box, Handle owner) {
    if (freeIndices.empty()) {
        // Room in the free list for every index, so that release never allocates.
        if (freeIndices.capacity() < boxes.size() + 1) freeIndices.reserve(2 * boxes.size() + 16);
        boxes.push_back(SettledBox{bound, box, noOwner});
        freeIndices.push_back(static_cast<std::uint32_t>(boxes.size() - 1));
    }
    const std::uint32_t index = freeIndices.back();
    freeIndices.pop_back();
    boxes[index] = SettledBox{bound, box, owner};
    return index;
}

void SettledBoxes::release(std::uint32_t index) noexcept {
    KORVEL_ASSERT(index < boxes.size() && boxes[index].owner != noOwner);
    boxes[index].owner = noOwner;
    freeIndices.push_back(index);
}

void SettledBoxes::clear() noexcept {
    boxes.clear();
    freeIndices.clear();
}

void SettledBoxes::validate() const {
    std::size_t unowned = 0;
    for (const SettledBox& b : boxes) {
        unowned += b.owner == noOwner;
        require(b.owner == noOwner || within(b.bound, b.box), "a settled box lies outside its bound");
    }
    require(unowned == freeIndices.size(), "a settled index is neither owned nor free");
    for (std::uint32_t index : freeIndices)
        require(index < boxes.size() && boxes[index].owner == noOwner, "a free settled index is owned");
}

namespace {
// base + adds - removes, as multisets, each sorted.
void fold(const Vector<std::uint64_t>& base, const Vector<std::uint64_t>& adds,
          const Vector<std::uint64_t>& removes, Vector<std::uint64_t>& out) {
    out.clear();
    out.reserve(base.size() + adds.size());
    std::size_t i = 0, j = 0, k = 0;
    while (i < base.size() || j < adds.size()) {
        const std::uint64_t key = j == adds.size() || (i < base.size() && base[i] < adds[j]) ? base[i] : adds[j];
        long count = 0;
        while (i < base.size() && base[i] == key) ++i, ++count;
        while (j < adds.size() && adds[j] == key) ++j, ++count;
        while (k < removes.size() && removes[k] < key) ++k;
        while (k < removes.size() && removes[k] == key) ++k, --count;
        KORVEL_ASSERT(count == 0 || count == 1);
        if (count > 0) out.push_back(key);
    }
}
Vector<std::uint64_t> sortedCopy(const Vector<std::uint64_t>& v, const Vector<std::uint64_t>& more = {}) {
    Vector<std::uint64_t> s(v.get_allocator());
    s.reserve(v.size() + more.size());
    s.insert(s.end(), v.begin(), v.end());
    s.insert(s.end(), more.begin(), more.end());
    std::sort(s.begin(), s.end());
    return s;
}
}  // namespace

void SettledPairs::prepare(const Vector<std::uint64_t>& adds, const Vector<std::uint64_t>& removes) {
    replacing = false;
    // The first pairs are taken as they are.
    adopting = base.empty() && added.empty() && removed.empty() && removes.empty();
    if (adopting) return;
    // The changes are folded into a new base once they outnumber half of it,
    // so that they cost O(1) amortized each and their lists stay small.
    folding = added.size() + removed.size() + adds.size() + removes.size() > base.size() / 2 + 4096;
    if (folding) {
        Vector<std::uint64_t> allAdds, allRemoves;
        if (!added.empty()) allAdds = sortedCopy(added, adds);
        if (!removed.empty()) allRemoves = sortedCopy(removed, removes);
        fold(base, added.empty() ? adds : allAdds, removed.empty() ? removes : allRemoves, next);
        return;
    }
    added.reserve(added.size() + adds.size());
    removed.reserve(removed.size() + removes.size());
}

void SettledPairs::prepareReplace(const Vector<std::uint64_t>& adds) {
    replacing = true;
    folding = adopting = false;
    next.assign(adds.begin(), adds.end());
}

void SettledPairs::commit(Vector<std::uint64_t>& adds, const Vector<std::uint64_t>& removes) noexcept {
    if (adopting) {
        base.swap(adds);
    } else if (folding || replacing) {
        base.swap(next);
        added.clear();
        removed.clear();
        letGo(next);
    } else {
        added.insert(added.end(), adds.begin(), adds.end());
        removed.insert(removed.end(), removes.begin(), removes.end());
    }
    folding = replacing = adopting = false;
}

void SettledPairs::sorted(Vector<std::uint64_t>& out) const {
    if (added.empty() && removed.empty()) {
        out.assign(base.begin(), base.end());
        return;
    }
    fold(base, sortedCopy(added), sortedCopy(removed), out);
}

void SettledPairs::clear() noexcept {
    base.clear();
    added.clear();
    removed.clear();
    next.clear();
    folding = replacing = adopting = false;
}

void SettledPairs::validate() const {
    require(isStrictlySorted(base), "the settled pairs' base is not sorted and unique");
    Vector<std::uint64_t> set;
    sorted(set);
    require(isStrictlySorted(set), "the settled pairs hold a pair twice");
}

}  // namespace korvel::detail
