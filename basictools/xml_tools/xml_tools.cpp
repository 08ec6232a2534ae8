#include "basictools/xml_tools/xml_tools.h"

#include <cstring>
#include <fstream>

#include "basictools/CException.h"

namespace xml_tools
{

namespace
{
// The text from the error position up to the first line feed, after the
// first '>', at the end of the buffer, at a zero byte, or after 100 characters.
std::string Excerpt(const char* where, const char* end)
{
    std::string excerpt;
    for (const char* p = where; p < end && *p != '\0' && *p != '\n' && excerpt.size() < 100; ++p)
    {
        excerpt += *p;
        if (*p == '>')
            break;
    }
    return excerpt;
}
}  // namespace

bool ParseFile(const std::string& path, rapidxml::xml_document<>& document,
               std::vector<char>& buffer, bool fullParse)
{
    std::ifstream in(path);
    if (!in.is_open())
        return false;
    buffer.clear();
    std::string line;
    while (std::getline(in, line))
        buffer.insert(buffer.end(), line.begin(), line.end());
    if (buffer.empty())
        return false;
    const size_t textSize = buffer.size();
    buffer.push_back('\0');

    char* text = buffer.data();
    if (textSize >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0)
        text += 3;
    try
    {
        // Closing tags are always checked: a file whose elements are not
        // properly nested is malformed, not silently repaired.
        if (fullParse)
            document.parse<rapidxml::parse_full | rapidxml::parse_validate_closing_tags>(text);
        else
            document.parse<rapidxml::parse_validate_closing_tags>(text);
    }
    catch (const rapidxml::parse_error& error)
    {
        const char* where = error.where<char>();
        const char* end = buffer.data() + textSize;
        if (!where || where < buffer.data() || where > end)
            where = end;
        throw Korvane::CException("Failed to parse file: " + path + "\nwith message: \"" +
                                      error.what() + "\"\nat location: " + Excerpt(where, end),
                                  __FILE__, __LINE__);
    }
    return true;
}

rapidxml::xml_node<>* FindRootNode(const std::string& path, rapidxml::xml_document<>& document,
                                   std::vector<char>& buffer, bool fullParse)
{
    if (!ParseFile(path, document, buffer, fullParse))
        return nullptr;
    return document.first_node("rootnode");
}

}  // namespace xml_tools
