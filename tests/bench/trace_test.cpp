// Traces: the text form read and checked, the binary form written, read and
// checked, the two converted both ways, and a trace replayed through the
// scene and through every method.

#include "runBench.h"
#include "sceneChecks.h"
#include "trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <random>
#include <tuple>

namespace {

struct Row {
    std::uint64_t id;
    float minX, minY, maxX, maxY;
    bool isStatic;
};
using Steps = std::vector<std::vector<Row>>;  // each step's rows, by id

// A scene written from a model of its own: a floor of static tiles that
// overlap, dynamic boxes that rest, jitter, move and jump, boxes removed and
// added every few steps, a static box added and one removed, a box turned
// static, an id that leaves and comes back, and a step without any box.
Steps sampleTrace(std::uint32_t seed, int stepCount, int dynamicBoxes) {
    std::mt19937 draw(seed);
    const auto unit = [&] { return static_cast<float>(draw() >> 8) * (1.0f / 16777216.0f); };
    std::map<std::uint64_t, Row> live;
    std::uint64_t nextId = 1000;
    const auto addDynamic = [&] {
        const float x = 40 * unit(), y = 30 * unit(), w = 0.5f + 2.5f * unit(), h = 0.5f + 2.5f * unit();
        live[nextId] = {nextId, x, y, x + w, y + h, false};
        ++nextId;
    };
    for (std::uint64_t i = 0; i < 12; ++i) {
        const float x = static_cast<float>(i) * 4;
        live[5000 + i] = {5000 + i, x, -1, x + 4.5f, 0.25f, true};
    }
    for (int k = 0; k < dynamicBoxes; ++k) addDynamic();
    Steps steps;
    std::map<std::uint64_t, Row> beforeEmpty, away;
    for (int step = 0; step < stepCount; ++step) {
        if (step > 0) {
            for (auto& [id, r] : live) {
                if (r.isStatic) continue;
                const std::uint32_t kind = draw() % 10;
                float dx = 0, dy = 0;
                if (kind >= 3 && kind <= 6) dx = (unit() - 0.5f) * 2e-3f, dy = (unit() - 0.5f) * 2e-3f;
                if (kind == 7 || kind == 8) dx = unit() - 0.5f, dy = unit() - 0.5f;
                if (kind == 9 && draw() % 8 == 0) dx = 40 * unit() - r.minX, dy = 30 * unit() - r.minY;
                r = {id, r.minX + dx, r.minY + dy, r.maxX + dx, r.maxY + dy, false};
            }
            if (step % 5 == 0) {
                for (int k = 0; k < 6; ++k) {
                    auto it = std::next(live.begin(), static_cast<std::ptrdiff_t>(draw() % live.size()));
                    if (!it->second.isStatic) live.erase(it);
                }
                for (int k = 0; k < 6; ++k) addDynamic();
            }
            if (step == stepCount / 3) live[6000] = {6000, 10, 5, 22, 6, true};
            if (step == stepCount / 2) live.erase(5003);
            if (step == stepCount / 4) live.begin()->second.isStatic = true;
            if (step == 3) away[1005] = live[1005], live.erase(1005);
            if (step == 7) live[1005] = away[1005];
        }
        if (step == stepCount - 4) beforeEmpty = live, live.clear();
        if (step == stepCount - 3) live = beforeEmpty;
        std::vector<Row> rows;
        for (const auto& [id, r] : live) rows.push_back(r);
        steps.push_back(rows);
    }
    return steps;
}

std::string shortest(float v) {
    char text[32];
    return std::string(text, std::to_chars(text, text + sizeof text, v).ptr);
}

// The text form: in the canonical order and spelling (ids ascending, the
// fewest digits), or with each step's rows shuffled, spelt with nine digits,
// blank lines and carriage returns, which read the same.
std::string textOf(const Steps& steps, bool canonical) {
    std::mt19937 draw(17);
    std::string text = canonical ? "step,id,min_x,min_y,max_x,max_y,static\n" : "step,id,min_x,min_y,max_x,max_y,static\r\n";
    for (std::size_t s = 0; s < steps.size(); ++s) {
        std::vector<Row> rows = steps[s];
        if (!canonical) std::shuffle(rows.begin(), rows.end(), draw);
        for (const Row& r : rows) {
            if (canonical) {
                text += std::to_string(s) + ',' + std::to_string(r.id) + ',' + shortest(r.minX) + ',' + shortest(r.minY) +
                        ',' + shortest(r.maxX) + ',' + shortest(r.maxY) + (r.isStatic ? ",1\n" : ",0\n");
                continue;
            }
            char line[200];
            std::snprintf(line, sizeof line, "%zu, %llu,%.9g,%.9g ,%.9g,%.9g,%d\r\n\n", s,
                          static_cast<unsigned long long>(r.id), static_cast<double>(r.minX),
                          static_cast<double>(r.minY), static_cast<double>(r.maxX), static_cast<double>(r.maxY),
                          r.isStatic ? 1 : 0);
            text += line;
        }
    }
    return text;
}

std::size_t mostBoxes(const Steps& steps) {
    std::size_t most = 0;
    for (const auto& rows : steps) most = std::max(most, rows.size());
    return most;
}

std::string expectBad(const std::string& text, const std::string& message) {
    const std::string in = path("bad_trace.csv"), out = path("bad_trace.kvtrace");
    writeFile(in, text);
    std::string what;
    try {
        convertTextToBinary(in, out);
        ADD_FAILURE() << "accepted: " << text;
    } catch (const TraceError& e) {
        what = e.what();
        EXPECT_NE(what.find(message), std::string::npos) << what << "\nexpected: " << message;
    }
    EXPECT_EQ(slurp(out), "") << "no half-written output is left";
    return what;
}

const std::string header = "step,id,min_x,min_y,max_x,max_y,static\n";

// Each breach of the rules named with its line: by the reader, and by
// korvel_bench, which refuses with status 2 whether it converts or replays.
TEST(TraceText, BadTracesNameTheLineAndExitWithStatus2) {
    struct Case {
        std::string text, message;
    };
    const Case cases[] = {
        {"", "line 1: the header must be 'step,id,min_x,min_y,max_x,max_y,static'"},
        {"step,id,x,y\n0,1,0,0,1,1,0\n", "line 1: the header must be"},
        {header, "no boxes"},
        {header + "0,1,0,0,1,1,0\n0,2,0,0,1,1\n", "line 3: 6 fields, expected 7"},
        {header + "0,1,0,0,1,1,0,9\n", "line 2: 8 fields, expected 7"},
        {header + "0,1,0,0,1,1,0\n1,1,0,0,1,1,0\n0,2,0,0,1,1,0\n", "line 4: step 0 after step 1: the rows of each step"},
        {header + "0,7,0,0,1,1,0\n0,8,0,0,1,1,0\n0,7,2,2,3,3,0\n", "line 4: id 7 twice in step 0 (first on line 2)"},
        {header + "0,1,nan,0,1,1,0\n", "line 2: min_x 'nan' is not a finite number"},
        {header + "0,1,0,0,inf,1,0\n", "line 2: max_x 'inf' is not a finite number"},
        {header + "0,1,0,0,1,1e39,0\n", "line 2: max_y '1e39' is beyond the range of a float"},
        {header + "0,1,0,x,1,1,0\n", "line 2: min_y 'x' is not a number"},
        {header + "0,1,5,0,4,1,0\n", "line 2: min_x 5 is above max_x 4"},
        {header + "0,1,0,2.5,1,1,0\n", "line 2: min_y 2.5 is above max_y 1"},
        {header + "0,1,0,0,1,1,2\n", "line 2: static '2' is neither 0 nor 1"},
        {header + "0,-1,0,0,1,1,0\n", "line 2: id '-1' is not a whole number from 0"},
        {header + "0,1,0,0,1,1,0\n1,1,0,0,1,1,0\n1,2,0,0,1", "line 4: the file ends inside this line"},
        {header + "0,1,0,0,1,1,0\n1,1,0,0,1,1,0", "line 3: the file ends inside this line"},
        {header + "x,1,0,0,1,1,0\n", "line 2: step 'x' is not a whole number from 0"},
        {header + "99999999999,1,0,0,1,1,0\n", "line 2: step 99999999999 is past the most"},
    };
    for (const Case& c : cases) {
        const std::string what = expectBad(c.text, c.message);
        const std::string in = path("bad_trace.csv");
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"--convert-trace", in, path("bad_trace.kvtrace")},
              std::vector<std::string>{"--trace", in, "-m", "sort-sweep"}}) {
            const Outcome o = runBench(args);
            EXPECT_EQ(o.status, 2) << args[0] << ": " << o.err;
            EXPECT_NE(o.err.find("trace " + in + ": " + what), std::string::npos) << args[0] << ": " << o.err;
            EXPECT_EQ(o.out, "") << args[0];
        }
    }
}

