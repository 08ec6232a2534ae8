/*
 * Rewrites strings by copying them piece by piece into a new one, leaving the input untouched. One
 * part replaces substrings and quotes paths; the other makes text printable on a single line. For
 * the latter, each byte that is not ASCII is checked as the start of a UTF-8 character, which
 * decides whether it is copied whole or shown as an escape.
 */
#include "basictools/StringUtils.h"

#include <cstdio>

namespace Korvane
{

std::string ReplaceAll(const std::string& text, const std::string& from, const std::string& to,
                       bool* replaced)
{
    if (replaced)
        *replaced = false;
    // An empty pattern matches at every position without moving start forward, so the loop below
    // would never end.
    if (from.empty())
        return text;
    std::string result;
    result.reserve(text.size());
    size_t start = 0;
    // The search resumes after the match in the original text, so inserted text is never searched:
    // replacing "aa" by "b" in "aaa" gives "ba".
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
        // The ampersand is the escape character, so it must be doubled itself: a"b&c becomes
        // a&"b&&c.
        if (c == '"' || c == '&')
            escaped += '&';
        escaped += c;
    }
    return escaped;
}

namespace
{
bool IsContinuation(const std::string& text, size_t at, unsigned char low = 0x80,
                    unsigned char high = 0xBF)
{
    // A character cut off by the end of the text therefore counts as malformed, and no byte past
    // the end is read.
    if (at >= text.size())
        return false;
    const auto byte = static_cast<unsigned char>(text[at]);
    return byte >= low && byte <= high;
}

// How many bytes the well-formed UTF-8 character at `at` has (RFC 3629: no
// overlong form, no surrogate, nothing above U+10FFFF); 0 when the byte
// there begins none.
size_t Utf8Length(const std::string& text, size_t at)
{
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead >= 0xC2 && lead <= 0xDF)
        return IsContinuation(text, at + 1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF)
    {
        // The second byte's range is narrowed for two leads: below 0xA0 after 0xE0 would be
        // overlong, above 0x9F after 0xED would be a surrogate.
        const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
        return IsContinuation(text, at + 1, low, high) && IsContinuation(text, at + 2) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4)
    {
        // Likewise, below 0x90 after 0xF0 would be overlong, and above 0x8F after 0xF4 would
        // exceed U+10FFFF.
        const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
        return IsContinuation(text, at + 1, low, high) && IsContinuation(text, at + 2) &&
                       IsContinuation(text, at + 3)
                   ? 4
                   : 0;
    }
    return 0;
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
        else if (byte < 0x80)
            escaped += text[at];
        else if (const size_t length = Utf8Length(text, at); length == 0)
            escaped += Hex("\\x%02x", byte);  // not UTF-8: a lone 0x9B is the 8-bit CSI
        else if (length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[at + 1]) <= 0x9F)
            escaped += Hex("\\u%04x", static_cast<unsigned char>(text[++at]));
        else
        {
            escaped.append(text, at, length);
            // The loop's own increment adds the last step, so a three-byte character advances at
            // by 2 here.
            at += length - 1;
        }
    }
    return escaped;
}

}  // namespace Korvane
