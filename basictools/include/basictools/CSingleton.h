// Process-wide objects (the logger, the resources object, the install thread)
// derive from CSingleton<T> and are reached through GetInstance. Creation and
// destruction are serialised by a per-type mutex; once created, GetInstance
// takes no lock. Using the pointer after DestroyInstance is the caller's error.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

namespace Korvane
{

template <typename T>
class CSingleton
{
public:
    static T* GetInstance()
    {
        if (created_.load(std::memory_order_acquire))
            return instance_.get();
        std::lock_guard<std::mutex> guard(lock_);
        if (!created_.load(std::memory_order_relaxed))
        {
            instance_.reset(new T());
            created_.exchange(true, std::memory_order_acq_rel);
        }
        return instance_.get();
    }

    static void DestroyInstance()
    {
        if (!created_.load(std::memory_order_acquire))
            return;
        std::lock_guard<std::mutex> guard(lock_);
        if (!created_.load(std::memory_order_relaxed))
            return;
        // Clear the flag first so that a destructor that logs does not reach
        // a half-destroyed object through the fast path.
        created_.store(false, std::memory_order_release);
        instance_.reset();
    }

protected:
    CSingleton() = default;
    ~CSingleton() = default;

private:
    static inline std::unique_ptr<T> instance_;
    static inline std::mutex lock_;
    static inline std::atomic<bool> created_{false};
};

}  // namespace Korvane
