#include "scenario.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <stdexcept>

namespace {

// One in a hundred, and at least one box.
std::size_t onePercent(std::size_t n) { return std::min(n, std::max<std::size_t>(1, n / 100)); }

std::vector<std::uint32_t> allIds(std::size_t n) {
    std::vector<std::uint32_t> ids(n);
    std::iota(ids.begin(), ids.end(), 0u);
    return ids;
}

// Piles: unit boxes on a grid of this pitch overlap each of their eight
// neighbours by 1 - pitch on each axis they share; each is placed up to a
// tenth of that skin off the grid, and jitters by less than 1e-4 around its place.
constexpr float pileSkin = 0.01f;
constexpr float pileOffset = pileSkin / 10;
constexpr float jitterSpan = 0.9e-4f;  // the range of the offset on each axis: a step moves a box by less than 1e-4

// Below this many movers, waking the threads costs more than they save.
constexpr std::size_t threadedMovesMinimum = 16384;
constexpr std::size_t movePart = Workers::movePart;

float width(const Rect& r) { return r.maxX - r.minX; }
float height(const Rect& r) { return r.maxY - r.minY; }

Rect viewersWorld(std::size_t n) {
    return {0, 0, static_cast<float>(Workload::widthFor(n)), static_cast<float>(Workload::heightFor(n))};
}

// Every box's velocity, in world units per time unit, from two raw draws as
// the viewers draw them: -20 to 19.
float viewersVelocity(std::uint32_t raw) { return static_cast<float>(static_cast<int>(raw % 40) - 20); }

}  // namespace

const std::vector<ScenarioInfo>& Scenario::all() {
    static const std::vector<ScenarioInfo> scenarios = {
        {"viewers", "the viewers' world scaled to N boxes: sizes 0-99, velocities -20 to 19, bouncing off the walls"},
        {"metres", "the viewers' boxes scaled by 1/50 (up to 2 units), y up, the world centred on the origin"},
        {"large-units", "the viewers' boxes x100 (up to 9,900 units, coordinates up to 2e7 at 1e6 boxes)"},
        {"clustered", "4 dense Gaussian clusters (sigma 20 sqrt(N/4) units), each drifting at 50 units per time unit "
                      "through the viewers' world, otherwise empty"},
        {"mixed-sizes", "the viewers' boxes, 1% of them walls or pillars 20-50x the typical size (1,000-2,500 units, "
                        "at most half the world) long or tall"},
        {"static-heavy", "99% static tiles on a grid over the viewers' world (1 in 100 two cells wide, overlapping "
                         "its neighbour), 1% viewers' movers among them"},
        {"sparse", "the viewers' boxes with positions x10: a world of 100x the area"},
        {"teleport", "the viewers' boxes; 1% of them (velocity zero) jump to a random place every step"},
        {"churn", "the viewers' boxes; every step 1% of them, at random, are removed and as many new ones added in "
                  "their slots"},
        {"pile-rest", "a grid of unit boxes each overlapping its eight neighbours by a skin of 0.01 (four pairs a box), "
                      "at rest", Output::events},
        {"pile-jitter", "the pile, every box moved by less than 1e-4 of its size every step", Output::events},
        {"pile-wake", "the pile, a different random 1% of its boxes moved by less than 1e-4 of their size every step",
         Output::events},
        {"come-to-rest", "the viewers' boxes moving, all stopping at once in the third measured step, a random 1% "
                         "moving again from the sixth", Output::events},
        {"static-bulk", "static-heavy's 1% movers alone, its 99% static tiles all added in the first measured step",
         Output::events},
        {"mass-remove", "the viewers' boxes, every one removed in the first measured step and as many new ones added "
                        "in the second", Output::events},
    };
    return scenarios;
}

bool isScenario(const std::string& name) {
    const auto& known = Scenario::all();
    return std::any_of(known.begin(), known.end(), [&](const ScenarioInfo& s) { return s.name == name; });
}

Output defaultOutput(const std::string& name) {
    const auto& known = Scenario::all();
    const auto it = std::find_if(known.begin(), known.end(), [&](const ScenarioInfo& s) { return s.name == name; });
    return it == known.end() ? Output::events : it->output;
}

