// The slowest a transfer may be, and the watch that tells when it is slower.
// A server (or a proxy) that sends a byte now and then holds its client as
// long as it likes while every single read stays within its time-out; a
// transfer must therefore average at least a minimum rate over every window
// of its life, the response header included, or it counts as a broken
// connection. The setting comes from the environment once per transfer
// object, so that whole-program tests can shorten the window.
//
// Threads: MinimumRateFromEnvironment may be called from any thread; a
// RateWatch belongs to the thread of the transfer that owns it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace Korvane::UpdateManager
{

struct MinimumRate
{
    // 1 KiB/s is far below any connection a download is worth trying on,
    // and half a minute is longer than the stalls of a wireless network
    // that then catches up.
    static constexpr int64_t DefaultBytesPerSecond = 1024;
    static constexpr std::chrono::seconds DefaultWindow{30};

    int64_t bytesPerSecond = DefaultBytesPerSecond;  // 0: not checked
    std::chrono::milliseconds window = DefaultWindow;

    bool Checked() const { return bytesPerSecond > 0 && window.count() > 0; }
    // The window in seconds as the failure lines show it: "30", "1.5".
    std::string WindowText() const;
};

// KORVANE_MIN_TRANSFER_RATE (bytes per second; 0 turns the check off) and
// KORVANE_TRANSFER_RATE_WINDOW (whole seconds, at least 1). A variable that
// is not set, or holds no usable number, leaves its default; the second case
// is logged once per call.
MinimumRate MinimumRateFromEnvironment();

// Counts the body bytes of one transfer in consecutive windows that start
// when the request is sent.
class RateWatch
{
public:
    using Clock = std::chrono::steady_clock;

    void Start(const MinimumRate& rate, Clock::time_point now);
    void Add(int64_t bytes) { windowBytes_ += bytes; }
    // True when the current window is over and its average is below the
    // minimum; a window that is over and fast enough starts the next one.
    // Never true when the rate is not checked.
    bool TooSlow(Clock::time_point now);
    // When the first window ends, or Clock::time_point::max() when the rate
    // is not checked.
    Clock::time_point FirstWindowEnd() const;

private:
    MinimumRate rate_;
    Clock::time_point started_;
    Clock::time_point windowStart_;
    int64_t windowBytes_ = 0;
};

}  // namespace Korvane::UpdateManager
