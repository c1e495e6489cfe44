/*
 * Times the queries of broad-phase methods and checks each answer against brute force.
 * measureQueries steps a scene, draws the queries from the boxes as they then lie and works out
 * the true answers once for all methods. measureMethod takes a new method through the same steps
 * and calls measureKind for each thread count and kind. There answer() runs under the clock, each
 * thread filling its own Answers, and check() compares them with the truth after the clock stops.
 * Answers of varying length lie end to end in flat vectors, cut by per-query end offsets. A second
 * pass asks lines of sight of the methods that cast against static boxes.
 */
#include "queryBench.h"

#include "measure.h"
#include "workers.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <iterator>
#include <new>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

const char* kindName(QueryKind kind) {
    switch (kind) {
    case QueryKind::aabb: return "aabb";
    case QueryKind::segmentAll: return "segment-all";
    case QueryKind::segmentFirst: return "segment-first";
    case QueryKind::lineOfSight: return "line-of-sight";
    }
    return "?";
}

// The default for a method whose castsStatic() is false; measureQueries does not ask such a method
// for lines of sight. One that returns true without overriding this throws on its first query, on
// the single-threaded run that comes first, and gets a failed cell from measureMethod.
SegmentHit Queries::segmentFirstStatic(const Segment&) const {
    throw std::logic_error("this method has no cast against static boxes alone");
}

Scenario lineOfSightScene(const Scenario& viewers) {
    std::vector<std::uint8_t> isStatic(viewers.size());
    // Marks boxes 0, 5, 10 and so on; the rest stay 0 from the vector's construction. Of 12 boxes,
    // three are static.
    for (std::size_t i = 0; i < isStatic.size(); i += 5) isStatic[i] = 1;
    return Scenario::custom(viewers.boxes(), viewers.world(), viewers.timeStep(), std::move(isStatic));
}

namespace {

// A whole-number range [lo, lo + span) that covers [min, max].
struct Span {
    // Signed and 64 bits wide, so that negative coordinates and the subtraction in spanOf do not
    // wrap.
    std::int64_t lo;
    std::uint32_t span;
    // The remainder is made signed before the addition: std::mt19937 may return a 64-bit unsigned
    // type, which would turn a sum with a negative lo into a huge number.
    float draw(std::mt19937& g) const { return static_cast<float>(lo + static_cast<std::int64_t>(g() % span)); }
};

// The + 1 makes the rounded-up max itself drawable and keeps span at 1 or more, so draw() never
// takes a remainder by zero. From -2.5 to 7.2, lo is -3 and span is 8 + 3 + 1 = 12, giving draws
// from -3 to 8. The extent has to fit in 32 bits.
Span spanOf(float min, float max) {
    const auto lo = static_cast<std::int64_t>(std::floor(min));
    return {lo, static_cast<std::uint32_t>(static_cast<std::int64_t>(std::ceil(max)) - lo + 1)};
}

// Uniform in [0, 1): the divisor is 2^32, one more than the largest output, so 1 is never reached.
double unit(std::mt19937& g) { return static_cast<double>(g()) / 4294967296.0; }

// Runs part(begin, end) over [0, count) in one range per hardware thread.
template <typename Part>
void inParallel(std::size_t count, Part part) {
    // hardware_concurrency() may return 0 when the count is unknown; one range is then still run.
    const std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> team;
    // Neighbouring ranges share a bound, so each index falls in exactly one: 10 items on 4 threads
    // give [0, 2), [2, 5), [5, 7) and [7, 10). t is captured by value because the loop goes on
    // changing it, while part is shared, so it has to write to separate elements for separate
    // indices.
    for (std::size_t t = 1; t < threads; ++t) team.emplace_back([&, t] { part(count * t / threads, count * (t + 1) / threads); });
    part(0, count / threads);
    // The threads use part and count from this frame, so they have to end before it does.
    for (std::thread& th : team) th.join();
}

}  // namespace

