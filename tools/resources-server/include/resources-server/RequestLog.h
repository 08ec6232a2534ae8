// The requests that the resources server received, in arrival order, for
// tests and for the control endpoint. Any thread (one mutex).
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Korvane::Tools
{

struct RecordedRequest
{
    std::string method;
    std::string uri;  // the request target as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string peer;  // address:port of the client

    // The value of the first header of that name (case-insensitive); empty if none.
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
};

class RequestLog
{
public:
    void Add(RecordedRequest request);
    std::vector<RecordedRequest> All() const;
    void Clear();

private:
    mutable std::mutex lock_;
    std::vector<RecordedRequest> requests_;
};

}  // namespace Korvane::Tools
