#pragma once

#include <iosfwd>
#include <string>

// Prints, for every cell of two korvel_bench JSON files (schema 1 or 2), the
// median of each and the ratio NEW / OLD. Throws std::runtime_error naming the
// file that cannot be read or is not such a file.
void compareRuns(std::ostream& out, const std::string& oldPath, const std::string& newPath);