// One generator serves all draws, the areas first and then the segments. The segments therefore
// depend on how many areas were drawn: another count changes them even under the same seed.
QuerySet makeQuerySet(const Scenario& scene, std::size_t count, std::uint32_t seed) {
    const std::vector<BenchBox>& boxes = scene.boxes();
    float minX = 0, minY = 0, maxX = 0, maxY = 0;
    // Starting from a real corner keeps the origin out of the rectangle unless the boxes reach it.
    // With no boxes the rectangle is the point (0, 0), and both spans are 1.
    if (!boxes.empty()) {
        minX = maxX = boxes[0].minX;
        minY = maxY = boxes[0].minY;
    }
    for (const BenchBox& b : boxes) {
        minX = std::min(minX, b.minX);
        minY = std::min(minY, b.minY);
        maxX = std::max(maxX, b.maxX);
        maxY = std::max(maxY, b.maxY);
    }
    const Span xs = spanOf(minX, maxX), ys = spanOf(minY, maxY);
    const double width = static_cast<double>(scene.world().maxX) - scene.world().minX;
    // In a world narrower than 1000 units both bounds are 100, and every segment gets that length.
    const double shortest = 100, longest = std::max(shortest, width / 10.0);
    const double pi = 3.14159265358979323846;
    std::mt19937 draw(seed ^ 0x51554552u);
    QuerySet set;
    set.areas.reserve(count);
    set.segments.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Separate declarators are evaluated in order, so x, y, w and h take their draws in a
        // fixed sequence. As arguments of one function call, their order would be up to the
        // compiler.
        const float x = xs.draw(draw), y = ys.draw(draw);
        // A width or height of 0 is allowed and can still hit: an area from x = 10 to x = 10
        // overlaps a box from 5 to 20 on that axis, since 10 < 20 and 5 < 10.
        const auto w = static_cast<float>(draw() % 100), h = static_cast<float>(draw() % 100);
        set.areas.push_back({x, y, x + w, y + h});
    }
    // Segments start between whole coordinates, at 1/64 steps (exact in a
    // float below 2^18): cpSpaceHash's walk misses the cells on the negative
    // side of a segment that starts exactly on a cell edge.
    const auto offGrid = [&] { return static_cast<float>(draw() % 63 + 1) / 64; };
    for (std::size_t i = 0; i < count; ++i) {
        const float x = xs.draw(draw) + offGrid(), y = ys.draw(draw) + offGrid();
        // Equal ratios of length are equally likely. With longest = 10000, a draw of 0.5 gives 100
        // * 100^0.5 = 1000, so half the segments are shorter than that and half are longer.
        const double length = shortest * std::pow(longest / shortest, unit(draw));
        const double angle = 2 * pi * unit(draw);
        // The end point is not clipped, so a segment may leave the rectangle its start was drawn
        // from.
        set.segments.push_back({x, y, static_cast<float>(x + length * std::cos(angle)),
                                static_cast<float>(y + length * std::sin(angle))});
    }
    return set;
}

// An empty `counted` admits every box; otherwise it needs one entry per box, as it is indexed by
// box.
QueryTruth bruteForceSegments(const std::vector<BenchBox>& boxes, const std::vector<Segment>& segments,
                              const std::vector<std::uint8_t>& counted) {
    // One vector per query lets the threads append without a lock, as no two of them work on the
    // same query.
    std::vector<std::vector<SegmentHit>> hitsOf(segments.size());
    inParallel(segments.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t q = begin; q < end; ++q) {
            const Segment& s = segments[q];
            // The segment's bounding box first: it rejects most boxes cheaply.
            const Area around{std::min(s.x0, s.x1), std::min(s.y0, s.y1), std::max(s.x0, s.x1), std::max(s.y0, s.y1)};
            for (std::uint32_t i = 0; i < boxes.size(); ++i) {
                const BenchBox& b = boxes[i];
                // Looser than the exact test, with <= where that one is strict: a box that merely
                // touches the bounding box goes on to segmentEnters, and no hit is lost here.
                if (!(b.minX <= around.maxX && around.minX <= b.maxX && b.minY <= around.maxY && around.minY <= b.maxY))
                    continue;
                // t is set only when segmentEnters returns true, so it is read only after that.
                if (float t; (counted.empty() || counted[i] != 0) && segmentEnters(b, s, t)) hitsOf[q].push_back({i, t});
            }
            std::sort(hitsOf[q].begin(), hitsOf[q].end(), nearerHit);
        }
    });
    QueryTruth truth;
    // Joined on one thread in query order, which the end offsets rely on. Queries with 2, 0 and 3
    // hits give hitEnds 2, 2, 5, and the second answer is the empty range [2, 2).
    for (const auto& found : hitsOf) {
        truth.hits.insert(truth.hits.end(), found.begin(), found.end());
        truth.hitEnds.push_back(truth.hits.size());
    }
    return truth;
}

