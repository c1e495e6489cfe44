// The band hash table against std::map under random inserts and erases, with
// indices that collide in their home slots.

#include "bandIndex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>

namespace {

using korvel::detail::BandIndex;

// Compares both ways: each key of the map must be found with its id, then the walk over the index
// must meet nothing else. A fatal failure returns from this helper only, so callers wrap it in
// ASSERT_NO_FATAL_FAILURE.
void expectSame(const BandIndex& index, const std::map<std::int64_t, std::uint32_t>& truth, const char* where) {
    ASSERT_NO_THROW(index.validate()) << where;
    ASSERT_EQ(index.size(), truth.size()) << where;
    for (const auto& [key, id] : truth) {
        const std::uint32_t* found = index.find(key);
        ASSERT_TRUE(found != nullptr && *found == id) << where << ": index " << key;
    }
    std::size_t visited = 0;
    index.forEach([&](std::int64_t key, std::uint32_t id) {
        ++visited;
        // at() throws for a key the map lacks, so a stale entry fails the test; the count catches
        // entries skipped or visited twice.
        EXPECT_EQ(truth.at(key), id) << where;
    });
    EXPECT_EQ(visited, truth.size()) << where;
}

TEST(BandIndex, AgreesWithAMapThroughGrowthAndShrinking) {
    // Keys from a narrow range (dense, long probe runs), multiples of a large
    // power of two (the same low bits) and anywhere in 64 bits.
    const struct {
        const char* name;
        std::int64_t (*key)(std::mt19937&);
    } kinds[] = {
        {"dense", [](std::mt19937& r) { return static_cast<std::int64_t>(r() % 8192) - 4096; }},
        {"same low bits", [](std::mt19937& r) { return static_cast<std::int64_t>(r() % 4096) << 40; }},
        {"anywhere", [](std::mt19937& r) { return static_cast<std::int64_t>((std::uint64_t{r()} << 32) | r()); }},
    };
    for (const auto& kind : kinds) {
        std::mt19937 draw(7);
        BandIndex index;
        std::map<std::int64_t, std::uint32_t> truth;
        for (int round = 0; round < 6; ++round) {
            // Grow to a few thousand, then erase most: the table shrinks.
            const int target = round % 2 == 0 ? 3000 : 40;
            while (static_cast<int>(truth.size()) < target) {
                const std::int64_t key = kind.key(draw);
                // insert() takes absent keys only, as the death test below shows, so a repeated
                // key is drawn again.
                if (truth.count(key)) continue;
                const auto id = static_cast<std::uint32_t>(draw() % 100000);
                index.insert(key, id);
                truth[key] = id;
            }
            while (static_cast<int>(truth.size()) > target) {
                auto it = truth.begin();
                std::advance(it, static_cast<long>(draw() % truth.size()));
                // Copied before truth.erase(it) invalidates the iterator, as the lookup below
                // still needs it.
                const std::int64_t key = it->first;
                index.erase(key);
                truth.erase(it);
                EXPECT_EQ(index.find(key), nullptr) << kind.name << ": erased index " << key;
            }
            ASSERT_NO_FATAL_FAILURE(expectSame(index, truth, kind.name));
            // In the narrow ranges these draws hit both stored and absent keys: after growth about
            // 3000 of the 4096 keys with equal low bits are present. An absent key must be
            // reported as such even inside a long probe run.
            for (int miss = 0; miss < 200; ++miss) {
                const std::int64_t key = kind.key(draw);
                EXPECT_EQ(index.find(key) != nullptr, truth.count(key) == 1) << kind.name;
            }
        }
        // The last round leaves 40 entries, so clear() has something to drop.
        index.clear();
        EXPECT_EQ(index.size(), 0u);
        EXPECT_EQ(index.find(0), nullptr);
    }
}

#if defined(KORVEL_CHECKED)
TEST(BandIndexDeath, ErasingAnAbsentIndexStopsInsteadOfLoopingForEver) {
    BandIndex index;
    index.insert(3, 1);
    // The death statement runs in a child process, so this index still holds key 3 alone for the
    // next check, where inserting it again must stop rather than replace its id.
    EXPECT_DEATH(index.erase(4), "internal check failed");
    EXPECT_DEATH(index.insert(3, 2), "internal check failed");
}
#endif

}  // namespace
