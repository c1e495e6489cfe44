// korvel_bench itself, run with arguments given as a vector (no shell), on
// input it must refuse before running anything.

#include "machine.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

extern char** environ;

namespace {

struct Outcome {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string out, err;
};

// Files of this test process only: ctest runs the tests side by side.
std::string path(const std::string& name) { return testing::TempDir() + std::to_string(getpid()) + "_" + name; }

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Outcome runBench(std::vector<std::string> args) {
    const std::string outPath = path("bench_cli_out.txt"), errPath = path("bench_cli_err.txt");
    args.insert(args.begin(), KORVEL_BENCH_PATH);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&files, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    Outcome outcome;
    const int error = posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    if (error != 0) return outcome;
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
    outcome.out = slurp(outPath);
    outcome.err = slurp(errPath);
    return outcome;
}

// Each refused with status 2, a message that says why, before any cell runs
// (nothing on stdout) and without a run of digits no one can read.
TEST(KorvelBenchCli, RefusesWhatCannotRunBeforeRunning) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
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
    };
    // Within the indices but not within this machine's memory.
    if (usableMemoryBytes() < 256e9) cases.push_back({{"--sizes", "4000000000"}, "4000000000 boxes need at least 256 GB"});
    const std::regex longNumber("[0-9]{25}");
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--sizes", "14", "-m", "sort-sweep"});
        if (c.args.front() == "--sizes" || c.args.front() == "-m") args = c.args;  // the case's own, alone
        const Outcome o = runBench(args);
        const std::string shown = c.args.front() + " " + (c.args.size() > 1 ? c.args[1] : "");
        EXPECT_EQ(o.status, 2) << shown << ": " << o.err;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << shown << ": " << o.err;
        EXPECT_EQ(o.out, "") << shown;
        EXPECT_FALSE(std::regex_search(o.err, longNumber)) << shown << ": " << o.err;
    }
}

TEST(KorvelBenchCli, VersionAndHelpWithEveryDefault) {
    const Outcome version = runBench({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "korvel_bench " KORVEL_VERSION "\n");
    const Outcome help = runBench({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* shown : {"=14,100,1000,10000,100000,1000000", "=all", "=1 ", "=20", "=5", "=4096", "=2 "})
        EXPECT_NE(help.out.find(shown), std::string::npos) << shown << '\n' << help.out;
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
    for (std::string line; std::getline(err, line);) lines += line.rfind("korvel_bench: [", 0) == 0;
    EXPECT_EQ(lines, 6) << o.err;
    EXPECT_EQ(slurp(table), o.out);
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
    const auto withScenario = [](const std::string& file, const std::string& scenario) {
        const std::size_t dot = file.rfind('.');
        return file.substr(0, dot) + "-" + scenario + file.substr(dot);
    };
    for (const std::string& file : {plot, perBox}) {
        EXPECT_EQ(slurp(file), "") << "one file per scenario instead";
        for (const char* scenario : {"churn", "static-heavy"}) {
            const std::string svg = slurp(withScenario(file, scenario));
            EXPECT_NE(svg.find("</svg>"), std::string::npos) << withScenario(file, scenario);
            EXPECT_NE(svg.find(">box-pruning<"), std::string::npos) << withScenario(file, scenario);
        }
    }
}

}  // namespace
