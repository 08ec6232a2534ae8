/*
 * Turns the optional delta list of a description element into checked entries, and compares such
 * entries with those of a signed release record. Each item passes through one check that fills its
 * entry and gives the first reason to refuse it. The refusals collected while reading are an input
 * of the comparison, so both must come from the same element. Versions are matched by their
 * number, not their spelling.
 */
#include "description/DescribedDeltas.h"

#include <algorithm>
#include <set>

#include "description/DescriptionMembers.h"
#include "packages/VersionToNumber.h"

namespace Korvane::Description
{

namespace pt = boost::property_tree;

namespace
{
const char* const kDeltasMember = "deltas";

bool IsObject(const pt::ptree& node)
{
    // The tree stores lists and objects alike as children, and list items have empty keys, so the
    // first key tells them apart. An empty object has no children and is refused too.
    return node.data().empty() && !node.empty() && !node.front().first.empty();
}

// The member as a text; empty when it is missing, repeated, or no text.
std::string OnlyText(const pt::ptree& item, const char* name)
{
    // The tree keeps repeated keys side by side; requiring exactly one avoids picking between
    // them, and makes the find below certain to succeed.
    if (item.count(name) != 1)
        return {};
    const pt::ptree& member = item.find(name)->second;
    return member.empty() ? member.data() : std::string();
}

// Why the item is not a usable delta, or the empty text.
std::string Fault(const pt::ptree& item, DescribedDelta& delta)
{
    if (!IsObject(item))
        return "is not an object";
    delta.fromVersion = OnlyText(item, "from_version");
    // Must pass before the caller turns this version into a number.
    if (!Packages::IsComparableVersion(delta.fromVersion))
        return "has no \"from_version\" that is a version";
    delta.permalink = OnlyText(item, "permalink");
    if (delta.permalink.empty())
        return "has no \"permalink\"";
    if (!ToUnsigned64(OnlyText(item, "size"), delta.size) || delta.size == 0)
        return "has no \"size\" that is a whole number of bytes from 1";
    delta.checksum = OnlyText(item, "checksum");
    if (delta.checksum.empty())
        return "has no \"checksum\"";
    return {};
}
}  // namespace

std::vector<DescribedDelta> ReadDescribedDeltas(const pt::ptree& element,
                                                std::vector<std::string>* refused)
{
    std::vector<DescribedDelta> deltas;
    const auto list = element.get_child_optional(kDeltasMember);
    if (!list)
        return deltas;
    // An empty list has neither data nor children, so it passes here and gives no deltas and no
    // refusal.
    if (!list->data().empty() || (!list->empty() && !list->front().first.empty()))
    {
        if (refused)
            refused->push_back("\"deltas\" is not a list");
        return deltas;
    }
    std::set<uint64_t> versions;
    size_t index = 0;
    for (const auto& [key, item] : *list)
    {
        DescribedDelta delta;
        std::string fault = Fault(item, delta);
        // The number is recorded only for an item without fault, so a refused delta from 1.0 does
        // not block a later good one from 1.0.
        if (fault.empty() && !versions.insert(Packages::VersionToNumber(delta.fromVersion)).second)
            fault = "is a second delta from " + delta.fromVersion;
        if (fault.empty())
            deltas.push_back(std::move(delta));
        else if (refused)
            refused->push_back("delta " + std::to_string(index + 1) + " " + fault);
        // Refused items count too, so the reported number is the position in the list, from 1.
        ++index;
    }
    return deltas;
}

std::string DeltasDisagreement(const std::vector<DescribedDelta>& described,
                               const std::vector<std::string>& refused,
                               const std::vector<Packages::ReleaseDelta>& recorded)
{
    if (!refused.empty())
        return "the entry's " + refused.front() + ", which the updater does not read";
    for (const auto& delta : recorded)
    {
        const auto same = [&](const DescribedDelta& item)
        {
            return Packages::VersionToNumber(item.fromVersion) ==
                   Packages::VersionToNumber(delta.from);
        };
        const auto found = std::find_if(described.begin(), described.end(), same);
        if (found == described.end())
            return "the record has a delta from " + delta.from + " that the entry does not list";
        const std::string leaf = found->permalink.substr(found->permalink.rfind('/') + 1);
        if (leaf != delta.file.name || found->size != static_cast<uint64_t>(delta.file.size))
            return "the record's delta from " + delta.from + " is " + delta.file.name + " of " +
                   std::to_string(delta.file.size) + " bytes, but the entry's is " +
                   found->permalink + " of " + std::to_string(found->size) + " bytes";
    }
    // The other direction needs only the version: name and size of matching pairs were compared
    // above.
    for (const auto& item : described)
    {
        const bool recordedToo =
            std::any_of(recorded.begin(), recorded.end(),
                        [&](const Packages::ReleaseDelta& delta)
                        {
                            return Packages::VersionToNumber(item.fromVersion) ==
                                   Packages::VersionToNumber(delta.from);
                        });
        if (!recordedToo)
            return "the entry lists a delta from " + item.fromVersion +
                   " that the record does not have";
    }
    return {};
}

}  // namespace Korvane::Description
