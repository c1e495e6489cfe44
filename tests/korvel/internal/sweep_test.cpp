// The sweeps at every SIMD level this CPU runs against a brute force over
// every pair: the same keys in the same order (rows in list order, each row's
// pairs in list order), on lists drawn so that coordinates touch, repeat and
// straddle band edges within an ulp, with -0 and +0, huge and zero-size boxes,
// filters, and rows longer than a kernel's chunk.

#include "bandMath.h"
#include "cpuFeatures.h"
#include "pairKey.h"
#include "sweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace korvel::detail;
using korvel::Filter;
using korvel::detail::Handle;

std::vector<SimdLevel> levelsHere() {
    std::vector<SimdLevel> levels;
    for (SimdLevel level : {SimdLevel::scalar, SimdLevel::sse2, SimdLevel::avx2, SimdLevel::avx512})
        if (level <= supportedSimdLevel()) levels.push_back(level);
    return levels;
}

// The rule, written out: strictly overlapping on both axes.
bool strictlyOverlap(const Entry& a, const Entry& b) {
    return a.minX < b.maxX && b.minX < a.maxX && a.minY < b.maxY && b.minY < a.maxY;
}

bool filtersLetThrough(const std::vector<Filter>& filters, Handle a, Handle b) {
    return (filters[a].category & filters[b].mask) != 0 && (filters[b].category & filters[a].mask) != 0;
}

// Coordinates that meet: a few small integers, both zeros, the edges of the
// owner's band and the floats beside them, and huge values.
struct Pool {
    std::vector<float> values;

    Pool(const BandMath& math, unsigned level, std::int64_t index) {
        constexpr float inf = std::numeric_limits<float>::infinity(), huge = std::numeric_limits<float>::max();
        values = {-0.f, 0.f, 1.f, -1.f, 2.f, 3.f, 0.5f, std::numeric_limits<float>::denorm_min(), 1e30f, -1e30f, huge, -huge};
        for (std::int64_t edge : {index, index + 1}) {
            const float y = math.lowestIn(level, edge);
            if (!std::isfinite(y)) continue;
            values.insert(values.end(), {y, std::nextafter(y, -inf), std::nextafter(y, inf), y + 1, y - 1});
        }
    }

    float draw(std::mt19937& draw) const { return values[draw() % values.size()]; }
};

struct Case {
    BandMath math;
    unsigned level;
    std::int64_t index;
};

std::vector<Case> cases() {
    std::vector<Case> out;
    BandMath unit, odd, fine;
    unit.set(1, 0);
    odd.set(2.5f, -7);
    fine.set(1e-3f, 0.25f);
    for (const BandMath& math : {unit, odd, fine})
        for (unsigned level : {0u, 1u, 3u})
            for (std::int64_t index : {-1, 0, 2}) out.push_back(Case{math, level, index});
    return out;
}

// A list sorted by minX, each entry valid (finite, min at most max), some of
// zero size, handles distinct and in no order.
EntryList randomList(std::mt19937& draw, const Pool& pool, std::size_t n, Handle firstHandle) {
    EntryList list;
    std::vector<Handle> handles(n);
    for (std::size_t i = 0; i < n; ++i) handles[i] = firstHandle + static_cast<Handle>(i);
    std::shuffle(handles.begin(), handles.end(), draw);
    for (std::size_t i = 0; i < n; ++i) {
        float x0 = pool.draw(draw), x1 = draw() % 5 == 0 ? x0 : pool.draw(draw);
        float y0 = pool.draw(draw), y1 = draw() % 5 == 0 ? y0 : pool.draw(draw);
        if (x1 < x0) std::swap(x0, x1);
        if (y1 < y0) std::swap(y0, y1);
        list.push_back(Entry{x0, x1, y0, y1, handles[i]});
    }
    std::stable_sort(list.begin(), list.end(), [](const Entry& l, const Entry& r) { return l.minX < r.minX; });
    return list;
}

