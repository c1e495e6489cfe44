#pragma once

// Sorting the step's pair keys and the events between two sorted key lists,
// each in parts that `eachPart(body)` runs, maybe in parallel: it calls
// body(p) once for every part p below the count it was given.

#include "check.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

namespace korvel::detail {

// The radix sort's digits for keys of two handles of `bits` bits each: as
// few passes as digits of up to 14 bits allow (a count table of 64 KB).
struct RadixDigits {
    unsigned passes, digit;
};
inline RadixDigits radixDigits(unsigned bits) {
    const unsigned passes = (2 * bits + 13) / 14;
    return {passes, passes == 0 ? 0 : (2 * bits + passes - 1) / passes};
}

// LSD radix sort of pair keys whose handles are below 2^bits, packed into
// 2 * bits bits; `parts` parts counted and scattered apart, each pass stable.
// `scratch` ends as large as the keys.
template <class EachPart>
void radixSortKeys(std::vector<std::uint64_t>& k, std::vector<std::uint64_t>& scratch, unsigned bits,
                   std::uint32_t parts, EachPart&& eachPart) {
    KORVEL_ASSERT(parts >= 1 && bits >= 1 && bits <= 32);
    KORVEL_ASSERT(k.size() < std::numeric_limits<std::uint32_t>::max());
    const unsigned digit = radixDigits(bits).digit;
    const std::size_t buckets = std::size_t{1} << digit;
    const std::size_t n = k.size(), per = (n + parts - 1) / parts;
    const auto range = [&](std::uint32_t p) { return std::pair{std::min(n, p * per), std::min(n, (p + 1) * per)}; };
    eachPart(parts, [&](std::uint32_t p) {
        const auto [b, e] = range(p);
        for (std::size_t i = b; i < e; ++i) k[i] = (k[i] >> 32) << bits | (k[i] & 0xffffffffu);
    });
    scratch.resize(n);
    std::vector<std::uint32_t> offsets(parts * buckets);
    for (unsigned shift = 0; shift < 2 * bits; shift += digit) {
        eachPart(parts, [&](std::uint32_t p) {
            std::uint32_t* count = &offsets[p * buckets];
            std::fill(count, count + buckets, 0);
            const auto [b, e] = range(p);
            for (std::size_t i = b; i < e; ++i) ++count[(k[i] >> shift) & (buckets - 1)];
        });
        // Each part writes its keys of a digit after the earlier parts' keys
        // of that digit: the order within a digit stays the input order.
        std::uint32_t sum = 0;
        for (std::size_t d = 0; d < buckets; ++d)
            for (std::uint32_t p = 0; p < parts; ++p) sum += std::exchange(offsets[p * buckets + d], sum);
        eachPart(parts, [&](std::uint32_t p) {
            std::uint32_t* at = &offsets[p * buckets];
            const auto [b, e] = range(p);
            for (std::size_t i = b; i < e; ++i) scratch[at[(k[i] >> shift) & (buckets - 1)]++] = k[i];
        });
        k.swap(scratch);
    }
    const std::uint64_t low = (std::uint64_t{1} << bits) - 1;
    eachPart(parts, [&](std::uint32_t p) {
        const auto [b, e] = range(p);
        for (std::size_t i = b; i < e; ++i) k[i] = (k[i] >> bits) << 32 | (k[i] & low);
    });
}

// The keys in `next` and not in `previous` to `began`, the others to
// `ended`, in parts split at the same keys in both lists.
template <class EachPart>
void diffSorted(const std::vector<std::uint64_t>& previous, const std::vector<std::uint64_t>& next,
                std::vector<std::uint64_t>& began, std::vector<std::uint64_t>& ended, std::uint32_t parts,
                EachPart&& eachPart) {
    began.clear();
    ended.clear();
    if (parts <= 1 || next.size() < parts) {
        std::set_difference(next.begin(), next.end(), previous.begin(), previous.end(), std::back_inserter(began));
        std::set_difference(previous.begin(), previous.end(), next.begin(), next.end(), std::back_inserter(ended));
        return;
    }
    // Part p covers the keys from split[p] up to split[p + 1].
    std::vector<std::uint64_t> split(parts + 1);
    for (std::uint32_t p = 1; p < parts; ++p) split[p] = next[next.size() * p / parts];
    std::vector<std::vector<std::uint64_t>> begun(parts), over(parts);
    eachPart(parts, [&](std::uint32_t p) {
        const auto slice = [&](const std::vector<std::uint64_t>& v) {
            const auto from = p == 0 ? v.begin() : std::lower_bound(v.begin(), v.end(), split[p]);
            const auto to = p + 1 == parts ? v.end() : std::lower_bound(v.begin(), v.end(), split[p + 1]);
            return std::pair{from, to};
        };
        const auto [n0, n1] = slice(next);
        const auto [p0, p1] = slice(previous);
        std::set_difference(n0, n1, p0, p1, std::back_inserter(begun[p]));
        std::set_difference(p0, p1, n0, n1, std::back_inserter(over[p]));
    });
    for (std::uint32_t p = 0; p < parts; ++p) {
        began.insert(began.end(), begun[p].begin(), begun[p].end());
        ended.insert(ended.end(), over[p].begin(), over[p].end());
    }
}

// Merges the sorted `extra` into the sorted `keys`, through `scratch`.
void mergeKeys(std::vector<std::uint64_t>& keys, const std::vector<std::uint64_t>& extra,
               std::vector<std::uint64_t>& scratch);

// Sorted and without repeats.
bool isStrictlySorted(const std::vector<std::uint64_t>& keys);

}  // namespace korvel::detail
