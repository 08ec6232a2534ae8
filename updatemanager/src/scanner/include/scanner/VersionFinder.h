// A version finder answers for one product on this machine: does the thing it
// looks at exist, and which version does it carry. Finders are built by the
// scanner, owned through base-class pointers, and neither copied nor shared.
// They keep no state between runs, so one finder may run on any thread, but
// not on two at once.
#pragma once

#include <string>

namespace Korvane::UpdateManager
{

// The version texts that stand in place of a number.
inline constexpr const char* kVersionUnknown = "unknown";
inline constexpr const char* kVersionNotInstalled = "not_installed";

class VersionFinder
{
public:
    virtual ~VersionFinder() = default;

    // found is always set: true when the target exists. Returns true only
    // when found and version now holds a non-empty version. When the target
    // does not exist, version is left untouched.
    virtual bool FindVersion(std::string& version, bool& found) = 0;

protected:
    VersionFinder() = default;
    VersionFinder(const VersionFinder&) = delete;
    VersionFinder& operator=(const VersionFinder&) = delete;
};

}  // namespace Korvane::UpdateManager
