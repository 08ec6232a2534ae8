/*
 * Measures the time since construction and, on destruction, logs it under "timing" if the level
 * lies from Info to Warning.
 */
#include "basictools/CTiming.h"

#include <chrono>

#include "basictools/CLog.h"

namespace Korvane
{

CTiming::CTiming(const std::string& name, int32_t level, bool inMilliseconds)
    : name_(name), level_(level), startTime_(NowMicros()), inMilliseconds_(inMilliseconds)
{
}

CTiming::~CTiming()
{
    // Any other level makes the timer silent, though Elapsed can still be read.
    const int64_t reading = Elapsed();
    if (level_ < CLog::Info || level_ > CLog::Warning)
        return;
    CLog::GetInstance()->Log("timing", level_, name_, " : ", reading, " ", UnitName());
}

// Milliseconds are cut, not rounded: 1999 micros read as 1.
int64_t CTiming::Elapsed()
{
    lastTime_ = NowMicros();
    const int64_t micros = lastTime_ - startTime_;
    return inMilliseconds_ ? micros / 1000 : micros;
}

std::string CTiming::UnitName() const
{
    return inMilliseconds_ ? "ms" : "micros";
}

int64_t CTiming::NowMicros()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace Korvane
