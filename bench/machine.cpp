/*
 * Asks Linux about the host through /proc, the scheduler, sysconf and resource limits, and hands
 * back plain values. Where the system gives no usable answer, the caller gets a placeholder text,
 * an empty list or infinity instead of an error. The functions share no state and can be called in
 * any order.
 */
#include "machine.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <limits>
#include <memory>

std::string cpuModel() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);)
        if (line.rfind("model name", 0) == 0 && line.find(':') != std::string::npos) {
            // npos here means that only blanks follow the colon; the loop then goes on to the next
            // matching line.
            const std::size_t value = line.find_first_not_of(" \t", line.find(':') + 1);
            if (value != std::string::npos) return line.substr(value);
        }
    return "unknown CPU";
}

std::vector<unsigned> usableCpus() {
    // Masks large enough for any machine: the set grows until the call fits.
    for (int size = 1024; size <= (1 << 20); size *= 4) {
        const std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(size), [](cpu_set_t* s) { CPU_FREE(s); });
        const std::size_t bytes = CPU_ALLOC_SIZE(size);
        CPU_ZERO_S(bytes, set.get());
        // The kernel refuses a mask smaller than its own, so a failure retries with four times the
        // size, up to 1048576 CPUs.
        if (sched_getaffinity(0, bytes, set.get()) != 0) continue;
        std::vector<unsigned> cpus;
        for (int cpu = 0; cpu < size; ++cpu)
            if (CPU_ISSET_S(cpu, bytes, set.get())) cpus.push_back(static_cast<unsigned>(cpu));
        return cpus;
    }
    return {};
}

std::string cpuRanges(const std::vector<unsigned>& cpus) {
    std::string out;
    // Needs ascending input: {4, 5, 9} first takes j to index 1 and writes "4-5", then writes
    // ",9".
    for (std::size_t i = 0; i < cpus.size();) {
        std::size_t j = i;
        while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
        out += (out.empty() ? "" : ",") + std::to_string(cpus[i]);
        if (j > i) out += "-" + std::to_string(cpus[j]);
        i = j + 1;
    }
    return out.empty() ? "none" : out;
}

double usableMemoryBytes() {
    double bytes = static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGE_SIZE));
    // With infinity, the min below takes any finite limit that is set.
    if (bytes <= 0) bytes = std::numeric_limits<double>::infinity();
    for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        struct rlimit limit {};
        if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
            bytes = std::min(bytes, static_cast<double>(limit.rlim_cur));
    }
    return bytes;
}

std::string utcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}