std::vector<Filter> randomFilters(std::mt19937& draw, std::size_t n) {
    std::vector<Filter> filters(n);
    for (Filter& f : filters) f = Filter{std::uint64_t{1} << (draw() % 3), draw() % 4 == 0 ? std::uint64_t{5} : ~std::uint64_t{0}};
    return filters;
}

// The keys found from `from` on; every key within the room the sweep made.
std::vector<std::uint64_t> found(const Found& out, std::size_t from) {
    EXPECT_LE(out.used, out.keys.size());
    if (out.used > out.keys.size()) return {};
    return std::vector<std::uint64_t>(out.keys.begin() + static_cast<std::ptrdiff_t>(from),
                                      out.keys.begin() + static_cast<std::ptrdiff_t>(out.used));
}

std::vector<std::uint64_t> selfTruth(const EntryList& list, float top, const std::vector<Filter>* filters) {
    std::vector<std::uint64_t> keys;
    for (std::size_t i = 0; i < list.size(); ++i)
        for (std::size_t j = i + 1; j < list.size(); ++j) {
            const Entry &a = list[i], &b = list[j];
            if (strictlyOverlap(a, b) && std::max(a.minY, b.minY) >= top &&
                (filters == nullptr || filtersLetThrough(*filters, a.handle, b.handle)))
                keys.push_back(keyOf(a.handle, b.handle));
        }
    return keys;
}

// Each entry of the shorter list (x when as long) against every entry of the
// other, in order.
std::vector<std::uint64_t> crossTruth(const EntryList& x, const EntryList& y, const Case& c,
                                      const std::vector<Filter>* filters) {
    const EntryList& outer = x.size() <= y.size() ? x : y;
    const EntryList& inner = x.size() <= y.size() ? y : x;
    std::vector<std::uint64_t> keys;
    for (const Entry& a : outer)
        for (const Entry& b : inner)
            if (strictlyOverlap(a, b) && c.math.bandAt(c.level, std::max(a.minY, b.minY)) == c.index &&
                (filters == nullptr || filtersLetThrough(*filters, a.handle, b.handle)))
                keys.push_back(keyOf(a.handle, b.handle));
    return keys;
}

// Keys already found stay; the new ones follow them.
Found withEarlierKeys(std::mt19937& draw) {
    Found out;
    for (unsigned k = draw() % 3; k-- > 0;) out.push(keyOf(k, k + 100));
    if (draw() % 2) out.keys.resize(out.used);  // no spare room: the sweep must make it
    return out;
}

TEST(Sweep, EveryLevelFindsTheBruteForceKeysInOrder) {
    std::mt19937 draw(16);
    const std::vector<SimdLevel> levels = levelsHere();
    for (const Case& c : cases()) {
        const Pool pool(c.math, c.level, c.index);
        const float top = c.math.lowestIn(c.level, c.index);
        for (int round = 0; round < 40; ++round) {
            const std::size_t nx = draw() % 40, ny = draw() % 40;
            // Handles from 0, or across 2^31 and up to 2^32 - 1 (unfiltered:
            // the filters are indexed by handle), as keys order them unsigned.
            const Handle base = round % 4 == 3 ? Handle{0x80000000u} - 40 : round % 4 == 2 ? Handle{0xffffffffu} - 80 : 0;
            const EntryList x = randomList(draw, pool, nx, base);
            const EntryList y = randomList(draw, pool, ny, base + static_cast<Handle>(nx));
            const bool filtered = base == 0 && draw() % 2 == 0;
            const std::vector<Filter> filters = randomFilters(draw, nx + ny);
            FilterTable table;
            table.grow(filters.size());
            for (std::size_t h = 0; h < filters.size(); ++h) table.set(static_cast<Handle>(h), filters[h]);
            const PairFilter filter{&table, filtered ? filters.size() : 0};
            const std::vector<Filter>* truthFilters = filtered ? &filters : nullptr;
            const auto self = selfTruth(x, top, truthFilters);
            const auto cross = crossTruth(x, y, c, truthFilters);
            const Owner owner{c.math, c.level, c.index};
            for (SimdLevel level : levels) {
                SCOPED_TRACE(std::string(nameOf(level)) + " level " + std::to_string(c.level) + " index " +
                             std::to_string(c.index) + " round " + std::to_string(round));
                const auto expectAfterEarlier = [&](const auto& sweep, const std::vector<std::uint64_t>& truth) {
                    Found out = withEarlierKeys(draw);
                    const auto earlier = found(out, 0);
                    sweep(out);
                    ASSERT_GE(out.used, earlier.size());
                    EXPECT_EQ(std::vector<std::uint64_t>(out.keys.begin(), out.keys.begin() + static_cast<std::ptrdiff_t>(earlier.size())),
                              earlier);
                    EXPECT_EQ(found(out, earlier.size()), truth);
                };
                expectAfterEarlier([&](Found& out) { sweepSelf(level, x, top, filter, out); }, self);
                expectAfterEarlier([&](Found& out) { sweepCross(level, x, widest(x), y, widest(y), owner, filter, out); },
                                   cross);
                // The other way round when the lists are as long: y is then the outer one.
                if (nx != ny)
                    expectAfterEarlier(
                        [&](Found& out) { sweepCross(level, y, widest(y), x, widest(x), owner, filter, out); }, cross);
            }
        }
    }
}

