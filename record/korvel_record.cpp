// korvel_record: runs a physics scene in Box2D v3 and records, after every
// step, each shape's AABB as a trace that korvel_bench can replay, with
// Box2D's own broad-phase time of each step beside it.

#include "commandLine.h"
#include "recorder.h"
#include "scenes.h"
#include "traceWriter.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <iostream>
#include <stdexcept>
#include <sys/stat.h>

namespace {

// The --steps help text repeats this number, while the refusal in stepsFrom() takes it from here.
constexpr int mostSteps = 10'000'000;
// The --scale help text and the refusal in scaleFrom() both spell out 100, so change them with it.
constexpr double mostScale = 100;

// Steps and scale stay text until stepsFrom() and scaleFrom() read them, so a bad value is refused
// in this program's own words.
struct Options {
    bool list = false;
    std::string scene, steps, out, scale = "1";
};

// Why the command cannot run: a message for the user, exit status 2.
struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

int stepsFrom(const std::string& text) {
    int steps = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), steps);
    // from_chars stops at the first character it cannot use, so "12x" yields 12 without an error
    // and only the end test refuses it. A number too big for int comes back as an error.
    if (error != std::errc() || end != text.data() + text.size() || steps < 1 || steps > mostSteps)
        throw Refused("--steps: '" + text + "' is not a whole number from 1 to " + std::to_string(mostSteps));
    return steps;
}

double scaleFrom(const std::string& text) {
    double scale = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), scale);
    // from_chars accepts "inf" and "nan", and a NaN would pass both range comparisons, hence the
    // isfinite test. "1e2" is accepted as 100.
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(scale) || scale <= 0 ||
        scale > mostScale)
        throw Refused("--scale: '" + text + "' is not a number above 0 and at most 100");
    return scale;
}

const SceneInfo& sceneNamed(const std::string& name) {
    if (name.empty()) throw Refused("name a scene to record (korvel_record --list names them)");
    for (const SceneInfo& s : allScenes())
        if (s.name == name) return s;
    // The match is exact, case included.
    throw Refused("no scene '" + name + "' (korvel_record --list names them)");
}

void list() {
    // The first pass finds the longest name so that the summaries line up: with a longest name of
    // 9, a name of 4 is followed by 7 spaces.
    std::size_t width = 0;
    for (const SceneInfo& s : allScenes()) width = std::max(width, s.name.size());
    for (const SceneInfo& s : allScenes())
        std::cout << s.name << std::string(width + 2 - s.name.size(), ' ') << s.summary << '\n';
}

long long fileSize(const std::string& path) {
    struct stat s {};
    // A failed stat gives -1, which the summary prints as the size.
    return stat(path.c_str(), &s) == 0 ? static_cast<long long>(s.st_size) : -1;
}

// Takes a copy, so sorting leaves the caller's step order alone. An even count gives the upper of
// the two middle values: 1, 2, 3, 4 gives 3.
float median(std::vector<float> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void printSummary(std::ostream& out, const std::string& command, const SceneInfo& scene, double scale,
                  const Recorder& world, const TraceWriter& trace, const std::string& path, double seconds) {
    const b2Version v = b2GetVersion();
    // Must not be empty, because the minimum and maximum below are dereferenced. stepsFrom()
    // refuses fewer than 1 step, so main has called writeStep() at least once by now.
    const std::vector<float>& ms = trace.broadPhaseMs();
    out << command << '\n'
        << "scene " << scene.name << " at scale " << scale << ": " << trace.steps() << " steps of 1/60 s, "
        << Recorder::subSteps << " substeps, Box2D " << v.major << '.' << v.minor << '.' << v.revision << '\n'
        << "shapes: at most " << trace.mostShapes() << " in a step, " << world.idsGiven() << " in all; " << trace.rows()
        << " rows\n"
        << "trace: " << path << ", " << fileSize(path) << " bytes; profile: " << TraceWriter::profilePath(path) << '\n'
        << "Box2D broad phase (b2Profile pairs + refit) a step: median " << median(ms) << " ms, min "
        << *std::min_element(ms.begin(), ms.end()) << ", max " << *std::max_element(ms.begin(), ms.end()) << '\n'
        << "took " << seconds << " s\n";
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    CLI::App app{
        "korvel_record: runs a physics scene in Box2D v3 at 60 Hz with 4 substeps and writes, after "
        "every step, each shape's AABB and static flag as a CSV trace (step,id,min_x,min_y,max_x,max_y,"
        "static), and Box2D's broad-phase time of each step to FILE.profile.csv.\n"
        "  korvel_record --list\n"
        "  korvel_record SCENE --steps N --out FILE [--scale S]"};
    app.add_flag("--list", o.list, "name the scenes, one a line, and stop");
    app.add_option("scene", o.scene, "the scene to record");
    app.add_option("--steps", o.steps, "steps to record, 1 to 10000000");
    app.add_option("--out", o.out, "the trace to write; its profile goes to FILE.profile.csv");
    app.add_option("--scale", o.scale, "multiplies the number of bodies, above 0 to 100")->capture_default_str();
    if (const std::optional<int> status = parseCommandLine(app, argc, argv)) return *status;
    try {
        if (o.list) {
            // The scale text is "1" even when the option is absent, so count() is what tells
            // whether it was given.
            if (!o.scene.empty() || app.count("--steps") || app.count("--out") || app.count("--scale"))
                throw Refused("--list takes nothing else");
            list();
            return 0;
        }
        // The scene, steps and scale are all checked before TraceWriter gets the path, so a
        // mistyped argument never reaches the output file.
        const SceneInfo& scene = sceneNamed(o.scene);
        if (o.steps.empty()) throw Refused("--steps is needed: how many steps to record");
        if (o.out.empty()) throw Refused("--out is needed: the trace to write");
        const int steps = stepsFrom(o.steps);
        const double scale = scaleFrom(o.scale);
        std::unique_ptr<TraceWriter> trace;
        try {
            trace = std::make_unique<TraceWriter>(o.out);
        } catch (const std::runtime_error& e) {
            // Rethrown as Refused so that a path that cannot be used exits with 2, like any other
            // bad argument, instead of 1.
            throw Refused(e.what());
        }

        const auto start = std::chrono::steady_clock::now();
        // Declared before the scene, so the scene is destroyed first, while the world still
        // exists.
        Recorder world;
        const std::unique_ptr<Scene> running = scene.make(world, scale);
        for (int step = 0; step < steps; ++step) {
            // Velocities a scene sets here act in the step that follows, and the shapes are
            // written after it, so the starting layout itself is not recorded.
            running->beforeStep(world, step);
            world.step();
            trace->writeStep(world.shapes(), world.broadPhaseMs());
        }
        // Closed before the clock is read and before printSummary() asks for the file's size.
        trace->close();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        printSummary(std::cout, commandLine(argc, argv), scene, scale, world, *trace, o.out, seconds);
        return 0;
    } catch (const Refused& e) {
        // This handler has to stay ahead of the next one, since Refused is also a std::exception
        // and would otherwise exit with 1.
        std::cerr << argv[0] << ": " << e.what() << '\n';
        return 2;
    } catch (const std::exception& e) {
        // Other failures while running end here, such as the logic_error from the crowd scene's
        // validate() in a debug build.
        std::cerr << argv[0] << ": " << e.what() << '\n';
        return 1;
    }
}
