#include "basictools/JsonReader.h"

#include <boost/property_tree/json_parser.hpp>

#include <streambuf>

namespace Korvane
{

namespace
{
namespace json = boost::property_tree::json_parser;

// Reads the text in place: a copy would double what a large document costs.
class TextSource : public std::streambuf
{
public:
    explicit TextSource(const std::string& text)
    {
        char* begin = const_cast<char*>(text.data());
        setg(begin, begin, begin + text.size());
    }
};

// Refuses a document nested deeper or holding more values than the bounds,
// brackets and commas inside strings aside. Every value but the first
// follows a comma or opens an array or object, so counting those counts at
// least every value that the tree would keep. The line is where a bound was
// passed.
void CheckShape(const std::string& text, const std::string& source, size_t maxValues)
{
    size_t depth = 0;
    size_t values = 1;
    bool inString = false;
    bool escaped = false;
    unsigned long line = 1;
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
        {
            inString = true;
            continue;
        }
        if (c == '[' || c == '{')
        {
            ++values;
            if (++depth > kMaxJsonNesting)
                throw JsonBoundError("nesting too deep", source, line);
        }
        else if ((c == ']' || c == '}') && depth > 0)
        {
            --depth;
        }
        else if (c == ',')
        {
            ++values;
        }
        if (values > maxValues)
            throw JsonBoundError("more than " + std::to_string(maxValues) + " values",
                                 source, line);
    }
}
}  // namespace

void ParseJson(const std::string& text, boost::property_tree::ptree& tree,
               const std::string& source, size_t maxBytes, size_t maxValues)
{
    if (text.size() > maxBytes)
        throw JsonBoundError("document larger than " + std::to_string(maxBytes) + " bytes", source,
                             0);
    CheckShape(text, source, maxValues);
    TextSource buffer(text);
    std::istream stream(&buffer);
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
