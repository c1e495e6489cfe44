// The entry lists' searches and sorts against plain scans and the standard
// algorithms, and the rounding of widths and search keys at float edges.

#include "entryList.h"
#include "geometry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace korvel::detail;

// Gives n unsorted entries with whole-number minX: a spread of 50 draws from -25 to 24. A small
// spread makes many ties. Widths run from 0 to 4, and the handle is the position drawn, which
// later tells apart entries with equal minX.
Vector<Entry> randomEntries(std::mt19937& draw, std::size_t n, int spread) {
    Vector<Entry> out;
    for (std::size_t i = 0; i < n; ++i) {
        // The draw becomes an int before spread / 2 is taken off; in unsigned arithmetic the
        // values below zero would wrap to huge ones.
        const float x = static_cast<float>(static_cast<int>(draw() % static_cast<unsigned>(spread)) - spread / 2);
        out.push_back(Entry{x, x + static_cast<float>(draw() % 5), 0, 1, static_cast<korvel::detail::Handle>(i)});
    }
    return out;
}

// Compares minX alone, so entries with equal minX, -0 and +0 included, count as ties whose order
// is left to the algorithm that uses it.
bool byMinX(const Entry& l, const Entry& r) { return l.minX < r.minX; }

TEST(EntryList, GallopingSearchFindsTheFirstEntryAboveTheKeyFromAnyStart) {
    std::mt19937 draw(3);
    for (std::size_t n : {0, 1, 2, 17, 1000}) {
        auto entries = randomEntries(draw, n, 50);
        std::stable_sort(entries.begin(), entries.end(), byMinX);
        // The entries lie between -25 and 24, so keys from -30 to 30 also fall below the first
        // entry and above the last.
        for (int k = -30; k <= 30; ++k)
            for (std::size_t from = 0; from <= n; from += 1 + n / 7) {
                // Two keys in three are whole numbers that can equal a minX, which tests that the
                // search is for strictly above; the others fall between, as 3 becomes 3.5.
                const float key = static_cast<float>(k) + (k % 3 == 0 ? 0.5f : 0.0f);
                // The scan begins at from, so the answer is from itself when that entry is already
                // above the key, even if earlier ones are too, and n when none is.
                std::size_t expected = from;
                while (expected < n && !(entries[expected].minX > key)) ++expected;
                ASSERT_EQ(firstAbove(entries, from, key), expected) << n << " entries, key " << key << " from " << from;
            }
    }
}

TEST(EntryList, InsertionSortIsStableAndMergeKeepsEveryEntryInOrder) {
    std::mt19937 draw(9);
    for (std::size_t n : {0, 1, 5, 40, 600}) {
        // Nearly sorted (as after coherent motion), and in any order.
        for (bool nearly : {true, false}) {
            auto entries = randomEntries(draw, n, nearly ? 1000 : 20);
            if (nearly) {
                std::stable_sort(entries.begin(), entries.end(), byMinX);
                // Shifts of -3 to 3 can only swap or tie entries whose minX were at most 6 apart,
                // so each entry stays near its sorted place.
                for (auto& e : entries) e.minX += static_cast<float>(draw() % 7) - 3;
            }
            auto expected = entries;
            std::stable_sort(expected.begin(), expected.end(), byMinX);
            insertionSort(entries);
            // Comparing handles and not minX is what tests stability: two entries with equal minX
            // in the wrong order would have the same coordinates but different handles.
            for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(entries[i].handle, expected[i].handle) << n << " entries";
            // Newcomers, few (sorted by insertion) or many, merged in.
            for (std::size_t m : {0, 3, 33, 300}) {
                // Each count of newcomers starts from a fresh copy of the sorted list, since
                // mergeInto changes the list it is given.
                auto into = expected;
                auto newcomers = randomEntries(draw, m, 20);
                // The list has at most 600 entries, so the offset keeps the newcomers' handles
                // apart from those already there, and a lost or doubled entry shows in the
                // comparison of handles.
                for (auto& e : newcomers) e.handle += 100000;
                auto merged = into;
                auto sortedNew = newcomers;
                std::stable_sort(sortedNew.begin(), sortedNew.end(), byMinX);
                Vector<Entry> want;
                std::merge(merged.begin(), merged.end(), sortedNew.begin(), sortedNew.end(), std::back_inserter(want), byMinX);
                mergeInto(into, newcomers);
                ASSERT_EQ(into.size(), want.size());
                // Sorted, every entry once; ties among newcomers in any order.
                for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(into[i].minX, want[i].minX) << n << "+" << m;
                // Takes its list by value and sorts only the handles, so that the two lists
                // compare as sets with repeats, whatever the order of ties.
                const auto handles = [](Vector<Entry> v) {
                    std::vector<korvel::detail::Handle> h;
                    for (const Entry& e : v) h.push_back(e.handle);
                    std::sort(h.begin(), h.end());
                    return h;
                };
                ASSERT_EQ(handles(into), handles(want)) << n << "+" << m;
                // The width is measured again after the merge, because a newcomer may be wider
                // than every entry that was there.
                ASSERT_NO_THROW(validateEntries(into, widest(into)));
            }
        }
    }
}

