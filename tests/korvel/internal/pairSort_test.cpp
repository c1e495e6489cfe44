// The radix sort of pair keys at every handle width and part count, and the
// diff of two sorted lists split in parts, against the standard algorithms.

#include "pairSort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using namespace korvel::detail;

// Runs the parts one after another, in reverse, so that nothing depends on
// the order the parts run in.
const auto serialParts = [](std::uint32_t parts, auto&& body) {
    for (std::uint32_t p = parts; p-- > 0;) body(p);
};

Vector<std::uint64_t> randomKeys(std::mt19937& draw, std::size_t n, unsigned bits) {
    const std::uint64_t limit = bits >= 32 ? 0xffffffffull : (std::uint64_t{1} << bits) - 1;
    Vector<std::uint64_t> keys(n);
    for (auto& k : keys) {
        const std::uint64_t a = draw() & limit, b = draw() & limit;
        k = std::min(a, b) << 32 | std::max(a, b);
    }
    return keys;
}

TEST(RadixSortKeys, SortsAtEveryWidthAndPartCount) {
    std::mt19937 draw(11);
    for (unsigned bits = 1; bits <= 32; ++bits)
        for (std::uint32_t parts : {1u, 2u, 3u, 7u, 16u})
            // Buckets of the top digit as large as the whole, or of a few
            // keys each, so that small lists split as large ones do.
            for (std::size_t bucketKeys : {std::size_t{32768}, std::size_t{64}}) {
                // Sizes below, at and above the part count, with repeats.
                for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{parts}, std::size_t{5000}}) {
                    Vector<std::uint64_t> keys = randomKeys(draw, n, bits), scratch;
                    if (n > 10) std::copy_n(keys.begin(), 10, keys.end() - 10);
                    Vector<std::uint64_t> expected = keys;
                    std::sort(expected.begin(), expected.end());
                    radixSortKeys(keys, scratch, bits, parts, serialParts, bucketKeys);
                    ASSERT_EQ(keys, expected) << bits << " bits, " << parts << " parts, " << n << " keys, buckets of "
                                              << bucketKeys;
                }
            }
}

// Keys read from several lists, as the workers' lists are: empty lists among
// them, lists shorter than a part and longer than several, part boundaries
// falling inside and between lists.
TEST(RadixSortKeys, SortsKeysReadFromSeveralLists) {
    std::mt19937 draw(13);
    const std::vector<std::vector<std::size_t>> layouts = {
        {5000, 0, 3}, {0, 0, 7000}, {1, 1, 1, 4093}, {2500, 2500, 2500, 2500}, {100, 0, 9000, 0, 17, 300}};
    for (unsigned bits : {3u, 20u, 32u})
        for (std::uint32_t parts : {1u, 3u, 16u})
            for (const auto& sizes : layouts) {
                std::vector<Vector<std::uint64_t>> lists;
                Vector<std::uint64_t> expected;
                std::vector<KeySpan> spans;
                for (std::size_t n : sizes) {
                    lists.push_back(randomKeys(draw, n, bits));
                    expected.insert(expected.end(), lists.back().begin(), lists.back().end());
                }
                for (const auto& list : lists) spans.push_back({list.data(), list.size()});
                std::sort(expected.begin(), expected.end());
                const std::vector<Vector<std::uint64_t>> before = lists;
                Vector<std::uint64_t> sorted(3, 7), scratch;  // what it held is no part of the result
                radixSortSpans(spans.data(), spans.size(), sorted, scratch, bits, parts, serialParts, 1024);
                ASSERT_EQ(sorted, expected) << bits << " bits, " << parts << " parts, " << sizes.size() << " lists";
                ASSERT_EQ(lists, before) << "the lists read are left as they were";
            }
}

