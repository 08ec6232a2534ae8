// Cuts a connection off when a deadline passes while its owner waits inside
// the network library, which reads a response header by itself: the
// library's time-out bounds each read, so only this bounds the whole wait
// for a header that arrives a byte at a time. The socket is shut down
// through a duplicate descriptor of its own, so that a descriptor the library
// closes (and the system hands out again) meanwhile is never touched; the
// blocked read then ends as if the peer had closed.
//
// Threads: Arm and Disarm belong to the owner's thread; a private thread,
// made at the first Arm, waits for the deadline and ends with the object.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace Korvane::UpdateManager
{

class ReceiveDeadline
{
public:
    using Clock = std::chrono::steady_clock;

    ReceiveDeadline() = default;
    ~ReceiveDeadline();
    ReceiveDeadline(const ReceiveDeadline&) = delete;
    ReceiveDeadline& operator=(const ReceiveDeadline&) = delete;

    // Shuts the socket behind descriptor down at deadline unless disarmed
    // first. A descriptor that cannot be duplicated, or a thread that cannot
    // be made, leaves it unwatched (the library's time-outs still apply).
    void Arm(int descriptor, Clock::time_point deadline);
    // True when the deadline passed while armed and the socket was shut down.
    bool Disarm();

private:
    void Run();

    std::mutex lock_;
    std::condition_variable changed_;
    // Guarded by lock_:
    int descriptor_ = -1;  // our duplicate while armed
    Clock::time_point deadline_;
    bool fired_ = false;
    bool ending_ = false;
    std::thread thread_;
};

}  // namespace Korvane::UpdateManager
