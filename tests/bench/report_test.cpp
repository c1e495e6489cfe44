/*
 * Checks the reporting side of the benchmark: sample statistics, CPU lists, argument messages, the
 * capture of failing methods, and the JSON, CSV, table, SVG and comparison output. The statistics
 * are compared with fixed cases and with a slow counting definition on random samples. Failures
 * are provoked by a Method that throws where it is told to, run through measure. The output tests
 * share one hand-built Run from sampleRun, whose four results are looked up by position. The
 * comparison test writes that Run twice at different scales and reads both files back.
 */
#include "arguments.h"
#include "compare.h"
#include "machine.h"
#include "measure.h"
#include "report.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace {

// The smallest sample with at least p% of all samples at or below it, by counting.
double byCounting(const std::vector<double>& samples, double p) {
    // Quadratic on purpose, so that it shares no sorting or rank arithmetic with summarize. With
    // nineteen 1s and one 500, p = 95 needs a count of 19, which the 1s reach; p = 99 needs 19.8,
    // so only 500 qualifies.
    for (double candidate : samples) {
        const auto atOrBelow = std::count_if(samples.begin(), samples.end(), [&](double s) { return s <= candidate; });
        const auto smaller = std::count_if(samples.begin(), samples.end(), [&](double s) { return s < candidate; });
        // Both sides are multiplied out instead of divided, so whole-number p compares exactly.
        // The second condition rejects a candidate when a smaller sample already reaches the rank.
        if (static_cast<double>(atOrBelow) * 100 >= p * static_cast<double>(samples.size()) &&
            static_cast<double>(smaller) * 100 < p * static_cast<double>(samples.size()))
            return candidate;
    }
    // Reached for an empty set. The random samples below are never negative, so -1 cannot pass for
    // a real percentile.
    return -1;
}

TEST(Summarize, MedianAndPercentilesOfFixedSamples) {
    struct Case {
        std::vector<double> samples;
        Stats expected;
    };
    // Expected values are in the order median, p95, p99, min, max. An even count takes the mean of
    // the two middle samples: 1, 2, 3, 4 gives 2.5. Every case has a different size, which is why
    // the size alone identifies a failing one.
    const Case cases[] = {
        {{}, {0, 0, 0, 0, 0}},
        {{4}, {4, 4, 4, 4, 4}},
        {{3, 1, 2}, {2, 3, 3, 1, 3}},
        {{4, 1, 3, 2}, {2.5, 4, 4, 1, 4}},
        // One slow step moves the tail, never the median.
        {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 500}, {1, 1, 500, 1, 500}},
    };
    for (const Case& c : cases) {
        // The empty case has median 0 and expects a spike of 0, not a division by zero. The last
        // case expects 500 / 1 = 500.
        const Stats s = summarize(c.samples);
        // The spike is the p99 step over the median: one slow step in twenty shows in full.
        EXPECT_EQ(s.spike, c.expected.medianMs > 0 ? c.expected.p99Ms / c.expected.medianMs : 0) << c.samples.size();
        EXPECT_EQ(s.medianMs, c.expected.medianMs) << c.samples.size();
        EXPECT_EQ(s.p95Ms, c.expected.p95Ms) << c.samples.size();
        EXPECT_EQ(s.p99Ms, c.expected.p99Ms) << c.samples.size();
        EXPECT_EQ(s.minMs, c.expected.minMs) << c.samples.size();
        EXPECT_EQ(s.maxMs, c.expected.maxMs) << c.samples.size();
    }
}

// Nearest-rank percentiles against counting, on random sample sets with ties.
TEST(Summarize, PercentilesMatchCounting) {
    // A fixed seed makes a failing round number reproducible.
    std::mt19937 draw(11);
    for (int round = 0; round < 300; ++round) {
        // Sizes run from 1 to 250, never 0, because max_element below is dereferenced.
        std::vector<double> samples(1 + draw() % 250);
        // Only the 40 values 0 to 39 occur, so larger sets must contain ties, and whole numbers
        // keep the equality checks exact.
        for (double& s : samples) s = static_cast<double>(draw() % 40);
        const Stats stats = summarize(samples);
        ASSERT_EQ(stats.p95Ms, byCounting(samples, 95)) << round;
        ASSERT_EQ(stats.p99Ms, byCounting(samples, 99)) << round;
        ASSERT_EQ(stats.maxMs, *std::max_element(samples.begin(), samples.end())) << round;
    }
}

