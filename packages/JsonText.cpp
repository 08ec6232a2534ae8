/*
 * Appends a text to out as a quoted JSON string.
 */
#include "packages/JsonText.h"

namespace Korvane::Packages
{

void AppendJsonText(std::string& out, const std::string& text)
{
    static const char* const kHex = "0123456789abcdef";
    out += '"';
    for (const char c : text)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\')
            (out += '\\') += c;
        else if (byte < 0x20)
            ((out += "\\u00") += kHex[byte >> 4]) += kHex[byte & 0xf];
        else
            out += c;
    }
    out += '"';
}

}  // namespace Korvane::Packages
