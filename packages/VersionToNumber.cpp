#include "packages/VersionToNumber.h"

#include <boost/algorithm/string/split.hpp>
#include <algorithm>
#include <charconv>
#include <vector>

namespace Korvane::Packages
{

namespace
{
constexpr size_t kUsedParts = 4;
constexpr uint64_t kLargestPart = 65535;

// An optional "+" or "-" (negated modulo 65536), then decimal digits only,
// at most 65535. The digits are read into a wide type first, so that no text
// of any length can overflow the conversion.
bool ParsePart(const std::string& text, uint16_t& value)
{
    const char* first = text.data();
    const char* const last = text.data() + text.size();
    const bool negative = first != last && *first == '-';
    if (first != last && (*first == '+' || *first == '-'))
        ++first;
    uint64_t number = 0;
    const auto [end, error] = std::from_chars(first, last, number);
    if (first == last || error != std::errc() || end != last || number > kLargestPart)
        return false;
    value = static_cast<uint16_t>(negative ? (kLargestPart + 1 - number) : number);
    return true;
}
}  // namespace

bool IsComparableVersion(const std::string& version)
{
    const auto parts = std::count(version.begin(), version.end(), '.') + 1;
    return parts <= static_cast<long>(kUsedParts) && VersionToNumber(version) != 0;
}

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

}  // namespace Korvane::Packages
