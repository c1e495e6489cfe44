#pragma once

// The query benchmark: every method that answers queries, on the same boxes
// and the same seeded query set, each answer checked against brute force.

#include "method.h"
#include "queries.h"
#include "report.h"

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

// The kinds asked on the viewers' boxes; lineOfSight, the nearest static
// box a segment enters, is asked on the line-of-sight scene (see
// lineOfSightScene) of the methods that cast against static boxes alone.
enum class QueryKind { aabb, segmentAll, segmentFirst, lineOfSight };
constexpr QueryKind queryKinds[] = {QueryKind::aabb, QueryKind::segmentAll, QueryKind::segmentFirst};
const char* kindName(QueryKind kind);

// The viewers' boxes with every fifth one static, as a game's walls among
// its units: the scene a line of sight is cast in.
Scenario lineOfSightScene(const Scenario& viewers);

struct QueryOptions {
    std::size_t count = 10000;  // queries of each kind
    int rounds = 3;             // timed passes over the query set
    int steps = 5;              // steps of the viewers scenario before the queries
    std::uint32_t seed = 1;
};

// Drawn from raw std::mt19937 output seeded with seed ^ 0x51554552, over the
// boxes' bounding rectangle: areas at whole coordinates sized as the boxes
// (0 to 99 on each axis); segments from between whole coordinates, in any
// direction, of lengths log-uniform from 100 units (two typical boxes) to a
// tenth of the world's width.
struct QuerySet {
    std::vector<Area> areas;
    std::vector<Segment> segments;
};
QuerySet makeQuerySet(const Scenario& scene, std::size_t count, std::uint32_t seed);

// The brute-force answers: per area the boxes by index, per segment the hits
// in nearerHit order; query i's answer is [ends[i - 1], ends[i]).
struct QueryTruth {
    std::vector<std::uint32_t> boxes;
    std::vector<std::size_t> boxEnds;
    std::vector<SegmentHit> hits;
    std::vector<std::size_t> hitEnds;
};
QueryTruth bruteForce(const std::vector<BenchBox>& boxes, const QuerySet& set);
// The segments' answers alone, among the boxes i with counted[i] != 0 (the
// static ones, for lineOfSight); no areas.
QueryTruth bruteForceSegments(const std::vector<BenchBox>& boxes, const std::vector<Segment>& segments,
                              const std::vector<std::uint8_t>& counted);

// One kind's rounds on `threads` threads, each round's answers checked.
struct KindOutcome {
    std::vector<double> roundSeconds;
    std::size_t wrong = 0;           // wrong answers, over every round
    std::string firstDifferences;    // a few of them, for stderr
};
KindOutcome measureKind(const Queries& queries, QueryKind kind, const QuerySet& set, const QueryTruth& truth,
                        unsigned threads, int rounds);

// One measured (n, method, threads, kind) cell.
struct QueryResult {
    std::size_t n = 0;
    std::string method;
    std::string kind;
    unsigned threads = 1;
    std::string settings;
    std::string skipped, failed;
    std::vector<double> roundSeconds;
    double queriesPerSecond = 0;  // over the median round
    std::size_t queries = 0;      // in a round
    std::size_t hits = 0;         // in the brute-force answers of a round
    std::size_t wrong = 0;
    bool ran() const { return skipped.empty() && failed.empty(); }
};

// Every method of `methods` that answers queries, at n boxes: per thread
// count (above one only for methods whose queries may run concurrently) and
// kind. Differences go to stderr as they are found.
std::vector<QueryResult> measureQueries(const std::vector<const MethodFactory*>& methods, std::size_t n,
                                        const std::vector<unsigned>& threads, const QueryOptions& options,
                                        const Budgets& budgets);

// The results of one n, grouped by kind and threads, each group ranked by
// throughput, with korvel-bands against the best peer.
void writeQueryGroup(std::ostream& out, const std::vector<QueryResult>& results, bool first);
void writeQueryFooter(std::ostream& out, const std::vector<QueryResult>& results);
void writeQueryTable(std::ostream& out, const Run& run, const std::vector<QueryResult>& results);
void writeQueryCsv(std::ostream& out, const Run& run, const std::vector<QueryResult>& results);
void writeQueryJson(std::ostream& out, const Run& run, const std::vector<QueryResult>& results);
