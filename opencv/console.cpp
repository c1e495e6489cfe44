/*
 * Writes the console text of the demo: corners are dumped through their box and value pointers, so
 * both must still be live, and timings go through a string stream.
 */
#include "console.h"

#include "AABB.h"
#include "boxCorner.h"

#include <sstream>

void dumpCorners(std::ostream& out, const std::vector<boxCorner*>& list) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        const boxCorner& corner = *list[i];
        out << i << ' ' << corner.box->id << ' ' << static_cast<double>(*corner.value) << ' '
            << (corner.isMin ? 1 : 0) << std::endl;
    }
}

std::string timingLine(double sapSeconds, double bruteForceSeconds) {
    std::ostringstream line;
    line << "SAP: " << sapSeconds << "; BF: " << bruteForceSeconds;
    return line.str();
}
