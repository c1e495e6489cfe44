#pragma once

#include <ostream>
#include <string>
#include <vector>

class boxCorner;

// One line per corner: position, box id, coordinate, 1 for a low corner or 0
// for a high one; flushed after each line.
void dumpCorners(std::ostream& out, const std::vector<boxCorner*>& list);

// "SAP: <seconds>; BF: <seconds>", both in the stream's default notation.
std::string timingLine(double sapSeconds, double bruteForceSeconds);