Scenario::Scenario(const std::string& name, std::size_t n, std::uint32_t seed, unsigned onset)
    : kind(name), draw(seed), onset(onset) {
    if (!isScenario(name)) {
        std::string names;
        for (const ScenarioInfo& s : all()) names += (names.empty() ? "" : ", ") + s.name;
        throw std::invalid_argument("unknown scenario '" + name + "'; there are: " + names);
    }
    const bool isPile = name.rfind("pile-", 0) == 0;
    if (name == "clustered") {
        clustered(n);
    } else if (name == "static-heavy" || name == "static-bulk") {
        staticHeavy(n);
    } else if (isPile) {
        pile(n);
    } else {
        fromViewers(n, seed);
        if (name == "metres") metres();
        if (name == "large-units") scale(100);
        if (name == "mixed-sizes") mixedSizes();
        if (name == "sparse") sparse();
        if (name == "teleport") {
            jumpers = distinctIds(onePercent(n), allIds(n));
            std::sort(jumpers.begin(), jumpers.end());
            for (std::uint32_t id : jumpers) current[id].velX = current[id].velY = 0;
        }
        if (name == "churn") replacements = onePercent(n);
        if (name == "come-to-rest") wakers = distinctIds(onePercent(n), allIds(n));
    }
    finish();
    if (isPile) {
        // Piles move only by jitter.
        movers.clear();
        shuffled = allIds(n);
        jitterCount = name == "pile-jitter" ? n : name == "pile-wake" ? onePercent(n) : 0;
        if (jitterCount < n) swapTargets.resize(jitterCount);
    }
    if (name == "static-bulk") {
        for (std::uint32_t id = 0; id < n; ++id) present[id] = !fixed[id];
        last.added.reserve(n);
    }
    if (name == "mass-remove") {
        last.removed.reserve(n);
        last.added.reserve(n);
        // The boxes that arrive after the removal are drawn here, where the
        // bench does not time them: nothing else of this scene draws until
        // then, so they are the same boxes, and the step that adds them
        // times the method's adds, not the bench's draws (six a box, several
        // times a step of the boxes moving). Kept for the scene's life, so
        // that no step lets go of them, within the time and the heap
        // measured.
        arrivals.reserve(n);
        for (std::size_t i = 0; i < n; ++i) arrivals.push_back(freshBox());
    }
    changesBoxSet = name == "static-bulk" || name == "mass-remove";
}

Scenario Scenario::replay(const std::string& path, const std::string& name) {
    Scenario s;
    s.kind = name;
    s.trace = TraceCursor(path);
    const TraceHeader& h = s.trace.header();
    s.current.assign(h.slots, BenchBox{0, 0, 0, 0, 0, 0});
    s.fixed.assign(h.slots, 0);
    s.present.assign(h.slots, 0);
    s.walls = h.world;
    s.dt = 1;
    s.changesBoxSet = h.changesBoxSet;
    s.typical = h.measures.typicalSize;
    s.tallOrdinary = h.measures.ordinaryHeight;
    // Step 0: the boxes at set-up.
    s.prepareStep();
    s.applyTraceStep();
    s.fixedCount = static_cast<std::size_t>(std::count(s.fixed.begin(), s.fixed.end(), 1));
    s.last.added.clear();
    return s;
}

Scenario Scenario::custom(std::vector<BenchBox> boxes, const Rect& world, float timeStep,
                          std::vector<std::uint8_t> isStatic, std::size_t replacements, std::uint32_t seed) {
    if (!isStatic.empty() && isStatic.size() != boxes.size())
        throw std::invalid_argument("Scenario::custom: " + std::to_string(isStatic.size()) + " static flags for " +
                                    std::to_string(boxes.size()) + " boxes");
    Scenario s;
    s.kind = "custom";
    s.draw.seed(seed);
    s.current = std::move(boxes);
    s.walls = world;
    s.dt = timeStep;
    s.fixed = std::move(isStatic);
    for (std::uint8_t& f : s.fixed) f = f != 0;
    s.replacements = replacements;
    s.finish();
    return s;
}

// Everything that follows from the boxes, the static flags and the jumpers.
void Scenario::finish() {
    fixed.resize(current.size());
    present.assign(current.size(), 1);
    for (std::uint32_t i = 0; i < current.size(); ++i) {
        fixedCount += fixed[i];
        if (!fixed[i] && !std::binary_search(jumpers.begin(), jumpers.end(), i)) movers.push_back(i);
    }
    if (replacements > 0) stamp.assign(current.size(), 0);
    // Sized once, so that no step allocates.
    last.moved.reserve(current.size());
    last.replaced.reserve(replacements);
    const BoxMeasures m = measureBoxes(current);
    typical = m.typicalSize;
    tallOrdinary = m.ordinaryHeight;
}

