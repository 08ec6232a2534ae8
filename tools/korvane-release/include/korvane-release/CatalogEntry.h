// Reading a product's entry in the catalog (soft/SKU.json) as the maker's
// tools read it. Whoever deploys the catalog may put a link there to a JSON
// file of the maker's, whose members a new entry would keep and publish, or
// a FIFO that never answers: the entry is read only when it is a file
// itself. Caller's thread.
#pragma once

#include <boost/property_tree/ptree.hpp>

#include <string>

namespace Korvane::Release
{

// The entry, or an empty tree when there is none. Throws std::runtime_error
// naming the file when it is not a file (a link, a FIFO, a folder), cannot be
// read, is not JSON (with the line) or is not a JSON object.
boost::property_tree::ptree ReadCatalogEntry(const std::string& file);
// The same for the entry name in a folder the caller holds open (shown
// names it in messages).
boost::property_tree::ptree ReadCatalogEntry(int folder, const std::string& name,
                                             const std::string& shown);

// Whether a permalink names a file below the catalog's files/ rather than an
// address elsewhere.
bool IsCatalogFile(const std::string& permalink);

}  // namespace Korvane::Release
