// Typed reads of the members of a JSON description element. Required reads
// throw (with the JSON tree library's wording for a missing path); the caller
// turns that into a parse failure. Pure functions; any thread.
#pragma once

#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <string>

namespace Korvane::Description
{

// A text member; numbers count as their text. Throws when it is missing or is
// an object or a list.
std::string RequiredText(const boost::property_tree::ptree& element, const std::string& path);
// As above, but a missing member gives the empty text.
std::string OptionalText(const boost::property_tree::ptree& element, const std::string& path);

// Plain decimal digits that fit 64 bits; a sign, a fraction or white space
// does not convert.
bool ToUnsigned64(const std::string& text, uint64_t& value);
// A required unsigned 64-bit member; throws when it does not convert.
uint64_t RequiredUnsigned64(const boost::property_tree::ptree& element, const std::string& path);

}  // namespace Korvane::Description
