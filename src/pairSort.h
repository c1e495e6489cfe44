#pragma once

// Sorting the step's pair keys and the events between two sorted key lists,
// each in parts that `eachPart(body)` runs, maybe in parallel: it calls
// body(p) once for every part p below the count it was given.

#include "check.h"
#include "hugePageAllocator.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace korvel::detail {

// How a radix sort splits keys of two handles of `bits` bits each, packed
// into 2 * bits bits: first by their top `top` bits into 2^top buckets, in
// one pass over all the keys, then each bucket apart, small enough to stay in
// a core's cache (about `bucketKeys` keys), by `passes` stable passes of
// `digit` bits over the rest (a count table of at most 16 KB). The buckets
// are what spreads over the parts: the passes over all the keys, whose
// scatters miss the cache, are one instead of three.
struct RadixPlan {
    unsigned top, passes, digit;
};
constexpr unsigned radixMaxDigit = 12;
inline RadixPlan radixPlan(unsigned bits, std::size_t keys, std::uint32_t parts, std::size_t bucketKeys) {
    const unsigned keyBits = 2 * bits;
    unsigned top = 0;
    while (top < 12 && top + 1 < keyBits && (keys >> top) > bucketKeys) ++top;
    // Buckets enough for every part to take a few, once there are keys to split.
    while (parts > 1 && top > 0 && top < 12 && top + 1 < keyBits && (std::size_t{1} << top) < 4 * std::size_t{parts}) ++top;
    const unsigned rest = keyBits - top;
    const unsigned passes = (rest + radixMaxDigit - 1) / radixMaxDigit;
    return {top, passes, passes == 0 ? 0 : (rest + passes - 1) / passes};
}

namespace radix {
// One stable pass of keys[b, e) from `from` to the same places in `to`, by
// the digit at `shift`; `at` is the pass's count table, 2^digit entries.
inline void pass(const std::uint64_t* from, std::uint64_t* to, std::size_t b, std::size_t e, unsigned shift,
                 std::uint64_t mask, Vector<std::uint32_t>& at) {
    std::fill(at.begin(), at.end(), 0);
    for (std::size_t i = b; i < e; ++i) ++at[(from[i] >> shift) & mask];
    std::uint32_t sum = static_cast<std::uint32_t>(b);
    for (std::uint32_t& c : at) sum += std::exchange(c, sum);
    for (std::size_t i = b; i < e; ++i) to[at[(from[i] >> shift) & mask]++] = from[i];
}
}  // namespace radix

// A run of keys to be sorted with others: `count` keys from `keys` on.
struct KeySpan {
    const std::uint64_t* keys;
    std::size_t count;
};

// Radix sort of pair keys whose handles are below 2^bits, read from the
// spans taken one after another (the workers' lists, so that they need not be
// gathered first), ending in `k`, as radixPlan says: the top digit counted
// and scattered in `parts` parts (each part's keys of a digit after the
// earlier parts', so the pass is stable), then the buckets sorted apart as
// parts of their own (one after another when there is one part). A span may
// be `k` itself, whole. `scratch` and `k` end as large as the keys.
template <class EachPart>
void radixSortSpans(const KeySpan* spans, std::size_t spanCount, Vector<std::uint64_t>& k,
                    Vector<std::uint64_t>& scratch, unsigned bits, std::uint32_t parts, EachPart&& eachPart,
                    std::size_t bucketKeys = 32768) {
    KORVEL_ASSERT(parts >= 1 && bits >= 1 && bits <= 32);
    const HookAllocator<std::size_t> onHookSizes(k.get_allocator());
    // Span s holds the keys from spanStart[s] up to spanStart[s + 1].
    Vector<std::size_t> spanStart(spanCount + 1, 0, onHookSizes);
    for (std::size_t s = 0; s < spanCount; ++s) spanStart[s + 1] = spanStart[s] + spans[s].count;
    const std::size_t n = spanStart[spanCount];
    KORVEL_ASSERT(n < std::numeric_limits<std::uint32_t>::max());
    const RadixPlan plan = radixPlan(bits, n, parts, bucketKeys);
    const unsigned keyBits = 2 * bits, topShift = keyBits - plan.top;
    const std::size_t buckets = std::size_t{1} << plan.top;
    const std::size_t per = (n + parts - 1) / parts;
    // visit(key) for the keys of part p, in order.
    const auto eachKeyOf = [&](std::uint32_t p, auto&& visit) {
        const std::size_t b = std::min(n, p * per), e = std::min(n, (p + 1) * per);
        std::size_t s = static_cast<std::size_t>(std::upper_bound(spanStart.begin(), spanStart.end(), b) - spanStart.begin()) - 1;
        for (std::size_t at = b; at < e; ++s) {
            const std::size_t end = std::min(e, spanStart[s + 1]);
            const std::uint64_t* from = spans[s].keys + (at - spanStart[s]);
            for (; at < end; ++at) visit(*from++);
        }
    };
    const std::uint64_t low = (std::uint64_t{1} << bits) - 1;
    const auto pack = [bits](std::uint64_t key) { return (key >> 32) << bits | (key & 0xffffffffu); };
    // The top digit, in two shifts: with no top digit, one shift would be
    // by the key's whole width, 64 bits at most.
    const auto topOf = [topShift](std::uint64_t packed) { return (packed >> (topShift - 1)) >> 1; };
    scratch.resize(n);
    // The top digit: counted per part, then each part's keys scattered,
    // packed, to their bucket in scratch.
    const HookAllocator<std::uint32_t> onHook(k.get_allocator());
    Vector<std::uint32_t> offsets(parts * buckets, 0, onHook), bucketStart(buckets + 1, 0, onHook);
    eachPart(parts, [&](std::uint32_t p) {
        std::uint32_t* count = &offsets[p * buckets];
        eachKeyOf(p, [&](std::uint64_t key) { ++count[topOf(pack(key))]; });
    });
    std::uint32_t sum = 0;
    for (std::size_t d = 0; d < buckets; ++d) {
        bucketStart[d] = sum;
        for (std::uint32_t p = 0; p < parts; ++p) sum += std::exchange(offsets[p * buckets + d], sum);
    }
    bucketStart[buckets] = sum;
    std::uint64_t* const scattered = scratch.data();
    eachPart(parts, [&](std::uint32_t p) {
        std::uint32_t* at = &offsets[p * buckets];
        eachKeyOf(p, [&](std::uint64_t key) {
            const std::uint64_t packed = pack(key);
            scattered[at[topOf(packed)]++] = packed;
        });
    });
    // Each bucket by the rest of the key, between scratch and k, ending
    // unpacked in k (every span is read by now).
    k.resize(n);
    const std::uint64_t mask = (std::uint64_t{1} << plan.digit) - 1;
    // One part: the buckets one after another here, waking no worker.
    const auto eachBucket = [&](auto&& body) {
        if (parts == 1) {
            for (std::uint32_t d = 0; d < buckets; ++d) body(d);
        } else {
            eachPart(static_cast<std::uint32_t>(buckets), body);
        }
    };
    eachBucket([&](std::uint32_t d) {
        const std::size_t b = bucketStart[d], e = bucketStart[d + 1];
        if (b == e) return;
        std::uint64_t* from = scratch.data();
        std::uint64_t* to = k.data();
        Vector<std::uint32_t> at(std::size_t{1} << plan.digit, 0, onHook);
        for (unsigned pass = 0; pass < plan.passes; ++pass) {
            radix::pass(from, to, b, e, pass * plan.digit, mask, at);
            std::swap(from, to);
        }
        for (std::size_t i = b; i < e; ++i) k[i] = (from[i] >> bits) << 32 | (from[i] & low);
    });
}

