// Scope timer: logs "name : N ms" (category "timing") when it goes out of
// scope, at its level when that level is 1, 2 or 3. Owned by one thread.
#pragma once

#include <cstdint>
#include <string>

namespace Korvane
{

class CTiming
{
public:
    CTiming(const std::string& name, int32_t level, bool inMilliseconds);
    virtual ~CTiming();
    CTiming(const CTiming&) = delete;
    CTiming& operator=(const CTiming&) = delete;

    // Time since construction in the timer's unit; remembers the reading.
    virtual int64_t Elapsed();
    virtual std::string UnitName() const;

private:
    static int64_t NowMicros();

    std::string name_;
    int32_t level_;
    int64_t startTime_;
    int64_t lastTime_ = 0;
    bool inMilliseconds_;
};

}  // namespace Korvane
