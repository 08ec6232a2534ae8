/*
 * Builds the version finders for one product from its rules and adds them to its set in the order
 * written, which is the order they are tried. MakeFinder chooses the finder by the name of a
 * rule's first member. A rule that yields no finder is logged and passed on as null, which the set
 * drops.
 */
#include "scanner/ScanRules.h"

#include <boost/locale/encoding_utf.hpp>
#include <memory>
#include <vector>

#include "basictools/CLog.h"
#include "scanner/FileVersionFinder.h"
#include "scanner/JsonVersionFinder.h"
#include "scanner/ProductMacros.h"
#include "scanner/RegKeyVersionFinder.h"

namespace Korvane::UpdateManager
{

namespace
{
std::wstring Wide(const std::string& text)
{
    return boost::locale::conv::utf_to_utf<wchar_t>(text);
}

std::unique_ptr<VersionFinder> RegKeyFinder(const std::string& kind, const DefinitionNode& argument)
{
    std::vector<std::wstring> texts;
    // The texts are taken as written; product macros are not expanded for this kind of rule.
    for (const auto& element : argument)
        texts.push_back(Wide(element.second.data()));
    if (texts.size() != 2 && texts.size() != 3)
    {
        CLog::GetInstance()->Log("update_manager", CLog::Warning,
                                 "Missing a string in RegkeyVersionFinder definition in json '",
                                 kind, "'");
        return nullptr;
    }
    // The third text is optional and becomes empty when only two are given.
    texts.resize(3);
    return std::make_unique<RegKeyVersionFinder>(texts[0], texts[1], texts[2]);
}

std::unique_ptr<VersionFinder> MakeFinder(const DefinitionNode& rule, const ProductRecord& record)
{
    // Further members of the rule are ignored. front needs at least one member, which AddScanRules
    // makes sure of.
    const auto& [kind, argument] = rule.front();
    // Product macros expand here and path macros afterwards in the finder's constructor, so a
    // property whose value holds "<pf64>" works in a rule path.
    if (kind == "file")
        return std::make_unique<FileVersionFinder>(ExpandProductMacros(argument.data(), record));
    if (kind == "json")
        return std::make_unique<JsonVersionFinder>(ExpandProductMacros(argument.data(), record));
    if (kind == "regkey")
        return RegKeyFinder(kind, argument);
    CLog::GetInstance()->Log("update_manager", CLog::Warning, "Could not add Unknown Rule '", kind,
                             "'");
    return nullptr;
}
}  // namespace

void AddScanRules(const DefinitionNode& rules, const ProductRecord& record, VersionFinderSet& set)
{
    for (const auto& element : rules)
    {
        const DefinitionNode& rule = element.second;
        if (rule.empty())
            continue;
        set.Add(MakeFinder(rule, record));
    }
}

}  // namespace Korvane::UpdateManager