void Scenario::fromViewers(std::size_t n, std::uint32_t seed) {
    Workload workload(n, seed);
    current = std::move(workload.boxes);
    walls = workload.world();
    dt = workload.timeStep;
    // Motion draws continue the boxes' stream.
    draw.discard(static_cast<unsigned long long>(n) * Workload::drawsPerBox);
}

void Scenario::metres() {
    // x' = (x - W/2) / 50 and y' = (H/2 - y) / 50: the world becomes
    // [-W/100, W/100] x [-H/100, H/100], and y's edges swap.
    const float cx = width(walls) / 2, cy = height(walls) / 2;
    for (BenchBox& b : current) {
        const float minY = (cy - b.maxY) / 50, maxY = (cy - b.minY) / 50;
        b = {(b.minX - cx) / 50, minY, (b.maxX - cx) / 50, maxY, b.velX / 50, -b.velY / 50};
    }
    walls = {-cx / 50, -cy / 50, cx / 50, cy / 50};
}

void Scenario::scale(float factor) {
    for (BenchBox& b : current)
        b = {b.minX * factor, b.minY * factor, b.maxX * factor, b.maxY * factor, b.velX * factor, b.velY * factor};
    walls = {walls.minX * factor, walls.minY * factor, walls.maxX * factor, walls.maxY * factor};
}

void Scenario::sparse() {
    for (BenchBox& b : current) {
        const float w = b.maxX - b.minX, h = b.maxY - b.minY;
        b.minX *= 10;
        b.minY *= 10;
        b.maxX = b.minX + w;
        b.maxY = b.minY + h;
    }
    walls = {0, 0, walls.maxX * 10, walls.maxY * 10};
}

void Scenario::mixedSizes() {
    const std::vector<std::uint32_t> chosen = distinctIds(onePercent(current.size()), allIds(current.size()));
    for (std::size_t k = 0; k < chosen.size(); ++k) {
        BenchBox& b = current[chosen[k]];
        const auto length = static_cast<float>(50 * (20 + uniformBelow(31)));
        // Walls and pillars alternate; each keeps its low corner unless that
        // would put its far end past the wall.
        if (k % 2 == 0) {
            const float w = std::min(length, width(walls) / 2);
            b.minX = std::min(b.minX, walls.maxX - w);
            b.maxX = b.minX + w;
        } else {
            const float h = std::min(length, height(walls) / 2);
            b.minY = std::min(b.minY, walls.maxY - h);
            b.maxY = b.minY + h;
        }
    }
}

void Scenario::clustered(std::size_t n) {
    walls = viewersWorld(n);
    const std::size_t clusters = std::min<std::size_t>(4, std::max<std::size_t>(1, n));
    const float sigma = 20 * std::sqrt(static_cast<float>(n) / static_cast<float>(clusters));
    struct Cluster {
        float x, y, velX, velY;
    };
    std::vector<Cluster> centres;
    for (std::size_t c = 0; c < clusters; ++c) {
        // Centres at least three sigmas from the walls where the world allows.
        const float x = width(walls) / 2 + (unit() - 0.5f) * std::max(0.0f, width(walls) - 6 * sigma);
        const float y = height(walls) / 2 + (unit() - 0.5f) * std::max(0.0f, height(walls) - 6 * sigma);
        const float angle = 2 * std::numbers::pi_v<float> * unit();
        centres.push_back({x, y, 50 * std::cos(angle), 50 * std::sin(angle)});
    }
    current.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Cluster& c = centres[i % clusters];
        const auto w = static_cast<float>(draw() % 100), h = static_cast<float>(draw() % 100);
        const auto gx = static_cast<float>(normal()), gy = static_cast<float>(normal());
        const float x = std::clamp(c.x + sigma * gx - w / 2, 0.0f, walls.maxX - w);
        const float y = std::clamp(c.y + sigma * gy - h / 2, 0.0f, walls.maxY - h);
        // Each box wanders a little around its cluster's drift.
        const float vx = c.velX + viewersVelocity(draw()) / 4, vy = c.velY + viewersVelocity(draw()) / 4;
        current.push_back({x, y, x + w, y + h, vx, vy});
    }
}

