// Box pruning in its modern published form (Terdiman's "box pruning
// revisited"): the boxes sorted by low X once per step, then a branch-free
// SSE2 sweep along X that tests both axes in the four lanes of one compare.
// The boxes are split into buckets by where they lie on Y, so that a sweep
// meets only the boxes of its own bucket; the pairs across buckets come from
// bipartite sweeps of each bucket's boxes that reach into the next one.
//
// Static boxes are kept apart, as a user of box pruning keeps static geometry
// apart: sorted into strips of Y by low Y and each strip by low X, their own
// pairs found, once (and again whenever static boxes come or go); each step
// each moving box is tested against the static strips it reaches, from a
// binary search on low X, so that a step costs in proportion to the moving
// boxes. Boxes that are replaced, added or jump are simply where they now
// are: the sort starts from last step's order and falls back to a radix sort
// when too much has changed. Box pruning finds every pair anew each step: the
// pairs that began and ended come from a hash set of the last step's.

#include "method.h"
#include "workers.h"

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <utility>

namespace {

// A box as the sweep reads it. Boxes a and b overlap strictly on both axes
// exactly when, lane by lane, (b.minX, b.minY, -b.maxX, -b.maxY) is below
// (a.maxX, a.maxY, -a.minX, -a.minY): negation is exact, so one compare of
// four floats is the whole test.
struct alignas(16) Packed {
    float minX, minY, negMaxX, negMaxY;
};

Packed pack(const BenchBox& b) { return {b.minX, b.minY, -b.maxX, -b.maxY}; }

__m128 queryOf(const Packed& a) {
    const __m128 box = _mm_load_ps(&a.minX);
    return _mm_sub_ps(_mm_setzero_ps(), _mm_shuffle_ps(box, box, _MM_SHUFFLE(1, 0, 3, 2)));
}

bool hits(const Packed& b, __m128 query) { return _mm_movemask_ps(_mm_cmplt_ps(_mm_load_ps(&b.minX), query)) == 15; }

// Each bucket's run of boxes is followed by this many sentinels, whose low X
// ends every sweep, so the unrolled sweep reads ahead without bounds checks.
constexpr std::size_t sentinels = 4;
constexpr float endOfRun = std::numeric_limits<float>::infinity();
constexpr Packed sentinel{endOfRun, endOfRun, endOfRun, endOfRun};

// Float bits ordered as unsigned integers.
std::uint32_t sortable(float v) {
    std::uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    return u ^ (static_cast<std::uint32_t>(static_cast<std::int32_t>(u) >> 31) | 0x80000000u);
}

// One bucket's boxes, sorted by low X, as spans into the shared arrays.
struct Bucket {
    const Packed* boxes;
    const std::uint32_t* ids;
    std::size_t size;
};

// The pairs one thread finds, and the positions of the hits of its current
// sweep: the sweep writes every candidate's position and advances only on a
// hit, so it never branches on the test.
struct Finder {
    std::vector<PairKey> pairs;
    std::vector<std::uint32_t> found;

    void reserve(std::size_t candidates) {
        if (found.size() < candidates + sentinels) found.resize(candidates + sentinels);
    }

    // Tests query against run.boxes[j, ...) while their low X is below maxX,
    // and keeps the pairs with id.
    void sweep(std::uint32_t id, const Packed& a, __m128 query, const Bucket& run, std::size_t j) {
        reserve(run.size);
        const float maxX = -a.negMaxX;
        std::uint32_t* out = found.data();
        std::size_t count = 0;
        const Packed* boxes = run.boxes;
        // The boxes are sorted, so when the fourth one ahead starts before
        // maxX, all four do.
        for (; boxes[j + 3].minX < maxX; j += 4) {
            out[count] = static_cast<std::uint32_t>(j);
            count += hits(boxes[j], query);
            out[count] = static_cast<std::uint32_t>(j + 1);
            count += hits(boxes[j + 1], query);
            out[count] = static_cast<std::uint32_t>(j + 2);
            count += hits(boxes[j + 2], query);
            out[count] = static_cast<std::uint32_t>(j + 3);
            count += hits(boxes[j + 3], query);
        }
        for (; boxes[j].minX < maxX; ++j) {
            out[count] = static_cast<std::uint32_t>(j);
            count += hits(boxes[j], query);
        }
        for (std::size_t k = 0; k < count; ++k) pairs.push_back(pairKey(id, run.ids[out[k]]));
    }

