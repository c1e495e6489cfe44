#include "arguments.h"

#include <cmath>
#include <cstdlib>
#include <sstream>

namespace {

// The text as given, shortened when long, for messages.
std::string quoted(const std::string& text) {
    return "'" + (text.size() > 24 ? text.substr(0, 20) + "..." : text) + "'";
}

}  // namespace

std::string checkWholeNumber(const std::string& text, std::uint64_t min, std::uint64_t max) {
    const std::string range = "a whole number from " + std::to_string(min) + " to " + std::to_string(max);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return quoted(text) + " is not " + range;
    // Leading zeros never make a number too large.
    const std::size_t first = std::min(text.find_first_not_of('0'), text.size() - 1);
    const std::string digits = text.substr(first);
    if (digits.size() > 19) return quoted(text) + " is too large: the most is " + std::to_string(max);
    const std::uint64_t value = std::stoull(digits);
    if (value < min) return quoted(text) + " is too small: the least is " + std::to_string(min);
    if (value > max) return quoted(text) + " is too large: the most is " + std::to_string(max);
    return {};
}

std::string checkPositive(const std::string& text, double min, const std::string& unit) {
    std::ostringstream least;
    least << min << ' ' << unit;
    const char* begin = text.c_str();
    char* end = nullptr;
    const double value = std::strtod(begin, &end);
    if (text.empty() || end != begin + text.size() || text.find_first_of("xXpP") != std::string::npos)
        return quoted(text) + " is not a number";
    if (!std::isfinite(value))
        return quoted(text) + " is not a finite number; give at least " + least.str();
    if (value < min) return quoted(text) + " is too small: the least is " + least.str();
    return {};
}

std::string checkBoxesFit(std::uint64_t n, double usableBytes) {
    const double needed = static_cast<double>(n) * harnessBytesPerBox;
    if (needed <= usableBytes) return {};
    return std::to_string(n) + " boxes need at least " + humanBytes(needed) +
           " for the boxes and the reference pair set alone, and this run may use " + humanBytes(usableBytes);
}

std::string checkMemoryBudget(double megabytes, double usableBytes) {
    if (megabytes * 1e6 <= usableBytes) return {};
    return "a memory budget of " + humanBytes(megabytes * 1e6) + " is more than the " + humanBytes(usableBytes) +
           " this run may use: a method that planned for it could run out of memory part-way";
}

std::string humanBytes(double bytes) {
    static const char* const units[] = {"bytes", "kB", "MB", "GB", "TB", "PB"};
    std::size_t unit = 0;
    while (bytes >= 1000 && unit + 1 < sizeof units / sizeof units[0]) {
        bytes /= 1000;
        ++unit;
    }
    std::ostringstream out;
    out.precision(bytes < 10 && unit > 0 ? 2 : 3);
    out << bytes << ' ' << units[unit];
    return out.str();
}
