// The one reader for JSON that comes from outside the program: server
// replies, confirmation files, definition files. The tree library parses and
// destroys recursively and spends about 300 bytes on every value it keeps,
// so a document nested deeper, larger or holding more values than any real
// one is refused before it is parsed, instead of exhausting the stack or the
// memory: within the bounds, parsing any reply, confirmation or definition
// takes less than 64 MiB. Pure
// functions, any thread; the caller owns the tree.
#pragma once

#include <boost/property_tree/json_parser/error.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <istream>
#include <string>

namespace Korvane
{

// Deepest nesting of arrays and objects accepted.
inline constexpr size_t kMaxJsonNesting = 256;
// Largest document accepted, in bytes: real descriptions and confirmations
// are a few KiB.
inline constexpr size_t kMaxJsonBytes = 4 * 1024 * 1024;
// Largest scanner definition accepted: one of 10,000 products is about 1 MiB.
inline constexpr size_t kMaxJsonFileBytes = 8 * 1024 * 1024;
// Most values accepted in one document, objects and arrays included (a
// definition of 10,000 products holds about 60,000).
inline constexpr size_t kMaxJsonValues = 100000;

// A document beyond one of the bounds above: what it is refused for, not
// what is wrong with its text.
class JsonBoundError : public boost::property_tree::json_parser::json_parser_error
{
public:
    using json_parser_error::json_parser_error;
};

// Parses text as one JSON document into tree. Throws JsonBoundError for
// text larger than maxBytes, nested deeper than kMaxJsonNesting or holding
// more than maxValues values, and
// boost::property_tree::json_parser::json_parser_error for text that is not
// JSON, naming source and the line; tree is then unchanged. Within the
// bounds, what parsing costs beyond the text is bounded too; only the files
// that installed products keep for themselves are read whatever their size
// (the largest size_t), since their size is the product's. Files that only
// root writes for itself may raise maxValues with their size.
void ParseJson(const std::string& text, boost::property_tree::ptree& tree,
               const std::string& source = "", size_t maxBytes = kMaxJsonBytes,
               size_t maxValues = kMaxJsonValues);

// Reads at most maxBytes + 1 bytes of in, then as ParseJson.
void ReadJson(std::istream& in, boost::property_tree::ptree& tree, const std::string& source = "",
              size_t maxBytes = kMaxJsonBytes);

}  // namespace Korvane
