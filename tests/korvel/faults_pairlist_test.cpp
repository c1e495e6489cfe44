// Pair lists as users hold them: iterators kept past the view they came
// from (a temporary, or a view gone out of scope), and views used after the
// structure changed, which debug and sanitizer builds must catch.

#include "oracle.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <type_traits>

namespace {

using namespace oracle;

// Values made on each read: an input iterator to C++17, random access to
// C++20; only the sweep makes views.
using Iterator = korvel::detail::PairList::iterator;
static_assert(std::is_same_v<std::iterator_traits<Iterator>::iterator_category, std::input_iterator_tag>);
#if defined(__cpp_lib_ranges)
static_assert(std::random_access_iterator<Iterator>);
#endif
static_assert(!std::is_constructible_v<korvel::detail::PairList, korvel::detail::PairListSource, std::size_t>);

// Five boxes overlapping in a row: pairs (0,1) (1,2) (2,3) (3,4).
void addRow(Model& model) {
    for (int i = 0; i < 5; ++i) model.add({float(2 * i), 0, float(2 * i) + 3, 1}, BoxOptions{100u + unsigned(i), Filter{}, false});
}

PairRow rowOf(const Pair& p) { return PairRow{p.a, p.b, p.userDataA, p.userDataB}; }

// Iterators read the sweep's pairs, not the view object they came from.
TEST(BandSweepPairViews, IteratorsOutliveTheirView) {
    BandSweep sweep(4);
    Model model(sweep);
    addRow(model);
    ASSERT_NO_FATAL_FAILURE(model.step("first"));
    const std::vector<PairRow> expected = rows(sweep.pairs());
    ASSERT_EQ(expected.size(), 4u);

    const auto first = sweep.pairs().begin();  // the view is a temporary, gone after this line
    EXPECT_EQ(rowOf(*first), expected[0]);
    EXPECT_EQ(rowOf(first[3]), expected[3]);

    const auto found = std::find_if(sweep.pairs().begin(), sweep.pairs().end(), [](const Pair& p) { return p.a == 2; });
    ASSERT_TRUE(found != sweep.pairs().end());
    EXPECT_EQ(rowOf(*found), expected[2]);

    korvel::detail::PairList::iterator kept, end;
    {
        const korvel::detail::PairList view = sweep.pairs();
        kept = view.begin() + 1;
        end = view.end();
    }
    std::vector<PairRow> walked;
    for (auto it = kept; it != end; ++it) walked.push_back(rowOf(*it));
    EXPECT_EQ(walked, std::vector<PairRow>(expected.begin() + 1, expected.end()));

    const std::vector<Pair> copied(sweep.pairs().begin(), sweep.pairs().end());
    ASSERT_EQ(copied.size(), expected.size());
    for (std::size_t i = 0; i < copied.size(); ++i) EXPECT_EQ(rowOf(copied[i]), expected[i]) << i;
}

#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__)
constexpr bool viewsAreChecked = true;
#else
constexpr bool viewsAreChecked = false;
#endif

// A view is valid until the next add or step; reading it after one is a
// bug of the caller that a debug or sanitizer build stops at (an assertion,
// a sanitizer report or an exception). The list has room for the box added,
// so nothing is freed: only a check of the view's validity can tell.
TEST(BandSweepPairViewsDeathTest, AViewUsedAfterAChangeIsCaught) {
    if (!viewsAreChecked) GTEST_SKIP() << "a release build does not check views";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* name;
        void (*change)(BandSweep&);
    } changes[] = {
        {"add", [](BandSweep& s) { s.add({1, 0, 2, 1}); }},
        {"step", [](BandSweep& s) { s.step(); }},
        {"add, then step", [](BandSweep& s) { s.add({1, 0, 2, 1}), s.step(); }},
    };
    for (const auto& c : changes) {
        EXPECT_DEATH(
            {
                BandSweep sweep(4);
                Model model(sweep);
                addRow(model);
                sweep.step();
                const korvel::detail::PairList view = sweep.pairs();
                c.change(sweep);
                try {
                    volatile Handle read = view[0].a + (*view.begin()).b;  // read without a complaint: no death
                    (void)read;
                } catch (const std::exception&) {
                    std::abort();
                }
            },
            "")
            << "a view read after " << c.name;
    }
}

}  // namespace
