#include "basictools/JsonReader.h"

#include <boost/property_tree/json_parser.hpp>

#include <algorithm>
#include <sstream>

namespace Korvane
{

namespace
{
namespace json = boost::property_tree::json_parser;

// The deepest nesting of arrays and objects, brackets inside strings aside.
// Stops counting once the limit is passed; the line is where that happened.
size_t NestingDepth(const std::string& text, size_t limit, unsigned long& line)
{
    size_t depth = 0;
    size_t deepest = 0;
    bool inString = false;
    bool escaped = false;
    line = 1;
    for (char c : text)
    {
        if (c == '\n')
            ++line;
        if (inString)
        {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"')
            inString = true;
        else if (c == '[' || c == '{')
            deepest = std::max(deepest, ++depth);
        else if ((c == ']' || c == '}') && depth > 0)
            --depth;
        if (deepest > limit)
            break;
    }
    return deepest;
}
}  // namespace

void ParseJson(const std::string& text, boost::property_tree::ptree& tree,
               const std::string& source, size_t maxBytes)
{
    if (text.size() > maxBytes)
        throw json::json_parser_error("document larger than " + std::to_string(maxBytes) + " bytes",
                                      source, 0);
    unsigned long line = 0;
    if (NestingDepth(text, kMaxJsonNesting, line) > kMaxJsonNesting)
        throw json::json_parser_error("nesting too deep", source, line);
    std::istringstream stream(text);
    boost::property_tree::ptree parsed;
    try
    {
        json::read_json(stream, parsed);
    }
    catch (const json::json_parser_error& error)
    {
        throw json::json_parser_error(error.message(), source, error.line());
    }
    tree.swap(parsed);
}

void ReadJson(std::istream& in, boost::property_tree::ptree& tree, const std::string& source,
              size_t maxBytes)
{
    std::string text;
    char piece[8192];
    while (text.size() <= maxBytes && in.read(piece, sizeof piece).gcount() > 0)
        text.append(piece, static_cast<size_t>(in.gcount()));
    if (in.bad())
        throw json::json_parser_error("read error", source, 0);
    ParseJson(text, tree, source, maxBytes);
}

}  // namespace Korvane
