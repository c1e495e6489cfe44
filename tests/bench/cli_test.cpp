// korvel_bench itself, run with arguments given as a vector (no shell), on
// input it must refuse before running anything.

#include "machine.h"
#include "runBench.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

namespace {

// Each refused with status 2, a message that says why, before any cell runs
// (nothing on stdout) and without a run of digits no one can read.
TEST(KorvelBenchCli, RefusesWhatCannotRunBeforeRunning) {
    // The message is looked for as a part of stderr, so it need not be the whole line.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The numbers sit at or just past a limit: 18446744073709551616 is 2^64, which no longer fits
    // an unsigned 64-bit integer, and 4294967296 is 2^32, one past the largest 32-bit value. The
    // pairs of output paths that must count as one file are spelled alike in one case and with an
    // extra "./" in the other, so comparing the strings alone would not catch both.
    std::vector<Case> cases = {
        {{"--sizes", "100000000000"}, "'100000000000' is too large: the most is 4294967295"},
        {{"--sizes", "18446744073709551616"}, "too large: the most is 4294967295"},
        {{"--sizes", "0"}, "'0' is too small: the least is 1"},
        {{"--sizes", "abc"}, "'abc' is not a whole number from 1 to 4294967295"},
        {{"--sizes", "100,-5"}, "'-5' is not a whole number"},
        {{"--memory-budget", "nan"}, "'nan' is not a finite number"},
        {{"--memory-budget", "inf"}, "'inf' is not a finite number"},
        {{"--memory-budget", "-4"}, "'-4' is too small: the least is 1 MB"},
        {{"--memory-budget", "1e-300"}, "'1e-300' is too small: the least is 1 MB"},
        {{"--memory-budget", "1e12"}, "is more than the"},
        {{"--time-budget", "nan"}, "'nan' is not a finite number"},
        {{"--time-budget", "0"}, "'0' is too small"},
        {{"--time-budget", "-1"}, "'-1' is too small"},
        {{"--steps", "0"}, "'0' is too small: the least is 1"},
        {{"--threads", "1000"}, "'1000' is too large: the most is 256"},
        {{"--seed", "4294967296"}, "is too large: the most is 4294967295"},
        {{"-m", "no-such-method"}, "unknown method 'no-such-method'"},
        {{"--scenario", "nowhere"}, "unknown scenario 'nowhere'; there are: viewers, metres"},
        {{"--queries", "--scenario", "metres"}, "--queries runs on the viewers scenario only"},
        {{"--no-such-option"}, "no-such-option"},
        {{"--csv", "/nonexistent-dir/r.csv"}, "cannot write /nonexistent-dir/r.csv"},
        {{"--plot", path("cli_same.svg"), "--plot-per-box", path("cli_same.svg")}, "are the same file"},
        {{"--csv", path("cli_same.out"), "--json", testing::TempDir() + "./" + std::to_string(getpid()) + "_cli_same.out"}, "are the same file"},
        {{"--compare", path("no_such_old.json"), path("no_such_new.json")}, "cannot read"},
        // A cell that ran has its median; a file without one is refused, not read as 0.
        {{"--compare", path("cli_median.json"), path("cli_no_median.json")}, "ran (ok) but has no median_ms"},
        {{"--compare", path("cli_no_median_1.json"), path("cli_median.json")}, "ran (ok) but has no median_ms"},
        {{"-m", "move-only", "--queries"}, "none of the chosen methods (move-only) answers queries; those that do: "},
        {{"--queries", "--trace", path("cli_median.json")}, "--queries runs on the viewers scenario only"},
        {{"--output", "both"}, "both"},
        {{"--trace", path("no_such_trace.csv")}, "cannot read"},
        {{"--trace", path("cli_median.json") + "," + path("cli_median.json")}, "two traces named"},
        {{"--trace", testing::TempDir() + "viewers.csv"}, "as a scenario is: rename the file"},
        {{"--convert-trace", path("cli_median.json"), path("cli_median.json")}, "are the same file"},
    };
    // These files must exist before the loop, as the cases hold only their paths. The first is a
    // complete result; the second has status ok but no median; the third has no status at all,
    // only "agrees", and must still be taken as a cell that ran.
    writeFile(path("cli_median.json"), R"({"results": [{"n": 14, "method": "sort-sweep", "status": "ok", "median_ms": 0.5}]})");
    writeFile(path("cli_no_median.json"), R"({"results": [{"n": 14, "method": "sort-sweep", "status": "ok"}]})");
    writeFile(path("cli_no_median_1.json"), R"({"results": [{"n": 14, "method": "sort-sweep", "agrees": true}]})");
    // Written without path() because the bare name matters here: the part before .csv has to be
    // exactly the name of a scenario.
    writeFile(testing::TempDir() + "viewers.csv", "");
    // Within the indices but not within this machine's memory.
    if (usableMemoryBytes() < 256e9) cases.push_back({{"--sizes", "4000000000"}, "4000000000 boxes need at least 256 GB"});
    // The limit of 25 digits lets an argument be quoted back, the longest here having 20, but
    // catches a huge floating-point value written out in full.
    const std::regex longNumber("[0-9]{25}");
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        // A small valid run is added to the case, so the only thing left to refuse is the case's
        // own argument, and a case accepted by mistake ends quickly instead of measuring every
        // method at the default sizes.
        args.insert(args.end(), {"--sizes", "14", "-m", "sort-sweep"});
        if (c.args.front() == "--sizes" || c.args.front() == "-m") args = c.args;  // the case's own, alone
        const Outcome o = runBench(args);
        // A case may have a single argument, as --no-such-option does, so the second is read only
        // when it is there.
        const std::string shown = c.args.front() + " " + (c.args.size() > 1 ? c.args[1] : "");
        // Status 2 is kept apart from 1, which the memory budget test below expects from a run
        // that started and had cells fail.
        EXPECT_EQ(o.status, 2) << shown << ": " << o.err;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << shown << ": " << o.err;
        EXPECT_EQ(o.out, "") << shown;
        EXPECT_FALSE(std::regex_search(o.err, longNumber)) << shown << ": " << o.err;
    }
}