// Good traces, read into their totals: a skipped step number is a step
// without boxes, a box that turns static or a static one that moves leaves
// its slot for another, and slots are filled again one step after they empty.
TEST(TraceText, GoodTracesAndTheirTotals) {
    struct Case {
        std::string rows;
        std::uint64_t steps;
        std::uint32_t slots, mostBoxes;
        std::uint64_t boxSteps;
        bool changesBoxSet;
    };
    const Case cases[] = {
        {"0,1,0,0,1,1,0\n", 0, 1, 1, 1, false},
        {"0,1,0,0,1,1,0\n0,2,0.5,0.5,2,2,1\n1,1,1,1,2,2,0\n1,2,0.5,0.5,2,2,1\n", 1, 2, 2, 4, false},
        // Step 1 has no box: both removed, then added again in new slots.
        {"0,1,0,0,1,1,0\n0,2,0,0,1,1,0\n2,1,0,0,1,1,0\n2,2,0,0,1,1,0\n", 2, 2, 2, 4, true},
        // A box that turns static, and a static one that moves: each a removal and an add.
        {"0,1,0,0,1,1,0\n0,2,3,3,4,4,1\n1,1,0,0,1,1,1\n1,2,3,3,4,5,1\n2,1,0,0,1,1,1\n2,2,3,3,4,5,1\n", 2, 4, 2, 6, true},
        // The slot an id leaves is taken by a new id in the next step, not the same one.
        {"0,1,0,0,1,1,0\n1,2,0,0,1,1,0\n2,2,0,0,1,1,0\n2,3,0,0,1,1,0\n", 2, 2, 2, 4, true},
        {"0,18446744073709551615,-1e30,-3.5,1e30,1e-45,0\n", 0, 1, 1, 1, false},
    };
    for (const Case& c : cases) {
        const std::string in = path("good_trace.csv"), out = path("good_trace.kvtrace");
        writeFile(in, header + c.rows);
        const TraceHeader h = convertTextToBinary(in, out);
        EXPECT_EQ(h.steps, c.steps) << c.rows;
        EXPECT_EQ(h.slots, c.slots) << c.rows;
        EXPECT_EQ(h.mostBoxes, c.mostBoxes) << c.rows;
        EXPECT_EQ(h.boxSteps, c.boxSteps) << c.rows;
        EXPECT_EQ(h.changesBoxSet, c.changesBoxSet) << c.rows;
        EXPECT_EQ(checkBinaryTrace(out).boxSteps, c.boxSteps) << c.rows;
        EXPECT_TRUE(isBinaryTrace(out));
        EXPECT_FALSE(isBinaryTrace(in));
    }
}

