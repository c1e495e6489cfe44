#pragma once

// Items grouped by a small bucket number in two passes over them: count per
// bucket, then each item written at its bucket's next place. Stable: within
// a bucket the items keep their order. It replaces pushing each item onto
// its bucket's own list, which costs a cache miss for every item once the
// lists' ends no longer fit in the cache together.

#include "check.h"
#include "hugePageAllocator.h"

#include <cstddef>
#include <cstdint>
#include <limits>

namespace korvel::detail {

// into[starts[b], starts[b + 1]) = valueOf(item) of the items whose
// bucketOf(item) is b, in the order of `items`, for b in [0, buckets).
// bucketOf must give a number below `buckets`. O(items + buckets) time, and
// `into` and `starts` resized to items.size() and buckets + 1; may throw
// std::bad_alloc, leaving both unspecified.
// Invariant (after): starts is nondecreasing, starts[0] = 0 and
// starts[buckets] = items.size().
template <class Item, class Value, class BucketOf, class ValueOf>
void countingScatter(const Vector<Item>& items, std::size_t buckets, BucketOf bucketOf, ValueOf valueOf,
                     Vector<Value>& into, Vector<std::uint32_t>& starts) {
    KORVEL_ASSERT(items.size() < std::numeric_limits<std::uint32_t>::max());
    starts.assign(buckets + 1, 0);
    into.resize(items.size());
    // Counted one place up, so that the sums below give each bucket's start.
    for (const Item& item : items) {
        const std::size_t b = bucketOf(item);
        KORVEL_ASSERT(b < buckets);
        ++starts[b + 1];
    }
    for (std::size_t b = 1; b <= buckets; ++b) starts[b] += starts[b - 1];
    // Each bucket's next place, kept in starts[b] while writing: starts[b]
    // ends at the bucket's end, the start of bucket b + 1, so that the
    // starts are the ends shifted by one once shifted back.
    for (const Item& item : items) into[starts[bucketOf(item)]++] = valueOf(item);
    for (std::size_t b = buckets; b > 0; --b) starts[b] = starts[b - 1];
    starts[0] = 0;
}

}  // namespace korvel::detail