TEST(KorvelBenchCli, VersionAndHelpWithEveryDefault) {
    const Outcome version = runBench({"--version"});
    EXPECT_EQ(version.status, 0);
    // The literals are joined by the preprocessor's neighbour rule, so KORVEL_VERSION has to be a
    // string literal and not a bare number.
    EXPECT_EQ(version.out, "korvel_bench " KORVEL_VERSION "\n");
    const Outcome help = runBench({"--help"});
    EXPECT_EQ(help.status, 0);
    // The space after "=1 " and "=2 " is part of the match: without it "=14,100" and "=20" would
    // satisfy them and those two defaults would go unchecked.
    for (const char* shown : {"=14,100,1000,10000,100000,1000000", "=all", "=1 ", "=20", "=5", "=4096", "=2 "})
        EXPECT_NE(help.out.find(shown), std::string::npos) << shown << '\n' << help.out;
}

// The fields of a CSV row, quotes undone.
std::vector<std::string> csvFields(const std::string& line) {
    // Starting with one empty field keeps back() valid from the first character, and a line with n
    // separating commas gives n + 1 fields, empty ones included.
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        // This test must come before the plain quote below, or a doubled quote would close and
        // reopen the field and be lost. For 1,"a,""b""" the fields are 1 and a,"b": the comma is
        // kept because quoted is true, each doubled quote adds one, and the last quote closes the
        // field. An empty "" opens and closes, since quoted is still false at its first quote.
        if (c == '"' && quoted && i + 1 < line.size() && line[i + 1] == '"') fields.back() += line[++i];
        else if (c == '"') quoted = !quoted;
        else if (c == ',' && !quoted) fields.emplace_back();
        else fields.back() += c;
    }
    return fields;
}

// The memory budget bounds every method: no cell that ran holds more heap
// than the budget, each stopped says why, the core skips by its own estimate,
// and the budget is small enough here that several methods are stopped.
TEST(KorvelBenchCli, MemoryBudgetBoundsEveryMethod) {
    const std::string csv = path("cli_budget.csv");
    // No -m is given, so the default of all methods applies and each is held to the 1 MB.
    const Outcome o = runBench({"--sizes", "8000", "--steps", "1", "--warmup", "0", "--memory-budget", "1", "--csv", csv});
    EXPECT_EQ(o.status, 1) << "cells stopped over the budget fail: " << o.err;
    std::istringstream rows(slurp(csv));
    std::vector<std::string> header;
    int stopped = 0, ran = 0;
    for (std::string line; std::getline(rows, line);) {
        // Lines starting with # are not table rows; the first line left after them is the header.
        if (line.empty() || line[0] == '#') continue;
        const std::vector<std::string> f = csvFields(line);
        if (header.empty()) {
            header = f;
            continue;
        }
        // This has to stop the test rather than just note a failure, because field() uses a
        // position in the header as an index into the row.
        ASSERT_EQ(f.size(), header.size()) << line;
        // Columns are found by name, so their order may change freely, but a name asked for must
        // be in the header.
        const auto field = [&](const std::string& name) {
            return f[static_cast<std::size_t>(std::find(header.begin(), header.end(), name) - header.begin())];
        };
        const std::string method = field("method"), status = field("status");
        // A cell ends in one of three ways here: stopped while running (failed), not started
        // because of an estimate (skipped, the core alone), or finished, when its memory figure
        // must keep to the budget.
        if (status == "failed") {
            EXPECT_NE(field("reason").find("over the memory budget"), std::string::npos) << line;
            EXPECT_NE(field("reason").find("past the 1 MB budget"), std::string::npos) << line;
            ++stopped;
        } else if (status == "skipped") {
            EXPECT_EQ(method, "core") << line;
            EXPECT_NE(field("reason").find("over the 1 MB budget"), std::string::npos) << line;
        } else {
            EXPECT_LE(std::stod(field("memory_mb")), 1.0) << line;
            ++ran;
        }
    }
    // Without these minimums the checks in the loop would also pass on a file with no rows.
    EXPECT_GE(stopped, 3) << slurp(csv);
    EXPECT_GE(ran, 2) << slurp(csv);
    // A query run builds the same structures under the same budget.
    const Outcome q = runBench({"--queries", "--sizes", "20000", "--query-count", "100", "--warmup", "1",
                                "--memory-budget", "1", "-m", "korvel-bands,box2d3-tree"});
    EXPECT_EQ(q.status, 1) << q.err;
    // The spaces are those of the printed table, so a change to its column widths has to be made
    // here too.
    EXPECT_NE(q.out.find("korvel-bands           1  FAILED: over the memory budget in setUp"), std::string::npos)
        << q.out;
}

