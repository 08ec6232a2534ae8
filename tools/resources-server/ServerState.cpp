/*
 * Holds what the request threads share: the options, the main and affinity catalogs, the content
 * dispositions and the stop flag. The constructor loads the catalogs and throws on bad options;
 * one mutex guards the dispositions and the flag.
 */
#include "resources-server/ServerState.h"

#include <stdexcept>

namespace Korvane::Tools
{

namespace
{
bool IsSafeAffinityName(const std::string& name)
{
    if (name.empty())
        return false;
    for (char c : name)
    {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!allowed)
            return false;
    }
    // Dots are allowed within a name, so "v1.2" passes, but these two alone would act as folder
    // steps in a path.
    return name != "." && name != "..";
}
}  // namespace

ServerState::ServerState(const ServerOptions& options)
    : options_(options), catalog_(std::make_unique<Catalog>(options.catalog))
{
    for (const auto& [affinity, folder] : options.affinityCatalogs)
    {
        if (!IsSafeAffinityName(affinity))
            throw std::runtime_error("affinity \"" + affinity +
                                     "\" may only hold letters, digits, '-', '_' and '.'");
        affinityCatalogs_[affinity] = std::make_unique<Catalog>(folder);
    }
    // The two sides differ only when exactly one of the files is given; both or neither is
    // accepted.
    if (options.certificateFile.empty() != options.privateKeyFile.empty())
        throw std::runtime_error("HTTPS needs both a certificate and a private key");
}

const Catalog* ServerState::AffinityCatalog(const std::string& affinity) const
{
    auto found = affinityCatalogs_.find(affinity);
    return found == affinityCatalogs_.end() ? nullptr : found->second.get();
}

// An empty value removes the entry, so ContentDisposition returns an empty string for that file
// again.
void ServerState::SetContentDisposition(const std::string& file, const std::string& value)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (value.empty())
        dispositions_.erase(file);
    else
        dispositions_[file] = value;
}

std::string ServerState::ContentDisposition(const std::string& file) const
{
    std::lock_guard<std::mutex> guard(lock_);
    auto found = dispositions_.find(file);
    return found == dispositions_.end() ? std::string() : found->second;
}

// Returns true when the whole time has passed and false when a stop cut it short or was already
// signalled. The mutex is released while waiting, so other threads can still use the dispositions.
bool ServerState::WaitFor(std::chrono::milliseconds time)
{
    std::unique_lock<std::mutex> guard(lock_);
    return !stopChanged_.wait_for(guard, time, [this] { return stopping_; });
}

void ServerState::SignalStop()
{
    {
        // Setting the flag under the mutex keeps a waiter from missing the notification between
        // testing the flag and going to sleep.
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    stopChanged_.notify_all();
}

void ServerState::ResetStop()
{
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = false;
}

}  // namespace Korvane::Tools
