#pragma once

// The ground truth the engine's oracle tests check BandSweep against: every
// box kept beside the sweep with its options, every pair and every query hit
// found by testing each box directly.

#include "oracleBasics.h"

#include "bandSweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace oracle {

using korvel::detail::BandSweep;
using korvel::Box;
using korvel::BoxOptions;
using korvel::Filter;
using korvel::detail::Handle;
using korvel::detail::Pair;

struct Shape {
    Box box;
    Filter filter;
    std::uint64_t userData;
    bool isStatic;
};

using Key = std::pair<Handle, Handle>;
using PairRow = std::tuple<Handle, Handle, std::uint64_t, std::uint64_t>;

inline std::vector<PairRow> rows(const korvel::detail::PairList& list) {
    std::vector<PairRow> out;
    out.reserve(list.size());
    for (const Pair& p : list) out.emplace_back(p.a, p.b, p.userDataA, p.userDataB);
    return out;
}

inline std::string printRow(const PairRow& r) {
    return "(" + std::to_string(std::get<0>(r)) + "," + std::to_string(std::get<1>(r)) + " u" +
           std::to_string(std::get<2>(r)) + "," + std::to_string(std::get<3>(r)) + ")";
}

// Every box beside the sweep, changed through the same calls; step() checks
// the pairs, their user data, the events and the invariants after the step.
class Model {
public:
    explicit Model(BandSweep& sweep) : sweep(sweep) {}

    Handle add(const Box& box, const BoxOptions& options = {}) {
        const Handle h = sweep.add(box, options);
        EXPECT_EQ(live.count(h) + removed.count(h), 0u) << "handle " << h << " reused too early";
        live[h] = Shape{box, options.filter, options.userData, options.isStatic};
        return h;
    }
    void move(Handle h, const Box& box) {
        sweep.move(h, box);
        live.at(h).box = box;
    }
    void remove(Handle h) {
        sweep.remove(h);
        removed[h] = live.at(h);
        live.erase(h);
    }
    void setFilter(Handle h, const Filter& f) {
        sweep.setFilter(h, f);
        live.at(h).filter = f;
    }
    void setUserData(Handle h, std::uint64_t u) {
        sweep.setUserData(h, u);
        live.at(h).userData = u;
    }
    void setStatic(Handle h, bool s) {
        sweep.setStatic(h, s);
        live.at(h).isStatic = s;
    }

    // The live boxes and those removed since the last step.
    const Shape& shape(Handle h) const {
        const auto it = live.find(h);
        return it != live.end() ? it->second : removed.at(h);
    }

    std::vector<Key> expectedKeys() const {
        std::vector<Key> out;
        for (auto i = live.begin(); i != live.end(); ++i)
            for (auto j = std::next(i); j != live.end(); ++j)
                if (overlap(i->second.box, j->second.box) && agree(i->second.filter, j->second.filter))
                    out.emplace_back(i->first, j->first);
        return out;
    }
    std::vector<PairRow> withUserData(const std::vector<Key>& keys) const {
        std::vector<PairRow> out;
        out.reserve(keys.size());
        for (const auto& [a, b] : keys) out.emplace_back(a, b, shape(a).userData, shape(b).userData);
        return out;
    }

