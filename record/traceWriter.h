// Writes a recording: the trace, one CSV row per shape present after each
// step, and beside it the profile, Box2D's broad-phase time of each step.
#pragma once

#include "recorder.h"

#include <cstdio>
#include <string>
#include <vector>

class TraceWriter {
public:
    // Opens `path` and `profilePath(path)` for writing and writes their
    // headers; throws std::runtime_error naming the file that cannot be written.
    explicit TraceWriter(const std::string& path);
    ~TraceWriter();
    TraceWriter(const TraceWriter&) = delete;
    TraceWriter& operator=(const TraceWriter&) = delete;

    static std::string profilePath(const std::string& tracePath) { return tracePath + ".profile.csv"; }

    // The rows of step `step` (the next one, from 0): each shape's AABB as
    // b2Shape_GetAABB gives it, with its static flag; and the step's
    // broad-phase milliseconds. O(shapes).
    void writeStep(const std::vector<TrackedShape>& shapes, float broadPhaseMs);

    // Flushes and closes both files; throws std::runtime_error when a write failed.
    void close();

    std::size_t steps() const { return times.size(); }
    std::size_t rows() const { return rowCount; }
    std::size_t mostShapes() const { return mostShapesInAStep; }
    const std::vector<float>& broadPhaseMs() const { return times; }

private:
    struct File {
        std::string path;
        std::FILE* stream = nullptr;
    };
    static File open(const std::string& path, const char* header);

    File trace, profile;
    std::size_t rowCount = 0, mostShapesInAStep = 0;
    std::vector<float> times;  // of each step written, from 0
    std::string line;  // one step's rows, reused
};
