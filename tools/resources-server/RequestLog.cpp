/*
 * Keeps the received requests in arrival order behind one mutex, and looks up their headers
 * without regard to case.
 */
#include "resources-server/RequestLog.h"

#include <boost/algorithm/string/predicate.hpp>

namespace Korvane::Tools
{

// The first matching header wins. A missing header and an empty one both give an empty string;
// HasHeader tells them apart.
std::string RecordedRequest::Header(const std::string& name) const
{
    for (const auto& [key, value] : headers)
    {
        if (boost::iequals(key, name))
            return value;
    }
    return {};
}

bool RecordedRequest::HasHeader(const std::string& name) const
{
    for (const auto& header : headers)
    {
        if (boost::iequals(header.first, name))
            return true;
    }
    return false;
}

void RequestLog::Add(RecordedRequest request)
{
    std::lock_guard<std::mutex> guard(lock_);
    requests_.push_back(std::move(request));
}

std::vector<RecordedRequest> RequestLog::All() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
}

void RequestLog::Clear()
{
    std::lock_guard<std::mutex> guard(lock_);
    requests_.clear();
}

}  // namespace Korvane::Tools
