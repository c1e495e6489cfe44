/*
 * Turns a finished Run into a text table, CSV, JSON or an SVG log-log plot, and writes text to a
 * file. The statistics come from summarize, which reduces a cell's step times to the figures that
 * the writers print. Every writer reads the Run and appends to the caller's stream. Cells that
 * were skipped or failed stay in each output with a reason or a mark, and a speedup of 0 or less
 * stands for no value. The header, the JSON run fields and the two escaping functions are also
 * used by the query reports.
 */
#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>

// Takes the samples by value because it sorts them; the caller's order survives. No samples give a
// default Stats.
Stats summarize(std::vector<double> samples) {
    Stats s;
    if (samples.empty()) return s;
    std::sort(samples.begin(), samples.end());
    const std::size_t count = samples.size();
    // Nearest rank: the smallest sample with at least p% of the samples at or below it.
    const auto rank = [&](double p) {
        // With 50 samples, p95 gives ceil(47.5) = 48, so the 48th smallest at index 47, and p99
        // gives ceil(49.5) = 50, the largest.
        const auto r = static_cast<std::size_t>(std::ceil(p / 100 * static_cast<double>(count)));
        // Ranks count from 1 and indexes from 0. The clamp keeps the index inside the vector even
        // if p is 0 or rounding overshoots, and its bounds are in order because count is at least
        // 1 here.
        return samples[std::clamp<std::size_t>(r, 1, count) - 1];
    };
    // An even count has two middle samples and takes their mean: 1, 2, 4, 9 give 3.
    s.medianMs = count % 2 ? samples[count / 2] : (samples[count / 2 - 1] + samples[count / 2]) / 2;
    s.p95Ms = rank(95);
    s.p99Ms = rank(99);
    s.minMs = samples.front();
    s.maxMs = samples.back();
    // 1 means that the slow steps were no slower than the usual one. A median of 0 gives 0 instead
    // of a division by zero.
    s.spike = s.medianMs > 0 ? s.p99Ms / s.medianMs : 0;
    return s;
}

// The result includes the surrounding quotes, so callers must not add their own. Bytes from 0x20
// up, UTF-8 sequences included, pass through unchanged apart from the quote and the backslash.
std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        // Plain char may be signed. Without the cast a UTF-8 byte such as 0xC3 would be negative
        // there and be escaped as a control character.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Text without a comma, quote or newline stays bare. Otherwise it is wrapped in quotes and inner