TEST(Machine, CpuRanges) {
    // Covers no CPU, a lone one, a single run, and runs mixed with single numbers; two neighbours
    // already form a range, as in 9-10.
    const std::pair<std::vector<unsigned>, std::string> cases[] = {
        {{}, "none"}, {{3}, "3"}, {{0, 1, 2, 3}, "0-3"}, {{0, 1, 2, 3, 6}, "0-3,6"}, {{1, 3, 4, 5, 9, 10}, "1,3-5,9-10"},
    };
    for (const auto& [cpus, text] : cases) EXPECT_EQ(cpuRanges(cpus), text);
    // The real list depends on the machine, so only its not being empty can be asserted.
    EXPECT_FALSE(usableCpus().empty());
}

TEST(Arguments, WordsEveryRejectionForPeople) {
    struct Case {
        std::string text;
        std::string problem;  // empty: accepted
    };
    // The limits are tested on both sides. 18446744073709551616 is 2^64, one more than 64 bits
    // hold, and 400 nines exceed even a double; both must still be called too large, not
    // malformed. Leading zeros are accepted.
    const Case whole[] = {
        {"1", ""},
        {"4294967295", ""},
        {"007", ""},
        {"0", "too small: the least is 1"},
        {"4294967296", "too large: the most is 4294967295"},
        {"18446744073709551616", "too large: the most is 4294967295"},
        {std::string(400, '9'), "too large: the most is 4294967295"},
        {"abc", "is not a whole number from 1 to 4294967295"},
        {"-5", "is not a whole number"},
        {"1e6", "is not a whole number"},
        {"", "is not a whole number"},
    };
    for (const Case& c : whole) {
        const std::string problem = checkWholeNumber(c.text, 1, maxBoxes);
        // Acceptance needs its own exact check: searching for an empty string succeeds in any
        // text, so find alone would let an unwanted message through.
        if (c.problem.empty()) EXPECT_EQ(problem, "") << c.text;
        else EXPECT_NE(problem.find(c.problem), std::string::npos) << c.text << ": " << problem;
        // Holds for the 400-digit input too, so a message cannot simply repeat what was typed.
        EXPECT_LT(problem.size(), 80u) << problem;
    }
    // Overflow (1e999) counts as not finite, while underflow (1e-400) counts as too small. NaN
    // needs its own answer because it compares false with any limit. Hexadecimal and trailing
    // units are refused, although strtod would read a number from the start of both.
    const Case positive[] = {
        {"4096", ""},
        {"1", ""},
        {"2.5e3", ""},
        {"nan", "not a finite number"},
        {"-nan", "not a finite number"},
        {"inf", "not a finite number"},
        {"1e999", "not a finite number"},
        {"-1", "too small: the least is 1 MB"},
        {"0", "too small: the least is 1 MB"},
        {"1e-300", "too small: the least is 1 MB"},
        {"1e-400", "too small: the least is 1 MB"},
        {"0x10", "not a number"},
        {"12MB", "not a number"},
    };
    for (const Case& c : positive) {
        const std::string problem = checkPositive(c.text, 1, "MB");
        if (c.problem.empty()) EXPECT_EQ(problem, "") << c.text;
        else EXPECT_NE(problem.find(c.problem), std::string::npos) << c.text << ": " << problem;
    }
}

TEST(Arguments, SizesAndBudgetsAgainstTheMachine) {
    EXPECT_EQ(checkBoxesFit(1000000, 16e9), "");
    // 6.4 TB for 100000000000 boxes is 64 bytes a box. The whole sentence is compared, so a change
    // to that size or to the wording must be made here too.
    EXPECT_EQ(checkBoxesFit(100000000000ull, 16e9),
              "100000000000 boxes need at least 6.4 TB for the boxes and the reference pair set alone, and this run "
              "may use 16 GB");
    EXPECT_EQ(checkMemoryBudget(4096, 16e9), "");
    // The budget is given in MB and the machine's memory in bytes: 1e6 MB is 1e12 bytes, printed
    // as 1 TB. Units are decimal throughout.
    EXPECT_NE(checkMemoryBudget(1e6, 16e9).find("1 TB is more than the 16 GB"), std::string::npos)
        << checkMemoryBudget(1e6, 16e9);
    EXPECT_EQ(humanBytes(812), "812 bytes");
    EXPECT_EQ(humanBytes(6.4e9), "6.4 GB");
}

