#pragma once

#include <iosfwd>
#include <string>

// Prints, for every cell of two korvel_bench JSON files (schema 1 to 3), the
// median of each and the ratio NEW / OLD, and where the two cells handed over
// their pairs differently. Throws std::runtime_error naming the file that
// cannot be read or is not such a file (a cell that ran without its median
// among them).
void compareRuns(std::ostream& out, const std::string& oldPath, const std::string& newPath);