    // Every pair within one run.
    void complete(const Bucket& run) {
        for (std::size_t i = 0; i < run.size; ++i)
            sweep(run.ids[i], run.boxes[i], queryOf(run.boxes[i]), run, i + 1);
    }

    // Every pair of a box of `a` with a box of `b`: each box of one run sweeps
    // the other run from its own low X; ties of low X go to the first pass.
    void bipartite(const Bucket& a, const Bucket& b) {
        std::size_t start = 0;
        for (std::size_t i = 0; i < a.size; ++i) {
            while (b.boxes[start].minX < a.boxes[i].minX) ++start;
            sweep(a.ids[i], a.boxes[i], queryOf(a.boxes[i]), b, start);
        }
        start = 0;
        for (std::size_t i = 0; i < b.size; ++i) {
            while (a.boxes[start].minX <= b.boxes[i].minX) ++start;
            sweep(b.ids[i], b.boxes[i], queryOf(b.boxes[i]), a, start);
        }
    }
};

// Y strips counted from `lowest`, the strip of y monotonic in y. In double,
// as are the margins below: a margin padded a little in double is never
// short of the float distance it stands for.
struct Strips {
    double lowest = 0, inverse = 1;
    std::size_t count = 1;

    std::uint32_t of(double y) const {
        const double s = std::clamp((y - lowest) * inverse, 0.0, static_cast<double>(count - 1));
        return static_cast<std::uint32_t>(s);
    }
};

constexpr double padded(double margin) { return margin * (1 + 1e-9); }

// The static boxes, laid out once: a run per strip of the boxes whose low Y
// lies in it, sorted by low X and ended by sentinels.
class StaticSet {
public:
    void build(const std::vector<BenchBox>& boxes, const std::vector<std::uint32_t>& ids) {
        double highest = -std::numeric_limits<double>::infinity();
        tallest = 0;
        strips.lowest = std::numeric_limits<double>::infinity();
        for (std::uint32_t id : ids) {
            strips.lowest = std::min<double>(strips.lowest, boxes[id].minY);
            highest = std::max<double>(highest, boxes[id].maxY);
            tallest = std::max(tallest, double{boxes[id].maxY} - boxes[id].minY);
        }
        tallest = padded(tallest);
        // Strips of about 64 boxes, and no lower than the tallest box, so that
        // a moving box looks into few of them.
        const double span = ids.empty() ? 0 : highest - strips.lowest;
        const double height = std::max({tallest, span * 64 / static_cast<double>(std::max<std::size_t>(ids.size(), 1)),
                                        std::numeric_limits<double>::min()});
        strips.inverse = 1 / height;
        strips.count = ids.empty() ? 1 : std::min<std::size_t>(ids.size(), static_cast<std::size_t>(span / height) + 1);
        std::vector<std::uint32_t> sorted = ids;
        std::sort(sorted.begin(), sorted.end(), [&](std::uint32_t a, std::uint32_t b) {
            return boxes[a].minX < boxes[b].minX || (boxes[a].minX == boxes[b].minX && a < b);
        });
        std::vector<std::size_t> fill(strips.count + 1, 0);
        for (std::uint32_t id : sorted) ++fill[strips.of(boxes[id].minY) + 1];
        start.assign(strips.count + 1, 0);
        for (std::size_t s = 0; s < strips.count; ++s) start[s + 1] = start[s] + fill[s + 1] + sentinels;
        packed.assign(start.back(), sentinel);
        packedIds.assign(start.back(), 0);
        widest.assign(strips.count, 0);
        std::fill(fill.begin(), fill.end(), 0);
        for (std::uint32_t id : sorted) {
            const std::uint32_t s = strips.of(boxes[id].minY);
            const std::size_t to = start[s] + fill[s]++;
            packed[to] = pack(boxes[id]);
            packedIds[to] = id;
            widest[s] = std::max(widest[s], padded(double{boxes[id].maxX} - boxes[id].minX));
        }
    }

    bool empty() const { return packed.empty() || start.back() == strips.count * sentinels; }

