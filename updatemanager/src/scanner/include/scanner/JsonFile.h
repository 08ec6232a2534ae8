// Reads a JSON file into a property tree for the scanner and its finders,
// through the shared JSON reader and its bounds. Any thread; the caller owns
// the tree.
#pragma once

#include <boost/property_tree/ptree.hpp>
#include <string>

namespace Korvane::UpdateManager
{

// False for a file that cannot be opened, is not valid JSON or is beyond a
// bound of the reader (maxBytes for its size); error then holds the
// reader's text.
bool ReadJsonFile(const std::string& path, boost::property_tree::ptree& tree, std::string& error,
                  size_t maxBytes);

}  // namespace Korvane::UpdateManager
