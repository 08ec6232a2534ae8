// The one rule by which versions are compared everywhere: a dotted version of
// two to four 16-bit parts becomes an unsigned 64-bit number, most significant
// part first. 0 means "no usable version". Pure function; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace Korvane::Packages
{

uint64_t VersionToNumber(const std::string& version);

}  // namespace Korvane::Packages