void Scenario::staticHeavy(std::size_t n) {
    walls = viewersWorld(n);
    const std::size_t moving = onePercent(n), tiles = n - moving;
    const auto columns = static_cast<std::size_t>(
        std::max(1.0, std::ceil(std::sqrt(static_cast<double>(tiles) * width(walls) / height(walls)))));
    const std::size_t rows = std::max<std::size_t>(1, (tiles + columns - 1) / columns);
    const float pitchX = width(walls) / static_cast<float>(columns), pitchY = height(walls) / static_cast<float>(rows);
    current.reserve(n);
    fixed.assign(n, 0);
    for (std::size_t k = 0; k < tiles; ++k) {
        // A tile fills half to all of its cell from the cell's low corner, so
        // neighbours at most touch; a platform spans two cells.
        const float x = static_cast<float>(k % columns) * pitchX, y = static_cast<float>(k / columns) * pitchY;
        float w = pitchX * (0.5f + 0.5f * unit());
        const float h = pitchY * (0.5f + 0.5f * unit());
        if (uniformBelow(100) == 0) w = std::min(2 * w, walls.maxX - x);
        current.push_back({x, y, x + w, y + h, 0, 0});
        fixed[k] = 1;
    }
    for (std::size_t k = 0; k < moving; ++k) {
        const auto w = static_cast<float>(draw() % 100), h = static_cast<float>(draw() % 100);
        const float x = unit() * (walls.maxX - w), y = unit() * (walls.maxY - h);
        const float vx = viewersVelocity(draw()), vy = viewersVelocity(draw());
        current.push_back({x, y, x + w, y + h, vx, vy});
    }
}

void Scenario::pile(std::size_t n) {
    const auto columns = static_cast<std::size_t>(std::max(1.0, std::ceil(std::sqrt(static_cast<double>(n)))));
    const std::size_t rows = std::max<std::size_t>(1, (n + columns - 1) / columns);
    const float pitch = 1 - pileSkin;
    // Centred on the origin, where floats are finest.
    const float left = -static_cast<float>(columns) * pitch / 2, bottom = -static_cast<float>(rows) * pitch / 2;
    current.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        const float x = left + static_cast<float>(k % columns) * pitch + (unit() - 0.5f) * 2 * pileOffset;
        const float y = bottom + static_cast<float>(k / columns) * pitch + (unit() - 0.5f) * 2 * pileOffset;
        current.push_back({x, y, x + 1, y + 1, 0, 0});
    }
    rest = current;
    walls = {left - 1, bottom - 1, -left + 1, -bottom + 1};
}

float Scenario::unit() { return static_cast<float>(draw() >> 8) * (1.0f / 16777216.0f); }

double Scenario::normal() {
    // Box-Muller on two raw draws; u1 in (0, 1] keeps the logarithm finite.
    const double u1 = (static_cast<double>(draw()) + 1) / 4294967296.0;
    const double u2 = static_cast<double>(draw()) / 4294967296.0;
    return std::sqrt(-2 * std::log(u1)) * std::cos(2 * std::numbers::pi * u2);
}

std::vector<std::uint32_t> Scenario::distinctIds(std::size_t count, const std::vector<std::uint32_t>& from) {
    // A partial Fisher-Yates shuffle.
    std::vector<std::uint32_t> pool = from;
    count = std::min(count, pool.size());
    for (std::size_t i = 0; i < count; ++i)
        std::swap(pool[i], pool[i + uniformBelow(static_cast<std::uint32_t>(pool.size() - i))]);
    pool.resize(count);
    return pool;
}

BenchBox Scenario::freshBox() {
    const auto w = static_cast<float>(draw() % 100), h = static_cast<float>(draw() % 100);
    const auto x = walls.minX + static_cast<float>(uniformBelow(static_cast<std::uint32_t>(std::max(1.0f, width(walls) - w))));
    const auto y = walls.minY + static_cast<float>(uniformBelow(static_cast<std::uint32_t>(std::max(1.0f, height(walls) - h))));
    const float vx = viewersVelocity(draw()), vy = viewersVelocity(draw());
    return {x, y, x + w, y + h, vx, vy};
}

void Scenario::jump(BenchBox& b) {
    const float w = b.maxX - b.minX, h = b.maxY - b.minY;
    b.minX = walls.minX + unit() * (width(walls) - w);
    b.minY = walls.minY + unit() * (height(walls) - h);
    b.maxX = b.minX + w;
    b.maxY = b.minY + h;
}

