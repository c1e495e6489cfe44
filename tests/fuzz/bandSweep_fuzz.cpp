// Random sequences of add, move, remove, setStatic, setFilter, setUserData,
// queries, casts and step on BandSweep, with narrow bands or the automatic
// layout (boxes of spread sizes, so that it chooses again), checked after
// every step against every pair tested directly, and every query and cast
// against every box as of the last step.

#include "bandSweep.h"

#include "../korvel/segmentTruth.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

namespace {

using korvel::detail::BandSweep;
using korvel::Box;
using korvel::Filter;
using korvel::detail::Handle;

// Aborting makes libFuzzer record the input as a crash, so a broken rule ends the run at the first
// check that sees it.
void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
}

// The model's record of one box. Whether the box is static is not kept, so the expected pairs,
// queries and casts take no account of it.
struct Shape {
    Box box;
    Filter filter;
    std::uint64_t userData;
};

// Strict on both axes: x ranges [0, 10] and [10, 20] fail on 10 < 10, so boxes that share just an
// edge do not overlap.
bool overlap(const Box& a, const Box& b) {
    return a.minX < b.maxX && b.minX < a.maxX && a.minY < b.maxY && b.minY < a.maxY;
}
// Both directions must pass. A filter whose mask is 0 agrees with nothing, not even with a box
// whose own mask has all bits set.
bool agree(const Filter& a, const Filter& b) { return (a.category & b.mask) != 0 && (b.category & a.mask) != 0; }

using Key = std::pair<Handle, Handle>;

class Run {
public:
    // One first byte in four picks the automatic layout; the rest pick a fixed one with a first
    // argument from 0.5 to 4 in halves. take() works here because data, size and next are
    // initialised before the body runs.
    Run(const std::uint8_t* data, std::size_t size) : data(data), size(size) {
        const int layout = take() % 4;
        sweep = layout == 0 ? std::make_unique<BandSweep>() : std::make_unique<BandSweep>(static_cast<float>(1 + take() % 8) / 2, -2);
        sweep->setThreads(1 + take() % 2, 0);
    }

    // Each turn consumes at least the byte that picks the operation, so the loop ends. The guards
    // on live keep pick() from taking a remainder by zero. The closing step checks whatever
    // changed since the last one, and gives an empty input one step too.
    void operator()() {
        while (next < size) {
            switch (take() % 10) {
                case 0: add(); break;
                case 1: if (!live.empty()) move(); break;
                case 2: if (!live.empty()) remove(); break;
                // Nothing is written to the model here: the pairs expected at the next step must
                // come out the same whichever way this is set.
                case 3: if (!live.empty()) { const Handle h = pick(); sweep->setStatic(h, take() % 2); } break;
                case 4: if (!live.empty()) { const Handle h = pick(); live[h].filter = filter(); sweep->setFilter(h, live[h].filter); } break;
                case 5: if (!live.empty()) { const Handle h = pick(); live[h].userData = take(); sweep->setUserData(h, live[h].userData); } break;
                case 6: query(); break;
                case 7: cast(); break;
                case 8: if (!live.empty()) resize(); break;
                default: step(); break;
            }
        }
        step();
    }

private:
    // Past the end of the input it yields 0, so an operation cut short still completes with valid
    // arguments.
    int take() { return next < size ? data[next++] : 0; }
    // From -4 to 27.5 in halves. These are exact in float, so edges often meet exactly and the
    // strict comparisons get exercised.
    float coordinate() { return static_cast<float>(take() % 64) / 2 - 4; }
    // Half the byte values give the default filter. The others combine one of three bits with any
    // three-bit value: 128 gives 4 and 0, which agrees with nothing, while 255 gives 1 and 7.
    Filter filter() {
        const int f = take();
        return f < 128 ? Filter{} : Filter{std::uint64_t{1} << (f % 3), static_cast<std::uint64_t>(f >> 2) & 7u};
    }
    // Picks by position in handle order. live must not be empty.
    Handle pick() { return std::next(live.begin(), take() % static_cast<int>(live.size()))->first; }
    // Sizes spread over a factor of 64, so that the automatic layout has
    // reason to choose again as they change.
    float size1() { return static_cast<float>(take() % 12) / 2 * static_cast<float>(1 << (2 * (take() % 4))) / 8; }

