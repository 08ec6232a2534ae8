// The one worker that runs installations and uninstallations, one at a time,
// so that the update loop and the window never wait for an image to mount or
// a package installer to finish. The update loop's thread is the only
// producer of the pending ring and the only consumer of the completed ring;
// the worker is the other side of both. The rings hold pointers to Installer
// records owned by the update manager's product entries, which outlive the
// worker's use of them (the update manager destroys this object first).
#pragma once

#include <atomic>
#include <boost/lockfree/spsc_queue.hpp>
#include <thread>

#include "basictools/CSingleton.h"

namespace Korvane::UpdateManager
{

class Installer;

class InstallThread : public CSingleton<InstallThread>
{
public:
    static constexpr size_t kRingCapacity = 128;

    virtual ~InstallThread();

    // Update loop's thread only. False for a null record or a full ring.
    bool Push(Installer* installer);
    bool AnyCompleted() const;
    // The oldest completed record, or null.
    Installer* TakeCompleted();

private:
    friend class CSingleton<InstallThread>;
    InstallThread();

    void Run();
    void Perform(Installer& installer);

    using Ring = boost::lockfree::spsc_queue<Installer*, boost::lockfree::capacity<kRingCapacity>>;

    std::atomic<bool> stop_{false};
    Ring pending_;
    Ring completed_;
    std::thread worker_;
};

}  // namespace Korvane::UpdateManager