// The same, of `k` in place.
template <class EachPart>
void radixSortKeys(Vector<std::uint64_t>& k, Vector<std::uint64_t>& scratch, unsigned bits,
                   std::uint32_t parts, EachPart&& eachPart, std::size_t bucketKeys = 32768) {
    const KeySpan whole{k.data(), k.size()};
    radixSortSpans(&whole, 1, k, scratch, bits, parts, std::forward<EachPart>(eachPart), bucketKeys);
}

// The keys of next[n, nEnd) not in previous[p, pEnd) appended to `began`,
// those of previous not in next to `ended`: one merge pass over both, where
// two set differences would read each list twice.
template <class It>
void diffRange(It n, It nEnd, It p, It pEnd, Vector<std::uint64_t>& began, Vector<std::uint64_t>& ended) {
    while (n != nEnd && p != pEnd) {
        if (*n < *p) {
            began.push_back(*n++);
        } else if (*p < *n) {
            ended.push_back(*p++);
        } else {
            ++n;
            ++p;
        }
    }
    began.insert(began.end(), n, nEnd);
    ended.insert(ended.end(), p, pEnd);
}

// The keys in `next` and not in `previous` to `began`, the others to
// `ended`, in parts split at the same keys in both lists.
template <class EachPart>
void diffSorted(const Vector<std::uint64_t>& previous, const Vector<std::uint64_t>& next,
                Vector<std::uint64_t>& began, Vector<std::uint64_t>& ended, std::uint32_t parts,
                EachPart&& eachPart) {
    began.clear();
    ended.clear();
    if (parts <= 1 || next.size() < parts) {
        diffRange(next.begin(), next.end(), previous.begin(), previous.end(), began, ended);
        return;
    }
    // Part p covers the keys from split[p] up to split[p + 1].
    const auto onHook = began.get_allocator();
    Vector<std::uint64_t> split(parts + 1, 0, onHook);
    for (std::uint32_t p = 1; p < parts; ++p) split[p] = next[next.size() * p / parts];
    const Vector<std::uint64_t> none(onHook);
    const HookAllocator<Vector<std::uint64_t>> outerHook(onHook);
    Vector<Vector<std::uint64_t>> begun(parts, none, outerHook), over(parts, none, outerHook);
    eachPart(parts, [&](std::uint32_t p) {
        const auto slice = [&](const Vector<std::uint64_t>& v) {
            const auto from = p == 0 ? v.begin() : std::lower_bound(v.begin(), v.end(), split[p]);
            const auto to = p + 1 == parts ? v.end() : std::lower_bound(v.begin(), v.end(), split[p + 1]);
            return std::pair{from, to};
        };
        const auto [n0, n1] = slice(next);
        const auto [p0, p1] = slice(previous);
        diffRange(n0, n1, p0, p1, begun[p], over[p]);
    });
    for (std::uint32_t p = 0; p < parts; ++p) {
        began.insert(began.end(), begun[p].begin(), begun[p].end());
        ended.insert(ended.end(), over[p].begin(), over[p].end());
    }
}

// Merges the sorted `extra` into the sorted `keys`, through `scratch`.
void mergeKeys(Vector<std::uint64_t>& keys, const Vector<std::uint64_t>& extra,
               Vector<std::uint64_t>& scratch);

// Sorted and without repeats.
bool isStrictlySorted(const Vector<std::uint64_t>& keys);

}  // namespace korvel::detail
