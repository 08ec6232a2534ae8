// The one rule by which versions are compared everywhere: a dotted version of
// two to four 16-bit parts becomes an unsigned 64-bit number, most significant
// part first. 0 means "no usable version". Pure function; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace Korvane::Packages
{

uint64_t VersionToNumber(const std::string& version);

// True when version is read whole by VersionToNumber and gives a version:
// two to four parts, nothing after the fourth (which VersionToNumber would
// not read), no text but the parts' signs and digits. Where a version comes
// from outside (a description, a manifest, a receipt) it is refused unless
// this holds, so that no part of it goes unchecked into a line or a record.
bool IsComparableVersion(const std::string& version);

}  // namespace Korvane::Packages