QueryTruth bruteForce(const std::vector<BenchBox>& boxes, const QuerySet& set) {
    const std::size_t areas = set.areas.size();
    std::vector<std::vector<std::uint32_t>> boxesOf(areas);
    inParallel(areas, [&](std::size_t begin, std::size_t end) {
        // Boxes are tried in rising index order, so each answer is already sorted, as checkAabb
        // expects of the truth.
        for (std::size_t q = begin; q < end; ++q)
            for (std::uint32_t i = 0; i < boxes.size(); ++i)
                if (overlaps(boxes[i], set.areas[q])) boxesOf[q].push_back(i);
    });
    QueryTruth truth = bruteForceSegments(boxes, set.segments, {});
    for (const auto& found : boxesOf) {
        truth.boxes.insert(truth.boxes.end(), found.begin(), found.end());
        truth.boxEnds.push_back(truth.boxes.size());
    }
    return truth;
}

namespace {

// What one thread answered for its queries [first, first + ends.size()).
struct Answers {
    // Turns a position k in `ends` into the query's index in the whole set, first + k.
    std::size_t first = 0;
    std::vector<std::uint32_t> boxes;
    std::vector<SegmentHit> hits;   // all hits, or one per query for first-hit
    std::vector<std::size_t> ends;  // per query, into boxes or hits
};

void answer(const Queries& q, QueryKind kind, const QuerySet& set, std::size_t begin, std::size_t end, Answers& a) {
    // Clearing keeps the capacity, so the buffers reserved by measureKind serve every round.
    a.first = begin;
    a.boxes.clear();
    a.hits.clear();
    a.ends.clear();
    // The kind is chosen once, outside the loops, so that the timed loops hold little besides the
    // queries themselves.
    switch (kind) {
    case QueryKind::aabb:
        for (std::size_t i = begin; i < end; ++i) {
            q.overlapping(set.areas[i], a.boxes);
            // The query appends to what earlier ones left, so the size after it is where its
            // answer ends.
            a.ends.push_back(a.boxes.size());
        }
        break;
    case QueryKind::segmentAll:
        for (std::size_t i = begin; i < end; ++i) {
            q.segmentAll(set.segments[i], a.hits);
            a.ends.push_back(a.hits.size());
        }
        break;
    case QueryKind::segmentFirst:
        for (std::size_t i = begin; i < end; ++i) {
            // A miss is stored too, as a hit with box noBox. This keeps one entry per query, and
            // checkSegmentFirst can index hits by k directly.
            a.hits.push_back(q.segmentFirst(set.segments[i]));
            a.ends.push_back(a.hits.size());
        }
        break;
    case QueryKind::lineOfSight:
        for (std::size_t i = begin; i < end; ++i) {
            a.hits.push_back(q.segmentFirstStatic(set.segments[i]));
            a.ends.push_back(a.hits.size());
        }
        break;
    }
}

// Has to be declared before listed(), whose << on a SegmentHit finds it by ordinary lookup from
// the template's definition.
std::ostream& operator<<(std::ostream& out, const SegmentHit& h) {
    if (h.box == noBox) return out << "none";
    return out << h.box << '@' << h.fraction;
}

template <typename T>
std::string listed(const std::vector<T>& items, std::size_t most = 8) {
    std::ostringstream out;
    out << '[';
    for (std::size_t i = 0; i < items.size() && i < most; ++i) out << (i ? " " : "") << items[i];
    // The number is the full size: ten items print as the first eight followed by "... (10)".
    if (items.size() > most) out << " ... (" << items.size() << ")";
    out << ']';
    return out.str();
}

// What a has beyond b; both have to be sorted by `less`. Repeats count, so 3 3 5 without 3 leaves
// 3 5, and a box reported twice shows up as extra.
template <typename T, typename Less>
std::vector<T> without(const std::vector<T>& a, const std::vector<T>& b, Less less) {
    std::vector<T> out;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out), less);
    return out;
}

