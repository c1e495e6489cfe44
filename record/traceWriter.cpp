/*
 * Turns a recording into two CSV files that share a step number: shape boxes in the trace, a time
 * in the profile. Rows are built as text in one reused string and written a step at a time through
 * large buffers. Write errors are not checked on the way; the streams remember them until close
 * asks, so a recording counts as complete only once close has returned without throwing.
 */
#include "traceWriter.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace {

// The shortest decimal that reads back as the same float (std::to_chars),
// whatever the locale.
void append(std::string& out, float value) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    out.append(text, end);
}

void append(std::string& out, std::uint64_t value) {
    char text[24];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    out.append(text, end);
}

void write(std::FILE* stream, const std::string& text) { std::fwrite(text.data(), 1, text.size(), stream); }

}  // namespace

TraceWriter::File TraceWriter::open(const std::string& path, const char* header) {
    std::FILE* stream = std::fopen(path.c_str(), "wb");
    if (!stream) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    // setvbuf must come before any other use of the stream, hence before the header.
    std::setvbuf(stream, nullptr, _IOFBF, 1 << 20);
    std::fputs(header, stream);
    return {path, stream};
}

TraceWriter::TraceWriter(const std::string& path) : trace(open(path, "step,id,min_x,min_y,max_x,max_y,static\n")) {
    try {
        // A constructor that throws runs no destructor, so the handler has to close the trace
        // itself.
        profile = open(profilePath(path), "step,box2d_broadphase_ms\n");
    } catch (...) {
        // Refused before anything ran: no half recording left behind.
        std::fclose(trace.stream);
        std::remove(path.c_str());
        throw;
    }
}

TraceWriter::~TraceWriter() {
    for (File* f : {&trace, &profile})
        if (f->stream) std::fclose(f->stream);
}

void TraceWriter::writeStep(const std::vector<TrackedShape>& shapes, float ms) {
    // The number of steps written so far is this step's number. A step without shapes still adds a
    // profile row, which keeps the count in line.
    const std::uint64_t step = times.size();
    line.clear();
    for (const TrackedShape& s : shapes) {
        const b2AABB box = b2Shape_GetAABB(s.shape);
        append(line, step);
        line += ',';
        append(line, s.id);
        for (float v : {box.lowerBound.x, box.lowerBound.y, box.upperBound.x, box.upperBound.y}) {
            line += ',';
            append(line, v);
        }
        line += s.isStatic ? ",1\n" : ",0\n";
    }
    write(trace.stream, line);
    line.clear();
    append(line, step);
    line += ',';
    append(line, ms);
    line += '\n';
    write(profile.stream, line);
    rowCount += shapes.size();
    mostShapesInAStep = std::max(mostShapesInAStep, shapes.size());
    times.push_back(ms);
}

void TraceWriter::close() {
    std::string failed;
    for (File* f : {&trace, &profile}) {
        // ferror has to come before fclose, which ends the stream's life and can itself fail while
        // flushing the buffer.
        const bool bad = std::ferror(f->stream) != 0;
        const int closed = std::fclose(f->stream);
        // Null tells the destructor that nothing is left to close.
        f->stream = nullptr;
        if ((bad || closed != 0) && failed.empty()) failed = f->path;
    }
    if (!failed.empty()) throw std::runtime_error("writing " + failed + " failed: " + std::strerror(errno));
}
