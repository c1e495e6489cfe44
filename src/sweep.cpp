#include "sweep.h"

#include "geometry.h"
#include "pairKey.h"

namespace korvel::detail {

void sweepSelf(const EntryList& entries, float top, const PairFilter& filter, Found& out) {
    const std::size_t n = entries.size();
    if (filter.filtered > 0) {
        for (std::size_t i = 0; i < n; ++i) {
            const Entry& a = entries[i];
            for (std::size_t j = i + 1; j < n && entries[j].minX < a.maxX; ++j) {
                const Entry& b = entries[j];
                if (a.minX < b.maxX && a.minY < b.maxY && b.minY < a.maxY && std::max(a.minY, b.minY) >= top &&
                    filter.allows(a.handle, b.handle))
                    out.push(keyOf(a.handle, b.handle));
            }
        }
        return;
    }
    // Without filters the test decides only how far the output advances, so
    // that a hit costs no mispredicted branch. Room for every candidate of an
    // entry is made before it is swept. The next two entries are tested
    // whatever they are, so that the common case of a few candidates runs
    // without a branch on their number.
    auto& keys = out.keys;
    std::size_t used = out.used;
    const auto test = [top](const Entry& a, const Entry& b) {
        return std::size_t{bit(b.minX < a.maxX) & bit(a.minX < b.maxX) & bit(a.minY < b.maxY) & bit(b.minY < a.maxY) &
                           bit(std::max(a.minY, b.minY) >= top)};
    };
    for (std::size_t i = 0; i < n; ++i) {
        if (keys.size() < used + (n - i)) keys.resize(std::max(2 * keys.size(), used + (n - i)));
        std::uint64_t* to = keys.data();
        const Entry a = entries[i];
        std::size_t j = i + 1;
        if (i + 2 < n) {
            const Entry& b = entries[i + 1];
            const Entry& c = entries[i + 2];
            to[used] = keyOf(a.handle, b.handle);
            used += test(a, b);
            to[used] = keyOf(a.handle, c.handle);
            used += test(a, c);
            j = i + 3;
        }
        for (; j < n && entries[j].minX < a.maxX; ++j) {
            to[used] = keyOf(a.handle, entries[j].handle);
            used += test(a, entries[j]);
        }
    }
    out.used = used;
}

void sweepCross(const EntryList& x, float widthX, const EntryList& y, float widthY, const Owner& owner,
                const PairFilter& filter, Found& out) {
    if (x.empty() || y.empty()) return;
    const bool xShorter = x.size() <= y.size();
    const auto& outer = xShorter ? x : y;
    const auto& inner = xShorter ? y : x;
    const float reach = xShorter ? widthY : widthX;
    std::size_t from = 0;
    for (const Entry& a : outer) {
        from = firstReaching(inner, from, a.minX, reach);
        for (std::size_t j = from; j < inner.size() && inner[j].minX < a.maxX; ++j) {
            const Entry& b = inner[j];
            if (a.minX < b.maxX && b.minX < a.maxX && a.minY < b.maxY && b.minY < a.maxY &&
                owner.owns(std::max(a.minY, b.minY)) && filter.allows(a.handle, b.handle))
                out.push(keyOf(a.handle, b.handle));
        }
    }
}

}  // namespace korvel::detail
