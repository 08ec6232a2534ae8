// What an export checks before it writes a reply: the reply read back as the
// updater reads it (its bounded JSON reader, then its description parser,
// with the product registered as the updater registers it), and the sizes and
// checksums of the catalog against the files they describe. A reply that the
// updater would refuse closes the product for every user, so the export
// refuses it instead, naming the field. Pure functions; any thread.
#pragma once

#include <boost/property_tree/ptree.hpp>

#include <string>

#include "resources-server/Catalog.h"

namespace Korvane::Tools
{

// Empty when the updater that asks for the product key accepts replyText;
// otherwise what it refuses, naming the field. Writes nothing.
std::string ReplyFault(const std::string& key, const std::string& replyText);

// Empty when every "size" and "checksum" that the description (or one of its
// components) gives for a file of the catalog matches that file; otherwise
// the member, what it says and what the file has.
std::string FileFactsFault(const Catalog& catalog, const boost::property_tree::ptree& description);

}  // namespace Korvane::Tools
