// Typed reading of the members of a scanner definition. A member of the wrong
// JSON type counts as absent, as a product id that is not an integer does, so
// one bad value never becomes an empty name or key. Member names are looked up
// literally (a "." in a name is not a path). Pure functions; any thread.
#pragma once

#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <optional>
#include <string>

namespace Korvane::UpdateManager
{

using DefinitionNode = boost::property_tree::ptree;

// The first member of that name, or nullptr.
const DefinitionNode* Member(const DefinitionNode& node, const std::string& name);

// A string or number member as text; absent for objects and arrays.
std::optional<std::string> MemberText(const DefinitionNode& node, const std::string& name);

// "true", "false", "1" or "0"; anything else is absent.
std::optional<bool> MemberBool(const DefinitionNode& node, const std::string& name);

// A 32-bit signed integer, given as a number or as a string holding one.
std::optional<int32_t> MemberInt(const DefinitionNode& node, const std::string& name);

// A platform text: a string, or an object whose member named platformKey holds
// the string. An object without that member gives the empty text.
std::string PlatformText(const DefinitionNode& node, const std::string& platformKey);

}  // namespace Korvane::UpdateManager
