// korvel_record run as a user runs it: every scene recorded small, its trace
// read back and checked for form, for what the scene is about and for being
// the same on every run; the committed test trace recorded again; --list and
// arguments it must refuse.

#include "runProgram.h"
#include "trace.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace {

// Removes the files it names when it goes, the test passed or not.
struct ScratchFiles {
    std::vector<std::string> paths;
    ~ScratchFiles() {
        for (const std::string& p : paths) std::remove(p.c_str());
    }
};

// A trace path of this test process alone and its profile beside it, both
// removed with `files`.
std::string scratchTrace(const std::string& name, ScratchFiles& files) {
    const std::string path = scratchPath(testing::TempDir(), "korvel_record_" + name);
    files.paths.push_back(path);
    files.paths.push_back(path + ".profile.csv");
    return path;
}

// korvel_record with `args`, no shell between.
ProgramRun record(const std::vector<std::string>& args) {
    return runProgram(KORVEL_RECORD_PATH, args, testing::TempDir());
}

// Every step of the profile in order, each a finite, non-negative time.
void expectProfile(const std::string& text, std::size_t steps) {
    std::istringstream in(text);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "step,box2d_broadphase_ms");
    std::size_t step = 0;
    for (; std::getline(in, line); ++step) {
        const std::size_t comma = line.find(',');
        ASSERT_NE(comma, std::string::npos) << line;
        EXPECT_EQ(line.substr(0, comma), std::to_string(step));
        const float ms = std::strtof(line.c_str() + comma + 1, nullptr);
        EXPECT_TRUE(std::isfinite(ms) && ms >= 0) << line;
    }
    EXPECT_EQ(step, steps);
}

// What the scenes are about, each read from the trace alone.

std::vector<std::uint64_t> dynamicIds(const TraceStep& step) {
    std::vector<std::uint64_t> ids;
    for (const auto& [id, row] : step)
        if (!row.isStatic) ids.push_back(id);
    return ids;
}

// How many dynamic shapes of `later` have the same box in `earlier`.
std::size_t unchanged(const TraceStep& earlier, const TraceStep& later) {
    std::size_t same = 0;
    for (std::uint64_t id : dynamicIds(later)) {
        const auto before = earlier.find(id);
        same += before != earlier.end() && before->second == later.at(id);
    }
    return same;
}

float distance(const TraceRow& a, const TraceRow& b) {
    return std::hypot(a.centreX() - b.centreX(), a.centreY() - b.centreY());
}

// The furthest any shape present from the first step to the last moved.
float farthestMove(const Trace& t) {
    float farthest = 0;
    for (const auto& [id, row] : t.steps.back())
        if (t.steps.front().count(id)) farthest = std::max(farthest, distance(t.steps.front().at(id), row));
    return farthest;
}

// Pyramids with sleeping off: they stand (no box moved half its size), and
// every step some box still moves, where Box2D would have put them to sleep.
void standsAwake(const Trace& t) {
    EXPECT_LT(farthestMove(t), 0.5f);
    for (std::size_t s = t.steps.size() - 10; s < t.steps.size(); ++s)
        EXPECT_LT(unchanged(t.steps[s - 1], t.steps[s]), dynamicIds(t.steps[s]).size()) << "step " << s;
}

// A heap: the bodies fell, and by the end nine in ten are asleep.
void fallsAsleep(const Trace& t) {
    const std::vector<std::uint64_t> ids = dynamicIds(t.steps.back());
    std::vector<float> drops;
    for (std::uint64_t id : ids) drops.push_back(t.steps.front().at(id).centreY() - t.steps.back().at(id).centreY());
    std::nth_element(drops.begin(), drops.begin() + static_cast<long>(drops.size() / 2), drops.end());
    EXPECT_GT(drops[drops.size() / 2], 0.5f) << "the median body fell less than 0.5 m";
    EXPECT_GE(10 * unchanged(t.steps[t.steps.size() - 2], t.steps.back()), 9 * ids.size());
}

