/*
 * Reads the members of a property tree node as text, bool or integer. The typed readers build on
 * MemberText and that on Member, so a missing member and an unsuitable one both come back as no
 * value and callers need a single test.
 */
#include "scanner/DefinitionValues.h"

#include <boost/lexical_cast/try_lexical_convert.hpp>

namespace Korvane::UpdateManager
{

const DefinitionNode* Member(const DefinitionNode& node, const std::string& name)
{
    const auto found = node.find(name);
    if (found == node.not_found())
        return nullptr;
    return &found->second;
}

std::optional<std::string> MemberText(const DefinitionNode& node, const std::string& name)
{
    const DefinitionNode* member = Member(node, name);
    // A node with children is an object or an array and has no text to give.
    if (!member || !member->empty())
        return std::nullopt;
    return member->data();
}

std::optional<bool> MemberBool(const DefinitionNode& node, const std::string& name)
{
    const auto text = MemberText(node, name);
    if (!text)
        return std::nullopt;
    if (*text == "true" || *text == "1")
        return true;
    if (*text == "false" || *text == "0")
        return false;
    return std::nullopt;
}

std::optional<int32_t> MemberInt(const DefinitionNode& node, const std::string& name)
{
    const auto text = MemberText(node, name);
    int32_t value = 0;
    // The whole text must convert: "12" gives 12, while "12a" and "2147483648" give no value.
    if (!text || !boost::conversion::try_lexical_convert(*text, value))
        return std::nullopt;
    return value;
}

std::string PlatformText(const DefinitionNode& node, const std::string& platformKey)
{
    // A plain string node has no members, so its own text is used whatever the platform.
    if (const auto perPlatform = MemberText(node, platformKey))
        return *perPlatform;
    return node.data();
}

}  // namespace Korvane::UpdateManager