    // Steps the sweep and checks everything a step promises.
    void step(const std::string& where) {
        ASSERT_NO_THROW(sweep.step()) << where;
        check(where);
    }
    void check(const std::string& where) {
        ASSERT_NO_THROW(sweep.validate()) << where;
        const std::vector<Key> now = expectedKeys();
        std::vector<Key> begun, ended;
        std::set_difference(now.begin(), now.end(), last.begin(), last.end(), std::back_inserter(begun));
        std::set_difference(last.begin(), last.end(), now.begin(), now.end(), std::back_inserter(ended));
        std::string d = differences(withUserData(now), rows(sweep.pairs()), printRow);
        ASSERT_TRUE(d.empty()) << where << ": pairs: " << d;
        d = differences(withUserData(begun), rows(sweep.begun()), printRow);
        ASSERT_TRUE(d.empty()) << where << ": begun: " << d;
        d = differences(withUserData(ended), rows(sweep.ended()), printRow);
        ASSERT_TRUE(d.empty()) << where << ": ended: " << d;
        std::set<Handle> colliding;
        for (const auto& [a, b] : now) colliding.insert(a), colliding.insert(b);
        for (const auto& [h, s] : live) {
            ASSERT_EQ(sweep.isColliding(h), colliding.count(h) == 1) << where << " box " << h;
            ASSERT_EQ(sweep.isStatic(h), s.isStatic) << where << " box " << h;
            ASSERT_EQ(sweep.userData(h), s.userData) << where << " box " << h;
            const Filter f = sweep.filter(h);
            ASSERT_TRUE(f.category == s.filter.category && f.mask == s.filter.mask) << where << " box " << h;
            const Box& b = sweep.box(h);
            ASSERT_TRUE(b.minX == s.box.minX && b.minY == s.box.minY && b.maxX == s.box.maxX && b.maxY == s.box.maxY)
                << where << " box " << h;
        }
        ASSERT_EQ(sweep.size(), live.size()) << where;
        last = now;
        removed.clear();
        stepped = live;
    }

    BandSweep& sweep;
    std::map<Handle, Shape> live;
    std::map<Handle, Shape> removed;  // since the last step
    std::map<Handle, Shape> stepped;  // as of the last step: what queries see
    std::vector<Key> last;
};

}  // namespace oracle

namespace oracle {

// Coordinates on a grid of `scale` units from (offsetX, offsetY), so that
// every coordinate, and every difference the tests compute, is exact in
// float however large the offset.
struct Grid {
    float scale, offsetX, offsetY;
    int cells;        // the world is cells x cells
    int maxSize;      // box sides in cells, minSize..maxSize
    int minSize = 0;
    float x(double k) const { return toFloat(offsetX + static_cast<double>(scale) * k); }
    float y(double k) const { return toFloat(offsetY + static_cast<double>(scale) * k); }
    // Past the largest float, the largest float.
    static float toFloat(double v) {
        const double most = std::numeric_limits<float>::max();
        return static_cast<float>(std::clamp(v, -most, most));
    }
};

// What changes between two steps.
struct Mix {
    int boxes, steps;
    int movingPercent = 100;  // boxes that move at first
    int speed = 2;            // cells per step, at most, on each axis
    int samePercent = 0;      // of the boxes not moving, those moved to where they are
    int startStops = 0;       // boxes per step that stop, or start moving again
    int churn = 0;            // boxes removed and as many added per step
    int teleports = 0;        // boxes per step put anywhere
    int staticPercent = 0;    // boxes added static
    int toggles = 0;          // setStatic calls per step
    int staticMoves = 0;      // static boxes moved per step
    int filterPercent = 0;    // boxes added with a filter other than the default
    int filterChanges = 0;    // setFilter calls per step
    int userDataChanges = 0;  // setUserData calls per step
    bool hugeBoxes = false;   // a few boxes reaching from -1e30 to 1e30
    bool extremeBoxes = false;  // a few boxes reaching to the largest floats
    bool wideStatic = false;  // static floors from 1e6 cells away to a fortieth of a cell past a grid line
    int ulpPercent = 0;       // of the coordinates, those one ulp either side of their grid line
    int pausePercent = 0;     // rounds that pause the world: no change for one to four steps
};

// A seeded world on a grid, changed through a Model.
class World {
public:
    World(BandSweep& sweep, const Grid& grid, const Mix& mix, std::uint32_t seed)
        : model(sweep), grid(grid), mix(mix), draw(seed) {
        for (int i = 0; i < mix.boxes; ++i) addOne();
        if (mix.hugeBoxes) {
            const float big = 1e30f;
            addHuge(Box{-big, -big, big, big}, 0);
            addHuge(Box{-big, grid.y(grid.cells / 3), big, grid.y(grid.cells / 3 + 2)}, 1);
            addHuge(Box{grid.x(grid.cells / 2), -big, grid.x(grid.cells / 2 + 1), big}, 2);
        }
        if (mix.extremeBoxes)
            for (const int kind : {Everything, TallColumn, LongRow}) addSpecial(kind, grid.cells / 2, grid.cells / 3, true, false);
        if (mix.wideStatic)
            for (int k = 1; k <= 3; ++k) addSpecial(Floor, k * grid.cells / 4, (4 - k) * grid.cells / 4, false, true);
    }

