#pragma once

#include "pairSet.h"
#include "pairs.h"

#include <cstdint>
#include <string>
#include <vector>

// How a method hands over its pairs.
enum class Output {
    pairs,   // every colliding pair, every step
    events,  // the pairs that began and ended to collide, as an engine consumes them
};

// "pairs" or "events", as the option and the reports spell them.
const char* outputName(Output output);

// What a method's set-up and each of its steps hand over, by id, each pair
// once in a list, in any order. In pairs mode a step fills `pairs` with
// every colliding pair (set-up hands over nothing). In events mode set-up and
// each step fill `begun` and `ended` with the pairs that began and ended to
// collide since the last hand-over, so that the set as of set-up plus every
// step's changes is the set of colliding pairs; a pair may be in both lists of
// one step when one of its boxes was replaced (it ended, then began again).
struct StepPairs {
    Output output = Output::pairs;
    std::vector<PairKey> pairs, begun, ended;

    bool events() const { return output == Output::events; }
    void clear() {
        pairs.clear();
        begun.clear();
        ended.clear();
    }
};

// Events for a method that finds every colliding pair anew each step, as an
// engine's contact map makes them (Chipmunk's arbiter set, say): each pair
// found is looked up in a hash set of the pairs of the last step and stamped;
// a pair not found this step has ended. O(pairs) a step. In pairs mode the
// pairs go straight to the output, and it costs nothing.
class PairTracker {
public:
    // Where this step's pairs go: out.pairs in pairs mode, the tracker's own
    // buffer, emptied, in events mode.
    std::vector<PairKey>& collect(StepPairs& out);
    // In events mode, the pairs collected since collect() against the last
    // step's: the new ones to out.begun, those no longer found to out.ended.
    void finish(StepPairs& out);

private:
    PairSet known;  // the pairs of the last step, each marked with the stamp of the step that found it
    std::vector<PairKey> found;
    std::uint32_t stamp = 0;
};

// The colliding pairs of two static boxes, which change only when static boxes
// come or go: a method finds them when they do and hands them over every step
// in pairs mode, their changes in events mode.
class StaticPairs {
public:
    const std::vector<PairKey>& all() const { return current; }
    // A pair found for a static box just added.
    void add(PairKey key);
    // Drops every pair of a box whose `gone` entry is nonzero. O(pairs).
    void dropBoxes(const std::vector<std::uint8_t>& gone);
    // The set becomes `pairs` (any order, each pair once); the changes are the difference.
    void assign(std::vector<PairKey> pairs);
    // Appends every pair (pairs mode) or the changes since the last hand-over (events mode).
    void handOver(StepPairs& out);

private:
    std::vector<PairKey> current, begun, ended;
};

// The bench's side of events mode: applies one hand-over to `set` (sorted,
// the pairs as the method has reported them): the ended pairs leave it, then
// the begun ones join. Returns what was wrong (a pair that ended but was not
// colliding, one that began but already was, one twice in a list), with a
// few of the pairs, or empty. Sorts both lists.
std::string applyEvents(std::vector<PairKey>& set, std::vector<PairKey>& begun, std::vector<PairKey>& ended);
