#include "scanner/JsonFile.h"

#include <algorithm>
#include <boost/property_tree/json_parser.hpp>
#include <fstream>
#include <iterator>
#include <sstream>

namespace Korvane::UpdateManager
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

bool ReadWholeFile(const std::string& path, std::string& text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad())
        return false;
    text = content.str();
    return true;
}
// Parses from memory but reports errors against the file, as reading the
// file directly would.
void ParseText(const std::string& text, const std::string& path, boost::property_tree::ptree& tree)
{
    std::istringstream stream(text);
    try
    {
        json::read_json(stream, tree);
    }
    catch (const json::json_parser_error& error)
    {
        throw json::json_parser_error(error.message(), path, error.line());
    }
}
}  // namespace

bool ReadJsonFile(const std::string& path, boost::property_tree::ptree& tree, std::string& error)
{
    try
    {
        std::string text;
        if (!ReadWholeFile(path, text))
            throw json::json_parser_error("cannot open file", path, 0);
        unsigned long line = 0;
        if (NestingDepth(text, kMaxJsonNesting, line) > kMaxJsonNesting)
            throw json::json_parser_error("nesting too deep", path, line);
        boost::property_tree::ptree parsed;
        ParseText(text, path, parsed);
        tree.swap(parsed);
        return true;
    }
    catch (const boost::property_tree::ptree_error& exception)
    {
        error = exception.what();
        return false;
    }
}

}  // namespace Korvane::UpdateManager
