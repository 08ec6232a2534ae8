#include "network/HttpHeaders.h"

#include <Poco/NumberParser.h>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>

#include <limits>
#include <vector>

namespace Korvane::UpdateManager
{

bool IsAcceptedStatus(int status)
{
    return status == 200 || status == 201 || status == 202 || status == 206 || status == 302;
}

bool IsWholeBodyForRange(int64_t startOffset, int status)
{
    return startOffset > 0 && status != 206;
}

std::string PathExtension(const std::string& path)
{
    std::vector<std::string> segments;
    boost::split(segments, path, boost::is_any_of("/"));
    std::string last;
    for (const auto& segment : segments)
    {
        if (!segment.empty())
            last = segment;
    }
    if (last.empty() || last == "." || last == "..")
        return {};
    const auto dot = last.rfind('.');
    return dot == std::string::npos ? std::string() : last.substr(dot);
}

std::string DispositionExtension(const std::string& value)
{
    std::vector<std::string> tokens;
    boost::split(tokens, value, boost::is_any_of(" ;"));
    for (const auto& token : tokens)
    {
        if (!boost::starts_with(token, "filename="))
            continue;
        const std::string name = boost::trim_copy_if(token.substr(9), boost::is_any_of("\""));
        const auto dot = name.rfind('.');
        return dot == std::string::npos ? std::string() : name.substr(dot);
    }
    return {};
}

bool IsUsableLength(int64_t length, int64_t startOffset)
{
    int64_t sum = 0;
    return length >= -1 && !__builtin_add_overflow(length, startOffset, &sum);
}

RangeTotal ContentRangeTotal(const std::string& value, int64_t& total)
{
    const auto slash = value.rfind('/');
    if (slash == std::string::npos)
        return RangeTotal::Absent;
    const std::string digits = value.substr(slash + 1);
    const auto end = digits.find_first_not_of("0123456789");
    Poco::UInt64 number = 0;
    if (end == 0 || !Poco::NumberParser::tryParseUnsigned64(digits.substr(0, end), number) ||
        number > static_cast<Poco::UInt64>(std::numeric_limits<int64_t>::max()))
        return RangeTotal::Unreadable;
    total = static_cast<int64_t>(number);
    return RangeTotal::Read;
}

}  // namespace Korvane::UpdateManager
