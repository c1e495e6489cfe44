/*
 * Computes the reference set of colliding pairs on a uniform grid and compares a method's pairs
 * with it. ReferencePairs::of sizes the cells, lists each counted box under the cells it covers,
 * sorts those entries so that a cell's boxes lie together, and tests pairs within a cell. Its
 * sorted result feeds compare, which merges two sorted lists and uses touchExactly to tell exact
 * edge contact from other differences.
 */
#include "pairs.h"

#include <algorithm>
#include <cmath>
#include <sstream>

// Edges are compared for exact float equality, without tolerance. Corner contact counts: [0,
// 1]x[0, 1] and [1, 2]x[1, 2] touch, though collide rejects them because its tests are strict.
bool touchExactly(const BenchBox& a, const BenchBox& b) {
    const bool touchX = a.maxX == b.minX || b.maxX == a.minX;
    const bool touchY = a.maxY == b.minY || b.maxY == a.minY;
    const bool meetX = a.minX <= b.maxX && b.minX <= a.maxX;
    const bool meetY = a.minY <= b.maxY && b.minY <= a.maxY;
    return (touchX && meetY) || (touchY && meetX);
}

ReferencePairs::ReferencePairs(float cellSize) : fixedCell(cellSize) {}

namespace {

// For example, 5 gives 8 and 8 stays 8. The lower bound keeps the logarithm finite when all boxes
// are points and the mean side is zero.
float powerOfTwoAtLeast(double v) { return static_cast<float>(std::exp2(std::ceil(std::log2(std::max(v, 1e-30))))); }

}  // namespace

// The result refers to a member that the next call overwrites, so a caller that needs it longer
// must copy it.
const std::vector<PairKey>& ReferencePairs::of(const std::vector<BenchBox>& boxes,
                                               const std::vector<std::uint8_t>& present) {
    const auto counts = [&](std::uint32_t i) { return present.empty() || present[i] != 0; };
    double loX = 0, loY = 0, hiX = 0, hiY = 0, sides = 0;
    std::size_t count = 0;
    for (std::uint32_t i = 0; i < boxes.size(); ++i) {
        if (!counts(i)) continue;
        const BenchBox& b = boxes[i];
        // The first counted box seeds the bounds; starting from zero would stretch the extent to
        // the origin.
        if (count++ == 0) loX = hiX = b.minX, loY = hiY = b.minY;
        loX = std::min<double>(loX, b.minX);
        loY = std::min<double>(loY, b.minY);
        hiX = std::max<double>(hiX, b.maxX);
        hiY = std::max<double>(hiY, b.maxY);
        sides += static_cast<double>(b.maxX - b.minX) + static_cast<double>(b.maxY - b.minY);
    }
    const double meanSide = count == 0 ? 1 : sides / (2.0 * static_cast<double>(count));
    // Dividing by 65535 leaves one cell to spare, because the grid starts at a border that may lie
    // below the lowest edge. At most 65,536 cells per axis keep the cell number within the 32 bits
    // it has in an entry.
    const double floorCell = std::max(hiX - loX, hiY - loY) / 65535;
    // A mean side of 3 asks for 6 and gets cells of 8.
    const float wanted = fixedCell > 0 ? fixedCell : powerOfTwoAtLeast(2 * meanSide);
    cell = wanted >= floorCell ? wanted : powerOfTwoAtLeast(floorCell);
    // Cells are numbered row by row from the cell border at or below the
    // lowest box edge; cellOf is monotonic, which the one-cell rule needs.
    const double originX = std::floor(loX / cell) * cell, originY = std::floor(loY / cell) * cell;
    const auto cellOf = [&](float v, double origin) {
        return static_cast<std::uint32_t>(std::max(0.0, std::floor((static_cast<double>(v) - origin) / cell)));
    };
    const std::uint32_t columns = cellOf(static_cast<float>(hiX), originX) + 1;
    entries.clear();
    for (std::uint32_t i = 0; i < boxes.size(); ++i) {
        if (!counts(i)) continue;
        const BenchBox& b = boxes[i];
        // Both ends are inclusive, so a box ending exactly on a border is also listed in the next
        // cell. The extra entries cost time but add no pairs.
        for (std::uint32_t y = cellOf(b.minY, originY); y <= cellOf(b.maxY, originY); ++y)
            for (std::uint32_t x = cellOf(b.minX, originX); x <= cellOf(b.maxX, originX); ++x)
                entries.push_back((std::uint64_t{y} * columns + x) << 32 | i);
    }
    std::sort(entries.begin(), entries.end());
    pairs.clear();
    for (std::size_t begin = 0; begin < entries.size();) {
        std::size_t end = begin;
        const std::uint64_t cellIndex = entries[begin] >> 32;
        while (end < entries.size() && entries[end] >> 32 == cellIndex) ++end;
        // Undoes the row by row numbering: with 10 columns, cell 23 is column 3 of row 2.
        const auto cellX = static_cast<std::uint32_t>(cellIndex % columns);
        const auto cellY = static_cast<std::uint32_t>(cellIndex / columns);
        for (std::size_t i = begin; i < end; ++i)
            for (std::size_t j = i + 1; j < end; ++j) {
                const auto a = static_cast<std::uint32_t>(entries[i]), b = static_cast<std::uint32_t>(entries[j]);
                const BenchBox &A = boxes[a], &B = boxes[b];
                if (!collide(A, B)) continue;
                // Boxes sharing several cells would otherwise be reported in each. With cells of 8
                // from origin 0, the x ranges [5, 12] and [7, 20] share columns 0 and 1, but the
                // larger low edge, 7, lies in column 0, so only that column reports them. That
                // corner belongs to both boxes, so both are listed in its cell.
                if (cellOf(std::max(A.minX, B.minX), originX) == cellX && cellOf(std::max(A.minY, B.minY), originY) == cellY)
                    pairs.push_back(pairKey(a, b));
            }
        begin = end;
    }
    // Pairs were found in cell order, while compare needs them in key order.
    std::sort(pairs.begin(), pairs.end());
    return pairs;
}

// Both lists must be sorted ascending. Keys 2, 4, 9 against 2, 5, 9 give one extra (4) and one
// missing (5); a key repeated in the method's list counts as extra.
Agreement compare(const std::vector<PairKey>& method, const std::vector<PairKey>& reference,
                  const std::vector<BenchBox>& boxes) {
    Agreement result;
    std::ostringstream shown;
    int listed = 0;
    const auto note = [&](PairKey k, const char* side) {
        const BenchBox &a = boxes[firstOf(k)], &b = boxes[secondOf(k)];
        const bool touching = touchExactly(a, b);
        result.touching += touching;
        // Only the text stops after five differences; the counters cover them all. Coordinates
        // print rounded, so edges can look equal without being marked as touching.
        if (listed++ < 5)
            shown << "  " << side << " (" << firstOf(k) << ", " << secondOf(k) << "): [" << a.minX << ", " << a.maxX
                  << "]x[" << a.minY << ", " << a.maxY << "] and [" << b.minX << ", " << b.maxX << "]x[" << b.minY
                  << ", " << b.maxY << "]" << (touching ? " (touching)" : "") << "\n";
    };
    std::size_t i = 0, j = 0;
    while (i < method.size() || j < reference.size()) {
        // The end of the reference is tested first, so reference[j] is not read past its last key.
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
