// The one reader for JSON that comes from outside the program: server
// replies, confirmation files, definition files. The tree library parses and
// destroys recursively and keeps all it is given, so a document nested deeper
// or larger than any real one is refused before it is parsed, instead of
// exhausting the stack or the memory. Pure functions, any thread; the caller
// owns the tree.
#pragma once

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

// Parses text as one JSON document into tree. Throws
// boost::property_tree::json_parser_error, naming source and the line, for
// text that is not JSON, nests deeper than kMaxJsonNesting or is larger than
// maxBytes; tree is then unchanged. Files of the machine that may be large
// (the scanner's) pass the largest size_t.
void ParseJson(const std::string& text, boost::property_tree::ptree& tree,
               const std::string& source = "", size_t maxBytes = kMaxJsonBytes);

// Reads at most maxBytes + 1 bytes of in, then as ParseJson.
void ReadJson(std::istream& in, boost::property_tree::ptree& tree, const std::string& source = "",
              size_t maxBytes = kMaxJsonBytes);

}  // namespace Korvane
