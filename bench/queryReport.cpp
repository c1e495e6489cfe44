// The query benchmark's table, CSV and JSON.

#include "queryBench.h"

#include <algorithm>
#include <iomanip>
#include <iterator>
#include <map>
#include <ostream>
#include <sstream>

namespace {

// Compared with the whole method name, so korvel-bands-tuned doesn't count as this method.
constexpr const char* korvel = "korvel-bands";

// A skip outranks a failure, and both outrank the wrong count, so a cell that never ran isn't
// reported as ok merely because its wrong count is 0.
std::string status(const QueryResult& r) {
    if (!r.skipped.empty()) return "skipped";
    if (!r.failed.empty()) return "failed";
    return r.wrong == 0 ? "ok" : "wrong";
}

std::string fixed(double v, int digits) {
    std::ostringstream s;
    s << std::fixed << std::setprecision(digits) << v;
    return s.str();
}

// An empty vector gives 0, because min_element would return end(), which must not be dereferenced.
// maxOf does the same.
double minOf(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
double maxOf(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

// The cells of one (kind, threads), in the order of QueryKind, then threads.
std::vector<std::vector<QueryResult>> groups(const std::vector<QueryResult>& results) {
    // The position in this array becomes the first half of the map key, so reordering it reorders
    // the groups in the table.
    constexpr QueryKind reportOrder[] = {QueryKind::aabb, QueryKind::segmentAll, QueryKind::segmentFirst,
                                         QueryKind::lineOfSight};
    // The search below stops at this index without comparing it, so a name that matches none of
    // the earlier kinds lands in the last group.
    constexpr int last = static_cast<int>(std::size(reportOrder)) - 1;
    // The map iterates in key order, kind before threads: {0, 1}, {0, 8}, {1, 1}.
    std::map<std::pair<int, unsigned>, std::vector<QueryResult>> by;
    for (const QueryResult& r : results) {
        int kind = 0;
        while (kind < last && r.kind != kindName(reportOrder[kind])) ++kind;
        by[{kind, r.threads}].push_back(r);
    }
    std::vector<std::vector<QueryResult>> out;
    for (auto& [key, cells] : by) {
        // Cells that ran come first, fastest first, and ties keep their input order. Callers rely
        // on this: front() is the fastest cell whenever the group has one that ran.
        std::stable_sort(cells.begin(), cells.end(), [](const QueryResult& a, const QueryResult& b) {
            if (a.ran() != b.ran()) return a.ran();
            return a.queriesPerSecond > b.queriesPerSecond;
        });
        out.push_back(cells);
    }
    return out;
}

// korvel-bands' throughput over the best peer's in a ranked group, as a line.
std::string againstBestPeer(const std::vector<QueryResult>& ranked) {
    // The list is already ranked, so the first peer found that ran is also the fastest one.
    const auto ours = std::find_if(ranked.begin(), ranked.end(), [](const QueryResult& r) { return r.method == korvel; });
    // korvel's own variants (korvel-bands-tuned) are not peers.
    const auto peer = std::find_if(ranked.begin(), ranked.end(),
                                   [](const QueryResult& r) { return r.method.rfind("korvel-", 0) != 0 && r.ran(); });
    // A ratio needs a measured cell on both sides. Without one the result is empty and the caller
    // prints just its blank line.
    if (ours == ranked.end() || !ours->ran() || peer == ranked.end()) return {};
    // Above 1 korvel-bands is ahead: 3,000,000 against 2,000,000 queries a second prints 1.50.
    return "  korvel-bands / best peer (" + peer->method + "): " + fixed(ours->queriesPerSecond / peer->queriesPerSecond, 2) + '\n';
}

}  // namespace

// Expects the cells of one box count. The column headings appear just when first is set, so later
// sizes continue under the same headings.
void writeQueryGroup(std::ostream& out, const std::vector<QueryResult>& results, bool first) {
    if (results.empty()) return;
    if (first)
        out << "\nqueries\n\n"
            << std::left << std::setw(9) << "N" << std::setw(15) << "kind" << std::setw(20) << "method" << std::right
            << std::setw(4) << "thr" << std::setw(14) << "queries/s" << std::setw(9) << "of best" << std::setw(12)
            << "min round" << std::setw(12) << "max round" << std::setw(11) << "hits" << "  check\n";
    for (const std::vector<QueryResult>& ranked : groups(results)) {
        // The divisor for "of best", which makes the first row 1.00. If no cell ran it is never
        // used, since each row then leaves through the continue below.
        const double best = ranked.front().queriesPerSecond;
        for (const QueryResult& r : ranked) {
            out << std::left << std::setw(9) << r.n << std::setw(15) << r.kind << std::setw(20) << r.method << std::right
                << std::setw(4) << r.threads;
            if (!r.ran()) {
                out << "  " << (r.skipped.empty() ? "FAILED: " + r.failed : "skipped: " + r.skipped) << '\n';
                continue;
            }
            // Adding 0.5 before the truncating cast rounds to the nearest whole number: 1234.6
            // prints as 1235. Round times go from seconds to milliseconds, and a width of 10 plus
            // "ms" fills the 12 columns of the heading.
            out << std::setw(14) << static_cast<long long>(r.queriesPerSecond + 0.5) << std::setw(9)
                << fixed(r.queriesPerSecond / best, 2) << std::setw(10) << fixed(minOf(r.roundSeconds) * 1e3, 1)
                << "ms" << std::setw(10) << fixed(maxOf(r.roundSeconds) * 1e3, 1) << "ms" << std::setw(11) << r.hits
                << "  " << (r.wrong == 0 ? "ok" : std::to_string(r.wrong) + " WRONG") << '\n';
        }
        // The ratio line brings its own newline, so this one leaves an empty line between groups.
        out << againstBestPeer(ranked) << '\n';
    }
}

void writeQueryFooter(std::ostream& out, const std::vector<QueryResult>& results) {
    out << "queries/s: a round's queries over the median round's time, on `thr` threads; of best: over the group's "
           "fastest; hits: the brute-force answers' boxes in a round (segment-first, line-of-sight: segments that hit); "
           "check: every answer of every round against brute force\n"
           "line-of-sight: the segments' nearest static box, on the viewers' boxes with every fifth one static (the "
           "methods that cast against static boxes alone)\n";
    // Keyed by method, so each is listed once, in name order. If its cells differ in settings, the
    // last non-empty text wins.
    std::map<std::string, std::string> settings;
    for (const QueryResult& r : results)
        if (!r.settings.empty()) settings[r.method] = r.settings;
    if (settings.empty()) return;
    out << "\nquery settings:\n";
    for (const auto& [method, s] : settings) out << "  " << method << ": " << s << '\n';
}

void writeQueryTable(std::ostream& out, const Run& run, const std::vector<QueryResult>& results) {
    writeHeader(out, run);
    // Box counts in the order they first appear, not sorted.
    std::vector<std::size_t> sizes;
    for (const QueryResult& r : results)
        if (std::find(sizes.begin(), sizes.end(), r.n) == sizes.end()) sizes.push_back(r.n);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        std::vector<QueryResult> ofSize;
        std::copy_if(results.begin(), results.end(), std::back_inserter(ofSize),
                     [&](const QueryResult& r) { return r.n == sizes[i]; });
        writeQueryGroup(out, ofSize, i == 0);
    }
    writeQueryFooter(out, results);
}

void writeQueryCsv(std::ostream& out, const Run& run, const std::vector<QueryResult>& results) {
    // The header is rendered to a string first, so that each of its lines can get the "# " prefix
    // that marks it as a comment.
    std::istringstream header([&] {
        std::ostringstream h;
        writeHeader(h, run);
        return h.str();
    }());
    for (std::string line; std::getline(header, line);) out << "# " << line << '\n';
    out << "n,method,kind,threads,status,queries_per_second,median_round_s,min_round_s,max_round_s,queries,hits,"
           "wrong_answers,reason\n";
    for (const QueryResult& r : results) {
        out << r.n << ',' << csvField(r.method) << ',' << r.kind << ',' << r.threads << ',' << status(r) << ',';
        // Both branches fill the same eight columns after the status. The median round time is
        // worked back from the rate: 10,000 queries at 2,000,000 a second give 0.005 s. A cell
        // that didn't run leaves seven columns empty and puts its text in the reason.
        if (r.ran())
            out << r.queriesPerSecond << ',' << static_cast<double>(r.queries) / r.queriesPerSecond << ','
                << minOf(r.roundSeconds) << ',' << maxOf(r.roundSeconds) << ',' << r.queries << ',' << r.hits << ','
                << r.wrong << ",\n";
        else
            out << ",,,,,,," << csvField(r.skipped + r.failed) << '\n';
    }
}

void writeQueryJson(std::ostream& out, const Run& run, const std::vector<QueryResult>& results) {
    out << "{\n  \"schema\": 1,\n  \"mode\": \"queries\",\n";
    writeJsonRunFields(out, run);
    // writeJsonRunFields ends without a comma, so this text has to start with one.
    out << ",\n  \"query_count\": " << run.queryCount << ",\n  \"query_rounds\": " << run.queryRounds
        << ",\n  \"results\": [\n";
    for (std::size_t i = 0; i < results.size(); ++i) {
        const QueryResult& r = results[i];
        out << "    {\"n\": " << r.n << ", \"method\": " << jsonString(r.method) << ", \"kind\": " << jsonString(r.kind)
            << ", \"threads\": " << r.threads << ", \"status\": " << jsonString(status(r))
            << ", \"settings\": " << jsonString(r.settings);
        if (r.ran()) {
            out << ", \"queries_per_second\": " << r.queriesPerSecond << ", \"queries\": " << r.queries
                << ", \"hits\": " << r.hits << ", \"wrong_answers\": " << r.wrong << ", \"round_seconds\": [";
            for (std::size_t k = 0; k < r.roundSeconds.size(); ++k) out << (k ? ", " : "") << r.roundSeconds[k];
            out << ']';
        } else {
            out << ", \"reason\": " << jsonString(r.skipped + r.failed);
        }
        // JSON allows no comma after the last element, hence the test on the index.
        out << '}' << (i + 1 < results.size() ? "," : "") << '\n';
    }
    out << "  ]\n}\n";
}