TEST(EntryList, ManyNewcomersAreSortedWhateverTheirFloats) {
    // Coordinates with the same sign and exponent (bytes every key shares),
    // both zeros, subnormals, every exponent and both signs, the extremes.
    const struct {
        const char* name;
        // A plain function pointer is enough, as none of the lambdas captures anything; each draws
        // one coordinate from the generator it is passed.
        float (*x)(std::mt19937&);
    } kinds[] = {
        {"one exponent", [](std::mt19937& r) { return 1024.0f + static_cast<float>(r() % 1024); }},
        {"zeros and neighbours", [](std::mt19937& r) {
             const float near[] = {0.0f, -0.0f, std::numeric_limits<float>::denorm_min(),
                                   -std::numeric_limits<float>::denorm_min(), 1.0f, -1.0f};
             return near[r() % 6];
         }},
        {"every exponent", [](std::mt19937& r) {
             // The exponent runs from -125 to 124 and the factor stays below 2, so every value is
             // finite and normal.
             const float x = std::ldexp(1.0f + static_cast<float>(r() % 1000) / 1000, static_cast<int>(r() % 250) - 125);
             return r() % 2 ? x : -x;
         }},
        {"extremes", [](std::mt19937& r) {
             const float m = std::numeric_limits<float>::max();
             // A third of the draws are the greatest float and another third its negative. For the
             // rest the mask clears the lowest exponent bit, so the exponent is never all ones and
             // no infinity or NaN gets into the sort.
             return r() % 3 == 0 ? m : r() % 2 ? -m : std::bit_cast<float>(static_cast<std::uint32_t>(r()) & 0xff7fffffu);
         }},
    };
    // Into a list with entries and into an empty one (which takeInto sorts
    // them straight into); mergeInto leaves the newcomers sorted as well.
    std::mt19937 draw(12);
    for (const auto& kind : kinds)
        for (std::size_t m : {257, 3000})
            for (std::size_t kept : {0, 40})
                for (bool take : {false, true}) {
                    Vector<Entry> into, newcomers;
                    for (std::size_t i = 0; i < kept + m; ++i) {
                        const float x = kind.x(draw);
                        (i < kept ? into : newcomers).push_back(Entry{x, x, 0, 1, static_cast<korvel::detail::Handle>(i)});
                    }
                    // Only the list that receives must be sorted beforehand; the newcomers stay in
                    // the order drawn.
                    std::stable_sort(into.begin(), into.end(), byMinX);
                    std::vector<float> want, wantNew;
                    for (const Entry& e : into) want.push_back(e.minX);
                    for (const Entry& e : newcomers) want.push_back(e.minX), wantNew.push_back(e.minX);
                    std::stable_sort(want.begin(), want.end());
                    std::stable_sort(wantNew.begin(), wantNew.end());
                    const std::string where = std::string(kind.name) + ", " + std::to_string(m) + " newcomers into " +
                                              std::to_string(kept) + (take ? ", taken" : ", merged");
                    (take ? takeInto<Entry> : mergeInto<Entry>)(into, newcomers);
                    ASSERT_EQ(into.size(), want.size()) << where;
                    // The result has as many elements as there are handles, so if no handle comes
                    // twice, none is missing.
                    std::vector<bool> seen(into.size(), false);
                    for (std::size_t i = 0; i < into.size(); ++i) {
                        // Equal floats in any order (-0 and +0 among them).
                        ASSERT_EQ(into[i].minX, want[i]) << where << ", entry " << i;
                        ASSERT_FALSE(seen[into[i].handle]) << where;
                        seen[into[i].handle] = true;
                    }
                    // What takeInto leaves in newcomers is not tested here; only mergeInto is held
                    // to keeping them, sorted.
                    if (take) continue;
                    ASSERT_EQ(newcomers.size(), m) << where;
                    for (std::size_t i = 0; i < m; ++i) ASSERT_EQ(newcomers[i].minX, wantNew[i]) << where << ", newcomer " << i;
                }
}

