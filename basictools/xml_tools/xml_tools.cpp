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
// The parser descends one call per element, so a document nested deeper
// than any real one is refused before it is parsed.
constexpr size_t kMaxNesting = 256;

bool StartsWith(const char* p, const char* end, const char* prefix)
{
    const size_t length = std::strlen(prefix);
    return static_cast<size_t>(end - p) >= length && std::memcmp(p, prefix, length) == 0;
}

// The end of the markup that starts at p: after the closing text, or at end.
const char* SkipPast(const char* p, const char* end, const char* closing)
{
    const size_t length = std::strlen(closing);
    for (; p < end; ++p)
    {
        if (StartsWith(p, end, closing))
            return p + length;
    }
    return end;
}

// The end of a tag, quoted attribute values skipped; selfClosing tells "/>".
const char* SkipTag(const char* p, const char* end, bool& selfClosing)
{
    char quote = '\0';
    for (; p < end; ++p)
    {
        if (quote != '\0')
        {
            if (*p == quote)
                quote = '\0';
        }
        else if (*p == '"' || *p == '\'')
            quote = *p;
        else if (*p == '>')
        {
            selfClosing = p[-1] == '/';
            return p + 1;
        }
    }
    return end;
}

// Where elements first nest deeper than the limit; nullptr when they never
// do. Markup that holds no element is skipped, so the count never falls
// short of the parser's.
const char* FirstTooDeep(const char* text, const char* end)
{
    size_t depth = 0;
    const char* p = text;
    while (p < end)
    {
        if (*p != '<')
        {
            ++p;
            continue;
        }
        const char* const tag = p;
        bool selfClosing = false;
        if (StartsWith(p, end, "<!--"))
            p = SkipPast(p, end, "-->");
        else if (StartsWith(p, end, "<![CDATA["))
            p = SkipPast(p, end, "]]>");
        else if (StartsWith(p, end, "<?"))
            p = SkipPast(p, end, "?>");
        else if (StartsWith(p, end, "<!"))
            p = SkipPast(p, end, ">");
        else if (StartsWith(p, end, "</"))
        {
            depth -= depth > 0 ? 1 : 0;
            p = SkipPast(p, end, ">");
        }
        else
        {
            p = SkipTag(p + 1, end, selfClosing);
            if (!selfClosing && ++depth > kMaxNesting)
                return tag;
        }
    }
    return nullptr;
}

std::string ParseFailure(const std::string& path, const std::string& message, const char* where,
                         const char* end)
{
    return "Failed to parse file: " + path + "\nwith message: \"" + message +
           "\"\nat location: " + Excerpt(where, end);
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
    const char* const end = buffer.data() + textSize;
    if (const char* tooDeep = FirstTooDeep(text, end))
        throw Korvane::CException(ParseFailure(path, "nesting too deep", tooDeep, end), __FILE__,
                                  __LINE__);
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
        if (!where || where < buffer.data() || where > end)
            where = end;
        throw Korvane::CException(ParseFailure(path, error.what(), where, end), __FILE__, __LINE__);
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