// Text to binary to text gives the canonical text back byte for byte, and
// text in any row order and spelling gives the same binary form.
TEST(TraceText, RoundTripThroughTheBinaryForm) {
    const Steps steps = sampleTrace(4, 30, 200);
    const std::string canonical = textOf(steps, true);
    const std::string a = path("trip_a.csv"), b = path("trip_b.csv"), binA = path("trip_a.kvtrace");
    const std::string binB = path("trip_b.kvtrace"), back = path("trip_back.csv");
    writeFile(a, canonical);
    writeFile(b, textOf(steps, false));
    const TraceHeader h = convertTextToBinary(a, binA);
    convertTextToBinary(b, binB);
    convertBinaryToText(binA, back);
    EXPECT_EQ(slurp(back), canonical);
    EXPECT_EQ(slurp(binA), slurp(binB));
    EXPECT_LT(slurp(binA).size(), canonical.size() / 3) << "only the changes are kept";
    EXPECT_EQ(h.steps, steps.size() - 1);
    EXPECT_EQ(h.mostBoxes, mostBoxes(steps));
    const Outcome o = runBench({"--convert-trace", binA, path("trip_cli.csv")});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(slurp(path("trip_cli.csv")), canonical);
}

// Every cut of a binary trace, and a changed header, is refused with the
// byte offset, never read as a shorter trace.
TEST(TraceBinary, DamagedFilesNameTheByteOffset) {
    const std::string text = path("damaged.csv"), binary = path("damaged.kvtrace"), cut = path("cut.kvtrace");
    writeFile(text, textOf(sampleTrace(2, 10, 20), true));
    convertTextToBinary(text, binary);
    const std::string bytes = slurp(binary);
    for (std::size_t length = 8; length < bytes.size(); ++length) {
        writeFile(cut, bytes.substr(0, length));
        try {
            checkBinaryTrace(cut);
            ADD_FAILURE() << "a cut at " << length << " of " << bytes.size() << " bytes read as a trace";
        } catch (const TraceError& e) {
            ASSERT_EQ(std::string(e.what()).rfind("byte offset ", 0), 0u) << e.what();
        }
    }
    struct Edit {
        std::size_t at;
        unsigned char value;
        std::string message;
    };
    const Edit edits[] = {
        {8, 2, "byte offset 0: format version 2; this korvel_bench reads version 1"},
        {23, 0xff, "an unfinished trace"},
        {28, 1, "the header counts 1 boxes at most"},
        {bytes.size() - 1, 'x', "expected the end mark"},
    };
    for (const Edit& e : edits) {
        std::string changed = bytes;
        if (e.at == 23) std::fill(changed.begin() + 16, changed.begin() + 24, '\xff');
        else changed[e.at] = static_cast<char>(e.value);
        writeFile(cut, changed);
        try {
            checkBinaryTrace(cut);
            ADD_FAILURE() << "accepted an edit at " << e.at;
        } catch (const TraceError& error) {
            EXPECT_NE(std::string(error.what()).find(e.message), std::string::npos) << error.what();
        }
    }
    writeFile(cut, bytes.substr(0, bytes.size() / 2));
    const Outcome o = runBench({"--trace", cut});
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_NE(o.err.find("byte offset "), std::string::npos) << o.err;
}

