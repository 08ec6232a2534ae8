// Fault switches of the resources server: per served file, each with the
// number of requests it still applies to. Any thread (one mutex).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Korvane::Tools
{

enum class FaultKind
{
    DropAfter,     // close the connection after value body bytes
    IgnoreRange,   // answer 200 and the whole file to a Range request
    Throttle,      // send at most value bytes per second
    WrongLength,   // announce value as Content-Length, send at most that, then close
    Status,        // answer with status value and a short body
    StallHeaders,  // wait value milliseconds before the response header
    NoLength,      // send no Content-Length: the body ends when the connection closes
    Endless,       // after the file, send zeros until the client goes away; no
                   // Content-Length unless wrong-length announces one
    Drip,          // send the body one byte every value milliseconds
};

struct Fault
{
    FaultKind kind = FaultKind::Status;
    int64_t value = 0;
    int count = 1;  // requests it applies to; 0 means every request
};

// "FILE:KIND[=VALUE][:COUNT]" with KIND one of drop, ignore-range, throttle,
// wrong-length, status, stall, no-length, endless, drip. False with a message
// for anything else.
bool ParseFault(const std::string& text, std::string& file, Fault& fault, std::string& error);
bool ParseFaultKind(const std::string& name, FaultKind& kind);
// False for a value the fault cannot carry out: a status outside 100..999
// does not fit a status line.
bool IsUsableFaultValue(FaultKind kind, int64_t value);
const char* FaultKindName(FaultKind kind);

class FaultTable
{
public:
    void Add(const std::string& file, const Fault& fault);
    void Clear();
    // The faults that apply to this request of file; uses up one of each count.
    std::vector<Fault> Take(const std::string& file);

private:
    std::mutex lock_;
    std::map<std::string, std::vector<Fault>> faults_;
};

}  // namespace Korvane::Tools
