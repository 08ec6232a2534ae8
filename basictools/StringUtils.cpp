#include "basictools/StringUtils.h"

namespace Korvane
{

std::string ReplaceAll(const std::string& text, const std::string& from, const std::string& to,
                       bool* replaced)
{
    if (replaced)
        *replaced = false;
    if (from.empty())
        return text;
    std::string result;
    result.reserve(text.size());
    size_t start = 0;
    for (size_t found = text.find(from); found != std::string::npos; found = text.find(from, start))
    {
        result.append(text, start, found - start);
        result += to;
        start = found + from.size();
        if (replaced)
            *replaced = true;
    }
    result.append(text, start, std::string::npos);
    return result;
}

std::string QuotedPath(const std::string& path)
{
    return '"' + EscapedForQuotes(path) + '"';
}

std::string EscapedForQuotes(const std::string& path)
{
    std::string escaped;
    escaped.reserve(path.size());
    for (char c : path)
    {
        if (c == '"' || c == '&')
            escaped += '&';
        escaped += c;
    }
    return escaped;
}

}  // namespace Korvane