// Rain: every step adds bodies, bodies leave all along, each last seen below
// the lowest peg.
void addsAndRemovesBelow(const Trace& t) {
    float lowestPeg = INFINITY;
    for (const auto& [id, row] : t.steps.front())
        if (row.isStatic) lowestPeg = std::min(lowestPeg, row.minY);
    std::size_t stepsRemoving = 0;
    for (std::size_t s = 1; s < t.steps.size(); ++s) {
        bool added = false, removed = false;
        for (const auto& [id, row] : t.steps[s]) added = added || t.steps[s - 1].count(id) == 0;
        for (const auto& [id, row] : t.steps[s - 1])
            if (t.steps[s].count(id) == 0) {
                removed = true;
                EXPECT_LT(row.maxY, lowestPeg) << "id " << id << " removed above the pegs, step " << s;
            }
        EXPECT_TRUE(added) << "step " << s;
        stepsRemoving += removed;
    }
    EXPECT_GE(5 * stepsRemoving, t.steps.size()) << "removes in fewer than a fifth of the steps";
}

// A tumbler: the container, the few shapes far larger than the rest, is not
// static and turns every step, and holds every other shape inside its box.
void turnsAndHolds(const Trace& t) {
    std::vector<float> areas;
    for (const auto& [id, row] : t.steps.front()) areas.push_back(row.area());
    std::sort(areas.begin(), areas.end());
    const float median = areas[areas.size() / 2];
    std::vector<std::uint64_t> walls;
    for (const auto& [id, row] : t.steps.front())
        if (row.area() > 10 * median) walls.push_back(id);
    ASSERT_EQ(walls.size(), 4u);
    for (std::size_t s = 0; s < t.steps.size(); ++s) {
        TraceRow box{INFINITY, INFINITY, -INFINITY, -INFINITY, false};
        for (std::uint64_t w : walls) {
            const TraceRow& wall = t.steps[s].at(w);
            EXPECT_FALSE(wall.isStatic);
            if (s > 0) {
                EXPECT_NE(wall, t.steps[s - 1].at(w)) << "wall " << w << " still at step " << s;
            }
            box = {std::min(box.minX, wall.minX), std::min(box.minY, wall.minY), std::max(box.maxX, wall.maxX),
                   std::max(box.maxY, wall.maxY), false};
        }
        for (const auto& [id, row] : t.steps[s]) {
            if (std::find(walls.begin(), walls.end(), id) != walls.end()) continue;
            EXPECT_TRUE(row.minX > box.minX && row.maxX < box.maxX && row.minY > box.minY && row.maxY < box.maxY)
                << "id " << id << " outside the container at step " << s;
        }
    }
}

// A joint grid hanging from its static bodies: after a second, in which a
// free body falls 5 m, no body has moved a metre; and it is still moving.
void jointsHold(const Trace& t) {
    std::size_t statics = 0;
    for (const auto& [id, row] : t.steps.front()) statics += row.isStatic;
    EXPECT_GT(statics, 0u);
    EXPECT_GE(t.steps.size(), 60u);
    EXPECT_LT(farthestMove(t), 1.0f);
    EXPECT_LT(unchanged(t.steps[t.steps.size() - 2], t.steps.back()), dynamicIds(t.steps.back()).size());
}

// A crowd among walls: no character's centre ever inside a wall's box (it
// would be deeper in than its radius); more than half walked half a metre or
// more, some each way on both axes.
void steersAroundWalls(const Trace& t) {
    std::vector<TraceRow> walls;
    for (const auto& [id, row] : t.steps.front())
        if (row.isStatic) walls.push_back(row);
    EXPECT_GT(walls.size(), 4u) << "the border and some walls";
    for (std::size_t s = 0; s < t.steps.size(); ++s)
        for (const auto& [id, c] : t.steps[s]) {
            if (c.isStatic) continue;
            for (const TraceRow& w : walls)
                EXPECT_FALSE(c.centreX() > w.minX && c.centreX() < w.maxX && c.centreY() > w.minY &&
                             c.centreY() < w.maxY)
                    << "id " << id << " in a wall at step " << s;
        }
    std::size_t walked = 0, left = 0, right = 0, down = 0, up = 0;
    const std::vector<std::uint64_t> ids = dynamicIds(t.steps.front());
    for (std::uint64_t id : ids) {
        const TraceRow &a = t.steps.front().at(id), &b = t.steps.back().at(id);
        const float dx = b.centreX() - a.centreX(), dy = b.centreY() - a.centreY();
        walked += std::hypot(dx, dy) >= 0.5f;
        left += dx < -0.25f;
        right += dx > 0.25f;
        down += dy < -0.25f;
        up += dy > 0.25f;
    }
    EXPECT_GT(2 * walked, ids.size());
    EXPECT_TRUE(left && right && down && up)
        << left << " left, " << right << " right, " << down << " down, " << up << " up";
}