// Rows far longer than a kernel's turn or chunk: many boxes starting at one x
// under a few wide ones, so that a row runs on past every chunk boundary and
// the list's tail is reached from every residue of its length.
TEST(Sweep, LongRowsAndEveryTailLength) {
    std::mt19937 draw(17);
    BandMath math;
    math.set(4, 0);
    const Owner owner{math, 0, 0};
    const Case c{math, 0, 0};
    const PairFilter noFilter{nullptr, 0};
    for (std::size_t n : {std::size_t{255}, std::size_t{256}, std::size_t{257}, std::size_t{600}, std::size_t{1031}})
        for (std::size_t wide : {std::size_t{1}, std::size_t{3}}) {
            EntryList many, few;
            for (std::size_t i = 0; i < n; ++i) {
                const float x = static_cast<float>(draw() % 4) * 0.25f, y = static_cast<float>(draw() % 16) * 0.25f;
                many.push_back(Entry{x, x + static_cast<float>(draw() % 3), y, y + 0.5f, static_cast<Handle>(i)});
            }
            for (std::size_t i = 0; i < wide; ++i)
                few.push_back(Entry{-1, 2, static_cast<float>(i), 3.5f, static_cast<Handle>(n + i)});
            std::stable_sort(many.begin(), many.end(), [](const Entry& l, const Entry& r) { return l.minX < r.minX; });
            const auto self = selfTruth(many, 0, nullptr);
            const auto cross = crossTruth(few, many, c, nullptr);
            ASSERT_GT(cross.size(), n / 2);  // from 600 boxes on, the first row spans chunks
            for (SimdLevel level : levelsHere()) {
                SCOPED_TRACE(std::string(nameOf(level)) + " n " + std::to_string(n));
                Found forSelf, forCross;  // each starting with no room
                sweepSelf(level, many, 0, noFilter, forSelf);
                EXPECT_EQ(found(forSelf, 0), self);
                sweepCross(level, few, widest(few), many, widest(many), owner, noFilter, forCross);
                EXPECT_EQ(found(forCross, 0), cross);
            }
        }
}

// The level the library runs at is one this CPU has, and the levels are
// named as KORVEL_SIMD names them.
TEST(Sweep, RunsAtALevelTheCpuHas) {
    EXPECT_LE(simdLevel(), supportedSimdLevel());
    EXPECT_STREQ(nameOf(SimdLevel::scalar), "scalar");
    EXPECT_STREQ(nameOf(SimdLevel::sse2), "sse2");
    EXPECT_STREQ(nameOf(SimdLevel::avx2), "avx2");
    EXPECT_STREQ(nameOf(SimdLevel::avx512), "avx512");
}

}  // namespace