// Methods that fail in each phase a method can fail in.
class Failing : public Method {
public:
    // 0 fails in setUp, a positive k in the k-th step, and a negative value in the first step with
    // an error that is not about memory.
    explicit Failing(int failingStep) : failingStep(failingStep) {}
    std::string name() const override { return "failing"; }
    void setUp(const Scenario&, StepPairs&) override {
        if (failingStep == 0) throw std::bad_alloc();
    }
    void step(const Scenario& scenario, StepPairs& out) override {
        // Counted before the comparison, so steps are numbered from 1, as in the expected
        // messages.
        if (++steps == failingStep) throw std::length_error("vector::reserve");
        if (failingStep < 0) throw std::runtime_error("lost its boxes");
        // Until it fails, this is a correct brute-force method: b starts after a, so each pair is
        // tested once, lower id first. Without that, the run that never fails could not agree with
        // the reference.
        const std::vector<BenchBox>& boxes = scenario.boxes();
        for (std::uint32_t a = 0; a < boxes.size(); ++a)
            for (std::uint32_t b = a + 1; b < boxes.size(); ++b)
                if (collide(boxes[a], boxes[b])) out.pairs.push_back(pairKey(a, b));
    }

private:
    int failingStep;
    int steps = 0;
};

TEST(Measure, AMethodThatFailsIsReportedWithWhereAndWhy) {
    struct Case {
        MethodFactory factory;
        std::string failed;
    };
    // Both bad_alloc and length_error are to be reported as out of memory, the latter with its
    // text in brackets; other exceptions read as an error. 1000 lies beyond the steps taken here,
    // so that method completes.
    const Case cases[] = {
        {{"in-setup", [](const Budgets&) -> std::unique_ptr<Method> { return std::make_unique<Failing>(0); }},
         "out of memory in setUp"},
        {{"in-step", [](const Budgets&) -> std::unique_ptr<Method> { return std::make_unique<Failing>(3); }},
         "out of memory in step 3 (vector::reserve)"},
        {{"logic", [](const Budgets&) -> std::unique_ptr<Method> { return std::make_unique<Failing>(-1); }},
         "error in step 1: lost its boxes"},
        {{"never", [](const Budgets&) -> std::unique_ptr<Method> { return std::make_unique<Failing>(1000); }}, ""},
    };
    const MeasureOptions options{4, 1, 5, {}};
    for (const Case& c : cases) {
        const Result r = measure(c.factory, "churn", 300, 1, options, Budgets{1e9, 1, 1});
        EXPECT_EQ(r.scenario, "churn");
        EXPECT_EQ(r.failed, c.failed) << c.factory.name;
        EXPECT_EQ(r.ran(), c.failed.empty()) << c.factory.name;
        // A failed run has no complete set of samples to check.
        if (!r.ran()) continue;
        EXPECT_TRUE(r.agrees);
        EXPECT_EQ(r.samplesMs.size(), 4u);
        EXPECT_EQ(r.stats.maxMs, *std::max_element(r.samplesMs.begin(), r.samplesMs.end()));
    }
    // An unknown scenario is the caller's mistake and must throw, not come back as a failed
    // Result. The factory is the one that never fails, so the exception can only concern the name.
    EXPECT_THROW(measure(cases[3].factory, "nowhere", 300, 1, options, Budgets{1e9, 1, 1}), std::invalid_argument);
}

// At scale 1 the samples 2, 1, 3 give median 2, p99 3 and spike 1.5. Scale multiplies the times
// and cancels out of the spike. The scenario is left at its default, which the tests expect to be
// viewers.
Run sampleRun(double scale) {
    Run run;
    run.korvelVersion = "0.2.0";
    run.korvelCommit = "abc1234";
    // The quotes force the JSON writer to escape.
    run.cpu = "Test CPU \"x\"";
    run.steps = 3;
    run.complete = true;
    Result one;
    one.n = 1000;
    one.method = "korvel-bands";
    one.samplesMs = {2 * scale, 1 * scale, 3 * scale};
    one.stats = summarize(one.samplesMs);
    Result serial = one;
    serial.threads = 2;  // ran, but serially: no speed-up
    Result threaded = one;
    threaded.threads = 4;
    threaded.threaded = true;
    threaded.speedup = 2;
    Result skipped;
    skipped.n = 1000;
    skipped.method = "brute";
    skipped.skipped = "over the budget";
    // The tests index this order: 0 plain, 1 serial, 2 threaded, 3 skipped.
    run.results = {one, serial, threaded, skipped};
    return run;
}

