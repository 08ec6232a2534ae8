/*
 * Reads the process's status text line by line up to VmHWM, where std::stoll skips the leading
 * blanks and stops before the unit.
 */
#include "PeakMemory.h"

#include <fstream>
#include <string>

namespace Korvane::Bench
{

int64_t PeakResidentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoll(line.substr(6));
    return 0;
}

}  // namespace Korvane::Bench