void Scenario::replace() {
    const std::size_t count = std::min(replacements, movers.size());
    while (last.replaced.size() < count) {
        const std::uint32_t id = movers[uniformBelow(static_cast<std::uint32_t>(movers.size()))];
        if (stamp[id] == steps) continue;
        stamp[id] = steps;
        current[id] = freshBox();
        last.replaced.push_back(id);
    }
    std::erase_if(last.moved, [&](std::uint32_t id) { return stamp[id] == steps; });
}

// The scripted scenes' events, in steps counted from the onset.
void Scenario::script() {
    const auto t = static_cast<std::int64_t>(steps) - static_cast<std::int64_t>(onset);
    if (kind == "come-to-rest") {
        if (t == 3) movers.clear();
        if (t == 6) movers = wakers;
    } else if (kind == "static-bulk" && t == 1) {
        for (std::uint32_t id = 0; id < current.size(); ++id)
            if (fixed[id]) {
                present[id] = 1;
                last.added.push_back(id);
            }
    } else if (kind == "mass-remove" && t == 1) {
        movers.clear();
        for (std::uint32_t id = 0; id < current.size(); ++id) {
            present[id] = 0;
            last.removed.push_back(id);
        }
    } else if (kind == "mass-remove" && t == 2) {
        for (std::uint32_t id = 0; id < current.size(); ++id) {
            current[id] = arrivals[id];
            present[id] = 1;
            last.added.push_back(id);
        }
    } else if (kind == "mass-remove" && t == 3) {
        movers = allIds(current.size());  // the new boxes move from the step after the one that added them
    }
}

// Each jittering box goes to its place at rest plus a fresh offset, so that
// boxes never drift; listed when that changes it. The boxes that jitter
// are a partial shuffle's first `jitterCount`. The shuffle's draws come
// first, so that the swaps and the boxes, far apart in memory, are fetched
// ahead: the bench's own share of a step is then small beside the
// method's, as it is for every method alike.
void Scenario::jitter() {
    const std::size_t n = shuffled.size();
    constexpr std::size_t ahead = 16;
    if (jitterCount < n) {
        for (std::size_t i = 0; i < jitterCount; ++i)
            swapTargets[i] = static_cast<std::uint32_t>(i + uniformBelow(static_cast<std::uint32_t>(n - i)));
        for (std::size_t i = 0; i < jitterCount; ++i) {
            if (i + ahead < jitterCount) __builtin_prefetch(&shuffled[swapTargets[i + ahead]]);
            std::swap(shuffled[i], shuffled[swapTargets[i]]);
        }
    }
    for (std::size_t i = 0; i < jitterCount; ++i) {
        if (i + ahead < jitterCount) {
            __builtin_prefetch(&rest[shuffled[i + ahead]]);
            __builtin_prefetch(&current[shuffled[i + ahead]], 1);
        }
        const std::uint32_t id = shuffled[i];
        const float dx = (unit() - 0.5f) * jitterSpan, dy = (unit() - 0.5f) * jitterSpan;
        const BenchBox& r = rest[id];
        BenchBox& b = current[id];
        const BenchBox to{r.minX + dx, r.minY + dy, r.maxX + dx, r.maxY + dy, 0, 0};
        if (to.minX == b.minX && to.minY == b.minY && to.maxX == b.maxX && to.maxY == b.maxY) continue;
        b = to;
        last.moved.push_back(id);
    }
}

void Scenario::prepareStep() {
    if (!trace) return;
    if (!trace.file().next(trace.pending))
        throw std::logic_error("the trace " + kind + " has no step after step " + std::to_string(steps));
    // Sized here, so that the step does not allocate.
    last.removed.reserve(trace.pending.removed.size());
    last.added.reserve(trace.pending.added.size());
    last.moved.reserve(trace.pending.moved.size());
}

void Scenario::applyTraceStep() {
    const TraceStep& next = trace.pending;
    for (std::uint32_t slot : next.removed) {
        present[slot] = 0;
        last.removed.push_back(slot);
    }
    for (const TraceAdded& a : next.added) {
        current[a.slot] = {a.minX, a.minY, a.maxX, a.maxY, 0, 0};
        fixed[a.slot] = a.isStatic;
        present[a.slot] = 1;
        last.added.push_back(a.slot);
    }
    for (const TraceBox& m : next.moved) {
        BenchBox& b = current[m.slot];
        b.velX = (m.minX + m.maxX - b.minX - b.maxX) / 2;
        b.velY = (m.minY + m.maxY - b.minY - b.maxY) / 2;
        b.minX = m.minX;
        b.minY = m.minY;
        b.maxX = m.maxX;
        b.maxY = m.maxY;
        last.moved.push_back(m.slot);
    }
}

