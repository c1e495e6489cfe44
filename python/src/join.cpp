#include "join.h"

#include "broadPhase.h"

#include <stdexcept>
#include <string>

namespace korvel::python {

namespace {

// A box's user data is its index in its set, the set in the top bit.
constexpr std::uint64_t ofB = std::uint64_t{1} << 63;

void addSet(BroadPhase& phase, const float* boxes, std::size_t count, const char* name, std::uint64_t set,
            const std::uint64_t (&filter)[2]) {
    std::vector<std::uint64_t> userData(count), filters(2 * count);
    for (std::size_t i = 0; i < count; ++i) {
        userData[i] = set | i;
        filters[2 * i] = filter[0];
        filters[2 * i + 1] = filter[1];
    }
    std::vector<Handle> handles(count);
    try {
        phase.addMany(boxes, userData.data(), filters.data(), nullptr, count, handles.data());
    } catch (const std::invalid_argument& e) {
        throw std::invalid_argument(std::string("overlaps: ") + name + ": " + e.what());
    }
}

}  // namespace

std::vector<std::int64_t> overlaps(const float* a, std::size_t aCount, const float* b, std::size_t bCount,
                                   unsigned threads) {
    Definition definition;
    definition.threads = threads;
    BroadPhase phase(definition);
    phase.reserve(aCount + bCount);
    // Category 1 meets only mask 2 and the other way round: a box of a pairs
    // only with boxes of b. One set alone keeps the default filter.
    const std::uint64_t aFilter[2] = {1, b ? 2 : ~std::uint64_t{0}}, bFilter[2] = {2, 1};
    addSet(phase, a, aCount, "a", 0, aFilter);
    if (b) addSet(phase, b, bCount, "b", ofB, bFilter);
    phase.step();

    const std::size_t count = phase.pairCount(PairKind::current);
    std::vector<Handle> pairs(2 * count);
    std::vector<std::uint64_t> userData(2 * count);
    phase.copyPairs(PairKind::current, pairs.data(), userData.data());
    std::vector<std::int64_t> rows(2 * count);
    for (std::size_t k = 0; k < count; ++k) {
        std::uint64_t first = userData[2 * k], second = userData[2 * k + 1];
        if (first & ofB) std::swap(first, second);
        if (!b && first > second) std::swap(first, second);
        rows[2 * k] = static_cast<std::int64_t>(first & ~ofB);
        rows[2 * k + 1] = static_cast<std::int64_t>(second & ~ofB);
    }
    return rows;
}

}  // namespace korvel::python