using Seen = std::vector<std::tuple<float, float, float, float, bool>>;

// A replayed trace holds, step by step, exactly the trace's boxes, its
// change lists name what changed, and a copy made part-way reads on alike.
TEST(TraceReplay, TheSceneFollowsTheTrace) {
    const Steps steps = sampleTrace(6, 24, 150);
    const std::string text = path("replay.csv"), binary = path("replay.kvtrace");
    writeFile(text, textOf(steps, true));
    convertTextToBinary(text, binary);
    Scenario scene = Scenario::replay(binary, "replay");
    EXPECT_TRUE(scene.isTrace());
    EXPECT_EQ(scene.traceSteps(), steps.size() - 1);
    std::unique_ptr<Scenario> copy;
    for (std::size_t s = 0; s < steps.size(); ++s) {
        if (s > 0) {
            scene.prepareStep();
            scene.step();
            if (copy) {
                copy->prepareStep();
                copy->step();
                ASSERT_EQ(copy->boxes().size(), scene.boxes().size());
                ASSERT_TRUE(std::equal(copy->boxes().begin(), copy->boxes().end(), scene.boxes().begin(), samePlace)) << s;
                ASSERT_EQ(copy->presence(), scene.presence()) << s;
            }
        }
        if (s == steps.size() / 2) copy = std::make_unique<Scenario>(scene);
        Seen want, got;
        for (const Row& r : steps[s]) want.emplace_back(r.minX, r.minY, r.maxX, r.maxY, r.isStatic);
        for (std::uint32_t id = 0; id < scene.size(); ++id)
            if (scene.isPresent(id)) {
                const BenchBox& b = scene.boxes()[id];
                got.emplace_back(b.minX, b.minY, b.maxX, b.maxY, scene.isStatic(id));
            }
        std::sort(want.begin(), want.end());
        std::sort(got.begin(), got.end());
        ASSERT_EQ(got, want) << "step " << s;
    }
    EXPECT_THROW(scene.prepareStep(), std::logic_error) << "past the last step";
    Scenario again = Scenario::replay(binary, "replay");
    expectChangesMatchTheBoxes(again, static_cast<int>(steps.size()) - 1, "replay");
}

