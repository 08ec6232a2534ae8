#include "network/HttpHeaders.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>

#include <charconv>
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
        std::string name = boost::trim_copy_if(token.substr(9), boost::is_any_of("\""));
        // A server may send a path with the name; only the name itself tells
        // the kind of file, never the folders before it.
        name.erase(0, name.find_last_of("/\\") + 1);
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
    // Digits only, since from_chars would take a minus sign; and from_chars,
    // since POCO's number parser lets some overflowing texts wrap round (ten
    // times 2^64 read as 0).
    const char* const begin = value.data() + slash + 1;
    const char* const end = value.data() + value.size();
    if (begin == end || *begin < '0' || *begin > '9')
        return RangeTotal::Unreadable;
    int64_t number = 0;
    if (std::from_chars(begin, end, number).ec != std::errc())
        return RangeTotal::Unreadable;
    total = number;
    return RangeTotal::Read;
}

}  // namespace Korvane::UpdateManager