struct SceneCase {
    const char* name;
    const char* scale;
    int steps;
    void (*property)(const Trace&);
};

const SceneCase sceneCases[] = {
    {"large-pyramid", "0.01", 180, standsAwake}, {"small-pyramids", "0.01", 180, standsAwake},
    {"heap", "0.02", 300, fallsAsleep},          {"rain", "0.02", 60, addsAndRemovesBelow},
    {"tumbler", "0.02", 60, turnsAndHolds},      {"joint-grid", "0.01", 60, jointsHold},
    {"crowd", "0.01", 120, steersAroundWalls},
};

// Names the case in test listings.
void PrintTo(const SceneCase& c, std::ostream* out) { *out << c.name << " at scale " << c.scale; }

class RecordedScene : public testing::TestWithParam<SceneCase> {};

// Recorded twice: byte for byte the same trace, well formed, its profile
// step for step, and showing what the scene is about.
TEST_P(RecordedScene, IsWellFormedTheSameEachRunAndShowsItsScene) {
    const SceneCase& c = GetParam();
    ScratchFiles files;
    const std::string first = scratchTrace(std::string(c.name) + "_1.csv", files),
                      second = scratchTrace(std::string(c.name) + "_2.csv", files);
    for (const std::string& out : {first, second}) {
        const ProgramRun run = record({c.name, "--steps", std::to_string(c.steps), "--out", out, "--scale", c.scale});
        ASSERT_EQ(run.status, 0) << run.err;
    }
    const std::string text = readFile(first);
    EXPECT_TRUE(text == readFile(second)) << "two runs differ";
    Trace trace;
    try {
        trace = parseTrace(text);
    } catch (const std::runtime_error& e) {
        FAIL() << e.what();
    }
    ASSERT_EQ(trace.steps.size(), static_cast<std::size_t>(c.steps));
    expectProfile(readFile(first + ".profile.csv"), trace.steps.size());
    c.property(trace);
}

