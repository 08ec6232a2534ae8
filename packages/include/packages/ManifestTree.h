// The parts of reading a manifest that full packages' and deltas' readers
// share: the JSON text parsed within bounds, and the members every manifest
// has (SKU, version, uninstallers), read with the same rules and wording.
// For the readers in this library; pure functions, any thread.
#pragma once

#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <string>

#include "packages/PackageManifest.h"

namespace Korvane::Packages
{

// Parses text of at most maxBytes and maxValues values (the bounded JSON
// reader); false with "the manifest is not JSON: ..." or "... is not a JSON
// object". source names the text in the parser's messages.
bool ParseManifestTree(const std::string& json, const char* source, size_t maxBytes,
                       size_t maxValues, boost::property_tree::ptree& tree, std::string& error);

// The one member of that name; null with "no \"NAME\" member" or "more than
// one \"NAME\" member".
const boost::property_tree::ptree* OnlyManifestMember(const boost::property_tree::ptree& tree,
                                                      const char* name, std::string& error);

// The one member of that name as a text (a JSON string or number); false
// with OnlyManifestMember's reasons or "\"NAME\" is not a text".
bool ReadManifestText(const boost::property_tree::ptree& tree, const char* name,
                      std::string& text, std::string& error);

// The SKU, the version and the uninstallers, as ParsePackageManifest reads
// them; false with its reasons.
bool ReadManifestMembers(const boost::property_tree::ptree& tree, PackageManifest& manifest,
                         std::string& error);

}  // namespace Korvane::Packages
