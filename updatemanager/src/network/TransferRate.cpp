#include "network/TransferRate.h"

#include <boost/lexical_cast.hpp>

#include <cstdlib>
#include <limits>

#include "basictools/CLog.h"

namespace Korvane::UpdateManager
{

namespace
{
const char* const kCategory = "web";
const char* const kRateVariable = "KORVANE_MIN_TRANSFER_RATE";
const char* const kWindowVariable = "KORVANE_TRANSFER_RATE_WINDOW";
// A window longer than a day would never end a transfer anyone waits for.
constexpr int64_t kLongestWindowSeconds = 24 * 3600;

// The variable's number when it is set and lies in [least, most]; false
// (logged) when it is set to anything else.
bool ReadNumber(const char* variable, int64_t least, int64_t most, int64_t& value)
{
    const char* text = std::getenv(variable);
    if (!text)
        return false;
    int64_t number = 0;
    if (boost::conversion::try_lexical_convert(text, number) && number >= least && number <= most)
    {
        value = number;
        return true;
    }
    CLog::GetInstance()->Log(kCategory, CLog::Warning, variable, "=", text,
                             " is not a number from ", least, " to ", most, "; using the default");
    return false;
}
}  // namespace

std::string MinimumRate::WindowText() const
{
    const auto milliseconds = window.count();
    if (milliseconds % 1000 == 0)
        return std::to_string(milliseconds / 1000);
    std::string fraction = std::to_string(milliseconds % 1000);
    fraction.insert(0, 3 - fraction.size(), '0');
    while (fraction.back() == '0')
        fraction.pop_back();
    return std::to_string(milliseconds / 1000) + "." + fraction;
}

MinimumRate MinimumRateFromEnvironment()
{
    MinimumRate rate;
    int64_t value = 0;
    if (ReadNumber(kRateVariable, 0, std::numeric_limits<int32_t>::max(), value))
        rate.bytesPerSecond = value;
    if (ReadNumber(kWindowVariable, 1, kLongestWindowSeconds, value))
        rate.window = std::chrono::seconds(value);
    return rate;
}

void RateWatch::Start(const MinimumRate& rate, Clock::time_point now)
{
    rate_ = rate;
    started_ = now;
    windowStart_ = now;
    windowBytes_ = 0;
}

bool RateWatch::TooSlow(Clock::time_point now)
{
    if (!rate_.Checked())
        return false;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - windowStart_).count();
    if (elapsed < rate_.window.count())
        return false;
    // Over the time that actually passed: a read that blocked past the
    // window's end does not dilute the average.
    if (windowBytes_ * 1000 < rate_.bytesPerSecond * elapsed)
        return true;
    windowStart_ = now;
    windowBytes_ = 0;
    return false;
}

RateWatch::Clock::time_point RateWatch::FirstWindowEnd() const
{
    if (!rate_.Checked())
        return Clock::time_point::max();
    return started_ + rate_.window;
}

}  // namespace Korvane::UpdateManager
