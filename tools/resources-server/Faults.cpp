/*
 * Parses faults written as FILE:KIND[=VALUE][:COUNT] and keeps them per file until they are used
 * up. One table of kinds serves both parsing and naming. FaultTable guards its map with a lock in
 * each method, so faults can be added or cleared while requests take them.
 */
#include "resources-server/Faults.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/lexical_cast.hpp>

#include <limits>

namespace Korvane::Tools
{

namespace
{
struct KindName
{
    FaultKind kind;
    const char* name;
    bool needsValue;
};

// A new FaultKind needs a row here, or its name is not recognised and FaultKindName gives
// "unknown".
const KindName kKinds[] = {
    {FaultKind::DropAfter, "drop", true},      {FaultKind::IgnoreRange, "ignore-range", false},
    {FaultKind::Throttle, "throttle", true},   {FaultKind::WrongLength, "wrong-length", true},
    {FaultKind::Status, "status", true},       {FaultKind::StallHeaders, "stall", true},
    {FaultKind::NoLength, "no-length", false}, {FaultKind::Endless, "endless", false},
    {FaultKind::Drip, "drip", true},
};

const KindName* FindKind(const std::string& name)
{
    for (const auto& entry : kKinds)
    {
        if (name == entry.name)
            return &entry;
    }
    return nullptr;
}

// The whole text must be a number, so "5x" and an empty text fail. "-1" is converted before it is
// refused, so value may be used only after true.
bool ParseNumber(const std::string& text, int64_t& value)
{
    return boost::conversion::try_lexical_convert(text, value) && value >= 0;
}
}  // namespace

bool ParseFaultKind(const std::string& name, FaultKind& kind)
{
    const KindName* found = FindKind(name);
    if (found)
        kind = found->kind;
    return found != nullptr;
}

const char* FaultKindName(FaultKind kind)
{
    for (const auto& entry : kKinds)
    {
        if (entry.kind == kind)
            return entry.name;
    }
    return "unknown";
}

// A status must have three digits; other kinds take 0 and up.
bool IsUsableFaultValue(FaultKind kind, int64_t value)
{
    if (kind == FaultKind::Status)
        return value >= 100 && value <= 999;
    return value >= 0;
}

// Writes file and fault only on success, and error only on failure.
bool ParseFault(const std::string& text, std::string& file, Fault& fault, std::string& error)
{
    std::vector<std::string> parts;
    // "a.dmg:drop=1000:2" gives three parts, so a file name with a colon cannot be given.
    boost::split(parts, text, boost::is_any_of(":"));
    if (parts.size() < 2 || parts.size() > 3 || parts[0].empty())
    {
        error = "a fault is FILE:KIND[=VALUE][:COUNT], not \"" + text + "\"";
        return false;
    }
    // Without "=" this is npos, and substr then takes the whole part as the kind.
    const auto equals = parts[1].find('=');
    const std::string kindName = parts[1].substr(0, equals);
    const KindName* kind = FindKind(kindName);
    if (!kind)
    {
        error = "unknown fault kind \"" + kindName + "\"";
        return false;
    }
    Fault parsed;
    parsed.kind = kind->kind;
    if (kind->needsValue &&
        (equals == std::string::npos || !ParseNumber(parts[1].substr(equals + 1), parsed.value)))
    {
        error = "the fault \"" + kindName + "\" needs a number: " + kindName + "=N";
        return false;
    }
    if (kind->needsValue && !IsUsableFaultValue(parsed.kind, parsed.value))
    {
        error = "the fault \"" + kindName + "\" cannot use " + std::to_string(parsed.value);
        return false;
    }
    int64_t count = 1;
    // The upper limit is tested before the cast to int below, which could otherwise change the
    // count.
    if (parts.size() == 3 &&
        (!ParseNumber(parts[2], count) || count > std::numeric_limits<int>::max()))
    {
        error = "the count of a fault is a number (0: every request), not \"" + parts[2] + "\"";
        return false;
    }
    parsed.count = static_cast<int>(count);
    file = parts[0];
    fault = parsed;
    return true;
}

void FaultTable::Add(const std::string& file, const Fault& fault)
{
    std::lock_guard<std::mutex> guard(lock_);
    faults_[file].push_back(fault);
}

void FaultTable::Clear()
{
    std::lock_guard<std::mutex> guard(lock_);
    faults_.clear();
}

// Returns the faults for one request and uses up one count of each.
std::vector<Fault> FaultTable::Take(const std::string& file)
{
    std::lock_guard<std::mutex> guard(lock_);
    auto found = faults_.find(file);
    if (found == faults_.end())
        return {};
    std::vector<Fault> active = found->second;
    std::vector<Fault> remaining;
    for (Fault fault : found->second)
    {
        // 0 is tested first and stays for good. A count of 2 is kept as 1, and at the next request
        // reaches 0 and is dropped.
        if (fault.count == 0 || --fault.count > 0)
            remaining.push_back(fault);
    }
    if (remaining.empty())
        faults_.erase(found);
    else
        found->second = remaining;
    return active;
}

}  // namespace Korvane::Tools
