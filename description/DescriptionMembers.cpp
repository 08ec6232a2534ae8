/*
 * Reads members of a property tree as text or unsigned numbers, throwing ptree_bad_data with the
 * offending text attached when a member has the wrong form. Both text reads go through LeafText,
 * and the numeric one builds on RequiredText, so they share one rule for what counts as text.
 */
#include "description/DescriptionMembers.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/lexical_cast.hpp>

#include "basictools/FailureTexts.h"

namespace Korvane::Description
{

namespace pt = boost::property_tree;

namespace
{
std::string LeafText(const pt::ptree& node, const std::string& path)
{
    // A node with children is an object or a list, not a single value.
    if (!node.empty())
        throw pt::ptree_bad_data(FailureText(Failure::MemberNotText, {{"X", path}}), node.data());
    return node.data();
}
}  // namespace

std::string RequiredText(const pt::ptree& element, const std::string& path)
{
    return LeafText(element.get_child(path), path);
}

std::string OptionalText(const pt::ptree& element, const std::string& path)
{
    const auto node = element.get_child_optional(path);
    return node ? LeafText(*node, path) : std::string();
}

bool ToUnsigned64(const std::string& text, uint64_t& value)
{
    // The lexical conversion alone would wrap "-1" around to 2^64 - 1.
    if (text.empty() || !boost::algorithm::all(text, boost::algorithm::is_digit()))
        return false;
    // Digits alone can still be too large: "18446744073709551616" is 2^64 and fails the
    // conversion.
    return boost::conversion::try_lexical_convert(text, value);
}

uint64_t RequiredUnsigned64(const pt::ptree& element, const std::string& path)
{
    const std::string text = RequiredText(element, path);
    uint64_t value = 0;
    if (!ToUnsigned64(text, value))
        throw pt::ptree_bad_data(FailureText(Failure::MemberNotNumber), text);
    return value;
}

}  // namespace Korvane::Description
