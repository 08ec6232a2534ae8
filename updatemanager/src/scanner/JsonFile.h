// Reads a JSON file into a property tree for the scanner and its finders.
// The tree library parses and destroys recursively, so documents nested
// deeper than any real definition are refused before parsing instead of
// exhausting the stack. Any thread; the caller owns the tree.
#pragma once

#include <boost/property_tree/ptree.hpp>
#include <string>

namespace Korvane::UpdateManager
{

inline constexpr size_t kMaxJsonNesting = 256;

// False for a file that cannot be opened, is not valid JSON or nests too
// deeply; error then holds the reader's text.
bool ReadJsonFile(const std::string& path, boost::property_tree::ptree& tree, std::string& error);

}  // namespace Korvane::UpdateManager