void Scenario::moveOn(Workers* team) {
    threads = team;
    // Sized here, so that no step allocates.
    const bool threaded = team != nullptr && team->count() > 1;
    movedParts.reserve(threaded ? current.size() : 0);
    partCounts.reserve(threaded ? current.size() / movePart + 1 : 0);
    partStarts.reserve(partCounts.capacity());
}

// Lists the movers that moved afresh in `moved`, in the movers' order.
void Scenario::moveMovers() {
    if (threads == nullptr || threads->count() == 1 || movers.size() < threadedMovesMinimum) {
        last.moved.clear();
        for (std::uint32_t id : movers)
            if (moveBox(current[id], walls, dt)) last.moved.push_back(id);
        return;
    }
    moveMoversOnThreads();
}

// The movers in parts of movePart, taken by the threads as they come free
// (a thread held up by another program's work delays a part, not a
// thread's share): each part moves its boxes and lists the ones that moved
// from its own offset in movedParts, and the lists are then joined in part
// order, which is the movers' order, as the serial loop lists them. `moved`
// keeps its size from the step before until it is resized, so that resizing
// writes only the ids it adds.
void Scenario::moveMoversOnThreads() {
    const std::size_t n = movers.size(), parts = (n + movePart - 1) / movePart;
    movedParts.resize(n);
    partCounts.resize(parts);
    partStarts.resize(parts);
    threads->parallelFor(parts, 1, [&](std::size_t from, std::size_t to, unsigned) {
        for (std::size_t p = from; p < to; ++p) {
            std::uint32_t* out = movedParts.data() + p * movePart;
            std::size_t count = 0;
            for (std::size_t i = p * movePart, end = std::min(n, i + movePart); i < end; ++i) {
                const std::uint32_t id = movers[i];
                out[count] = id;
                count += moveBox(current[id], walls, dt) ? 1 : 0;
            }
            partCounts[p] = count;
        }
    });
    std::size_t total = 0;
    for (std::size_t p = 0; p < parts; ++p) {
        partStarts[p] = total;
        total += partCounts[p];
    }
    last.moved.resize(total);
    threads->parallelFor(parts, 1, [&](std::size_t from, std::size_t to, unsigned) {
        for (std::size_t p = from; p < to; ++p)
            std::copy_n(movedParts.begin() + static_cast<std::ptrdiff_t>(p * movePart), partCounts[p],
                        last.moved.begin() + static_cast<std::ptrdiff_t>(partStarts[p]));
    });
}

void Scenario::step() {
    ++steps;
    last.replaced.clear();
    last.removed.clear();
    last.added.clear();
    if (trace) {
        last.moved.clear();
        return applyTraceStep();
    }
    script();
    moveMovers();
    jitter();
    for (std::uint32_t id : jumpers) {
        jump(current[id]);
        last.moved.push_back(id);
    }
    if (replacements > 0) replace();
}

std::vector<std::uint32_t> Scenario::presentIds(bool isStatic) const {
    std::vector<std::uint32_t> ids;
    for (std::uint32_t id = 0; id < current.size(); ++id)
        if (present[id] && (fixed[id] != 0) == isStatic) ids.push_back(id);
    return ids;
}

bool Scenario::staticChanged() const {
    const auto isFixed = [&](std::uint32_t id) { return fixed[id] != 0; };
    return std::any_of(last.removed.begin(), last.removed.end(), isFixed) ||
           std::any_of(last.added.begin(), last.added.end(), isFixed);
}

void Scenario::updateMovingList(std::vector<std::uint32_t>& moving) const {
    if (!last.removed.empty()) std::erase_if(moving, [&](std::uint32_t id) { return !present[id]; });
    for (std::uint32_t id : last.added)
        if (!fixed[id]) moving.push_back(id);
}

Scenario makeScenario(const std::string& name, std::size_t n, std::uint32_t seed, unsigned onset) {
    return Scenario(name, n, seed, onset);
}