// What is wrong with query q's answer, or empty.
std::string checkAabb(const Answers& a, std::size_t k, const QueryTruth& truth, std::size_t q) {
    // k counts within this thread's part and q within the whole set: the answer is cut out by k,
    // the truth by q.
    const std::size_t from = k ? a.ends[k - 1] : 0;
    std::vector<std::uint32_t> got(a.boxes.begin() + static_cast<std::ptrdiff_t>(from),
                                   a.boxes.begin() + static_cast<std::ptrdiff_t>(a.ends[k]));
    // A method may report boxes in any order; the truth is in index order.
    std::sort(got.begin(), got.end());
    const std::vector<std::uint32_t> want(truth.boxes.begin() + static_cast<std::ptrdiff_t>(q ? truth.boxEnds[q - 1] : 0),
                                          truth.boxes.begin() + static_cast<std::ptrdiff_t>(truth.boxEnds[q]));
    // Whole vectors are compared, repeats included, so a box reported twice is a wrong answer.
    if (got == want) return {};
    const auto less = std::less<>();
    return "missing " + listed(without(want, got, less)) + ", extra " + listed(without(got, want, less)) +
           (std::adjacent_find(got.begin(), got.end()) != got.end() ? ", a box twice" : "");
}

std::vector<SegmentHit> truthHits(const QueryTruth& truth, std::size_t q) {
    return {truth.hits.begin() + static_cast<std::ptrdiff_t>(q ? truth.hitEnds[q - 1] : 0),
            truth.hits.begin() + static_cast<std::ptrdiff_t>(truth.hitEnds[q])};
}

std::string checkSegmentAll(const Answers& a, std::size_t k, const QueryTruth& truth, std::size_t q) {
    const std::size_t from = k ? a.ends[k - 1] : 0;
    std::vector<SegmentHit> got(a.hits.begin() + static_cast<std::ptrdiff_t>(from),
                                a.hits.begin() + static_cast<std::ptrdiff_t>(a.ends[k]));
    // Tested before the sort below destroys the method's own order. Only fractions are compared,
    // so hits that tie may come in either order; the sort then lines them up by box with the
    // truth.
    const bool ordered = std::is_sorted(got.begin(), got.end(),
                                        [](const SegmentHit& l, const SegmentHit& r) { return l.fraction < r.fraction; });
    std::sort(got.begin(), got.end(), nearerHit);
    const std::vector<SegmentHit> want = truthHits(truth, q);
    // Fractions have to be equal as floats, with no tolerance: a method must arrive at the value
    // segmentEnters rounds to.
    const auto same = [](const SegmentHit& l, const SegmentHit& r) { return l.box == r.box && l.fraction == r.fraction; };
    if (ordered && std::equal(got.begin(), got.end(), want.begin(), want.end(), same)) return {};
    if (!ordered) return "not in order of entry";
    return "missing " + listed(without(want, got, nearerHit)) + ", extra " + listed(without(got, want, nearerHit));
}