    // Every static box that box `a` (id `id`) overlaps, into finder.pairs: in
    // each strip whose boxes can reach a's Y range, from the first box whose
    // low X is within that strip's widest box of a's low X.
    void meet(std::uint32_t id, const Packed& a, Finder& finder) const {
        const __m128 query = queryOf(a);
        const std::uint32_t first = strips.of(a.minY - tallest), last = strips.of(-double{a.negMaxY});
        for (std::uint32_t s = first; s <= last; ++s) {
            const Bucket run = bucket(s);
            const double from = a.minX - widest[s];
            const Packed* begin = std::partition_point(run.boxes, run.boxes + run.size,
                                                       [&](const Packed& b) { return b.minX <= from; });
            finder.sweep(id, a, query, run, static_cast<std::size_t>(begin - run.boxes));
        }
    }

    // The pairs of two static boxes, each once.
    std::vector<PairKey> ownPairs() const {
        Finder finder;
        for (std::size_t s = 0; s < strips.count; ++s) {
            const Bucket run = bucket(s);
            for (std::size_t i = 0; i < run.size; ++i) meet(run.ids[i], run.boxes[i], finder);
        }
        // Each pair came from both of its boxes, and each box met itself.
        std::vector<PairKey>& pairs = finder.pairs;
        std::erase_if(pairs, [](PairKey k) { return firstOf(k) == secondOf(k); });
        std::sort(pairs.begin(), pairs.end());
        pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
        return pairs;
    }

private:
    Bucket bucket(std::size_t s) const {
        return {packed.data() + start[s], packedIds.data() + start[s], start[s + 1] - start[s] - sentinels};
    }

    Strips strips;
    double tallest = 0;
    std::vector<std::size_t> start;
    std::vector<Packed> packed;
    std::vector<std::uint32_t> packedIds;
    std::vector<double> widest;  // per strip
};

class BoxPruningMethod : public Method {
public:
    explicit BoxPruningMethod(unsigned threads) : workers(threads) {}

    std::string name() const override { return "box-pruning"; }
    std::string settings() const override {
        return "sorted by low X from last step's order (insertion, or a 3-pass radix sort past " +
               std::to_string(movesPerBox) + " moves a box), SSE2 sweep testing X and Y in one compare, "
               "buckets of Y strips " + std::to_string(stripInTallest) +
               "x the tallest box; every phase but the final sort check on the given threads from " +
               std::to_string(parallelMinimum) + " moving boxes; static boxes sorted in strips of Y when they come "
               "or go, their pairs found then, each moving box tested against the strips it reaches; events from "
               "each step's pairs in a hash set of the last step's";
    }
    bool usesThreads() const override { return true; }
    bool ranThreaded(std::size_t n, unsigned count) const override { return count > 1 && n >= parallelMinimum; }

    void setUp(const Scenario& scenario, StepPairs& out) override {
        order = scenario.presentIds(false);
        buildStatic(scenario);
        finders.resize(workers.count());
        statics.handOver(out);
    }

    void step(const Scenario& scenario, StepPairs& out) override {
        scenario.updateMovingList(order);
        if (scenario.staticChanged()) buildStatic(scenario);
        sortByLowX(scenario.boxes());
        fillBuckets();
        std::vector<PairKey>& pairs = tracker.collect(out);
        sweepBuckets(pairs);
        meetStatic(pairs);
        tracker.finish(out);
        statics.handOver(out);
    }

private:
    // Strips at least this many times the tallest box: a box reaches at most
    // the next strip, and few boxes reach out of their own.
    static constexpr unsigned stripInTallest = 3;
    // Past this many exchanges a box, the insertion sort gives way to a radix sort.
    static constexpr std::size_t movesPerBox = 8;
    static constexpr std::size_t parallelMinimum = 32768;

    // Static geometry has no incremental structure here: it is laid out
    // again, and its own pairs found again, whenever static boxes come or go.
    void buildStatic(const Scenario& scenario) {
        staticSet.build(scenario.boxes(), scenario.presentIds(true));
        statics.assign(staticSet.ownPairs());
    }

    // The serial phases run in this many contiguous parts, one a thread.
    unsigned parts() const { return order.size() >= parallelMinimum ? workers.count() : 1; }

