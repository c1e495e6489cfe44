// The filter table against a plain array of every box's filter, under random
// sets that give boxes their own filters, change them and take them back to
// the default, so that records are freed and reused by other boxes.

#include "filterTable.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using korvel::Filter;
using korvel::detail::Handle;
using korvel::detail::FilterTable;

// A filter drawn so that about one in three is the default, and the others
// pair with some and not others (categories, masks, groups and bodies).
Filter drawFilter(std::mt19937& draw) {
    switch (draw() % 6) {
        case 0:
        case 1: return Filter{};
        case 2: return Filter{std::uint64_t{1} << (draw() % 3), draw() % 2 ? std::uint64_t{5} : ~std::uint64_t{0}};
        case 3: return Filter{1, ~std::uint64_t{0}, static_cast<std::int32_t>(draw() % 5) - 2, 0};
        case 4: return Filter{1, ~std::uint64_t{0}, 0, static_cast<std::uint32_t>(draw() % 3)};
        default: return Filter{0, 0};
    }
}

bool same(const Filter& a, const Filter& b) {
    return a.category == b.category && a.mask == b.mask && a.group == b.group && a.body == b.body;
}

TEST(FilterTable, AgreesWithAnArrayOfEveryFilter) {
    std::mt19937 draw(16);
    FilterTable table;
    std::vector<Filter> truth;
    std::vector<Handle> setBefore;
    const auto expectAgree = [&](Handle k, const std::string& where) {
        ASSERT_TRUE(same(table.of(k), truth[k])) << where << ", box " << k;
        ASSERT_EQ(table.hasOwn(k), !korvel::detail::isDefault(truth[k])) << where << ", box " << k;
    };
    for (int round = 0; round < 3000; ++round) {
        const std::string where = "round " + std::to_string(round);
        // Handles grow now and then, as boxes are added.
        if (truth.empty() || draw() % 8 == 0) {
            const std::size_t more = 1 + draw() % 20;
            table.grow(truth.size() + more);
            truth.resize(truth.size() + more);
        }
        // Half the time a box set before: its filter changed or taken back.
        const auto h = !setBefore.empty() && draw() % 2 ? setBefore[draw() % setBefore.size()]
                                                        : static_cast<Handle>(draw() % truth.size());
        const Filter f = drawFilter(draw);
        table.set(h, f);
        truth[h] = f;
        setBefore.push_back(h);
        ASSERT_NO_THROW(table.validate(truth.size())) << where;
        ASSERT_NO_FATAL_FAILURE(expectAgree(h, where));
        for (int pair = 0; pair < 20; ++pair) {
            const auto a = static_cast<Handle>(draw() % truth.size()), b = setBefore[draw() % setBefore.size()];
            ASSERT_EQ(table.allows(a, b), korvel::shouldCollide(truth[a], truth[b])) << where << ", " << a << " and " << b;
        }
        if (round % 100 != 99) continue;
        std::size_t own = 0;
        for (Handle k = 0; k < truth.size(); ++k) {
            own += !korvel::detail::isDefault(truth[k]);
            ASSERT_NO_FATAL_FAILURE(expectAgree(k, where));
        }
        ASSERT_EQ(table.filtered(), own) << where;
    }
    table.clear();
    ASSERT_NO_THROW(table.validate(truth.size()));
    for (Handle k = 0; k < truth.size(); ++k) ASSERT_FALSE(table.hasOwn(k)) << "box " << k << " after clear";
}

}  // namespace
