#pragma once

// Traces: boxes recorded elsewhere (a physics engine, a game), step by step,
// for korvel_bench to replay. Two forms, described in docs/bench/traces.md:
// - text, CSV with the header step,id,min_x,min_y,max_x,max_y,static and a
//   row for every box present at each step;
// - binary: a header, then for each step only what changed (the boxes
//   removed, added and moved), each box under a slot number 0 .. slots - 1
//   that the bench uses as its id.
// Both are read and written as streams: memory follows the boxes present at
// once, never the length of the trace.

#include "workload.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// A trace that breaks the rules; the message starts with the line ("line 12:
// ...") or the byte offset ("byte offset 4096: ...") where it does.
struct TraceError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct TraceHeader {
    std::uint64_t steps = 0;           // steps after step 0
    std::uint32_t slots = 0;           // box ids are 0 .. slots - 1
    std::uint32_t mostBoxes = 0;       // present at once
    std::uint64_t boxSteps = 0;        // boxes present, summed over the steps: the rows of the text form
    bool changesBoxSet = false;        // boxes are added or removed after step 0
    Rect world{0, 0, 0, 0};            // holds every box of every step
    BoxMeasures measures;              // of the boxes of the first step that has any
};

struct TraceBox {
    std::uint32_t slot;
    float minX, minY, maxX, maxY;
};

struct TraceAdded {
    std::uint32_t slot;
    std::uint64_t id;  // the id in the text form
    bool isStatic;
    float minX, minY, maxX, maxY;
};

// What one step changed, each list in ascending slot order. A slot removed
// in a step is filled again in a later step at the earliest; static boxes
// never move (one that does is removed and added again).
struct TraceStep {
    std::vector<std::uint32_t> removed;
    std::vector<TraceAdded> added;
    std::vector<TraceBox> moved;
};

// Reads the binary form step by step and checks all of it: a truncated file,
// a slot out of range, removed or moved while empty, filled while in use or
// in the step that emptied it, a moved static box, a box that is not finite,
// inverted or outside the header's world, totals that differ from the header.
// Throws TraceError naming the byte offset, std::runtime_error when the file
// cannot be read. Holds a byte per slot and one step's changes.
class TraceReader {
public:
    explicit TraceReader(const std::string& path);
    // Opens the file again at the same place: the copy reads on from there.
    TraceReader(const TraceReader& other);
    TraceReader& operator=(const TraceReader&) = delete;
    ~TraceReader();

    const TraceHeader& header() const { return head; }
    // Reads the next step into `step` (step 0 first); false after the last,
    // once the end of the file and the header's totals are checked.
    bool next(TraceStep& step);

private:
    void open();
    void fill(std::size_t need);
    std::uint8_t byte();
    std::uint64_t varint();
    float real();
    std::uint32_t slotAfter(std::int64_t previous, std::uint64_t gap) const;
    [[noreturn]] void fail(const std::string& what) const;
    void checkBox(float minX, float minY, float maxX, float maxY) const;
    void finishStep();

    std::string path;
    std::FILE* file = nullptr;
    std::vector<unsigned char> buffer;
    std::size_t begin = 0, end = 0;   // unread bytes of buffer
    std::uint64_t bufferOffset = 0;   // file offset of buffer[0]
    TraceHeader head;
    std::uint64_t stepsRead = 0, boxSteps = 0;
    std::uint32_t present = 0, most = 0;
    // Per slot: 0 empty, 1 a box, 2 emptied this step, 3 filled this step;
    // +4 for a static box.
    std::vector<std::uint8_t> state;
    std::vector<std::uint32_t> touched;  // slots emptied or filled this step
};

// Whether the file starts as the binary form does; false for a file that
// cannot be read.
bool isBinaryTrace(const std::string& path);

// Converts the text form to the binary form, checking the text as it goes:
// the header, seven fields a row, whole non-negative step and id numbers,
// steps increasing (a step number skipped is a step without boxes), an id
// once a step, finite boxes with min <= max, static 0 or 1, a newline after
// the last row. Returns the header written. Throws TraceError naming the line,
// std::runtime_error when a file cannot be read or written.
TraceHeader convertTextToBinary(const std::string& textPath, const std::string& binaryPath);
// The binary form as text: each step's boxes in ascending id, coordinates in
// the fewest digits that read back to the same float, steps without boxes
// left out (so that a trace ending in such steps ends before them).
void convertBinaryToText(const std::string& binaryPath, const std::string& textPath);

// Reads a binary trace through, checking it all; returns its header.
TraceHeader checkBinaryTrace(const std::string& path);

// A recorder's timings beside a trace: the text `step,box2d_broadphase_ms`,
// a row a step. The median of the steps after step 0; throws TraceError
// naming the line of a bad row.
double profileMedianMs(const std::string& path);