// Keys whose first handles are all alike (one box meeting every other) fall
// in one bucket of the top digit; the others stay empty.
TEST(RadixSortKeys, SortsKeysOfOneBucket) {
    std::mt19937 draw(12);
    for (unsigned bits : {17u, 20u, 32u}) {
        Vector<std::uint64_t> keys(70000), scratch;
        const std::uint64_t limit = (std::uint64_t{1} << bits) - 1;
        for (auto& k : keys) k = std::uint64_t{3} << 32 | std::max<std::uint64_t>(4, draw() & limit);
        Vector<std::uint64_t> expected = keys;
        std::sort(expected.begin(), expected.end());
        radixSortKeys(keys, scratch, bits, 4, serialParts, 1024);
        ASSERT_EQ(keys, expected) << bits << " bits";
    }
}

TEST(RadixSortKeys, PlanCoversTheKeyInCachedBuckets) {
    for (unsigned bits = 1; bits <= 32; ++bits)
        for (std::size_t keys : {std::size_t{0}, std::size_t{5000}, std::size_t{1} << 20, std::size_t{1} << 30})
            for (std::uint32_t parts : {1u, 8u, 256u}) {
                const RadixPlan plan = radixPlan(bits, keys, parts, 32768);
                const unsigned rest = 2 * bits - plan.top;
                EXPECT_LT(plan.top, 2 * bits) << bits;
                EXPECT_LE(plan.digit, radixMaxDigit) << bits;
                EXPECT_GE(plan.passes * plan.digit, rest) << bits;
                EXPECT_LT((plan.passes - 1) * radixMaxDigit, rest) << bits;
                // Small lists are one bucket; large ones split until the
                // buckets hold about 32k keys, or the top digit reaches 12 bits.
                if (keys <= 32768) {
                    EXPECT_EQ(plan.top, 0u) << bits << " bits, " << keys << " keys";
                }
                if (plan.top < 12 && plan.top + 1 < 2 * bits) {
                    EXPECT_LE(keys >> plan.top, 32768u) << bits;
                }
                // Buckets enough for every part to take four, up to 4,096.
                if (keys >= (std::size_t{1} << 20) && bits >= 8) {
                    EXPECT_GE(std::size_t{1} << plan.top, std::min(4u * parts, 4096u)) << bits << " bits, " << parts;
                }
            }
}

TEST(DiffSorted, BegunAndEndedAsTheSetDifferencesInAnyPartCount) {
    std::mt19937 draw(5);
    for (std::uint32_t parts : {1u, 2u, 5u, 64u})
        for (int trial = 0; trial < 20; ++trial) {
            // Lists sharing most keys, one of them maybe empty.
            Vector<std::uint64_t> previous = randomKeys(draw, draw() % 3000, 9), next;
            std::sort(previous.begin(), previous.end());
            previous.erase(std::unique(previous.begin(), previous.end()), previous.end());
            for (std::uint64_t k : previous)
                if (draw() % 4 != 0) next.push_back(k);
            for (std::uint64_t k : randomKeys(draw, trial % 5 == 0 ? 0 : draw() % 500, 9)) next.push_back(k);
            if (trial == 3) previous.clear();
            std::sort(next.begin(), next.end());
            next.erase(std::unique(next.begin(), next.end()), next.end());
            Vector<std::uint64_t> began, ended, expectBegan, expectEnded;
            std::set_difference(next.begin(), next.end(), previous.begin(), previous.end(), std::back_inserter(expectBegan));
            std::set_difference(previous.begin(), previous.end(), next.begin(), next.end(), std::back_inserter(expectEnded));
            diffSorted(previous, next, began, ended, parts, serialParts);
            ASSERT_EQ(began, expectBegan) << parts << " parts, trial " << trial;
            ASSERT_EQ(ended, expectEnded) << parts << " parts, trial " << trial;
        }
}

TEST(MergeKeys, MergesSortedListsThroughScratch) {
    Vector<std::uint64_t> keys{1, 4, 9}, extra{2, 3, 10}, scratch;
    mergeKeys(keys, extra, scratch);
    EXPECT_EQ(keys, (Vector<std::uint64_t>{1, 2, 3, 4, 9, 10}));
    EXPECT_TRUE(isStrictlySorted(keys));
    EXPECT_FALSE(isStrictlySorted({1, 1}));
    EXPECT_FALSE(isStrictlySorted({2, 1}));
}

}  // namespace
