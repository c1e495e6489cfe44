// The counting scatter against a stable sort by bucket of the same items.

#include "countingScatter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace {

using namespace korvel::detail;

// Items as (bucket, position): the position tells the order kept.
using Item = std::pair<std::uint32_t, std::uint32_t>;

// A bucket's items must keep their input order, so one std::stable_sort by bucket fixes the whole
// of into; starts is then checked through the range it gives each bucket.
TEST(CountingScatter, GroupsByBucketInTheOrderGivenAsAStableSortDoes) {
    std::mt19937 draw(16);
    struct Case {
        std::size_t items, buckets;
        bool fewUsed;  // the items in a handful of the buckets only
    };
    // With no items starts must still be filled in: five buckets and nothing to scatter give six
    // zeros. With 100 items over 3000 buckets most ranges are empty.
    for (const Case c : {Case{0, 1, false}, Case{0, 5, false}, Case{1, 1, false}, Case{7, 1, false},
                         Case{100, 3000, false}, Case{5000, 2800, false}, Case{5000, 2800, true},
                         Case{70000, 17, false}}) {
        Vector<Item> items;
        for (std::uint32_t i = 0; i < c.items; ++i) {
            const auto b = static_cast<std::uint32_t>(draw() % (c.fewUsed ? 4 : c.buckets));
            // With 2800 buckets and b from 0 to 3 this gives buckets 2799, 2792, 2785 and 2778, so
            // the last bucket is used and long runs of empty ones lie before and between the used
            // ones.
            items.emplace_back(c.fewUsed ? static_cast<std::uint32_t>(c.buckets - 1 - b * 7) : b, i);
        }
        Vector<std::uint32_t> into, starts;
        countingScatter(items, c.buckets, [](const Item& i) { return i.first; },
                        [](const Item& i) { return i.second; }, into, starts);
        std::vector<Item> expected(items.begin(), items.end());
        std::stable_sort(expected.begin(), expected.end(),
                         [](const Item& l, const Item& r) { return l.first < r.first; });
        ASSERT_EQ(into.size(), c.items);
        // The one extra element closes the last bucket, so that starts[b + 1] can be read for
        // every b.
        ASSERT_EQ(starts.size(), c.buckets + 1);
        EXPECT_EQ(starts.front(), 0u);
        EXPECT_EQ(starts.back(), c.items);
        for (std::size_t k = 0; k < c.items; ++k) ASSERT_EQ(into[k], expected[k].second) << c.items << " items, at " << k;
        // Each bucket's range holds exactly its items.
        for (std::size_t b = 0; b < c.buckets; ++b) {
            ASSERT_LE(starts[b], starts[b + 1]);
            // The value scattered is the item's own index in items, so items[into[k]] leads back
            // to the item and its bucket.
            for (std::uint32_t k = starts[b]; k < starts[b + 1]; ++k)
                ASSERT_EQ(items[into[k]].first, b) << c.items << " items, bucket " << b;
        }
    }
}

TEST(CountingScatter, ReusedListsAreResizedNotAppendedTo) {
    Vector<Item> items{{2, 10}, {0, 11}, {2, 12}, {1, 13}};
    // Both lists begin longer than the result and full of nonzero values, so a size or a count
    // left over from before would show in the result.
    Vector<std::uint32_t> into{99, 98, 97, 96, 95, 94}, starts{5, 5, 5, 5, 5, 5, 5, 5};
    countingScatter(items, 3, [](const Item& i) { return i.first; }, [](const Item& i) { return i.second; }, into,
                    starts);
    // Bucket 0 holds 11, bucket 1 holds 13, and bucket 2 holds 10 before 12, as they were given.
    // The counts 1, 1 and 2 add up to the starts 0, 1, 2 and 4.
    EXPECT_EQ(std::vector<std::uint32_t>(into.begin(), into.end()), (std::vector<std::uint32_t>{11, 13, 10, 12}));
    EXPECT_EQ(std::vector<std::uint32_t>(starts.begin(), starts.end()), (std::vector<std::uint32_t>{0, 1, 2, 4}));
}

}  // namespace
