#include "basictools/StringUtils.h"

#include <cstdio>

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

namespace
{
bool IsC1Control(const std::string& text, size_t at)
{
    return static_cast<unsigned char>(text[at]) == 0xC2 && at + 1 < text.size() &&
           static_cast<unsigned char>(text[at + 1]) >= 0x80 &&
           static_cast<unsigned char>(text[at + 1]) <= 0x9F;
}

std::string Hex(const char* format, unsigned value)
{
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}
}  // namespace

std::string EscapeControlCharacters(const std::string& text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (size_t at = 0; at < text.size(); ++at)
    {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte == '\n')
            escaped += "\\n";
        else if (byte == '\r')
            escaped += "\\r";
        else if (byte == '\t')
            escaped += "\\t";
        else if (byte < 0x20 || byte == 0x7F)
            escaped += Hex("\\x%02x", byte);
        else if (IsC1Control(text, at))
            escaped += Hex("\\u%04x", static_cast<unsigned char>(text[++at]));
        else
            escaped += text[at];
    }
    return escaped;
}

}  // namespace Korvane
