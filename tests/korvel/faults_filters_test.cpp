// Filters of their own are kept apart from the boxes, in records made when a
// box is given one: an allocation failing while one is made (in add or
// setFilter, on a moving or a settled box) throws and changes nothing.

#include "countingHeap.h"
#include "oracle.h"

#include <new>

namespace {

using namespace oracle;

bool sameFilter(const Filter& a, const Filter& b) {
    return a.category == b.category && a.mask == b.mask && a.group == b.group && a.body == b.body;
}

TEST(BandSweepFaults, AnAllocationFailingWhileAFilterOfItsOwnIsMade) {
    BandSweep sweep(4);
    Model model(sweep);
    int failures = 0, made = 0;
    const auto filterOf = [](int i) {
        // A third the default, so that records are freed and made again;
        // categories and masks, the rule the model knows.
        if (i % 3 == 0) return Filter{};
        return Filter{std::uint64_t{2} << (i % 4), i % 2 ? std::uint64_t{0xb} : ~std::uint64_t{0}};
    };
    // Rounds that fail the first, second or third allocation of a call; from
    // the second round on, the boxes of the rounds before are settled.
    for (int round = 0; round < 12; ++round) {
        const long n = 1 + round % 3;
        const std::string where = "round " + std::to_string(round) + ", allocation " + std::to_string(n) + " fails";
        const auto tryChange = [&](auto&& change, auto&& onSuccess) {
            heap::failIn = n;
            try {
                change();
                heap::failIn = 0;
                onSuccess();
            } catch (const std::bad_alloc&) {
                heap::failIn = 0;
                ++failures;
            }
        };
        // Every box given another filter, often one without a record yet;
        // a settled box keeps its last one apart for the step.
        int k = round;
        for (auto& entry : model.live) {
            const Handle h = entry.first;
            Shape& s = entry.second;
            const Filter next = filterOf(3 * k++ + 1);
            tryChange([&] { sweep.setFilter(h, next); }, [&] { s.filter = next; });
            ASSERT_TRUE(sameFilter(sweep.filter(h), s.filter)) << where << ", box " << h;
        }
        for (int i = 0; i < 40; ++i) {
            const Box b{static_cast<float>(i % 20), static_cast<float>(i / 20 + round % 2), static_cast<float>(i % 20) + 2.5f,
                        static_cast<float>(i / 20 + round % 2) + 1.5f};
            const Filter own = filterOf(i + round);
            const BoxOptions options{static_cast<std::uint64_t>(i), own, i % 4 == 0};
            Handle h = 0;
            tryChange([&] { h = sweep.add(b, options); }, [&] {
                model.live[h] = Shape{b, own, options.userData, options.isStatic};
                ++made;
            });
        }
        for (const auto& [h, s] : model.live) ASSERT_TRUE(sameFilter(sweep.filter(h), s.filter)) << where << ", box " << h;
        ASSERT_NO_FATAL_FAILURE(model.step(where));
        ASSERT_NO_FATAL_FAILURE(model.step(where + ", at rest"));
        // Half the boxes go, so that their handles come back with new filters.
        for (auto it = model.live.begin(); it != model.live.end();) {
            const Handle h = (it++)->first;
            if (h % 2 == static_cast<Handle>(round % 2)) model.remove(h);
        }
        ASSERT_NO_FATAL_FAILURE(model.step(where + ", half removed"));
    }
    EXPECT_GT(failures, 0);
    EXPECT_GT(made, 0);
}

}  // namespace