    // Runs job(begin, end, part) on each part of [0, n).
    void forParts(std::size_t n, const std::function<void(std::size_t, std::size_t, unsigned)>& job) {
        const unsigned count = parts();
        if (count == 1) {
            job(0, n, 0);
            return;
        }
        workers.run([&](unsigned t) { job(n * t / count, n * (t + 1) / count, t); });
    }

    // Gathers the boxes in last step's order, which motion has barely
    // changed, and sorts them by low X: each part by insertion, then the whole,
    // which is then out of order only across the parts' borders.
    void sortByLowX(const std::vector<BenchBox>& boxes) {
        const std::size_t n = order.size();
        sorted.resize(n);
        sortedIds.resize(n);
        std::vector<unsigned char> sortedPart(parts(), 0);
        forParts(n, [&](std::size_t begin, std::size_t end, unsigned part) {
            // The reads jump through the boxes: ask for them well ahead.
            constexpr std::size_t ahead = 32;
            for (std::size_t k = begin; k < end; ++k) {
                if (k + ahead < end) _mm_prefetch(reinterpret_cast<const char*>(&boxes[order[k + ahead]]), _MM_HINT_T0);
                sorted[k] = pack(boxes[order[k]]);
                sortedIds[k] = order[k];
            }
            sortedPart[part] = insertionSort(begin, end, (end - begin) * movesPerBox);
        });
        const bool partsSorted = std::all_of(sortedPart.begin(), sortedPart.end(), [](unsigned char s) { return s != 0; });
        if (!partsSorted || !insertionSort(0, n, n * movesPerBox)) radixSort();
        std::copy(sortedIds.begin(), sortedIds.end(), order.begin());
    }

    // Sorts [begin, end) of `sorted` in place unless that takes more than
    // `budget` exchanges; false then, with the range scrambled but complete.
    bool insertionSort(std::size_t begin, std::size_t end, std::size_t budget) {
        std::size_t moves = 0;
        for (std::size_t i = begin + 1; i < end; ++i) {
            if (!(sorted[i - 1].minX > sorted[i].minX)) continue;
            const Packed box = sorted[i];
            const std::uint32_t id = sortedIds[i];
            std::size_t j = i;
            for (; j > begin && sorted[j - 1].minX > box.minX; --j) {
                sorted[j] = sorted[j - 1];
                sortedIds[j] = sortedIds[j - 1];
            }
            sorted[j] = box;
            sortedIds[j] = id;
            moves += i - j;
            if (moves > budget) return false;
        }
        return true;
    }

    // Least significant digit first, 11 bits a pass, over (key, position)
    // entries; a pass whose digit is the same everywhere is skipped.
    void radixSort() {
        const std::size_t n = sorted.size();
        entries.resize(n);
        spare.resize(n);
        std::array<std::array<std::uint32_t, 2048>, 3> counts{};
        for (std::size_t k = 0; k < n; ++k) {
            const std::uint32_t key = sortable(sorted[k].minX);
            entries[k] = {key, static_cast<std::uint32_t>(k)};
            ++counts[0][key & 2047];
            ++counts[1][(key >> 11) & 2047];
            ++counts[2][key >> 22];
        }
        for (unsigned pass = 0; pass < 3; ++pass) {
            const unsigned shift = 11 * pass;
            auto& count = counts[pass];
            if (count[(entries[0].key >> shift) & 2047] == n) continue;
            std::uint32_t sum = 0;
            for (std::uint32_t& c : count) sum += std::exchange(c, sum);
            for (const Entry& e : entries) spare[count[(e.key >> shift) & 2047]++] = e;
            entries.swap(spare);
        }
        gathered.resize(n);
        gatheredIds.resize(n);
        for (std::size_t k = 0; k < n; ++k) {
            gathered[k] = sorted[entries[k].position];
            gatheredIds[k] = sortedIds[entries[k].position];
        }
        sorted.swap(gathered);
        sortedIds.swap(gatheredIds);
    }

