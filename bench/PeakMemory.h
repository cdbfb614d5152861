// Peak resident memory of the benchmark process, read from Linux's /proc, for benchmarks that
// report what an operation added at its peak.
#pragma once

#include <fstream>
#include <string>

namespace bench
{
// A "VmRSS:"-style field of /proc/self/status in kB, -1 when it cannot be read.
inline long statusKilobytes(const char* key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(std::string(key).size()));
    return -1;
}

// Resets the peak resident size ("VmHWM:") to the current one.
inline void resetPeakResident()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}
} // namespace bench
