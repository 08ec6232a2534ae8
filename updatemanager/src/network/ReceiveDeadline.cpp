/*
 * Shuts a socket down once a deadline passes, which ends a receive blocked on it. Arm hands a
 * duplicate descriptor and the deadline to one worker thread, started on first use and kept until
 * destruction. Disarm withdraws them and tells whether the deadline fired.
 */
#include "network/ReceiveDeadline.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <system_error>

namespace Korvane::UpdateManager
{

ReceiveDeadline::~ReceiveDeadline()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        ending_ = true;
    }
    changed_.notify_one();
    if (thread_.joinable())
        thread_.join();
    Disarm();
}

void ReceiveDeadline::Arm(int descriptor, Clock::time_point deadline)
{
    Disarm();
    // The duplicate refers to the same socket, and its number stays valid even if the caller
    // closes its own descriptor.
    const int duplicate = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0)
        return;
    std::lock_guard<std::mutex> guard(lock_);
    if (!thread_.joinable())
    {
        try
        {
            thread_ = std::thread([this] { Run(); });
        }
        catch (const std::system_error&)
        {
            ::close(duplicate);
            return;
        }
    }
    descriptor_ = duplicate;
    deadline_ = deadline;
    fired_ = false;
    changed_.notify_one();
}

bool ReceiveDeadline::Disarm()
{
    std::lock_guard<std::mutex> guard(lock_);
    if (descriptor_ >= 0)
        ::close(descriptor_);
    descriptor_ = -1;
    const bool fired = fired_;
    fired_ = false;
    changed_.notify_one();
    return fired;
}

void ReceiveDeadline::Run()
{
    std::unique_lock<std::mutex> guard(lock_);
    while (!ending_)
    {
        if (descriptor_ < 0 || fired_)
        {
            changed_.wait(guard);
            continue;
        }
        if (changed_.wait_until(guard, deadline_) != std::cv_status::timeout)
            continue;
        // Arm or Disarm may run between the time-out and relocking: a deadline moved from 5 s to
        // 10 s must not fire at 5 s.
        if (descriptor_ >= 0 && !fired_ && Clock::now() >= deadline_)
        {
            ::shutdown(descriptor_, SHUT_RDWR);
            fired_ = true;
        }
    }
}

}  // namespace Korvane::UpdateManager