// quotes are doubled, so a"b becomes "a""b".
std::string csvField(const std::string& s) {
    if (s.find_first_of(",\"\n") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

namespace {

// Quotes are left alone, so the result suits the text inside an element and not an attribute
// value.
std::string xmlText(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

std::string fixed(double v, int digits) {
    std::ostringstream s;
    s << std::fixed << std::setprecision(digits) << v;
    return s.str();
}

// At least three significant digits without an exponent: 0.000280, 62.610.
std::string milliseconds(double ms) {
    // The decade decides the digits: 62.61 has floor(log10) = 1, and 2 - 1 is raised to 3, while
    // 0.00028 has -4 and gets 6. The cap is 7 digits. Zero takes the fixed 3, as it has no
    // logarithm.
    const int digits = ms > 0 ? std::clamp(2 - static_cast<int>(std::floor(std::log10(ms))), 3, 7) : 3;
    return fixed(ms, digits);
}

// The order matters: an unchecked result is called "floor" before agrees is looked at, so agrees
// counts just for results that were checked.
std::string status(const Result& r) {
    if (!r.skipped.empty()) return "skipped";
    if (!r.failed.empty()) return "failed";
    if (!r.checked) return "floor";
    return r.agrees ? "ok" : "disagrees";
}

// The heading of a scenario's first group: its name, the output of its
// cells, and for a trace its file and its recorder's own timing.
std::string sceneHeading(const Result& first, const Run& run) {
    std::ostringstream h;
    h << "scenario: " << first.scenario << "; output: " << outputName(first.output)
      << (first.output == Output::events ? " (each step hands over the pairs that began and ended)"
                                         : " (each step hands over every colliding pair)");
    for (const TraceInfo& t : run.traces) {
        // A trace belongs to the scenario of the same name. A scenario without a trace gets just
        // the first line.
        if (t.name != first.scenario) continue;
        h << "\ntrace " << t.path << ": " << t.steps << " measured steps, at most " << t.mostBoxes << " boxes";
        if (!t.profilePath.empty())
            h << "\nreference: Box2D's own broad phase when recorded, median " << milliseconds(t.box2dMedianMs)
              << " ms a step (" << t.profilePath << ")";
    }
    return h.str();
}

// The column is at least 20 wide and otherwise two wider than the longest name, so a 25-character
// method makes it 27 and still leaves a gap.
std::size_t methodWidth(const std::vector<Result>& cells) {
    std::size_t width = 20;
    for (const Result& r : cells) width = std::max(width, r.method.size() + 2);
    return width;
}

}  // namespace

// Shared by the tables and the CSV writers, which put "# " before each line. Anything added here
// therefore shows up in both formats, and the text should keep ending in a newline.
void writeHeader(std::ostream& out, const Run& run) {
    out << "korvel_bench " << run.korvelVersion << " (commit " << run.korvelCommit << ")\n"
        << "command: " << run.command << "\ndate: " << run.date << "\nmachine: " << run.cpu << ", "
        << run.hardwareThreads << " hardware threads; this run may use " << run.usableCoreCount << " of them ("
        << run.usableCores << ")\ncompiler: " << run.compiler << "\npeers:";
    if (run.peers.empty()) out << " none built";
    for (std::size_t i = 0; i < run.peers.size(); ++i)
        out << (i ? ", " : " ") << run.peers[i].name << ' ' << run.peers[i].version;
    out << "\nrun: ";
    // A query count above 0 marks a query run, where the warm-up steps precede timed rounds
    // instead of measured steps.
    if (run.queryCount > 0)
        out << run.queryCount << " queries of each kind, " << run.queryRounds << " timed rounds, after "
            << run.warmup << " steps";
    else
        out << run.steps << " measured steps after " << run.warmup << " warm-up steps"
            << (run.traces.empty() ? "" : " (traces: every step after step 0)");
    out << ", seed " << run.seed << ", memory budget " << run.memoryBudgetMB << " MB, time budget "
        << run.timeBudgetSeconds << " s a step; a cell of more than one thread moves the scene's boxes on its threads\n";
}

// Expects the cells of one scenario and size. They come by value because ranking reorders them.
void writeGroup(std::ostream& out, std::vector<Result> cells, bool firstOfScenario, const Run& run) {
    if (cells.empty()) return;
    // Cells that ran come before those that didn't, then the lowest median leads. Equal medians
    // keep the order in which they ran.
    std::stable_sort(cells.begin(), cells.end(), [](const Result& a, const Result& b) {
        if (a.ran() != b.ran()) return a.ran();
        return a.stats.medianMs < b.stats.medianMs;
    });
    // Groups line up as long as method names stay under the minimum width.
    const auto width = static_cast<int>(methodWidth(cells));
    // The heading reads the scenario and output from the front cell after sorting, which works as
    // long as the whole group shares them.
    if (firstOfScenario)
        out << '\n' << sceneHeading(cells.front(), run) << "\n\n"
            << std::left << std::setw(9) << "N" << std::setw(width) << "method" << std::right << std::setw(4) << "thr"
            << std::setw(11) << "median ms" << std::setw(7) << "spike" << std::setw(11) << "p95 ms" << std::setw(11) << "p99 ms" << std::setw(11)
            << "max ms" << std::setw(9) << "ns/box" << std::setw(10) << "pairs" << std::setw(10) << "memory MB"
            << std::setw(8) << "speedup" << "  check\n";
    for (const Result& r : cells) {
        out << std::left << std::setw(9) << r.n << std::setw(width) << r.method << std::right << std::setw(4)
            << r.threads;
        if (!r.skipped.empty()) {
            out << "  skipped: " << r.skipped << '\n';
            continue;
        }
        if (!r.failed.empty()) {
            out << "  FAILED: " << r.failed << '\n';
            continue;
        }
        const Stats& s = r.stats;
        // A spike of 100 or more drops its decimals to stay within its seven columns: 12.34, but
        // 250. A speedup that isn't positive prints as blanks of the same width, so the check
        // column stays aligned.
        out << std::setw(11) << milliseconds(s.medianMs) << std::setw(7) << fixed(s.spike, s.spike < 100 ? 2 : 0)
            << std::setw(11) << milliseconds(s.p95Ms) << std::setw(11)
            << milliseconds(s.p99Ms) << std::setw(11) << milliseconds(s.maxMs) << std::setw(9) << fixed(r.nsPerBox, 1)
            << std::setw(10) << r.pairs << std::setw(10) << fixed(r.memoryMB, 1) << std::setw(8)
            << (r.speedup > 0 ? fixed(r.speedup, 2) : "") << "  " << (!r.checked ? "floor, finds no pairs" : r.agrees ? "ok" : "DISAGREES");
        if (r.touching > 0) out << " (" << r.touching << " touching pairs differ)";
        out << '\n';
    }
}

void writeFooter(std::ostream& out, const Run& run) {
    out << "\nmedian, p95, p99 and max of the measured steps (nearest rank); spike: p99 / median; speedup: the same method's median on one "
           "thread over this row's, blank where the method ran serially at that N; memory: heap in use above the "
           "workload, sampled between steps\n";
    // Settings follow the scene, so with several scenarios they are listed
    // per scenario, in the order the scenarios ran.
    std::vector<std::string> scenarios;
    // Scenario, then method, then settings text. Methods come out in name order, and the last
    // non-empty text for a pair wins.
    std::map<std::string, std::map<std::string, std::string>> settings;
    for (const Result& r : run.results) {
        // The map above sorts by name, so the order of the run is kept in this separate list.
        if (std::find(scenarios.begin(), scenarios.end(), r.scenario) == scenarios.end())
            scenarios.push_back(r.scenario);
        if (!r.settings.empty()) settings[r.scenario][r.method] = r.settings;
    }
    for (const std::string& scenario : scenarios) {
        const auto of = settings.find(scenario);
        // A scenario in which no result had settings gets no heading at all.
        if (of == settings.end()) continue;
        out << "\nsettings" << (scenarios.size() > 1 ? ", scenario " + scenario : std::string()) << ":\n";
        for (const auto& [method, s] : of->second) out << "  " << method << ": " << s << '\n';
    }
}

void writeTable(std::ostream& out, const Run& run) {
    writeHeader(out, run);
    // Groups of one scenario and size, in the order of first appearance.
    std::vector<std::vector<Result>> groups;
    for (const Result& r : run.results) {
        // A group is created with its first result in it, so front() always has an element to
        // compare with.
        auto group = std::find_if(groups.begin(), groups.end(), [&](const std::vector<Result>& g) {
            return g.front().scenario == r.scenario && g.front().n == r.n;
        });
        if (group == groups.end()) groups.push_back({r});
        else group->push_back(r);
    }
    // The scenario heading is repeated whenever the scenario differs from the previous group's, so
    // a scenario with three sizes in a row prints it once.
    for (std::size_t i = 0; i < groups.size(); ++i)
        writeGroup(out, groups[i], i == 0 || groups[i].front().scenario != groups[i - 1].front().scenario, run);
    writeFooter(out, run);
}

void writeCsv(std::ostream& out, const Run& run) {
    // The run's metadata as comment lines, as most CSV readers can skip them.
    std::istringstream header([&] {
        std::ostringstream h;
        writeHeader(h, run);
        return h.str();
    }());
    for (std::string line; std::getline(header, line);) out << "# " << line << '\n';
    for (const TraceInfo& t : run.traces) {
        out << "# trace " << t.name << ": " << t.path << ", " << t.steps << " measured steps, at most " << t.mostBoxes
            << " boxes";
        if (!t.profilePath.empty()) out << "; Box2D's own broad phase when recorded, median " << t.box2dMedianMs << " ms";
        out << '\n';
    }
    out << "scenario,n,method,threads,threaded,status,output,median_ms,spike,p95_ms,p99_ms,min_ms,max_ms,ns_per_box,"
           "pairs,memory_mb,speedup,touching_differences,reason\n";
    for (const Result& r : run.results) {
        out << csvField(r.scenario) << ',' << r.n << ',' << csvField(r.method) << ',' << r.threads << ','
            << (r.threaded ? "true" : "false") << ',' << status(r) << ',' << outputName(r.output) << ',';
        // Both branches must produce the same eleven columns between output and reason. A new
        // measured column needs a value here, one more comma in the other branch and a name in the
        // heading line.
        if (r.ran()) {
            const Stats& s = r.stats;
            out << s.medianMs << ',' << s.spike << ',' << s.p95Ms << ',' << s.p99Ms << ',' << s.minMs << ',' << s.maxMs << ','
                << r.nsPerBox << ',' << r.pairs << ',' << r.memoryMB << ',';
            // Left blank rather than 0, so that a missing speedup can't be read as a measurement.
            if (r.speedup > 0) out << r.speedup;
            out << ',' << r.touching << ',';
        } else {
            out << ",,,,,,,,,,,";
        }
        out << csvField(r.ran() ? "" : r.skipped + r.failed) << '\n';
    }
}

// Writes members only: the caller opens the object beforehand and adds the comma and newline
// before its next member, because nothing follows the closing bracket of the traces.
void writeJsonRunFields(std::ostream& out, const Run& run) {
    out << "  \"korvel\": {\"version\": " << jsonString(run.korvelVersion)
        << ", \"commit\": " << jsonString(run.korvelCommit) << "},\n  \"command\": " << jsonString(run.command)
        << ",\n  \"date\": " << jsonString(run.date) << ",\n  \"machine\": {\"cpu\": " << jsonString(run.cpu)
        << ", \"hardware_threads\": " << run.hardwareThreads << ", \"usable_cores\": " << jsonString(run.usableCores)
        << ", \"usable_core_count\": " << run.usableCoreCount << "},\n  \"compiler\": " << jsonString(run.compiler)
        << ",\n  \"peers\": [";
    for (std::size_t i = 0; i < run.peers.size(); ++i)
        out << (i ? ", " : "") << "{\"name\": " << jsonString(run.peers[i].name)
            << ", \"version\": " << jsonString(run.peers[i].version) << '}';
    out << "],\n  \"steps\": " << run.steps << ",\n  \"warmup\": " << run.warmup << ",\n  \"seed\": " << run.seed
        << ",\n  \"memory_budget_mb\": " << run.memoryBudgetMB << ",\n  \"time_budget_s\": " << run.timeBudgetSeconds
        << ",\n  \"complete\": " << (run.complete ? "true" : "false") << ",\n  \"traces\": [";
    for (std::size_t i = 0; i < run.traces.size(); ++i) {
        const TraceInfo& t = run.traces[i];
        out << (i ? ", " : "") << "{\"name\": " << jsonString(t.name) << ", \"path\": " << jsonString(t.path)
            << ", \"steps\": " << t.steps << ", \"most_boxes\": " << t.mostBoxes << ", \"box2d_broadphase_median_ms\": ";
        // Without a recorder profile there is no reference time, and null keeps that apart from a
        // time of 0 ms.
        if (t.profilePath.empty()) out << "null";
        else out << t.box2dMedianMs;
        out << '}';
    }
    out << ']';
}

void writeJson(std::ostream& out, const Run& run) {
    out << "{\n  \"schema\": " << jsonSchemaVersion << ",\n";
    writeJsonRunFields(out, run);
    out << ",\n  \"results\": [\n";
    for (std::size_t i = 0; i < run.results.size(); ++i) {
        const Result& r = run.results[i];
        out << "    {\"scenario\": " << jsonString(r.scenario) << ", \"n\": " << r.n
            << ", \"method\": " << jsonString(r.method) << ", \"threads\": " << r.threads
            << ", \"threaded\": " << (r.threaded ? "true" : "false") << ", \"status\": " << jsonString(status(r))
            << ", \"output\": " << jsonString(outputName(r.output)) << ", \"settings\": " << jsonString(r.settings);
        // Members differ by outcome: a cell that ran has figures and samples, any other has a
        // reason. Readers should look at the status before they expect either set.
        if (r.ran()) {
            const Stats& s = r.stats;
            // Numbers use the stream's own precision, which is six significant digits unless the
            // caller has changed it.
            out << ", \"median_ms\": " << s.medianMs << ", \"spike\": " << s.spike << ", \"p95_ms\": " << s.p95Ms << ", \"p99_ms\": " << s.p99Ms
                << ", \"min_ms\": " << s.minMs << ", \"max_ms\": " << s.maxMs << ", \"ns_per_box\": " << r.nsPerBox
                << ", \"pairs\": " << r.pairs << ", \"memory_mb\": " << r.memoryMB << ", \"speedup\": ";
            // The JSON form of the blank that the CSV leaves.
            if (r.speedup > 0) out << r.speedup;
            else out << "null";
            out << ", \"touching_differences\": " << r.touching << ", \"agrees\": " << (r.agrees ? "true" : "false")
                << ", \"samples_ms\": [";
            for (std::size_t k = 0; k < r.samplesMs.size(); ++k) out << (k ? ", " : "") << r.samplesMs[k];
            out << ']';
        } else {
            // Joins the two texts so that whichever one is set becomes the reason.
            out << ", \"reason\": " << jsonString(r.skipped + r.failed);
        }
        out << '}' << (i + 1 < run.results.size() ? "," : "") << '\n';
    }
    out << "  ]\n}\n";
}

namespace {

// One cell in the plot's unit: value is the median, low and high are the fastest and slowest step.
// serial marks a cell that was given several threads but ran without using them.
struct PlotPoint {
    double n, value, low, high;
    bool serial;
};

// Per thread count: a dash pattern and a marker shape.
const char* const dashes[] = {"", "8 4", "2 3", "10 3 2 3", "4 2", "14 4"};
// Six styles, matching the six shapes in marker. A further dash pattern needs a further case
// there, or it would share the shape of the default branch.
constexpr std::size_t styleCount = sizeof dashes / sizeof dashes[0];

// A hollow marker keeps its coloured outline and is filled white. Styles past the last wrap
// around, so style 6 looks like style 0.
void marker(std::ostream& out, std::size_t style, double x, double y, const std::string& colour, bool hollow) {
    const std::string paint = "fill=\"" + (hollow ? std::string("white") : colour) + "\" stroke=\"" + colour +
                              "\" stroke-width=\"1.5\"";
    const double r = 4;
    switch (style % styleCount) {
    case 0: out << "<circle cx=\"" << x << "\" cy=\"" << y << "\" r=\"" << r << "\" " << paint << "/>\n"; return;
    case 1:
        out << "<rect x=\"" << x - r << "\" y=\"" << y - r << "\" width=\"" << 2 * r << "\" height=\"" << 2 * r
            << "\" " << paint << "/>\n";
        return;
    // SVG's y grows downward, so y - r - 1 is the tip at the top. Case 4 swaps the signs to point
    // the triangle down.
    case 2:
        out << "<polygon points=\"" << x << ',' << y - r - 1 << ' ' << x + r << ',' << y + r << ' ' << x - r << ','
            << y + r << "\" " << paint << "/>\n";
        return;
    case 3:
        out << "<polygon points=\"" << x << ',' << y - r - 1 << ' ' << x + r + 1 << ',' << y << ' ' << x << ','
            << y + r + 1 << ' ' << x - r - 1 << ',' << y << "\" " << paint << "/>\n";
        return;
    case 4:
        out << "<polygon points=\"" << x << ',' << y + r + 1 << ' ' << x + r << ',' << y - r << ' ' << x - r << ','
            << y - r << "\" " << paint << "/>\n";
        return;
    default:
        // A plus made of two strokes. It encloses no area, so it sets its own stroke instead of
        // using paint.
        out << "<path d=\"M" << x - r << ' ' << y << "h" << 2 * r << "M" << x << ' ' << y - r << "v" << 2 * r
            << "\" stroke=\"" << colour << "\" stroke-width=\"2\"/>\n";
    }
}

// Two diagonals of an 8 by 8 box centred on the point. The lower-case l moves relative to the
// start of each stroke.
void cross(std::ostream& out, double x, double y, const std::string& colour) {
    out << "<path d=\"M" << x - 4 << ' ' << y - 4 << "l8 8M" << x - 4 << ' ' << y + 4 << "l8 -8\" stroke=\"" << colour
        << "\" stroke-width=\"2\"/>\n";
}

// 10 with the decade as a superscript; − for negative decades.
std::string powerOfTen(double decade) {
    // The callers pass whole decades, so the cast loses nothing. The sign is written separately as
    // a true minus, and labs keeps to_string from adding a hyphen as well.
    const auto d = static_cast<long>(decade);
    return "10<tspan dy=\"-7\" font-size=\"10\">" + std::string(d < 0 ? "\u2212" : "") + std::to_string(std::labs(d)) +
           "</tspan>";
}

std::string colourOf(const std::string& method, std::size_t index) {
    // korvel's own methods in black, so that they stand out.
    if (method.rfind("korvel", 0) == 0) return "#000000";
    static const char* const palette[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b", "#e377c2",
                                          "#7f7f7f", "#bcbd22", "#17becf", "#aec7e8", "#ffbb78", "#98df8a", "#ff9896"};
    // The index is the method's place in the run, so a colour depends on which methods ran before
    // it. After 14 entries the palette repeats: index 14 gets the colour of index 0.
    return palette[index % (sizeof palette / sizeof palette[0])];
}

// This text is also the key for colours, series and lanes. The scenario prefix keeps one method's
// results from different scenarios apart.
std::string label(const Result& r, bool manyScenarios) {
    return manyScenarios ? r.scenario + ": " + r.method : r.method;
}

}  // namespace

// Works in two passes: the first collects the points and the ranges of both axes, and the second
// draws. Later SVG elements cover earlier ones, so the order of output is background, lanes, grid,
// whiskers and lines with their markers, then the legend.
void writeSvgPlot(std::ostream& out, const Run& run, PlotQuantity quantity) {
    const bool perBox = quantity == PlotQuantity::nsPerBox;
    std::set<std::string> scenarios;
    for (const Result& r : run.results) scenarios.insert(r.scenario);
    const bool manyScenarios = scenarios.size() > 1;

    // Methods in the order they ran; thread counts ascending, each a style.
    std::vector<std::string> methods;
    std::set<unsigned> threadSet;
    // Points are stored in the order of the results and joined in that order, so a line runs from
    // left to right when the sizes were run in ascending order.
    std::map<std::pair<std::string, unsigned>, std::vector<PlotPoint>> series;
    std::map<std::string, std::set<std::size_t>> missed;  // sizes where a method did not run
    // Starting values that the first real number replaces. A high end still at 0 after the loop
    // means that nothing was found.
    double nLo = 1e300, nHi = 0, vLo = 1e300, vHi = 0;
    for (const Result& r : run.results) {
        const std::string name = label(r, manyScenarios);
        if (std::find(methods.begin(), methods.end(), name) == methods.end()) methods.push_back(name);
        // Sizes count before the check for skipped cells, so the axis also covers those that have
        // nothing but a cross above the plot.
        nLo = std::min(nLo, static_cast<double>(r.n));
        nHi = std::max(nHi, static_cast<double>(r.n));
        if (!r.ran()) {
            // A set, so a size missed at several thread counts gets a single cross.
            missed[name].insert(r.n);
            continue;
        }
        // Milliseconds per step to nanoseconds per box: 2 ms at 10,000 boxes is 2 * 1e6 / 10,000 =
        // 200 ns.
        const double scale = perBox ? 1e6 / static_cast<double>(r.n) : 1;
        const PlotPoint p{static_cast<double>(r.n), r.stats.medianMs * scale, r.stats.minMs * scale,
                          r.stats.maxMs * scale, r.threads > 1 && !r.threaded};
        // The fastest step decides, because the whisker reaches down to it: the whole point is
        // dropped even if its median is above 0.
        if (p.low <= 0) continue;  // below the clock's resolution: no place on a log axis
        // Placed after both exits, so the legend lists just the thread counts that have a point in
        // the plot.
        threadSet.insert(r.threads);
        series[{name, r.threads}].push_back(p);
        vLo = std::min(vLo, p.low);
        vHi = std::max(vHi, p.high);
    }
    // With no sizes or no points the axes fall back to 1 to 10, since log10 of the starting values
    // would give no usable range.
    if (nHi == 0) nLo = 1, nHi = 10;
    if (vHi == 0) vLo = 1, vHi = 10;
    const std::vector<unsigned> threadCounts(threadSet.begin(), threadSet.end());
    // The rank of a thread count in ascending order: with 1, 4 and 8 threads, 4 gets style 1. The
    // count must come from threadSet, as an unknown one would get an index past the end.
    const auto styleOf = [&](unsigned threads) {
        return static_cast<std::size_t>(std::find(threadCounts.begin(), threadCounts.end(), threads) -
                                        threadCounts.begin());
    };
    std::map<std::string, std::string> colours;
    // Fills an entry for every label, so the later colours[...] lookups find one and add nothing.
    for (std::size_t i = 0; i < methods.size(); ++i) colours[methods[i]] = colourOf(methods[i], i);

    // Both axes widen to whole decades: sizes from 1,000 to 50,000 give 3 to 5. A single size of
    // 1,000 would give 3 to 3, and the xd0 + 1 makes it 3 to 4, which keeps px from dividing by
    // zero.
    const double xd0 = std::floor(std::log10(nLo)), xd1 = std::max(xd0 + 1, std::ceil(std::log10(nHi)));
    const double yd0 = std::floor(std::log10(vLo)), yd1 = std::max(yd0 + 1, std::ceil(std::log10(vHi)));
    const double laneRow = 14, laneTop = 50;
    const double lanes = static_cast<double>(missed.size());
    const double left = 90, plotW = 620, plotH = 440, legendX = left + plotW + 40;
    // The lanes push the plot down: two of them put its top at 50 + 28 + 16 = 94, none at 50.
    const double top = laneTop + (lanes > 0 ? lanes * laneRow + 16 : 0);
    // The 8 extra rows cover the two headings, the gaps and the notes. A longer list of notes may
    // need more.
    const double legendRows = static_cast<double>(methods.size() + threadCounts.size()) + 8;
    // The taller of plot and legend sets the height. The 90 below the plot holds the tick labels,
    // the axis title and the line about the run.
    const double height = std::max(top + plotH + 90, top + 22 * legendRows);
    // Position by logarithm: with decades 3 to 5, a size of 10,000 lies halfway, at 90 + 620 / 2 =
    // 400.
    const auto px = [&](double n) { return left + (std::log10(n) - xd0) / (xd1 - xd0) * plotW; };
    // Subtracts from the bottom edge because SVG's y grows downward: the lowest decade lies at top
    // + plotH and the highest at top.
    const auto py = [&](double v) { return top + plotH - (std::log10(v) - yd0) / (yd1 - yd0) * plotH; };

    out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1040\" height=\"" << height
        << "\" font-family=\"sans-serif\" font-size=\"13\">\n<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    out << "<text x=\"" << left + plotW / 2 << "\" y=\"28\" text-anchor=\"middle\" font-size=\"16\">Broad phase: "
        << (perBox ? "time per box" : "time per step") << " against box count (log-log)</text>\n";

    // A lane above the plot per method that skipped or failed somewhere.
    double laneY = laneTop + laneRow / 2;
    if (lanes > 0)
        out << "<text x=\"" << left - 8 << "\" y=\"" << laneY + 4
            << "\" text-anchor=\"end\" font-size=\"11\">not run</text>\n";
    // Walks methods instead of missed so that the lanes have the legend's order and not the map's
    // alphabetical one.
    for (const std::string& name : methods) {
        const auto sizes = missed.find(name);
        if (sizes == missed.end()) continue;
        out << "<line x1=\"" << left << "\" y1=\"" << laneY << "\" x2=\"" << left + plotW << "\" y2=\"" << laneY
            << "\" stroke=\"#eee\"/>\n";
        for (std::size_t n : sizes->second) cross(out, px(static_cast<double>(n)), laneY, colours[name]);
        out << "<text x=\"" << legendX << "\" y=\"" << laneY + 4 << "\" font-size=\"11\" fill=\""
            << colours[name] << "\">" << xmlText(name) << "</text>\n";
        laneY += laneRow;
    }

    // d holds whole numbers, which a double steps through exactly, so the comparison includes the
    // last decade and the right edge gets its line and label.
    for (double d = xd0; d <= xd1; ++d) {
        const double x = px(std::pow(10, d));
        out << "<line x1=\"" << x << "\" y1=\"" << top << "\" x2=\"" << x << "\" y2=\"" << top + plotH
            << "\" stroke=\"#ddd\"/>\n<text x=\"" << x << "\" y=\"" << top + plotH + 24 << "\" text-anchor=\"middle\">"
            << powerOfTen(d) << "</text>\n";
    }
    for (double d = yd0; d <= yd1; ++d) {
        const double y = py(std::pow(10, d));
        out << "<line x1=\"" << left << "\" y1=\"" << y << "\" x2=\"" << left + plotW << "\" y2=\"" << y
            << "\" stroke=\"#ddd\"/>\n<text x=\"" << left - 8 << "\" y=\"" << y + 5 << "\" text-anchor=\"end\">"
            << powerOfTen(d) << "</text>\n";
    }
    out << "<rect x=\"" << left << "\" y=\"" << top << "\" width=\"" << plotW << "\" height=\"" << plotH
        << "\" fill=\"none\" stroke=\"black\"/>\n";
    out << "<text x=\"" << left + plotW / 2 << "\" y=\"" << top + plotH + 50
        << "\" text-anchor=\"middle\">boxes (N)</text>\n";
    out << "<text transform=\"translate(24 " << top + plotH / 2 << ") rotate(-90)\" text-anchor=\"middle\">"
        << (perBox ? "nanoseconds per box per step (median)" : "milliseconds per step (median)") << "</text>\n";
    // The run's own strings go through xmlText, because a stray & or < in them would make the
    // document invalid.
    out << "<text x=\"" << left << "\" y=\"" << top + plotH + 75 << "\" font-size=\"11\" fill=\"#555\">korvel "
        << xmlText(run.korvelVersion) << " (" << xmlText(run.korvelCommit) << "), " << xmlText(run.date) << ", "
        << xmlText(run.cpu) << ", " << run.steps << " steps after " << run.warmup << " warm-up, seed " << run.seed
        << "</text>\n";

    const double spread = 3;  // px between the whiskers of one size's thread counts
    for (const auto& [key, points] : series) {
        const std::string& colour = colours[key.first];
        const std::size_t style = styleOf(key.second);
        // Centres the whiskers around their size: three thread counts give -3, 0 and 3 px, two
        // give -1.5 and 1.5. Lines and markers keep the exact position. threadCounts can't be
        // empty here, since every series has registered its count.
        const double dx = (static_cast<double>(style) - static_cast<double>(threadCounts.size() - 1) / 2) * spread;
        // One path per point: a vertical line from the fastest to the slowest step, then a 6 px
        // cap at each end, starting 3 px to the left.
        for (const PlotPoint& p : points)
            out << "<path d=\"M" << px(p.n) + dx << ' ' << py(p.low) << "V" << py(p.high) << "M" << px(p.n) + dx - 3
                << ' ' << py(p.low) << "h6M" << px(p.n) + dx - 3 << ' ' << py(p.high) << "h6\" stroke=\"" << colour
                << "\" stroke-opacity=\"0.6\"/>\n";
        out << "<polyline fill=\"none\" stroke=\"" << colour << "\" stroke-width=\"2\"";
        // An empty pattern writes no attribute, which leaves the line solid.
        if (*dashes[style % styleCount]) out << " stroke-dasharray=\"" << dashes[style % styleCount] << '"';
        out << " points=\"";
        for (const PlotPoint& p : points) out << px(p.n) << ',' << py(p.value) << ' ';
        out << "\"/>\n";
        // Drawn after the line, so that the white fill of a hollow marker covers the line beneath
        // it.
        for (const PlotPoint& p : points) marker(out, style, px(p.n), py(p.value), colour, p.serial);
    }

    // The legend's running height. heading captures it by reference and moves it down, so the
    // calls below must stay in the order in which the entries should appear.
    double ly = top + 6;
    const auto heading = [&](const std::string& text) {
        // The text is written unescaped, which fits the two plain literals passed below. Other
        // text would have to go through xmlText first.
        out << "<text x=\"" << legendX << "\" y=\"" << ly + 4 << "\" font-weight=\"bold\">" << text << "</text>\n";
        ly += 22;
    };
    heading("methods");
    for (const std::string& name : methods) {
        out << "<line x1=\"" << legendX << "\" y1=\"" << ly << "\" x2=\"" << legendX + 24 << "\" y2=\"" << ly
            << "\" stroke=\"" << colours[name] << "\" stroke-width=\"4\"/>\n<text x=\"" << legendX + 32 << "\" y=\""
            << ly + 4 << "\">" << xmlText(name) << "</text>\n";
        ly += 22;
    }
    ly += 8;
    heading("threads");
    for (unsigned threads : threadCounts) {
        // The same lookup as for the series, so dash and marker agree with the plot. The entry is
        // grey because colour stands for the method.
        const std::size_t style = styleOf(threads);
        out << "<line x1=\"" << legendX << "\" y1=\"" << ly << "\" x2=\"" << legendX + 24 << "\" y2=\"" << ly
            << "\" stroke=\"#333\" stroke-width=\"2\"";
        if (*dashes[style % styleCount]) out << " stroke-dasharray=\"" << dashes[style % styleCount] << '"';
        out << "/>\n";
        marker(out, style, legendX + 12, ly, "#333", false);
        out << "<text x=\"" << legendX + 32 << "\" y=\"" << ly + 4 << "\">" << threads
            << (threads == 1 ? " thread" : " threads") << "</text>\n";
        ly += 22;
    }
    ly += 8;
    const char* const notes[] = {"hollow: ran serially at that N", "whiskers: fastest to slowest step",
                                 "\u00d7 above the plot: not run (skipped or failed)"};
    for (const char* note : notes) {
        out << "<text x=\"" << legendX << "\" y=\"" << ly + 4 << "\" font-size=\"11\" fill=\"#555\">" << xmlText(note)
            << "</text>\n";
        // The notes have smaller type and so a closer spacing than the 22 of the entries above.
        ly += 18;
    }
    out << "</svg>\n";
}

// Replaces an existing file. Throws if opening, writing or closing fails; by then the old content
// may already be gone.
void writeFileText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    // Closed before the check because the text may still sit in the buffer: a full disk can show
    // up first when close flushes it. If the file couldn't be opened, the stream has already
    // failed and the same check reports it.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path);
}