std::string checkSegmentFirst(const Answers& a, std::size_t k, const QueryTruth& truth, std::size_t q) {
    const SegmentHit got = a.hits[k];
    const std::vector<SegmentHit> want = truthHits(truth, q);
    if (want.empty()) return got.box == noBox ? std::string() : "a hit where there is none";
    // The truth is sorted, so its front has the least fraction, and any box tied with it is
    // accepted. If boxes 4 and 9 are both entered at 0.25, either passes, but only with the
    // fraction 0.25. A wrongly reported noBox matches no entry and is described as "none".
    const bool nearest = std::any_of(want.begin(), want.end(), [&](const SegmentHit& h) {
        return h.fraction == want.front().fraction && h.box == got.box && h.fraction == got.fraction;
    });
    if (nearest) return {};
    std::ostringstream why;
    why << "got " << got << ", the nearest is " << want.front();
    return why.str();
}

std::string describe(QueryKind kind, const QuerySet& set, std::size_t q) {
    std::ostringstream out;
    if (kind == QueryKind::aabb) {
        const Area& a = set.areas[q];
        out << "area (" << a.minX << ", " << a.minY << ")-(" << a.maxX << ", " << a.maxY << ")";
    } else {
        const Segment& s = set.segments[q];
        out << "segment (" << s.x0 << ", " << s.y0 << ")-(" << s.x1 << ", " << s.y1 << ")";
    }
    return out.str();
}

void check(const std::vector<Answers>& parts, QueryKind kind, const QuerySet& set, const QueryTruth& truth,
           KindOutcome& outcome) {
    constexpr std::size_t shown = 3;
    for (const Answers& a : parts)
        for (std::size_t k = 0; k < a.ends.size(); ++k) {
            const std::size_t q = a.first + k;
            // Line of sight shares the first-hit check; its truth holds static boxes alone.
            const std::string wrong = kind == QueryKind::aabb         ? checkAabb(a, k, truth, q)
                                      : kind == QueryKind::segmentAll ? checkSegmentAll(a, k, truth, q)
                                                                      : checkSegmentFirst(a, k, truth, q);
            if (wrong.empty()) continue;
            // Counting goes on after the text stops. Five wrong answers in each of three rounds
            // make wrong 15, with the first three described.
            if (outcome.wrong++ < shown)
                outcome.firstDifferences += "  query " + std::to_string(q) + ", " + describe(kind, set, q) + ": " + wrong + '\n';
        }
}

}  // namespace

KindOutcome measureKind(const Queries& queries, QueryKind kind, const QuerySet& set, const QueryTruth& truth,
                        unsigned threads, int rounds) {
    const std::size_t count = kind == QueryKind::aabb ? set.areas.size() : set.segments.size();
    std::vector<Answers> parts(threads);
    // The team is created before any clock starts, so starting threads is not part of a round's
    // time.
    std::unique_ptr<Workers> workers = threads > 1 ? std::make_unique<Workers>(threads) : nullptr;
    // The queries are split by `threads`, so a team of another size would not match the ranges and
    // parts.
    if (workers && workers->count() != threads) throw std::runtime_error("could not start the query threads");
    // The answers' buffers are sized before the clock runs.
    for (Answers& a : parts) {
        // Each part gets room for the whole truth, since a thread's share of the hits is not known
        // beforehand. Hits need at least `count` places because the first-hit kinds store one per
        // query, even when nothing is hit.
        a.boxes.reserve(truth.boxes.size());
        a.hits.reserve(std::max(truth.hits.size(), count));
        a.ends.reserve(count);
    }
    KindOutcome outcome;
    for (int round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        if (workers)
            workers->run([&](unsigned t) { answer(queries, kind, set, count * t / threads, count * (t + 1) / threads, parts[t]); });
        else
            answer(queries, kind, set, 0, count, parts[0]);
        // The time is taken before check() runs. The check cannot wait for the last round, as the
        // next call of answer() clears the parts.
        outcome.roundSeconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        check(parts, kind, set, truth, outcome);
    }
    return outcome;
}