    Filter randomFilter() {
        if (!draw.percent(mix.filterPercent)) return Filter{};
        return Filter{std::uint64_t{1} << draw.below(4), draw.percent(20) ? ~std::uint64_t{0} : draw.raw() & 15u};
    }
    std::uint64_t randomUserData() { return std::uint64_t{draw.raw()} << 32 | draw.raw(); }

    void addOne() {
        const int sizes = grid.maxSize - grid.minSize + 1;
        Cells c{draw.below(grid.cells), draw.below(grid.cells), grid.minSize + draw.below(sizes), grid.minSize + draw.below(sizes),
                draw.below(2 * mix.speed + 1) - mix.speed, draw.below(2 * mix.speed + 1) - mix.speed,
                draw.percent(mix.movingPercent), -1};
        if (mix.ulpPercent > 0)
            for (int& n : c.ulps) n = draw.percent(mix.ulpPercent) ? 2 * draw.below(2) - 1 : 0;
        const BoxOptions options{randomUserData(), randomFilter(), draw.percent(mix.staticPercent)};
        cells[model.add(boxOf(c), options)] = c;
    }
    void addHuge(const Box& box, int kind) {
        Cells c{};
        c.huge = kind;
        c.x = grid.cells / 2;
        c.y = grid.cells / 3;
        c.moving = kind != 0;
        c.vx = kind == 2 ? 1 : 0;
        c.vy = kind == 1 ? 1 : 0;
        cells[model.add(box, BoxOptions{randomUserData(), Filter{}, false})] = c;
    }
    // One of the kinds past the huge ones, its place in cells (x, y).
    void addSpecial(int kind, int x, int y, bool moving, bool isStatic) {
        Cells c{};
        c.huge = kind;
        c.x = x;
        c.y = y;
        c.moving = moving;
        c.vx = kind == TallColumn ? 1 : 0;
        c.vy = kind == LongRow ? 1 : 0;
        cells[model.add(boxOf(c), BoxOptions{randomUserData(), Filter{}, isStatic})] = c;
    }

    Handle anyLive() {
        auto it = model.live.begin();
        std::advance(it, draw.below(static_cast<int>(model.live.size())));
        return it->first;
    }

    // One round of changes between two steps.
    void change() {
        if (pausedFor > 0) return void(--pausedFor);
        if (mix.pausePercent > 0 && draw.percent(mix.pausePercent)) return void(pausedFor = draw.below(4));
        for (auto& [h, c] : cells) {
            const bool isStatic = model.live.at(h).isStatic;
            if (c.moving && !isStatic) {
                advance(c);
                model.move(h, boxOf(c));
            } else if (draw.percent(mix.samePercent)) {
                model.move(h, model.live.at(h).box);
            }
        }
        for (int i = 0; i < mix.startStops && !cells.empty(); ++i) {
            Cells& c = cells.at(anyLive());
            c.moving = !c.moving;
        }
        for (int i = 0; i < mix.staticMoves && !cells.empty(); ++i) {
            const Handle h = anyLive();
            if (!model.live.at(h).isStatic) continue;
            advance(cells.at(h));
            model.move(h, boxOf(cells.at(h)));
        }
        for (int i = 0; i < mix.teleports && !cells.empty(); ++i) {
            const Handle h = anyLive();
            Cells& c = cells.at(h);
            if (c.huge >= 0) continue;
            c.x = draw.below(grid.cells);
            c.y = draw.below(grid.cells);
            model.move(h, boxOf(c));
        }
        for (int i = 0; i < mix.toggles && !cells.empty(); ++i) {
            const Handle h = anyLive();
            model.setStatic(h, !model.live.at(h).isStatic);
        }
        for (int i = 0; i < mix.filterChanges && !cells.empty(); ++i) model.setFilter(anyLive(), randomFilter());
        for (int i = 0; i < mix.userDataChanges && !cells.empty(); ++i) model.setUserData(anyLive(), randomUserData());
        for (int i = 0; i < mix.churn && !cells.empty(); ++i) {
            const Handle h = anyLive();
            model.remove(h);
            cells.erase(h);
            addOne();
        }
    }