    // Cuts Y into strips and copies each box, in low-X order, into the run of
    // its strip (the strip of its low Y) and, when it reaches into the next
    // strip, into that strip's run of boxes from below. Each part counts its
    // boxes per strip, then copies them to its own place in each run.
    void fillBuckets() {
        const std::size_t n = sorted.size();
        const unsigned count = parts();
        std::vector<std::array<float, 3>> bounds(count);
        forParts(n, [&](std::size_t begin, std::size_t end, unsigned part) {
            float lowest = std::numeric_limits<float>::infinity(), highest = -lowest, tallest = 0;
            for (std::size_t k = begin; k < end; ++k) {
                lowest = std::min(lowest, sorted[k].minY);
                highest = std::max(highest, -sorted[k].negMaxY);
                tallest = std::max(tallest, -sorted[k].negMaxY - sorted[k].minY);
            }
            bounds[part] = {lowest, highest, tallest};
        });
        float lowest = std::numeric_limits<float>::infinity(), highest = -lowest, tallest = 0;
        for (const auto& [low, high, tall] : bounds) {
            lowest = std::min(lowest, low);
            highest = std::max(highest, high);
            tallest = std::max(tallest, tall);
        }
        // Never more strips than boxes / 64: an almost empty strip costs more than it saves.
        const float span = n > 0 ? highest - lowest : 0;
        float height = std::max({stripInTallest * tallest, span * 64 / static_cast<float>(std::max<std::size_t>(n, 1)),
                                 std::numeric_limits<float>::min()});
        while (!assignStrips(lowest, highest, height)) height *= 2;

        // counts[part][s]: the part's boxes in strip s's run; reachCounts: in its run from below.
        partCounts.resize(count);
        partReachCounts.resize(count);
        forParts(n, [&](std::size_t begin, std::size_t end, unsigned part) {
            partCounts[part].assign(strips, 0);
            partReachCounts[part].assign(strips, 0);
            for (std::size_t k = begin; k < end; ++k) {
                ++partCounts[part][stripOf[k]];
                if (reaches[k]) ++partReachCounts[part][stripOf[k] + 1];
            }
        });
        bucketStart.assign(strips + 1, 0);
        reachStart.assign(strips + 1, 0);
        for (std::size_t s = 0; s < strips; ++s) {
            std::size_t own = bucketStart[s], below = reachStart[s];
            for (unsigned part = 0; part < count; ++part) {
                own += std::exchange(partCounts[part][s], own - bucketStart[s]);
                below += std::exchange(partReachCounts[part][s], below - reachStart[s]);
            }
            bucketStart[s + 1] = own + sentinels;
            reachStart[s + 1] = below + sentinels;
        }
        bucketBoxes.resize(bucketStart[strips]);
        bucketIds.resize(bucketStart[strips]);
        reachBoxes.resize(reachStart[strips]);
        reachIds.resize(reachStart[strips]);
        forParts(n, [&](std::size_t begin, std::size_t end, unsigned part) {
            std::vector<std::size_t>& at = partCounts[part];
            std::vector<std::size_t>& reachAt = partReachCounts[part];
            for (std::size_t k = begin; k < end; ++k) {
                const std::uint32_t s = stripOf[k];
                const std::size_t to = bucketStart[s] + at[s]++;
                bucketBoxes[to] = sorted[k];
                bucketIds[to] = sortedIds[k];
                if (reaches[k]) {
                    const std::size_t up = reachStart[s + 1] + reachAt[s + 1]++;
                    reachBoxes[up] = sorted[k];
                    reachIds[up] = sortedIds[k];
                }
            }
        });
        for (std::size_t s = 0; s < strips; ++s) {
            std::fill_n(bucketBoxes.begin() + static_cast<std::ptrdiff_t>(bucketStart[s + 1] - sentinels), sentinels, sentinel);
            std::fill_n(reachBoxes.begin() + static_cast<std::ptrdiff_t>(reachStart[s + 1] - sentinels), sentinels, sentinel);
        }
    }

