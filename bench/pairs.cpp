#include "pairs.h"

#include <algorithm>
#include <cmath>
#include <sstream>

bool touchExactly(const BenchBox& a, const BenchBox& b) {
    const bool touchX = a.maxX == b.minX || b.maxX == a.minX;
    const bool touchY = a.maxY == b.minY || b.maxY == a.minY;
    const bool meetX = a.minX <= b.maxX && b.minX <= a.maxX;
    const bool meetY = a.minY <= b.maxY && b.minY <= a.maxY;
    return (touchX && meetY) || (touchY && meetX);
}

namespace {

constexpr float cellSize = 128;

std::uint32_t cellOf(float v) { return static_cast<std::uint32_t>(std::max(0.0f, std::floor(v / cellSize))); }

}  // namespace

const std::vector<PairKey>& ReferencePairs::of(const std::vector<BenchBox>& boxes) {
    // Cells are numbered row by row over a grid wide enough for every box.
    std::uint32_t columns = 1;
    for (const BenchBox& b : boxes) columns = std::max(columns, cellOf(b.maxX) + 1);
    entries.clear();
    for (std::uint32_t i = 0; i < boxes.size(); ++i) {
        const BenchBox& b = boxes[i];
        for (std::uint32_t y = cellOf(b.minY); y <= cellOf(b.maxY); ++y)
            for (std::uint32_t x = cellOf(b.minX); x <= cellOf(b.maxX); ++x)
                entries.push_back((std::uint64_t{y} * columns + x) << 32 | i);
    }
    std::sort(entries.begin(), entries.end());
    pairs.clear();
    for (std::size_t begin = 0; begin < entries.size();) {
        std::size_t end = begin;
        const std::uint64_t cell = entries[begin] >> 32;
        while (end < entries.size() && entries[end] >> 32 == cell) ++end;
        const auto cellX = static_cast<std::uint32_t>(cell % columns);
        const auto cellY = static_cast<std::uint32_t>(cell / columns);
        for (std::size_t i = begin; i < end; ++i)
            for (std::size_t j = i + 1; j < end; ++j) {
                const auto a = static_cast<std::uint32_t>(entries[i]), b = static_cast<std::uint32_t>(entries[j]);
                const BenchBox &A = boxes[a], &B = boxes[b];
                if (!collide(A, B)) continue;
                if (cellOf(std::max(A.minX, B.minX)) == cellX && cellOf(std::max(A.minY, B.minY)) == cellY)
                    pairs.push_back(pairKey(a, b));
            }
        begin = end;
    }
    std::sort(pairs.begin(), pairs.end());
    return pairs;
}

Agreement compare(const std::vector<PairKey>& method, const std::vector<PairKey>& reference,
                  const std::vector<BenchBox>& boxes) {
    Agreement result;
    std::ostringstream shown;
    int listed = 0;
    const auto note = [&](PairKey k, const char* side) {
        const BenchBox &a = boxes[firstOf(k)], &b = boxes[secondOf(k)];
        const bool touching = touchExactly(a, b);
        result.touching += touching;
        if (listed++ < 5)
            shown << "  " << side << " (" << firstOf(k) << ", " << secondOf(k) << "): [" << a.minX << ", " << a.maxX
                  << "]x[" << a.minY << ", " << a.maxY << "] and [" << b.minX << ", " << b.maxX << "]x[" << b.minY
                  << ", " << b.maxY << "]" << (touching ? " (touching)" : "") << "\n";
    };
    std::size_t i = 0, j = 0;
    while (i < method.size() || j < reference.size()) {
        if (j == reference.size() || (i < method.size() && method[i] < reference[j])) {
            ++result.extra;
            note(method[i++], "extra");
        } else if (i == method.size() || reference[j] < method[i]) {
            ++result.missing;
            note(reference[j++], "missing");
        } else {
            ++i;
            ++j;
        }
    }
    result.firstDifferences = shown.str();
    return result;
}
