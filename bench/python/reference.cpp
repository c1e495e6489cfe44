// The C++ side of bench_overlaps.py: the same join and the same incremental
// steps as the Python module runs, on the same boxes (read from the files
// the script writes), through the same calls into the library, timed here
// without Python in between.
//
//   korvel_python_reference join A N [B M] REPEAT
//       joins N boxes of file A (float32 rows min x, min y, max x, max y),
//       or them with M boxes of file B, REPEAT times; one line per run:
//       seconds pairs checksum
//   korvel_python_reference steps FRAMES N K
//       adds the N boxes of frame 0 of FRAMES (K frames of N boxes), steps,
//       then for each later frame moves every box there, steps and copies
//       the pairs out; one line per frame: seconds pairs
//
// The checksum is the sum over the pairs (i, j) of i * 1000003 + j, modulo
// 2^64, which the script computes from the Python answer.

#include "broadPhase.h"
#include "join.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace korvel::python;
using Clock = std::chrono::steady_clock;

std::vector<float> readBoxes(const char* path, std::size_t boxes) {
    std::vector<float> values(4 * boxes);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
    if (!in) throw std::runtime_error(std::string("cannot read ") + std::to_string(boxes) + " boxes from " + path);
    return values;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::size_t count(const char* text) { return static_cast<std::size_t>(std::strtoull(text, nullptr, 10)); }

int join(int argc, char** argv) {
    const bool two = argc == 7;
    const std::size_t n = count(argv[3]), m = two ? count(argv[5]) : 0;
    const std::vector<float> a = readBoxes(argv[2], n);
    const std::vector<float> b = two ? readBoxes(argv[4], m) : std::vector<float>{};
    const std::size_t repeat = count(argv[two ? 6 : 4]);
    for (std::size_t r = 0; r < repeat; ++r) {
        const auto start = Clock::now();
        const std::vector<std::int64_t> rows = overlaps(a.data(), n, two ? b.data() : nullptr, m, 1);
        const double seconds = secondsSince(start);
        std::uint64_t checksum = 0;
        for (std::size_t k = 0; k < rows.size(); k += 2)
            checksum += static_cast<std::uint64_t>(rows[k]) * 1000003u + static_cast<std::uint64_t>(rows[k + 1]);
        std::printf("%.9f %zu %llu\n", seconds, rows.size() / 2, static_cast<unsigned long long>(checksum));
    }
    return 0;
}

int steps(char** argv) {
    const std::size_t n = count(argv[3]), frames = count(argv[4]);
    const std::vector<float> all = readBoxes(argv[2], n * frames);
    BroadPhase phase(Definition{});
    std::vector<Handle> handles(n);
    phase.addMany(all.data(), nullptr, nullptr, nullptr, n, handles.data());
    phase.step();
    std::vector<Handle> pairs;
    for (std::size_t f = 1; f < frames; ++f) {
        const auto start = Clock::now();
        phase.moveMany(handles.data(), all.data() + 4 * n * f, n);
        phase.step();
        pairs.resize(2 * phase.pairCount(PairKind::current));
        phase.copyPairs(PairKind::current, pairs.data(), nullptr);
        const double seconds = secondsSince(start);
        std::printf("%.9f %zu\n", seconds, pairs.size() / 2);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "join" && (argc == 5 || argc == 7)) return join(argc, argv);
        if (mode == "steps" && argc == 5) return steps(argv);
        std::fprintf(stderr, "usage: %s join A N [B M] REPEAT | steps FRAMES N K\n", argv[0]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "korvel_python_reference: %s\n", e.what());
    }
    return 1;
}