TEST(Report, JsonKeepsSamplesMetadataAndLeavesSerialSpeedupNull) {
    std::ostringstream text;
    writeJson(text, sampleRun(1));
    const nlohmann::json doc = nlohmann::json::parse(text.str());
    EXPECT_EQ(doc.at("schema"), jsonSchemaVersion);
    EXPECT_EQ(doc.at("korvel").at("version"), "0.2.0");
    EXPECT_EQ(doc.at("machine").at("cpu"), "Test CPU \"x\"");
    const auto& results = doc.at("results");
    // ASSERT, not EXPECT, because the indexing below needs four entries.
    ASSERT_EQ(results.size(), 4u);
    // In the order taken, not sorted.
    EXPECT_EQ(results[0].at("samples_ms"), nlohmann::json({2, 1, 3}));
    EXPECT_EQ(results[0].at("median_ms"), 2);
    EXPECT_EQ(results[0].at("spike"), 1.5);
    EXPECT_EQ(results[0].at("output"), "pairs");
    EXPECT_TRUE(results[1].at("speedup").is_null());
    EXPECT_EQ(results[1].at("threaded"), false);
    EXPECT_EQ(results[2].at("speedup"), 2);
    EXPECT_EQ(results[3].at("status"), "skipped");
    EXPECT_EQ(results[0].at("scenario"), "viewers");
}

TEST(Report, TableAndCsvLeaveSerialSpeedupBlank) {
    std::ostringstream table, csv;
    writeTable(table, sampleRun(1));
    writeCsv(csv, sampleRun(1));
    EXPECT_NE(table.str().find("korvel_bench 0.2.0 (commit abc1234)"), std::string::npos);
    std::istringstream rows(csv.str());
    std::vector<std::string> data;
    // Only lines that begin with the scenario name are data; the header and the # lines are
    // dropped.
    for (std::string line; std::getline(rows, line);)
        if (line.rfind("viewers,", 0) == 0) data.push_back(line);
    ASSERT_EQ(data.size(), 4u);
    EXPECT_NE(data[0].find(",ok,pairs,2,1.5,3,3,1,3,"), std::string::npos) << data[0];  // output, median, spike, p95, ...
    EXPECT_NE(data[1].find(",3,3,1,3,"), std::string::npos) << data[1];  // p95, p99, min, max
    EXPECT_NE(table.str().find("median ms  spike"), std::string::npos) << table.str();
    EXPECT_NE(table.str().find("      2.000   1.50      3.000"), std::string::npos) << table.str();
    EXPECT_NE(data[1].find(",,0,"), std::string::npos) << data[1];      // speed-up blank
    EXPECT_NE(data[2].find(",2,0,"), std::string::npos) << data[2];
    EXPECT_NE(csv.str().find("# korvel_bench 0.2.0"), std::string::npos);
}

TEST(Report, PlotsMarkTicksSkipsAndWhiskers) {
    for (PlotQuantity q : {PlotQuantity::msPerStep, PlotQuantity::nsPerBox}) {
        std::ostringstream svg;
        writeSvgPlot(svg, sampleRun(1), q);
        const std::string s = svg.str();
        EXPECT_NE(s.find("10<tspan"), std::string::npos);
        // Powers of ten must be drawn with a raised exponent, not as 1e3.
        EXPECT_EQ(s.find(">1e"), std::string::npos);
        EXPECT_NE(s.find("not run"), std::string::npos);
        EXPECT_NE(s.find("fill=\"white\" stroke=\"#000000\""), std::string::npos);  // hollow: ran serially
        EXPECT_NE(s.find("stroke-dasharray"), std::string::npos);                    // a style per thread count
    }
}

TEST(Compare, PrintsTheRatioPerCell) {
    const std::string oldPath = testing::TempDir() + "compare_old.json", newPath = testing::TempDir() + "compare_new.json";
    // The old medians are 4 and the new ones 2, so the ratio, new over old, is 0.500.
    for (const auto& [path, scale] : {std::pair{oldPath, 2.0}, std::pair{newPath, 1.0}}) {
        std::ostringstream text;
        writeJson(text, sampleRun(scale));
        writeFileText(path, text.str());
    }
    std::ostringstream out;
    compareRuns(out, oldPath, newPath);
    EXPECT_NE(out.str().find("korvel-bands           1           4           2    0.500"), std::string::npos)
        << out.str();
    EXPECT_NE(out.str().find("skipped     skipped"), std::string::npos) << out.str();
    EXPECT_THROW(compareRuns(out, oldPath, testing::TempDir() + "no_such.json"), std::runtime_error);
    // Cut-off JSON must also surface as runtime_error; nlohmann's own parse error does not derive
    // from it.
    writeFileText(newPath, "{\"results\": 3");
    EXPECT_THROW(compareRuns(out, oldPath, newPath), std::runtime_error);
    std::remove(oldPath.c_str());
    std::remove(newPath.c_str());
}

}  // namespace