// An entry of the list reaches past x when its maxX is above x: the search
// from x minus the widest width never starts past one, at any scale.
TEST(EntryList, SearchesNeverSkipAnEntryThatReachesWhateverTheRounding) {
    std::mt19937 draw(21);
    // From subnormal floats up to near the greatest one, so that x minus the width is rounded at
    // very different step sizes.
    const float scales[] = {1e-40f, 1e-20f, 1, 11, 3e5f, 1e6f, 1e30f, 3e38f};
    for (float scale : scales)
        for (int trial = 0; trial < 300; ++trial) {
            Vector<Entry> entries;
            for (int i = 0; i < 20; ++i) {
                // Coordinates near the scale and near zero, one ulp apart.
                float minX = scale * static_cast<float>(static_cast<int>(draw() % 9) - 4) / 4;
                if (draw() % 2) minX = std::nextafter(minX, draw() % 2 ? 1e38f : -1e38f);
                float maxX = std::nextafter(minX, std::numeric_limits<float>::max());
                // The factor rounds to one ulp above 1. A positive maxX thus grows by about two
                // ulps a turn, while a negative one is first pushed down and then stepped up, so
                // it may end below minX; the swap further down puts the ends in order again.
                for (unsigned u = draw() % 4; u > 0; --u) maxX = std::nextafter(maxX * (1 + 1e-7f), 3.4e38f);
                // About one entry in three reaches to twice the scale, which makes the widest
                // width large beside entries only a few ulps wide. The cap keeps 3e38 * 2 from
                // giving an infinite maxX.
                if (draw() % 3 == 0) maxX = std::min(std::numeric_limits<float>::max(), scale * 2);
                if (maxX < minX) std::swap(minX, maxX);
                // Near 3e38 the products can overflow to infinity. Such entries are left out, so a
                // list may hold fewer than 20 entries.
                if (!std::isfinite(minX) || !std::isfinite(maxX)) continue;
                entries.push_back(Entry{minX, maxX, 0, 1, static_cast<korvel::detail::Handle>(i)});
            }
            if (entries.empty()) continue;
            std::stable_sort(entries.begin(), entries.end(), byMinX);
            const float width = widest(entries);
            // The probe is an entry's own maxX or the float just below it. At maxX that entry no
            // longer reaches past the probe, one step lower it does, so the smallest rounding
            // error in the search key matters.
            const float x = entries[draw() % entries.size()].maxX;
            const float probe = draw() % 2 ? x : std::nextafter(x, -3.4e38f);
            const std::size_t from = firstReaching(entries, 0, probe, width);
            // Only skipped entries are checked. Starting too early is allowed, since the width is
            // that of the widest entry and most others reach less far.
            for (std::size_t i = 0; i < from; ++i)
                ASSERT_FALSE(entries[i].maxX > probe) << "scale " << scale << ": entry " << i << " [" << entries[i].minX << ", "
                                                      << entries[i].maxX << "] skipped from " << probe;
        }
}

