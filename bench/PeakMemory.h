// The process's resident-set peak, as the kernel records it, for the timing
// programs of the benchmarks. Any thread.
#pragma once

#include <cstdint>

namespace Korvane::Bench
{

// VmHWM of /proc/self/status in KiB; 0 when it cannot be read.
int64_t PeakResidentKiB();

}  // namespace Korvane::Bench
