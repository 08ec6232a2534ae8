// Reads a JSON file into a property tree for the scanner and its finders.
// Documents nested deeper than the shared JSON reader accepts are refused;
// their size is not limited. Any thread; the caller owns the tree.
#pragma once

#include <boost/property_tree/ptree.hpp>
#include <string>

namespace Korvane::UpdateManager
{

// False for a file that cannot be opened, is not valid JSON or nests too
// deeply; error then holds the reader's text.
bool ReadJsonFile(const std::string& path, boost::property_tree::ptree& tree, std::string& error);

}  // namespace Korvane::UpdateManager