namespace {

// Counts the segments with at least one hit, for the kinds that report one hit per query: hitEnds
// 2, 2, 5 gives 2, since the second range is empty.
std::size_t segmentsHit(const QueryTruth& truth) {
    std::size_t hit = 0, from = 0;
    for (std::size_t end : truth.hitEnds) {
        hit += end > from;
        from = end;
    }
    return hit;
}

// Sorts its own copy, so the caller's rounds stay in the order they were run. An even count
// averages the middle two, and an empty list gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

QueryResult cell(std::size_t n, const std::string& method, QueryKind kind, unsigned threads, const std::string& settings) {
    QueryResult r;
    r.n = n;
    r.method = method;
    r.kind = kindName(kind);
    r.threads = threads;
    r.settings = settings;
    return r;
}

// What a method is asked, and on which boxes: the scene before its steps,
// its boxes after them, the queries and their answers.
struct AskedScene {
    // These are references, so what they refer to has to live until measureMethod returns; only
    // the kinds are copied.
    const Scenario& start;
    const std::vector<BenchBox>& stepped;
    const QuerySet& set;
    const QueryTruth& truth;
    std::vector<QueryKind> kinds;
};

// The cells of one method at n: skipped ones, or measured after its steps.
void measureMethod(const MethodFactory& factory, const AskedScene& asked, const std::vector<unsigned>& threadCounts,
                   const QueryOptions& options, const Budgets& budgets, std::vector<QueryResult>& results) {
    const Scenario& start = asked.start;
    const std::vector<BenchBox>& stepped = asked.stepped;
    const QuerySet& set = asked.set;
    const QueryTruth& truth = asked.truth;
    // Marks where this method's cells begin, so that a failure can cut off those already added.
    const std::size_t n = start.size(), first = results.size();
    // phase follows the work along, so that a message built in the handlers below can tell where
    // it stopped.
    std::string skipped, failed, settings, phase = "creating the method";
    // One thread is measured whatever was asked for; the loop below adds only counts above 1, and
    // only if the queries may run concurrently.
    std::vector<unsigned> threads{1};
    try {
        std::unique_ptr<Method> method = factory.make(budgets);
        skipped = method->skipReason(start, budgets);
        if (skipped.empty() && method->queries()) skipped = method->queries()->querySkipReason(n, options.count, budgets);
        if (skipped.empty()) {
            const Queries& queries = *method->queries();
            // Read before setUp, so that the cells of a later failure carry the settings too.
            settings = queries.querySettings();
            if (queries.concurrent())
                for (unsigned t : threadCounts)
                    if (t > 1) threads.push_back(t);
            // The method answers from its structure as of its last step,
            // which may refer to the scene's boxes: the scene outlives the queries.
            Scenario scene = start;
            StepPairs pairs;
            HeapWatch heap;
            phase = "in setUp";
            heap.start();
            method->setUp(scene, pairs);
            heap.stop(budgets, phase);
            for (int s = 0; s < options.steps; ++s) {
                phase = "in step " + std::to_string(s + 1);
                pairs.clear();
                heap.start();
                scene.step();
                method->step(scene, pairs);
                heap.stop(budgets, phase);
            }
            const auto same = [](const BenchBox& a, const BenchBox& b) {
                return a.minX == b.minX && a.minY == b.minY && a.maxX == b.maxX && a.maxY == b.maxY;
            };
            // The truth was computed on `stepped`, so it holds for this method only if its own
            // scene arrived at the very same boxes. The four-iterator std::equal also catches a
            // different number of them.
            if (!std::equal(scene.boxes().begin(), scene.boxes().end(), stepped.begin(), stepped.end(), same))
                throw std::logic_error("its boxes are not the reference's after the steps");
            for (unsigned t : threads)
                for (QueryKind kind : asked.kinds) {
                    phase = std::string("in the ") + kindName(kind) + " queries";
                    QueryResult r = cell(n, factory.name, kind, t, settings);
                    const KindOutcome o = measureKind(queries, kind, set, truth, t, options.rounds);
                    r.roundSeconds = o.roundSeconds;
                    r.queries = kind == QueryKind::aabb ? set.areas.size() : set.segments.size();
                    // The median keeps one slow round from deciding the rate: 10000 queries in
                    // rounds of 0.02, 0.05 and 0.03 s count as 10000 / 0.03, about 333000 a
                    // second.
                    r.queriesPerSecond = static_cast<double>(r.queries) / median(o.roundSeconds);
                    // Taken from the truth, not from the method's answers, so the figure is the
                    // same for each method on this scene.
                    r.hits = kind == QueryKind::aabb         ? truth.boxes.size()
                             : kind == QueryKind::segmentAll ? truth.hits.size()
                                                             : segmentsHit(truth);
                    r.wrong = o.wrong;
                    // Wrong answers do not fail the cell: it is kept with its timing and the count
                    // of them.
                    if (o.wrong > 0)
                        std::cerr << factory.name << " at N=" << n << ", " << r.kind << " on " << t << " threads: "
                                  << o.wrong << " wrong answers\n"
                                  << o.firstDifferences;
                    results.push_back(r);
                }
            return;
        }
    } catch (const OverMemoryBudget& e) {
        failed = e.what();
    } catch (const std::bad_alloc&) {
        failed = "out of memory " + phase;
    } catch (const std::system_error& e) {
        // std::system_error, which std::thread throws when it cannot start, derives from
        // std::exception, so its handler has to stand before the general one.
        failed = "system error " + phase + ": " + e.what();
    } catch (const std::exception& e) {
        failed = "error " + phase + ": " + e.what();
    }
    // A method that fails part-way keeps no half-measured cells.
    results.resize(first);
    // Reached when the method was skipped or failed: one cell per kind, on one thread, carries the
    // reason in place of figures.
    for (QueryKind kind : asked.kinds) {
        QueryResult r = cell(n, factory.name, kind, 1, settings);
        r.skipped = skipped;
        r.failed = failed;
        results.push_back(r);
    }
}

}  // namespace

