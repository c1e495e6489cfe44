#pragma once

// What korvel_bench reports about the machine a run is on.

#include <string>
#include <vector>

// The CPU's model name, or "unknown CPU".
std::string cpuModel();
// The CPUs this process may run on (its affinity mask), ascending.
std::vector<unsigned> usableCpus();
// CPU numbers as ranges: {0, 1, 2, 3, 6} gives "0-3,6".
std::string cpuRanges(const std::vector<unsigned>& cpus);
// Bytes this process may allocate: the physical memory, or less under a
// resource limit on address space or data.
double usableMemoryBytes();
// Now in UTC, as 2024-05-01T12:34:56Z.
std::string utcNow();