    Model model;
    Grid grid;
    Mix mix;
    Draws draw;

private:
    // The kinds of boxes off the grid, past the huge ones (0 to 2).
    enum Special { Floor = 3, Everything, TallColumn, LongRow };
    struct Cells {
        int x, y, w, h, vx, vy;
        bool moving;
        int huge;         // -1 on the grid, else which of the huge or special boxes
        int ulps[4]{};    // -1, 0 or 1: the ulps off the grid of minX, minY, maxX, maxY
    };
    int pausedFor = 0;  // rounds of the pause left
    void advance(Cells& c) {
        if (c.x + c.vx < -4 || c.x + c.w + c.vx > grid.cells + 4) c.vx = -c.vx;
        if (c.y + c.vy < -4 || c.y + c.h + c.vy > grid.cells + 4) c.vy = -c.vy;
        c.x += c.vx;
        c.y += c.vy;
    }
    Box boxOf(const Cells& c) const {
        const float big = 1e30f;
        switch (c.huge) {
            case 0: return Box{-big, -big, big, big};
            case 1: return Box{-big, grid.y(c.y), big, grid.y(c.y + 2)};
            case 2: return Box{grid.x(c.x), -big, grid.x(c.x + 1), big};
            case Floor: return Box{grid.x(-1e6), grid.y(c.y), grid.x(c.x + 1.0 / 40), grid.y(c.y + 1)};
            case Everything: return Box{-most, -most, most, most};
            case TallColumn: return Box{grid.x(c.x), -most, grid.x(c.x + 1), most};
            case LongRow: return Box{-most, grid.y(c.y), most, grid.y(c.y + 2)};
            default: return offGrid(Box{grid.x(c.x), grid.y(c.y), grid.x(c.x + c.w), grid.y(c.y + c.h)}, c.ulps);
        }
    }
    static Box offGrid(Box b, const int (&ulps)[4]) {
        float* const v[4] = {&b.minX, &b.minY, &b.maxX, &b.maxY};
        for (int i = 0; i < 4; ++i)
            if (ulps[i] != 0) *v[i] = std::nextafter(*v[i], ulps[i] * most);
        if (b.minX > b.maxX) std::swap(b.minX, b.maxX);
        if (b.minY > b.maxY) std::swap(b.minY, b.maxY);
        return b;
    }
    static constexpr float most = std::numeric_limits<float>::max();
    std::map<Handle, Cells> cells;
};

// A seeded world of a mix of changes on a grid, with fixed bands or automatic
// ones (bandHeight 0), checked against the model after every step.
struct Scene {
    const char* name;
    Grid grid;
    float bandHeight;  // 0: automatic
    Mix mix;
};

inline void runOnSeeds(const Scene& s, std::uint32_t seeds) {
    for (std::uint32_t seed = 1; seed <= seeds; ++seed) {
        auto sweep = s.bandHeight > 0 ? std::make_unique<BandSweep>(s.bandHeight) : std::make_unique<BandSweep>();
        World w(*sweep, s.grid, s.mix, seed);
        for (int step = 0; step < s.mix.steps; ++step) {
            const std::string where = std::string(s.name) + " seed " + std::to_string(seed) + " step " + std::to_string(step);
            ASSERT_NO_FATAL_FAILURE(w.model.step(where));
            w.change();
        }
    }
}

}  // namespace oracle
