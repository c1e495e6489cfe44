#pragma once

// What every oracle of the library shares, on the public types alone: seeded
// draws, the overlap and category rules written out, and what differs
// between two sorted lists.

#include <korvel/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace oracle {

using korvel::Box;
using korvel::Filter;

// Seeded draws, raw std::mt19937 output so that a seed repeats everywhere.
class Draws {
public:
    explicit Draws(std::uint32_t seed) : engine(seed) {}
    std::uint32_t raw() { return engine(); }
    int below(int n) { return static_cast<int>(engine() >> 1) % n; }
    bool percent(int p) { return below(100) < p; }

private:
    std::mt19937 engine;
};

inline bool overlap(const Box& a, const Box& b) {
    return a.minX < b.maxX && b.minX < a.maxX && a.minY < b.maxY && b.minY < a.maxY;
}

// The pairing rule, written out: each category meets the other's mask.
inline bool agree(const Filter& a, const Filter& b) {
    return (a.category & b.mask) != 0 && (b.category & a.mask) != 0;
}

// What differs between two sorted lists, a few rows of each side.
template <class Row, class Print>
std::string differences(const std::vector<Row>& expected, const std::vector<Row>& got, Print&& print) {
    std::vector<Row> missing, extra;
    std::set_difference(expected.begin(), expected.end(), got.begin(), got.end(), std::back_inserter(missing));
    std::set_difference(got.begin(), got.end(), expected.begin(), expected.end(), std::back_inserter(extra));
    if (missing.empty() && extra.empty() && expected.size() == got.size()) return {};
    std::ostringstream out;
    out << expected.size() << " expected, " << got.size() << " got";
    const auto some = [&](const char* what, const std::vector<Row>& list) {
        if (list.empty()) return;
        out << "; " << what << ":";
        for (std::size_t i = 0; i < list.size() && i < 6; ++i) out << ' ' << print(list[i]);
        if (list.size() > 6) out << " ... (" << list.size() << ")";
    };
    some("missing", missing);
    some("unexpected", extra);
    if (missing.empty() && extra.empty()) out << "; duplicates";
    return out.str();
}

}  // namespace oracle
