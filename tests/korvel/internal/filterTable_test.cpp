// The filter table against a plain array of every box's filter, under random
// sets that give boxes their own filters, change them and take them back to
// the default, so that records are freed and reused by other boxes, and as
// the share of boxes with a filter rises and falls, so that the filters move
// to an array per handle and back.

#include "filterTable.h"

#include <gtest/gtest.h>

#include <algorithm>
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

TEST(FilterTable, FreedHandlesForgetTheirFiltersAndTheLastGivesBackTheRoom) {
    // Many boxes with filters of their own, their handles freed in a random
    // order while others keep theirs, then every one freed: the table agrees
    // with the array throughout, and holds no more than its bits and an
    // empty index once no box has a filter of its own.
    constexpr Handle boxes = 5000;
    std::mt19937 draw(18);
    FilterTable table;
    table.grow(boxes);
    const std::size_t bare = table.byteCount();
    std::vector<Filter> truth(boxes);
    std::vector<Handle> order;
    for (Handle h = 0; h < boxes; ++h) {
        const Filter f = h % 5 == 0 ? Filter{} : Filter{2, 3, static_cast<std::int32_t>(h % 7) - 3, h % 3};
        table.set(h, f);
        truth[h] = f;
        order.push_back(h);
    }
    std::shuffle(order.begin(), order.end(), draw);
    for (std::size_t i = 0; i < order.size(); ++i) {
        const Handle h = order[i];
        table.release(h);
        truth[h] = Filter{};
        // Now and then a handle freed before comes back with a filter.
        if (i % 7 == 3) {
            const Handle back = order[draw() % (i + 1)];
            truth[back] = Filter{4, 4, 0, 0};
            table.set(back, truth[back]);
        }
        if (i % 500 != 0) continue;
        ASSERT_NO_THROW(table.validate(boxes)) << "after " << i + 1 << " freed";
        for (Handle k = 0; k < boxes; ++k)
            ASSERT_TRUE(same(table.of(k), truth[k])) << "after " << i + 1 << " freed, box " << k;
    }
    for (Handle h = 0; h < boxes; ++h) table.release(h);
    ASSERT_NO_THROW(table.validate(boxes));
    EXPECT_EQ(table.filtered(), 0u);
    EXPECT_LE(table.byteCount(), bare + 64 * 16) << "the records of freed boxes are kept";
    // The table works as new.
    table.set(7, Filter{2, 2, 0, 0});
    ASSERT_NO_THROW(table.validate(boxes));
    EXPECT_TRUE(table.hasOwn(7) && !table.allows(7, 8) && table.allows(6, 8));
}

TEST(FilterTable, AgreesWithTheArrayAsTheShareOfFilteredBoxesRisesAndFalls) {
    // The share of boxes with a filter of their own driven to each target in
    // turn, through random sets, changes, sets back to the default and
    // releases, so that the filters move to an array per handle and back;
    // the handles grow while the filters are in the array. The table agrees with a
    // plain array throughout, and holds at each end of the shares what the
    // cheaper of the two ways costs.
    struct Phase {
        double share;
        Handle growBy;
    };
    const Phase phases[] = {{0.6, 0}, {0.4, 1000}, {0.05, 0}, {0.5, 0}, {0, 0}, {0.4, 0}};
    std::mt19937 draw(1616);
    FilterTable table;
    std::vector<Filter> truth(3000);
    table.grow(truth.size());
    std::size_t own = 0;
    const auto check = [&](const std::string& where) {
        ASSERT_NO_THROW(table.validate(truth.size())) << where;
        ASSERT_EQ(table.filtered(), own) << where;
        for (Handle k = 0; k < truth.size(); ++k) {
            ASSERT_TRUE(same(table.of(k), truth[k])) << where << ", box " << k;
            ASSERT_EQ(table.hasOwn(k), !korvel::detail::isDefault(truth[k])) << where << ", box " << k;
        }
    };
    for (std::size_t p = 0; p < std::size(phases); ++p) {
        const std::string phase = "towards a share of " + std::to_string(phases[p].share);
        truth.resize(truth.size() + phases[p].growBy);
        table.grow(truth.size());
        const auto target = static_cast<std::size_t>(phases[p].share * static_cast<double>(truth.size()));
        for (int op = 0; own != target; ++op) {
            const auto h = static_cast<Handle>(draw() % truth.size());
            const bool has = !korvel::detail::isDefault(truth[h]);
            if (has == (own < target)) {
                // A box already where the share goes: its filter changed.
                if (has) table.set(h, truth[h] = Filter{2, 1 + draw() % 7, 0, static_cast<std::uint32_t>(draw() % 4)});
            } else if (!has) {
                table.set(h, truth[h] = Filter{std::uint64_t{1} << (h % 4), ~(std::uint64_t{1} << (draw() % 4)), 0, 0});
                ++own;
            } else {
                draw() % 2 ? table.set(h, Filter{}) : table.release(h);
                truth[h] = Filter{};
                --own;
            }
            for (int pair = 0; pair < 4; ++pair) {
                const auto a = static_cast<Handle>(draw() % truth.size()), b = static_cast<Handle>(draw() % truth.size());
                ASSERT_EQ(table.allows(a, b), korvel::shouldCollide(truth[a], truth[b])) << phase << ", " << a << " and " << b;
            }
            if (op % 250 == 0) {
                ASSERT_NO_FATAL_FAILURE(check(phase + ", op " + std::to_string(op)));
            }
        }
        ASSERT_NO_FATAL_FAILURE(check(phase));
        // Records cost about 70 bytes a filtered box, the array 24 a handle.
        if (phases[p].share >= 0.5) {
            EXPECT_LT(table.byteCount(), 60 * own) << phase << ": records kept for a crowd";
        }
        if (phases[p].share <= 0.05) {
            EXPECT_LT(table.byteCount(), truth.size() * sizeof(Filter) / 2) << phase << ": an array kept for a few";
        }
    }
    table.clear();
    std::fill(truth.begin(), truth.end(), Filter{});
    own = 0;
    ASSERT_NO_FATAL_FAILURE(check("after clear"));
    table.set(9, Filter{2, 2, 0, 0});
    EXPECT_TRUE(table.hasOwn(9) && !table.allows(9, 10) && table.allows(8, 10));
}

}  // namespace