    // At most 48 boxes keep the test of every pair in step() small, 48 * 47 / 2 = 1128 pairs.
    // Braces evaluate left to right, so the width is drawn before the height; sizes may be 0.
    void add() {
        if (live.size() >= 48) return;
        const float x = coordinate(), y = coordinate();
        const Box b{x, y, x + size1(), y + size1()};
        const Shape s{b, filter(), static_cast<std::uint64_t>(take())};
        live[sweep->add(b, korvel::BoxOptions{s.userData, s.filter, take() % 4 == 0})] = s;
    }
    // Shifts by -2 to 2 in halves, including not at all. The model is changed through the
    // reference first, and the sweep then gets the same values. Several moves may fall between two
    // steps; just the last position counts.
    void move() {
        const Handle h = pick();
        Box& b = live[h].box;
        const float dx = static_cast<float>(take() % 9) / 2 - 2, dy = static_cast<float>(take() % 9) / 2 - 2;
        b = {b.minX + dx, b.minY + dy, b.maxX + dx, b.maxY + dy};
        sweep->move(h, b);
    }
    // Keeps the low corner and draws a new size, going through the sweep's move(), which takes a
    // whole box.
    void resize() {
        const Handle h = pick();
        Box& b = live[h].box;
        b = {b.minX, b.minY, b.minX + size1(), b.minY + size1()};
        sweep->move(h, b);
    }
    // The shape is copied to removed before it is erased, because queries, casts and ended pairs
    // may still name this handle until the next step has been checked.
    void remove() {
        const Handle h = pick();
        sweep->remove(h);
        removed[h] = live[h];
        live.erase(h);
    }
    // Queries see the boxes where they were at the last step, with their
    // options as they are now; a box removed since, with those it had.
    const Shape& now(Handle h) const {
        // The lookup needs a handle to be in at most one of the two maps, which holds as long as
        // the sweep does not give out a removed handle again before the next step. A handle in
        // neither makes at() throw, which ends the run as well.
        const auto it = live.find(h);
        return it != live.end() ? it->second : removed.at(h);
    }
    std::uint64_t userDataOf(Handle h) const { return now(h).userData; }

    // Expected hits mix two times: the box comes from stepped, the filter and user data from
    // now(). Before the first step stepped is empty, so no hit is expected.
    void query() {
        const float x = coordinate(), y = coordinate();
        const Box area{x, y, x + static_cast<float>(take() % 16) / 2, y + static_cast<float>(take() % 16) / 2};
        const Filter match = take() % 2 ? korvel::everyBox : filter();
        std::vector<korvel::detail::QueryHit> hits;
        sweep->query(area, hits, match);
        std::set<std::pair<Handle, std::uint64_t>> got, expected;
        for (const auto& hit : hits) got.insert({hit.handle, hit.userData});
        for (const auto& [h, s] : stepped)
            if (overlap(area, s.box) && agree(match, now(h).filter)) expected.insert({h, userDataOf(h)});
        // The sets drop duplicates, so comparing the count with the raw list is what catches a box
        // reported twice.
        require(got == expected && got.size() == hits.size(), "query as of the last step");
    }
    void cast() {
        const float x0 = coordinate(), y0 = coordinate();
        const int kind = take() % 4;  // any slope, along x, along y, zero length
        const float x1 = kind == 2 || kind == 3 ? x0 : coordinate(), y1 = kind == 1 || kind == 3 ? y0 : coordinate();
        const Filter match = take() % 2 ? korvel::everyBox : filter();
        std::vector<korvel::detail::RayHit> hits;
        sweep->rayCast(x0, y0, x1, y1, hits, match);
        std::set<Handle> got, expected;
        for (std::size_t i = 0; i < hits.size(); ++i) {
            got.insert(hits[i].handle);
            require(hits[i].userData == userDataOf(hits[i].handle), "cast user data");
            require(hits[i].fraction >= 0 && hits[i].fraction <= 1, "cast fraction in [0, 1]");
            // Strictly increasing order also rules out the same handle twice at one fraction.
            // Equal fractions arise when boxes share an entry edge.
            if (i > 0)
                require(hits[i - 1].fraction < hits[i].fraction ||
                            (hits[i - 1].fraction == hits[i].fraction && hits[i - 1].handle < hits[i].handle),
                        "casts sorted by fraction, then handle");
        }
        for (const auto& [h, s] : stepped)
            if (agree(match, now(h).filter) && oracle::segmentEntry(s.box, x0, y0, x1, y1).has_value()) expected.insert(h);
        require(got == expected && got.size() == hits.size(), "cast as of the last step");
        const auto first = sweep->rayCastFirst(x0, y0, x1, y1, match);
        require(first.has_value() == !hits.empty(), "rayCastFirst finds a hit when rayCast does");
        // hits[0] exists here, since the check above has tied first to a non-empty list. Fractions
        // must be equal exactly, not just close.
        if (first) require(first->handle == hits[0].handle && first->fraction == hits[0].fraction, "rayCastFirst is the first");
    }

