/*
 * Checks how colliding pairs are handed over as events, from the containers up to a whole
 * measurement. An event list is the difference between two steps, pairs begun and pairs ended, so
 * each result depends on the step before it and a receiver must apply the lists in order. The pair
 * containers are compared with plain standard sets and maps, then the function that rebuilds a set
 * from events is given right and wrong lists, and last a method with a chosen fault goes through
 * measure(), which has to notice it. The random draws use fixed seeds, so a failure repeats.
 */
#include "allPairs.h"
#include "events.h"
#include "measure.h"
#include "pairSet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <random>
#include <set>

namespace {

PairKey randomPair(std::mt19937& draw, std::uint32_t boxes) {
    // The two boxes always differ: b lies 1 to boxes - 1 places after a, wrapping round. With 4
    // boxes and a = 3, the steps 1, 2 and 3 give 0, 1 and 2. It needs at least two boxes, since
    // boxes - 1 is a divisor, and a may be the larger.
    const std::uint32_t a = draw() % boxes, b = (a + 1 + draw() % (boxes - 1)) % boxes;
    return pairKey(a, b);
}

// Random adds, removals and marks against a std::map, checking the
// invariants as the set grows, shrinks and grows again.
TEST(PairSet, KeepsKeysIndicesAndMarksAsAMap) {
    std::mt19937 draw(5);
    PairSet set;
    std::map<PairKey, std::uint32_t> truth;
    for (int round = 0; round < 20000; ++round) {
        // 400 boxes allow 79,800 pairs, so early keys are mostly new; 40 boxes allow only 780, so
        // later ones often meet a key already in the set.
        const PairKey key = randomPair(draw, round < 10000 ? 400 : 40);
        const std::uint32_t op = draw() % 3;
        if (op == 0 && set.size() > 0) {
            const std::size_t at = draw() % set.size();
            // The key is read from the set before removeAt, after which that position no longer
            // holds it.
            truth.erase(set.pairs()[at]);
            set.removeAt(at);
        } else if (op == 1 && set.contains(key)) {
            const std::size_t at = set.indexOf(key);
            set.setMark(at, static_cast<std::uint32_t>(round));
            truth[key] = static_cast<std::uint32_t>(round);
        } else {
            // Adding a key already present must leave its old mark, so the map is changed only for
            // a new one. This branch also takes removals from an empty set and marks for an absent
            // key.
            const bool fresh = !truth.count(key);
            set.add(key, static_cast<std::uint32_t>(round));
            if (fresh) truth[key] = static_cast<std::uint32_t>(round);
        }
        if (round % 997 == 0) {
            ASSERT_NO_THROW(set.validate()) << round;
        }
    }
    set.validate();
    // Equal sizes, together with every key of the map being found below, mean that the set holds
    // nothing extra.
    ASSERT_EQ(set.size(), truth.size());
    for (const auto& [key, mark] : truth) {
        ASSERT_NE(set.indexOf(key), PairSet::absent);
        ASSERT_EQ(set.mark(set.indexOf(key)), mark);
    }
    EXPECT_EQ(set.indexOf(pairKey(1000, 1001)), PairSet::absent);
}

std::vector<PairKey> minus(const std::set<PairKey>& a, const std::set<PairKey>& b) {
    std::vector<PairKey> out;
    // Both inputs are std::sets and so already sorted, as set_difference requires; the result is
    // sorted too, which is why the events are sorted before they are compared with it.
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
}

// Each step's full set in, the set differences out; in pairs mode the pairs
// go straight through.
TEST(PairTracker, HandsOverTheDifferenceWithTheLastStep) {
    std::mt19937 draw(9);
    PairTracker tracker;
    std::set<PairKey> last;
    for (int step = 0; step < 300; ++step) {
        std::set<PairKey> now = last;
        for (int k = 0; k < 30; ++k) {
            const PairKey key = randomPair(draw, 60);
            if (draw() % 2) now.insert(key);
            else now.erase(key);
        }
        // Every 50th step empties the set, so all pairs end at once and the next step starts from
        // nothing.
        if (step % 50 == 49) now.clear();
        StepPairs out;
        out.output = Output::events;
        // The buffer belongs to the tracker in events mode, and finish() turns what was put there
        // into events, so it has to be filled between the two calls.
        std::vector<PairKey>& found = tracker.collect(out);
        EXPECT_NE(&found, &out.pairs);
        std::vector<PairKey> shuffled(now.begin(), now.end());
        // The order is shuffled so that the tracker cannot count on getting sorted pairs.
        std::shuffle(shuffled.begin(), shuffled.end(), draw);
        found.assign(shuffled.begin(), shuffled.end());
        tracker.finish(out);
        std::sort(out.begun.begin(), out.begun.end());
        std::sort(out.ended.begin(), out.ended.end());
        ASSERT_EQ(out.begun, minus(now, last)) << step;
        ASSERT_EQ(out.ended, minus(last, now)) << step;
        EXPECT_TRUE(out.pairs.empty());
        last = now;
    }
    StepPairs pairs;
    EXPECT_EQ(&tracker.collect(pairs), &pairs.pairs);
}

TEST(StaticPairs, AllEveryStepOrTheirChanges) {
    StaticPairs statics;
    statics.assign({pairKey(1, 2), pairKey(0, 3)});
    StepPairs events, pairs;
    events.output = Output::events;
    statics.handOver(events);
    EXPECT_EQ(events.begun.size(), 2u);
    statics.add(pairKey(3, 4));
    // The flags are indexed by box, so the 1 in third place drops (1, 2) and leaves (0, 3) and (3,
    // 4).
    statics.dropBoxes({0, 0, 1, 0, 0});  // box 2 leaves
    // Handing over whole pairs also uses up the changes waiting: (3, 4), added just before, is not
    // reported as begun later.
    statics.handOver(pairs);
    std::sort(pairs.pairs.begin(), pairs.pairs.end());
    EXPECT_EQ(pairs.pairs, (std::vector<PairKey>{pairKey(0, 3), pairKey(3, 4)}));
    statics.add(pairKey(5, 6));
    // (0, 3) stays and gives no event. (5, 6) was added and dropped between two hand-overs and
    // appears in both lists; the two do not cancel out.
    statics.assign({pairKey(0, 3), pairKey(7, 8)});
    events.clear();
    statics.handOver(events);
    std::sort(events.begun.begin(), events.begun.end());
    std::sort(events.ended.begin(), events.ended.end());
    EXPECT_EQ(events.begun, (std::vector<PairKey>{pairKey(5, 6), pairKey(7, 8)}));
    EXPECT_EQ(events.ended, (std::vector<PairKey>{pairKey(3, 4), pairKey(5, 6)}));
    events.clear();
    statics.handOver(events);
    EXPECT_TRUE(events.begun.empty() && events.ended.empty()) << "each change once";
}

// What the bench accepts of a hand-over, and what it names as wrong.
TEST(ApplyEvents, RebuildsTheSetAndNamesWhatDoesNotFollow) {
    struct Case {
        std::vector<PairKey> begun, ended;
        std::vector<PairKey> after;  // when right
        std::string wrong;
    };
    const std::vector<PairKey> before = {pairKey(0, 1), pairKey(0, 2), pairKey(3, 4)};
    const Case cases[] = {
        {{pairKey(5, 6), pairKey(1, 2)}, {pairKey(0, 2)}, {pairKey(0, 1), pairKey(1, 2), pairKey(3, 4), pairKey(5, 6)}, ""},
        {{pairKey(0, 2)}, {pairKey(0, 2)}, before, ""},  // a replaced box: ended, then began again
        {{}, {pairKey(7, 8)}, {}, "ended but was not colliding (7, 8)"},
        {{pairKey(3, 4)}, {}, {}, "began but was already colliding (3, 4)"},
        {{pairKey(5, 6), pairKey(5, 6)}, {}, {}, "began twice (5, 6)"},
        {{}, {pairKey(0, 1), pairKey(0, 1)}, {}, "ended twice (0, 1)"},
    };
    for (const Case& c : cases) {
        // applyEvents changes the set in place, so each case works on its own copies.
        std::vector<PairKey> set = before, begun = c.begun, ended = c.ended;
        const std::string wrong = applyEvents(set, begun, ended);
        if (c.wrong.empty()) {
            EXPECT_EQ(wrong, "");
            // The order counts here: the set must come back sorted, although the first case lists
            // (5, 6) before (1, 2).
            EXPECT_EQ(set, c.after);
        } else {
            EXPECT_NE(wrong.find(c.wrong), std::string::npos) << wrong;
        }
    }
}

// A method that hands over events as it is told to, right or with one fault.
class EventMethod : public Method {
public:
    enum Fault { none, forgetsEnded, beginsAgain, setUpSilent };
    explicit EventMethod(Fault fault) : fault(fault) {}
    std::string name() const override { return "events"; }
    void setUp(const Scenario& scenario, StepPairs& out) override {
        last = allPairs(scenario.boxes(), scenario.presence());
        // Pairs colliding from the start must be announced as begun; left out, they are unknown to
        // the receiver when they end.
        if (fault != setUpSilent) out.begun = last;
    }
    void step(const Scenario& scenario, StepPairs& out) override {
        const std::vector<PairKey> now = allPairs(scenario.boxes(), scenario.presence());
        // set_difference needs sorted input, so this relies on allPairs returning its keys in
        // order.
        std::set_difference(now.begin(), now.end(), last.begin(), last.end(), std::back_inserter(out.begun));
        if (fault != forgetsEnded)
            std::set_difference(last.begin(), last.end(), now.begin(), now.end(), std::back_inserter(out.ended));
        // The first pair has either just begun, and now appears twice, or was colliding already,
        // so the extra event is wrong in both cases.
        if (fault == beginsAgain && !now.empty()) out.begun.push_back(now.front());
        last = now;
    }

private:
    Fault fault;
    std::vector<PairKey> last;
};

// The check rebuilds the set from the events: a method whose events do not
// add up to the reference disagrees, in every way it can go wrong.
TEST(Measure, EventsThatDoNotAddUpDisagree) {
    const MeasureOptions options{6, 2, 3, Output::events};
    for (const auto fault :
         {EventMethod::none, EventMethod::forgetsEnded, EventMethod::beginsAgain, EventMethod::setUpSilent}) {
        // The lambda below captures nothing and reads the fault from this static. It is assigned
        // on a line of its own because a static's initializer runs only once and would keep the
        // first fault for every round.
        static EventMethod::Fault chosen;
        chosen = fault;
        const MethodFactory factory{"events", [](const Budgets&) -> std::unique_ptr<Method> {
                                        return std::make_unique<EventMethod>(chosen);
                                    }};
        for (const char* scene : {"viewers", "mass-remove"}) {
            const Result r = measure(factory, scene, 300, 1, options, Budgets{1e9, 1, 1});
            // A wrong event list must show as a disagreement, not as a cell that failed to run.
            ASSERT_TRUE(r.ran()) << r.failed;
            EXPECT_EQ(r.output, Output::events);
            EXPECT_EQ(r.agrees, fault == EventMethod::none) << scene << ", fault " << fault;
        }
    }
}

}  // namespace