// A small run writes every output, complete, with its metadata.
TEST(KorvelBenchCli, SmallRunWritesEveryOutput) {
    const std::string json = path("cli_run.json"), csv = path("cli_run.csv"), table = path("cli_run.txt");
    const Outcome o = runBench({"--sizes", "14,200", "--steps", "3", "--warmup", "1", "-m", "sort-sweep,korvel-bands",
                                "--threads", "1,2", "--json", json, "--csv", csv, "--table", table});
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string text = slurp(json);
    EXPECT_NE(text.find("\"complete\": true"), std::string::npos);
    EXPECT_NE(text.find("\"samples_ms\": ["), std::string::npos);
    // 2 sizes x (sort-sweep + korvel-bands on 1 and 2 threads), one progress line each.
    std::istringstream err(o.err);
    int lines = 0;
    // rfind with position 0 can match only at the start of the line, so it works as a "starts
    // with" test; the bool adds 0 or 1.
    for (std::string line; std::getline(err, line);) lines += line.rfind("korvel_bench: [", 0) == 0;
    EXPECT_EQ(lines, 6) << o.err;
    EXPECT_EQ(slurp(table), o.out);
    // The match ends at the status, which keeps measured values, different on every run, out of
    // it.
    EXPECT_NE(slurp(csv).find("viewers,200,korvel-bands,2,false,ok,"), std::string::npos) << slurp(csv);
}

// With several scenarios the tables hold them all, grouped, and each plot
// option writes one plot per scenario holding that scenario's results alone.
TEST(KorvelBenchCli, SeveralScenariosGroupedAndPlottedApart) {
    const std::string json = path("cli_scenes.json"), csv = path("cli_scenes.csv");
    const std::string plot = path("cli_scenes.svg"), perBox = path("cli_scenes_per_box.svg");
    const Outcome o = runBench({"--scenario", "churn,static-heavy", "--sizes", "14,300", "--steps", "2", "--warmup",
                                "1", "-m", "box-pruning,move-only", "--json", json, "--csv", csv, "--plot", plot,
                                "--plot-per-box", perBox});
    ASSERT_EQ(o.status, 0) << o.err;
    const std::size_t churn = o.out.find("scenario: churn"), fixed = o.out.find("scenario: static-heavy");
    ASSERT_NE(churn, std::string::npos) << o.out;
    ASSERT_NE(fixed, std::string::npos) << o.out;
    EXPECT_LT(churn, fixed) << "in the order given";
    EXPECT_NE(o.out.find("settings, scenario static-heavy:"), std::string::npos) << o.out;
    EXPECT_NE(slurp(csv).find("static-heavy,300,box-pruning,1,false,ok,"), std::string::npos) << slurp(csv);
    EXPECT_NE(slurp(json).find("\"scenario\": \"churn\", \"n\": 300, \"method\": \"move-only\""), std::string::npos);
    // Puts the scenario before the extension, as the bench is expected to: cli_scenes.svg becomes
    // cli_scenes-churn.svg. The last dot is the one used, so dots in the directory do no harm, but
    // the name must have an extension.
    const auto withScenario = [](const std::string& file, const std::string& scenario) {
        const std::size_t dot = file.rfind('.');
        return file.substr(0, dot) + "-" + scenario + file.substr(dot);
    };
    for (const std::string& file : {plot, perBox}) {
        EXPECT_EQ(slurp(file), "") << "one file per scenario instead";
        for (const char* scenario : {"churn", "static-heavy"}) {
            const std::string svg = slurp(withScenario(file, scenario));
            // The closing tag comes last in an SVG, so finding it shows the plot was written to
            // its end.
            EXPECT_NE(svg.find("</svg>"), std::string::npos) << withScenario(file, scenario);
            EXPECT_NE(svg.find(">box-pruning<"), std::string::npos) << withScenario(file, scenario);
        }
    }
}

}  // namespace