INSTANTIATE_TEST_SUITE_P(Scenes, RecordedScene, testing::ValuesIn(sceneCases),
                         [](const testing::TestParamInfo<SceneCase>& info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// --list names the scenes, one a line, and each is recorded above.
TEST(KorvelRecord, ListsEveryScene) {
    const ProgramRun run = record({"--list"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::istringstream lines(run.out);
    std::vector<std::string> listed, tested;
    for (std::string line; std::getline(lines, line);) listed.push_back(line.substr(0, line.find(' ')));
    for (const SceneCase& c : sceneCases) tested.push_back(c.name);
    EXPECT_EQ(listed, tested);
}

// The committed test trace is what its README line records.
TEST(KorvelRecord, RecordsTheCommittedTestTraceAgain) {
    ScratchFiles files;
    const std::string committed = readFile(KORVEL_TRACE_DATA "/rain-small.csv"),
                      out = scratchTrace("rain-small.csv", files);
    EXPECT_NO_THROW(parseTrace(committed));
    const ProgramRun run = record({"rain", "--scale", "0.03", "--steps", "24", "--out", out});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(readFile(out) == committed) << "record it again: see tests/data/traces/README.md";
}

// Refused with status 2, saying why, with nothing on stdout and no trace written.
TEST(KorvelRecord, RefusesBadArguments) {
    ScratchFiles files;
    const std::string out = scratchTrace("refused.csv", files);
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{}, "name a scene to record"},
        {{"nowhere", "--steps", "5", "--out", out}, "no scene 'nowhere'"},
        {{"rain", "--out", out}, "--steps is needed"},
        {{"rain", "--steps", "5"}, "--out is needed"},
        {{"rain", "--steps", "0", "--out", out}, "--steps: '0' is not a whole number from 1 to 10000000"},
        {{"rain", "--steps", "-3", "--out", out}, "'-3' is not a whole number"},
        {{"rain", "--steps", "2.5", "--out", out}, "'2.5' is not a whole number"},
        {{"rain", "--steps", "10000001", "--out", out}, "'10000001' is not a whole number"},
        {{"rain", "--steps", "5", "--out", out, "--scale", "0"},
         "--scale: '0' is not a number above 0 and at most 100"},
        {{"rain", "--steps", "5", "--out", out, "--scale", "-1"}, "'-1' is not a number above 0"},
        {{"rain", "--steps", "5", "--out", out, "--scale", "nan"}, "'nan' is not a number above 0"},
        {{"rain", "--steps", "5", "--out", out, "--scale", "inf"}, "'inf' is not a number above 0"},
        {{"rain", "--steps", "5", "--out", out, "--scale", "101"}, "'101' is not a number above 0"},
        {{"rain", "--steps", "5", "--out", out, "--scale", "1x"}, "'1x' is not a number above 0"},
        {{"rain", "--steps", "5", "--out", "/nonexistent/folder/x.csv"}, "cannot write /nonexistent/folder/x.csv"},
        {{"--list", "rain"}, "--list takes nothing else"},
        {{"rain", "--steps", "5", "--out", out, "--frames", "3"}, "--frames"},
        {{"rain", "heap", "--steps", "5", "--out", out}, "heap"},
    };
    for (const auto& c : cases) {
        std::remove(out.c_str());
        const ProgramRun run = record(c.args);
        std::string command;
        for (const std::string& a : c.args) command += ' ' + a;
        EXPECT_EQ(run.status, 2) << command;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << command << ": " << run.err;
        EXPECT_EQ(run.out, "") << command;
        EXPECT_NE(access(out.c_str(), F_OK), 0) << command << ": a trace was written";
    }

    // A trace it can write whose profile it cannot: refused the same way,
    // the trace it had opened removed again.
    const std::string blocked = scratchTrace("blocked.csv", files), profile = blocked + ".profile.csv";
    ASSERT_EQ(mkdir(profile.c_str(), 0700), 0);
    const ProgramRun run = record({"rain", "--steps", "5", "--out", blocked});
    rmdir(profile.c_str());
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("cannot write " + profile), std::string::npos) << run.err;
    EXPECT_NE(access(blocked.c_str(), F_OK), 0) << "a trace was left without its profile";
}

// The reader the tests above trust refuses each fault, naming its line.
TEST(TraceReader, RefusesEachFaultAtItsLine) {
    const std::string header = "step,id,min_x,min_y,max_x,max_y,static\n";
    const struct {
        std::string body, message;
    } cases[] = {
        {"0,0,0,0,1,1,0\n1,0,0,0,1,1,0\n", ""},
        {"0,0,0,0,1,1,0\n2,0,0,0,1,1,0\n", "line 3: step 2 where step 0 or 1 belongs"},
        {"1,0,0,0,1,1,0\n", "line 2: step 1 where"},
        {"0,0,0,0,1,1,0\n1,0,0,0,1,1,0\n0,1,0,0,1,1,0\n", "line 4: step 0 where"},
        {"0,0,0,0,1,1,0\n0,0,2,2,3,3,0\n", "line 3: id 0 twice in a step"},
        {"0,0,0,0,1,1,0\n1,1,0,0,1,1,0\n2,0,0,0,1,1,0\n", "line 4: id 0 back after it left"},
        {"0,0,1,0,0,1,0\n", "line 2: inverted box"},
        {"0,0,0,nan,1,1,0\n", "line 2: 'nan' is not a finite float"},
        {"0,0,0,0,1e39,1,0\n", "line 2: '1e39' is not a finite float"},
        {"0,0,0,0,1,1\n", "line 2: 6 fields, not 7"},
        {"0,-1,0,0,1,1,0\n", "line 2: id '-1' is not a whole number"},
        {"0,0,0,0,1,1,2\n", "line 2: static '2' is not 0 or 1"},
        {"0,0,0,0,1,1,1\n1,0,0,0,1,1.5,1\n", "line 3: static id 0 moved"},
        {"0,0,0,0,1,1,1\n1,0,0,0,1,1,0\n", "line 3: id 0 changed its static flag"},
    };
    for (const auto& c : cases) {
        std::string error;
        try {
            parseTrace(header + c.body);
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        if (c.message.empty())
            EXPECT_EQ(error, "") << c.body;
        else
            EXPECT_EQ(error.rfind(c.message, 0), 0u) << c.body << " gave: " << error;
    }
    std::string error;
    try {
        parseTrace("step,id,x,y\n");
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    EXPECT_EQ(error, "line 1: not the trace header");
}

}  // namespace