// The trace through every method of the build, both outputs, every step
// checked against the reference; the recorder's timings beside it make the
// reference line of the table.
TEST(TraceReplay, EveryMethodAgreesOnAWrittenTrace) {
    const std::string text = path("every.csv"), csv = path("every_out.csv"), json = path("every_out.json");
    writeFile(text, textOf(sampleTrace(8, 30, 300), true));
    writeFile(text + ".profile.csv", "step,box2d_broadphase_ms\n0,9\n1,0.25\n2,0.5\n3,0.25\n4,0.125\n");
    for (const char* output : {"events", "pairs"}) {
        const Outcome o = runBench({"--trace", text, "--output", output, "--csv", csv, "--json", json});
        ASSERT_EQ(o.status, 0) << output << ": " << o.err;
        EXPECT_NE(o.out.find("scenario: " + std::to_string(getpid()) + "_every; output: " + output), std::string::npos)
            << o.out;
        EXPECT_NE(o.out.find("reference: Box2D's own broad phase when recorded, median 0.250 ms a step"),
                  std::string::npos)
            << o.out;
        std::istringstream rows(slurp(csv));
        int ok = 0;
        for (std::string line; std::getline(rows, line);) {
            if (line.find("_every,") == std::string::npos) continue;
            EXPECT_TRUE(line.find(",ok,") != std::string::npos || line.find(",floor,") != std::string::npos ||
                        line.find(",skipped,") != std::string::npos)
                << line;
            ok += line.find(",ok," + std::string(output) + ",") != std::string::npos;
        }
        EXPECT_GE(ok, 6) << slurp(csv);
        EXPECT_NE(slurp(json).find("\"box2d_broadphase_median_ms\": 0.25"), std::string::npos);
    }
    std::remove((text + ".profile.csv").c_str());
}

// Bodies that turn: each box's bounds grow on one axis while they shrink on
// the other, corners of an axis moving apart or together, with no box added
// or removed, so that every method takes part, the core too.
TEST(TraceReplay, BoundsThatGrowAndShrinkAsBodiesTurn) {
    std::mt19937 draw(11);
    const auto unit = [&] { return static_cast<float>(draw() >> 8) * (1.0f / 16777216.0f); };
    struct Body {
        float x, y, size, angle, spin;
    };
    std::vector<Body> bodies(80);
    for (Body& b : bodies) b = {20 * unit(), 20 * unit(), 0.5f + unit(), 3 * unit(), 0.3f * (unit() - 0.5f)};
    Steps steps;
    for (int step = 0; step < 40; ++step) {
        std::vector<Row> rows;
        for (std::size_t i = 0; i < bodies.size(); ++i) {
            Body& b = bodies[i];
            const float hx = b.size * (0.6f + 0.4f * std::abs(std::cos(b.angle)));
            const float hy = b.size * (0.6f + 0.4f * std::abs(std::sin(b.angle)));
            rows.push_back({i, b.x - hx, b.y - hy, b.x + hx, b.y + hy, false});
            b.angle += b.spin;
            b.x += 0.02f * (unit() - 0.5f);
        }
        steps.push_back(rows);
    }
    const std::string text = path("turning.csv"), csv = path("turning_out.csv");
    writeFile(text, textOf(steps, true));
    const Outcome o = runBench({"--trace", text, "-m", "core,brute,korvel-bands", "--output", "pairs", "--csv", csv});
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string rows = slurp(csv);
    for (const char* method : {"core", "brute", "korvel-bands"}) {
        const std::size_t at = rows.find("_turning,80," + std::string(method) + ",");
        ASSERT_NE(at, std::string::npos) << method << " missing: " << rows;
        EXPECT_NE(rows.substr(at, rows.find('\n', at) - at).find(",ok,"), std::string::npos) << rows;
    }
}

}  // namespace