    // The strip of each box's low Y and whether its high Y is in the next
    // strip; false when a box would reach two strips on, which a taller strip
    // cures. The strip of y is monotonic in y, so a box that overlaps a box
    // of a higher strip always reaches that strip.
    bool assignStrips(float lowest, float highest, float height) {
        const std::size_t n = sorted.size();
        const float inverse = 1 / height;
        strips = std::size_t{stripIndex(std::max(highest, lowest), lowest, inverse)} + 1;
        stripOf.resize(n);
        reaches.resize(n);
        std::vector<unsigned char> fits(parts(), 1);
        forParts(n, [&](std::size_t begin, std::size_t end, unsigned part) {
            for (std::size_t k = begin; k < end; ++k) {
                const std::uint32_t low = stripIndex(sorted[k].minY, lowest, inverse);
                const std::uint32_t high = stripIndex(-sorted[k].negMaxY, lowest, inverse);
                if (high > low + 1) fits[part] = 0;
                stripOf[k] = low;
                reaches[k] = high > low;
            }
        });
        return std::all_of(fits.begin(), fits.end(), [](unsigned char f) { return f != 0; });
    }

    static std::uint32_t stripIndex(float y, float lowest, float inverse) {
        return static_cast<std::uint32_t>(std::max(0.0f, (y - lowest) * inverse));
    }

    Bucket bucket(std::size_t s) const {
        return {bucketBoxes.data() + bucketStart[s], bucketIds.data() + bucketStart[s],
                bucketStart[s + 1] - bucketStart[s] - sentinels};
    }
    Bucket reach(std::size_t s) const {
        return {reachBoxes.data() + reachStart[s], reachIds.data() + reachStart[s],
                reachStart[s + 1] - reachStart[s] - sentinels};
    }

    // Each pair once: two boxes of one strip in that strip's complete sweep,
    // a box and one from the strip below in the bipartite sweep of the strip
    // with the boxes that reach into it.
    void sweepBuckets(std::vector<PairKey>& pairs) {
        const auto sweepStrips = [this](std::size_t begin, std::size_t end, unsigned thread) {
            Finder& finder = finders[thread];
            for (std::size_t s = begin; s < end; ++s) {
                const Bucket own = bucket(s), below = reach(s);
                finder.complete(own);
                if (below.size > 0 && own.size > 0) finder.bipartite(below, own);
            }
        };
        if (sorted.size() < parallelMinimum) {
            finders.front().pairs.swap(pairs);
            sweepStrips(0, strips, 0);
            finders.front().pairs.swap(pairs);
            return;
        }
        for (Finder& f : finders) f.pairs.clear();
        workers.parallelFor(strips, 1, sweepStrips);
        for (const Finder& f : finders) pairs.insert(pairs.end(), f.pairs.begin(), f.pairs.end());
    }

    // Each moving box against the static boxes, in low-X order so that
    // neighbours search the same strips.
    void meetStatic(std::vector<PairKey>& pairs) {
        if (staticSet.empty()) return;
        const auto meetRange = [this](std::size_t begin, std::size_t end, unsigned thread) {
            for (std::size_t k = begin; k < end; ++k) staticSet.meet(sortedIds[k], sorted[k], finders[thread]);
        };
        if (parts() == 1) {
            finders.front().pairs.swap(pairs);
            meetRange(0, sorted.size(), 0);
            finders.front().pairs.swap(pairs);
            return;
        }
        for (Finder& f : finders) f.pairs.clear();
        workers.parallelFor(sorted.size(), 1024, meetRange);
        for (const Finder& f : finders) pairs.insert(pairs.end(), f.pairs.begin(), f.pairs.end());
    }

    struct Entry {
        std::uint32_t key, position;
    };

    Workers workers;
    std::vector<Finder> finders;
    std::vector<std::uint32_t> order;  // moving box ids by low X, last step's
    StaticSet staticSet;
    StaticPairs statics;
    PairTracker tracker;
    std::vector<Packed> sorted, gathered;
    std::vector<std::uint32_t> sortedIds, gatheredIds;
    std::vector<Entry> entries, spare;
    std::size_t strips = 1;
    std::vector<std::uint32_t> stripOf;
    std::vector<unsigned char> reaches;
    std::vector<std::size_t> bucketStart, reachStart;
    std::vector<std::vector<std::size_t>> partCounts, partReachCounts;
    std::vector<Packed> bucketBoxes, reachBoxes;
    std::vector<std::uint32_t> bucketIds, reachIds;
};

}  // namespace

std::unique_ptr<Method> makeBoxPruningMethod(const Budgets& budgets) {
    return std::make_unique<BoxPruningMethod>(budgets.threads);
}