TEST(Rounding, DifferencesRoundedUpAndDownBracketTheExactOne) {
    std::mt19937 draw(2);
    // Random bits spread the draws over all exponents and both signs, which a uniform range of
    // values would not; infinities and NaNs are drawn again.
    const auto randomFloat = [&] {
        for (;;) {
            const float f = std::bit_cast<float>(static_cast<std::uint32_t>(draw()));
            if (std::isfinite(f)) return f;
        }
    };
    // With c = 1, d = 0 on the left and f = 0, g = 1, h = 0 on the right, the two products are
    // just a - b and d, so the sign is found without rounding the difference first.
    const auto exactSign = [](float a, float b, float d) { return crossSign(a, b, 1, 0, d, 0, 1, 0); };  // (a-b) - d
    for (int i = 0; i < 20000; ++i) {
        float a = randomFloat(), b = randomFloat();
        // Random pairs mostly differ hugely in size. Every third b is therefore the float next to
        // a, where the difference is tiny, or about a billionth of a, which is less than half an
        // ulp of a and so would vanish in rounding to nearest.
        if (i % 3 == 0) b = std::nextafter(a, draw() % 2 ? 1e38f : -1e38f) * (i % 2 ? 1.0f : 1e-9f);
        const float up = subtractUp(a, b), down = subtractDown(a, b);
        // The difference of two finite floats can lie above the greatest float; then no finite
        // float bounds it from above and there is nothing to check.
        if (std::isfinite(up)) {
            ASSERT_LE(exactSign(a, b, up), 0) << a << " - " << b << " up " << up;
            // Being at or above the exact difference is not enough: the next float down must lie
            // strictly below it, or the result is not the tightest bound. An exact difference
            // passes, with sign 0 for up itself.
            const float below = std::nextafter(up, -INFINITY);
            if (std::isfinite(below)) {
                ASSERT_GT(exactSign(a, b, below), 0) << a << " - " << b << " not the least above";
            }
        }
        if (std::isfinite(down)) {
            // The mirror of the checks on up: down is at or below the exact difference, and the
            // next float above it is strictly greater.
            ASSERT_GE(exactSign(a, b, down), 0) << a << " - " << b << " down " << down;
            const float above = std::nextafter(down, INFINITY);
            if (std::isfinite(above)) {
                ASSERT_LT(exactSign(a, b, above), 0) << a << " - " << b << " not the greatest below";
            }
        }
    }
}

// The exact sign against products that long double holds exactly: small
// integers times powers of two far apart, and ties.
TEST(Rounding, CrossSignIsExactOnTiesAndNearTies) {
    std::mt19937 draw(4);
    for (int i = 0; i < 20000; ++i) {
        const auto small = [&] { return static_cast<float>(static_cast<int>(draw() % 2001) - 1000); };
        const float scale = std::ldexp(1.0f, static_cast<int>(draw() % 200) - 100);
        const float a = small() * scale, b = small() * scale, c = small(), d = small();
        // e..h chosen so that the products often tie or nearly tie.
        const float e = draw() % 2 ? a : b, f = draw() % 2 ? b : b + scale, g = c, h = draw() % 2 ? d : small();
        // In units of scale the first difference is at most 2001 and the second at most 2000, so a
        // product needs no more than 4,002,000 units, or 22 bits, and the reference is exact.
        const long double left = (static_cast<long double>(a) - b) * (static_cast<long double>(c) - d);
        const long double right = (static_cast<long double>(e) - f) * (static_cast<long double>(g) - h);
        const int expected = left > right ? 1 : left < right ? -1 : 0;
        ASSERT_EQ(crossSign(a, b, c, d, e, f, g, h), expected) << a << " " << b << " " << c << " " << d << " " << e << " " << f;
    }
    // Differences that double cannot hold: 2^100 - 2^-100 against 2^100.
    const float big = std::ldexp(1.0f, 100), tiny = std::ldexp(1.0f, -100);
    EXPECT_EQ(crossSign(big, -tiny, 1, 0, big, 0, 1, 0), 1);
    EXPECT_EQ(crossSign(big, tiny, 1, 0, big, 0, 1, 0), -1);
    // Here both factors fall short of 2^100 by 2^-100, so the product is 2^200 - 2 + 2^-200
    // against 2^200: the sign hangs on a difference of about 2.
    EXPECT_EQ(crossSign(big, tiny, big, tiny, big, 0, big, 0), -1);
    // Each difference is 6e38, above the greatest float, yet the two equal products must still
    // compare as a tie and not as infinities or NaN.
    EXPECT_EQ(crossSign(3e38f, -3e38f, 3e38f, -3e38f, 3e38f, -3e38f, 3e38f, -3e38f), 0);
}

}  // namespace
