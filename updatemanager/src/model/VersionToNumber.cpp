#include "model/VersionToNumber.h"

#include <boost/algorithm/string/split.hpp>
#include <boost/lexical_cast.hpp>
#include <vector>

namespace Korvane::UpdateManager
{

namespace
{
constexpr size_t kUsedParts = 4;

// lexical_cast to an unsigned 16-bit type accepts exactly the piece grammar:
// an optional "+" or "-" (negated modulo 65536), then decimal digits only.
bool ParsePart(const std::string& text, uint16_t& value)
{
    return boost::conversion::try_lexical_convert(text, value);
}
}  // namespace

uint64_t VersionToNumber(const std::string& version)
{
    std::vector<std::string> parts;
    boost::algorithm::split(parts, version, [](char c) { return c == '.'; });
    if (parts.size() < 2)
        return 0;
    uint64_t number = 0;
    for (size_t index = 0; index < kUsedParts; ++index)
    {
        uint16_t part = 0;
        if (index < parts.size() && !ParsePart(parts[index], part))
            return 0;
        number = (number << 16) | part;
    }
    return number;
}

}  // namespace Korvane::UpdateManager
