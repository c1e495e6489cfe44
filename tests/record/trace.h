// A trace read back from its CSV text, refused with the line at fault when it
// is not well formed: the header; seven fields a row; the rows of a step
// together, steps from 0 without a gap; no id twice in a step; an id that
// left never back; finite, non-inverted boxes; a static box that never moves
// nor stops being static.
#pragma once

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

struct TraceRow {
    float minX, minY, maxX, maxY;
    bool isStatic;
    float centreX() const { return 0.5f * (minX + maxX); }
    float centreY() const { return 0.5f * (minY + maxY); }
    float area() const { return (maxX - minX) * (maxY - minY); }
    bool operator==(const TraceRow& o) const {
        return minX == o.minX && minY == o.minY && maxX == o.maxX && maxY == o.maxY && isStatic == o.isStatic;
    }
    bool operator!=(const TraceRow& o) const { return !(*this == o); }
};

inline void PrintTo(const TraceRow& r, std::ostream* out) {
    *out << '(' << r.minX << ", " << r.minY << ") to (" << r.maxX << ", " << r.maxY << (r.isStatic ? "), static" : ")");
}

using TraceStep = std::map<std::uint64_t, TraceRow>;  // by id

struct Trace {
    std::vector<TraceStep> steps;
};

namespace traceDetail {

inline std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out(1);
    for (char c : line)
        if (c == ',')
            out.emplace_back();
        else
            out.back() += c;
    return out;
}

inline std::uint64_t whole(const std::string& text, const char* what) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        throw std::runtime_error(std::string(what) + " '" + text + "' is not a whole number");
    return std::stoull(text);
}

inline float finite(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const float value = std::strtof(text.c_str(), &end);
    if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(value))
        throw std::runtime_error("'" + text + "' is not a finite float");
    return value;
}

}  // namespace traceDetail

// Throws std::runtime_error("line N: why") at the first fault.
inline Trace parseTrace(const std::string& text) {
    using namespace traceDetail;
    std::istringstream in(text);
    std::string line;
    Trace trace;
    std::map<std::uint64_t, bool> isStatic;     // every id seen, its flag as first seen
    std::map<std::uint64_t, TraceRow> statics;  // by id, the box as first seen
    int number = 1;
    try {
        if (!std::getline(in, line) || line != "step,id,min_x,min_y,max_x,max_y,static")
            throw std::runtime_error("not the trace header");
        while (std::getline(in, line)) {
            ++number;
            const std::vector<std::string> f = fields(line);
            if (f.size() != 7) throw std::runtime_error(std::to_string(f.size()) + " fields, not 7");
            const std::uint64_t step = whole(f[0], "step"), id = whole(f[1], "id");
            if (step == trace.steps.size()) {
                trace.steps.emplace_back();
            } else if (step + 1 != trace.steps.size()) {
                throw std::runtime_error("step " + f[0] + " where step " + std::to_string(trace.steps.size() - 1) +
                                         " or " + std::to_string(trace.steps.size()) + " belongs");
            }
            if (f[6] != "0" && f[6] != "1") throw std::runtime_error("static '" + f[6] + "' is not 0 or 1");
            const TraceRow row{finite(f[2]), finite(f[3]), finite(f[4]), finite(f[5]), f[6] == "1"};
            if (row.minX > row.maxX || row.minY > row.maxY) throw std::runtime_error("inverted box");
            if (!trace.steps.back().emplace(id, row).second)
                throw std::runtime_error("id " + f[1] + " twice in a step");
            const bool inLast = trace.steps.size() > 1 && trace.steps[trace.steps.size() - 2].count(id) > 0;
            if (!inLast && isStatic.count(id) > 0) throw std::runtime_error("id " + f[1] + " back after it left");
            if (!isStatic.emplace(id, row.isStatic).second && isStatic[id] != row.isStatic)
                throw std::runtime_error("id " + f[1] + " changed its static flag");
            if (row.isStatic && !statics.emplace(id, row).second && statics[id] != row)
                throw std::runtime_error("static id " + f[1] + " moved");
        }
    } catch (const std::runtime_error& e) {
        throw std::runtime_error("line " + std::to_string(number) + ": " + e.what());
    }
    return trace;
}