std::vector<QueryResult> measureQueries(const std::vector<const MethodFactory*>& methods, std::size_t n,
                                        const std::vector<unsigned>& threads, const QueryOptions& options,
                                        const Budgets& budgets) {
    const Scenario start = makeScenario("viewers", n, options.seed);
    Scenario stepped = start;
    for (int s = 0; s < options.steps; ++s) stepped.step();
    // Drawn from the boxes after the steps, so that the queries cover the area the boxes occupy
    // when they are asked.
    const QuerySet set = makeQuerySet(stepped, options.count, options.seed);
    const QueryTruth truth = bruteForce(stepped.boxes(), set);
    std::vector<QueryResult> results;
    const AskedScene viewers{start, stepped.boxes(), set, truth, {std::begin(queryKinds), std::end(queryKinds)}};
    for (const MethodFactory* factory : methods) measureMethod(*factory, viewers, threads, options, budgets, results);

    // The line of sight, of the methods that cast against static boxes alone,
    // on the same segments among the static boxes.
    std::vector<const MethodFactory*> casting;
    for (const MethodFactory* factory : methods) {
        // Made only to ask whether it casts against static boxes, then dropped; measureMethod
        // makes its own.
        const std::unique_ptr<Method> method = factory->make(budgets);
        if (method->queries() != nullptr && method->queries()->castsStatic()) casting.push_back(factory);
    }
    // Without such a method, the second scene and its brute force are not worked out at all.
    if (casting.empty()) return results;
    const Scenario walls = lineOfSightScene(start);
    // This scene is stepped on its own to give the reference boxes that measureMethod compares
    // with.
    Scenario wallsStepped = walls;
    for (int s = 0; s < options.steps; ++s) wallsStepped.step();
    std::vector<std::uint8_t> isStatic(walls.size());
    // The flags as a byte per box, the form in which bruteForceSegments takes its `counted`
    // filter.
    for (std::uint32_t i = 0; i < isStatic.size(); ++i) isStatic[i] = walls.isStatic(i);
    const QueryTruth sight = bruteForceSegments(wallsStepped.boxes(), set.segments, isStatic);
    const AskedScene lineOfSight{walls, wallsStepped.boxes(), set, sight, {QueryKind::lineOfSight}};
    for (const MethodFactory* factory : casting) measureMethod(*factory, lineOfSight, threads, options, budgets, results);
    return results;
}
