// The pair views: what their iterators promise about lifetime, access and
// category, and that a view read after a change is caught where it can be.

#include <korvel/broadPhase.h>

#include <gtest/gtest.h>

#include <iterator>
#include <stdexcept>
#include <type_traits>

namespace {

using korvel::BoxPairList;
using korvel::BroadPhase;

// Values made on each read: an input iterator to C++17, random access to
// C++20, which asks no reference of it.
using Iterator = BoxPairList::iterator;
static_assert(std::is_same_v<std::iterator_traits<Iterator>::iterator_category, std::input_iterator_tag>);
static_assert(std::is_same_v<std::iterator_traits<Iterator>::reference, korvel::BoxPair>);
#if defined(__cpp_lib_ranges)
static_assert(std::random_access_iterator<Iterator>);
#endif
// Only the structures make views.
static_assert(!std::is_constructible_v<BoxPairList, korvel::BoxPairSource, std::size_t>);

// Three boxes in a row, each overlapping the next: pairs (0,1) and (1,2).
struct BroadPhasePairViews : ::testing::Test {
    BroadPhase bp;
    korvel::BoxId a = bp.add(korvel::Box{0, 0, 2, 1}, {10, {}, false});
    korvel::BoxId b = bp.add(korvel::Box{1, 0, 3, 1}, {11, {}, false});
    korvel::BoxId c = bp.add(korvel::Box{2.5f, 0, 4, 1}, {12, {}, false});
    void SetUp() override { bp.step(); }
};

TEST_F(BroadPhasePairViews, IteratorsOutliveTheViewTheyCameFrom) {
    // The view is a temporary gone at the end of each line; the iterators
    // read the structure's lists, which stand until the next change.
    auto it = bp.pairs().begin();
    const auto end = bp.pairs().end();
    ASSERT_EQ(end - it, 2);
    EXPECT_EQ(it->a, a);
    EXPECT_EQ(it->b, b);
    EXPECT_EQ(it->userDataB, 11u);
    ++it;
    EXPECT_EQ((*it).a, b);
    EXPECT_EQ(it[0].b, c);
    EXPECT_EQ(it + 1, end);
    EXPECT_EQ(bp.begun().toVector().size(), 2u);
    EXPECT_EQ(bp.pairs()[1].userDataA, 11u);
}

// A pair's slot key is its two slots, the lower first, also for a box
// whose slot was reused (its id then has a later generation) and for the
// pairs a removed box ended.
TEST_F(BroadPhasePairViews, ASlotKeyIsThePairsSlotsLowerFirst) {
    const auto key = [](korvel::BoxId lower, korvel::BoxId higher) {
        return std::uint64_t{korvel::slotOf(lower)} << 32 | korvel::slotOf(higher);
    };
    bp.remove(b);
    bp.step();
    ASSERT_EQ(bp.ended().size(), 2u);
    EXPECT_EQ(bp.ended().slotKey(0), key(a, b));
    EXPECT_EQ(bp.ended().slotKey(1), key(b, c));
    // b's slot, free from that step, is taken by a box that overlaps c only.
    const korvel::BoxId again = bp.add(korvel::Box{3, 0, 5, 1}, {13, {}, false});
    ASSERT_EQ(korvel::slotOf(again), korvel::slotOf(b));
    ASSERT_NE(korvel::generationOf(again), korvel::generationOf(b));
    bp.step();
    const BoxPairList pairs = bp.pairs();
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs.slotKey(0), key(again, c));
    EXPECT_EQ(pairs[0].a, again);
    EXPECT_EQ(pairs[0].b, c);
}

TEST_F(BroadPhasePairViews, AViewReadAfterAChangeThrowsInCheckedBuilds) {
#ifdef NDEBUG
    GTEST_SKIP() << "views are checked in builds without NDEBUG";
#else
    const BoxPairList pairs = bp.pairs();
    const auto it = pairs.begin();
    bp.step();
    EXPECT_THROW((void)pairs.size(), std::logic_error);
    EXPECT_THROW((void)*it, std::logic_error);
    EXPECT_THROW((void)pairs.slotKey(0), std::logic_error);
    const BoxPairList again = bp.pairs();
    bp.setUserData(a, 3);
    EXPECT_THROW((void)again.begin(), std::logic_error);
    // Room made for more boxes may move what a view reads.
    const BoxPairList beforeRoom = bp.pairs();
    bp.reserve(1 << 16);
    EXPECT_THROW((void)beforeRoom.size(), std::logic_error);
#endif
}

}  // namespace