    // The order matters: the sweep steps and validates itself, its results are compared with the
    // model, and the model's per-step state is replaced last, because the comparisons still need
    // last and removed.
    void step() {
        sweep->step();
        try {
            sweep->validate();
        } catch (const std::logic_error& e) {
            std::fprintf(stderr, "%s\n", e.what());
            require(false, "validate");
        }
        // The map runs in ascending handle order, so each pair has its lower handle first; the
        // sweep must report its pairs the same way round to match.
        std::set<Key> truth;
        for (auto i = live.begin(); i != live.end(); ++i)
            for (auto j = std::next(i); j != live.end(); ++j)
                if (overlap(i->second.box, j->second.box) && agree(i->second.filter, j->second.filter))
                    truth.insert({i->first, j->first});
        std::set<Key> got, begun, ended;
        for (const auto& p : sweep->pairs()) {
            got.insert({p.a, p.b});
            require(p.userDataA == userDataOf(p.a) && p.userDataB == userDataOf(p.b), "pair user data");
        }
        for (const auto& p : sweep->begun()) begun.insert({p.a, p.b});
        // An ended pair may name a box removed since the last step; userDataOf() then finds its
        // data in removed.
        for (const auto& p : sweep->ended()) {
            ended.insert({p.a, p.b});
            require(p.userDataA == userDataOf(p.a) && p.userDataB == userDataOf(p.b), "ended pair user data");
        }
        require(got == truth && got.size() == sweep->pairs().size(), "pair set");
        // A pair present in both steps must have neither event, one new in truth must have begun,
        // and one gone from it must have ended.
        for (const auto& p : truth) require(begun.count(p) == (last.count(p) == 0), "begin events");
        for (const auto& p : last) require(ended.count(p) == (truth.count(p) == 0), "end events");
        require(begun.size() + ended.size() == sweep->begun().size() + sweep->ended().size(), "no duplicate events");
        for (const auto& [h, s] : live) {
            bool colliding = false;
            for (const auto& p : truth) colliding = colliding || p.first == h || p.second == h;
            require(sweep->isColliding(h) == colliding, "colliding state");
        }
        // From here on, queries are answered from this step's boxes. removed can be emptied
        // because the pairs of those boxes have ended, and their handles may now be given out
        // again.
        last = truth;
        removed.clear();
        stepped = live;
    }

    // Not owned: the buffer must outlive the Run, which lives within one call of the entry point.
    const std::uint8_t* data;
    std::size_t size, next = 0;
    std::unique_ptr<BandSweep> sweep;
    // live changes with each operation, removed collects what left since the last step, and
    // stepped is the copy of live taken at that step.
    std::map<Handle, Shape> live, removed, stepped;
    std::set<Key> last;
};

}  // namespace

// Called by libFuzzer once per input. A fresh Run each time keeps one input's boxes from affecting
// the next, so a failing input repeats by itself.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Run run(data, size);
    run();
    return 0;
}
