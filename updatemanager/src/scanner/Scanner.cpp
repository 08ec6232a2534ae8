/*
 * Loads a definition file into a sorted list of product records and a map from identity to version
 * finders, then scans those products on request. Load drops the old state, reads the entries,
 * sorts the records and only then marks the scanner as loaded; Find depends on the sorting. An
 * entry can name a template under "macros" that supplies the members it lacks. A malformed entry
 * is skipped, whereas an unknown template abandons the whole load with an exception. Find and
 * ScanAll store their results in the records and return copies.
 */
#include "scanner/Scanner.h"

#include <algorithm>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/exceptions.hpp>

#include "basictools/CException.h"
#include "basictools/CLog.h"
#include "basictools/CTiming.h"
#include "basictools/JsonReader.h"
#include "scanner/JsonFile.h"
#include "scanner/PathMacros.h"
#include "scanner/ProductMacros.h"
#include "scanner/ScanRules.h"

namespace Korvane::UpdateManager
{

namespace
{
using boost::property_tree::ptree_bad_path;
using boost::property_tree::ptree_error;

const char* const kCategory = "update_manager";

CLog* Log()
{
    return CLog::GetInstance();
}

// Presence alone decides: an entry's member hides the template's even if its content turns out to
// be unusable.
const DefinitionNode* EntryOrTemplate(const DefinitionNode& entry,
                                      const DefinitionNode& entryTemplate, const std::string& name)
{
    if (const DefinitionNode* member = Member(entry, name))
        return member;
    return Member(entryTemplate, name);
}

// Here read decides what counts as present, so a value of the wrong type falls back to the
// template: "product_id": "abc" in the entry and 12 in the template gives 12.
template <typename Reader>
auto EntryOrTemplateValue(const DefinitionNode& entry, const DefinitionNode& entryTemplate,
                          const std::string& name, Reader read)
{
    auto value = read(entry, name);
    return value ? value : read(entryTemplate, name);
}

ProductIdentity ReadIdentity(const DefinitionNode& entry, const DefinitionNode& entryTemplate)
{
    const auto productId = EntryOrTemplateValue(entry, entryTemplate, "product_id", MemberInt);
    const auto sku = EntryOrTemplateValue(entry, entryTemplate, "sku", MemberText);
    // Equal flags mean both or neither. The test comes after the fallback, so an entry with a sku
    // is refused if its template supplies a product_id.
    if (productId.has_value() == sku.has_value())
        throw ptree_error("product requires product_id (int) OR sku (string).");
    const auto type = EntryOrTemplateValue(entry, entryTemplate, "type", MemberText);
    // Both kinds of id end up as text in the same key, so product_id 42 and sku "42" of one type
    // are the same product.
    return ProductIdentity(productId ? std::to_string(*productId) : *sku, type.value_or("soft"));
}

std::string ReadName(const DefinitionNode& entry, const DefinitionNode& entryTemplate)
{
    const auto name = EntryOrTemplateValue(entry, entryTemplate, "name", MemberText);
    // The exception makes ReadEntryOrSkip drop the entry. A name that is present but empty is
    // accepted.
    if (!name)
        throw ptree_bad_path("No such node", DefinitionNode::path_type("name", '\0'));
    return *name;
}

// Template properties first; an entry property replaces the one of the same
// name or is appended after them.
DefinitionNode MergedProperties(const DefinitionNode& entry, const DefinitionNode& entryTemplate)
{
    DefinitionNode merged;
    if (const DefinitionNode* inherited = Member(entryTemplate, "properties"))
    {
        for (const auto& property : *inherited)
            merged.push_back(property);
    }
    const DefinitionNode* own = Member(entry, "properties");
    if (!own)
        return merged;
    for (const auto& property : *own)
    {
        // Searches the merged list, not the template, so a name repeated within the entry also
        // replaces its earlier value and the last one wins.
        const auto existing = merged.find(property.first);
        if (existing == merged.not_found())
            merged.push_back(property);
        else
            merged.to_iterator(existing)->second = property.second;
    }
    return merged;
}

std::vector<std::string> SplitPaths(const std::string& paths)
{
    std::vector<std::string> pieces;
    boost::algorithm::split(pieces, paths, boost::algorithm::is_any_of(";"),
                            boost::algorithm::token_compress_on);
    // Removes the empty pieces that compression leaves for an empty text or a ";" at either end:
    // ";a;;b" gives "a" and "b".
    pieces.erase(std::remove(pieces.begin(), pieces.end(), std::string()), pieces.end());
    return pieces;
}

// Sorting and searching both use this order; a different one in either place would break the
// lookup in Find.
bool ByIdentity(const ProductRecord& left, const ProductRecord& right)
{
    return left.identity < right.identity;
}
}  // namespace

Scanner::Scanner(const std::string& definitionPath, const std::string& platformKey)
    : platformKey_(platformKey)
{
    // The result of Load is not passed on, so after a failed load the scanner simply has no
    // products. The exception for an unknown template does leave the constructor.
    if (!definitionPath.empty())
        Load(definitionPath);
}

bool Scanner::Load(const std::string& path)
{
    if (path.empty())
        return false;
    boost::system::error_code error;
    const auto status = boost::filesystem::status(path, error);
    // Tested before error, so that a missing file gets its own message whether or not the call
    // also set error.
    if (status.type() == boost::filesystem::file_not_found)
    {
        Log()->Log(kCategory, CLog::Warning, "Could not find scanner definition file: ", path);
        return false;
    }
    if (error || !boost::filesystem::exists(status))
        return false;

    // Up to here a failure keeps the previous definition in use. From here on it is gone, so a
    // file that exists but does not parse leaves the scanner empty.
    Clear();
    DefinitionNode definition;
    std::string readError;
    if (!ReadJsonFile(path, definition, readError, kMaxJsonFileBytes))
    {
        Log()->Log(kCategory, CLog::Error, " Caught exception while parsing json file ", path, ": ",
                   readError);
        return false;
    }
    try
    {
        ReadDefinition(definition);
    }
    catch (const Korvane::CException&)
    {
        // A half-read definition would break the sorted lookups: keep none.
        Clear();
        throw;
    }
    // Sorting waits until all entries are read. The finders are keyed by identity, so moving the
    // records does not affect them.
    SortAndReportDuplicates();
    loaded_ = true;
    return true;
}

// Resets what a load fills in but leaves platformKey_, which comes from the constructor and
// applies to later loads as well.
void Scanner::Clear()
{
    products_.clear();
    finders_.clear();
    loaded_ = false;
    selfIdentity_ = ProductIdentity();
    definitionVersion_.clear();
    macros_.clear();
}

// Property tree errors end the reading here and Load carries on with what was read up to then. The
// CException for an unknown template passes through to Load.
void Scanner::ReadDefinition(const DefinitionNode& definition)
{
    try
    {
        definitionVersion_ = MemberText(definition, "version").value_or("");
        // The empty template means that "self" must state its own id; a "macro" member has no
        // effect there.
        if (const DefinitionNode* self = Member(definition, "self"))
            selfIdentity_ = ReadIdentity(*self, DefinitionNode());
        if (const DefinitionNode* macros = Member(definition, "macros"))
        {
            // Templates have to be stored before the entries are read, because TemplateOf looks
            // them up at once. If a name occurs twice, the later template replaces the earlier.
            for (const auto& [name, entryTemplate] : *macros)
                macros_[name] = entryTemplate;
        }
        const DefinitionNode* entries = Member(definition, "scanner");
        if (!entries)
            throw ptree_bad_path("No such node", DefinitionNode::path_type("scanner", '\0'));
        for (const auto& entry : *entries)
            ReadEntryOrSkip(entry.second);
    }
    catch (const ptree_error& error)
    {
        Log()->Log(kCategory, CLog::Error,
                   "'scanner' node not found in scanner definition file: ", error.what());
    }
}

// Confines a property tree error to the entry that caused it, so the remaining products are still
// read.
void Scanner::ReadEntryOrSkip(const DefinitionNode& entry)
{
    try
    {
        ReadEntry(entry);
    }
    catch (const ptree_error& error)
    {
        Log()->Log(kCategory, CLog::Warning, "Bad scanner definition for product '",
                   MemberText(entry, "name").value_or(""), "': ", error.what());
    }
}

const DefinitionNode& Scanner::TemplateOf(const DefinitionNode& entry) const
{
    // Static because the function returns a reference, which must stay valid after the call.
    static const DefinitionNode kNoTemplate;
    // A "macro" member that is missing, empty or not a text means that the entry has no template.
    const std::string name = MemberText(entry, "macro").value_or("");
    if (name.empty())
        return kNoTemplate;
    const auto found = macros_.find(name);
    if (found != macros_.end())
        return found->second;
    const std::string message = "Scanner definition file: Unknown macro " + name;
    Log()->Log(kCategory, CLog::Error, message);
    throw Korvane::CException(message, __FILE__, __LINE__);
}

void Scanner::ReadEntry(const DefinitionNode& entry)
{
    // Refers into macros_ for a named template, so that map must not be changed while the entry is
    // being read.
    const DefinitionNode& entryTemplate = TemplateOf(entry);
    ProductRecord record(ReadIdentity(entry, entryTemplate), "", "");
    record.name = ReadName(entry, entryTemplate);
    record.getResources =
        EntryOrTemplateValue(entry, entryTemplate, "get_resources", MemberBool).value_or(true);
    record.macArmPatchNeeded =
        EntryOrTemplateValue(entry, entryTemplate, "macARM_patch_needed", MemberBool)
            .value_or(false);
    record.installedVersion = kVersionNotInstalled;
    // Identity, name and properties must be in place before the texts below, which expand product
    // macros from this record.
    record.properties = MergedProperties(entry, entryTemplate);
    record.uninstallerPaths =
        SplitPaths(ExpandedPlatformText(entry, entryTemplate, "uninstaller", record));
    record.uninstallerMinVersion =
        ExpandedPlatformText(entry, entryTemplate, "uninstaller_min_version", record);
    record.prefsPath = ExpandedPlatformText(entry, entryTemplate, "prefs_path", record);
    record.UpdateUninstaller();
    // Stores a copy. Changes made to the local record after this line would not reach the list.
    products_.push_back(record);

    // Creates the set even if no rule follows, which is what HasProduct relies on. Entries with
    // the same identity share one set, so the later entry's rules are tried after the earlier
    // one's.
    VersionFinderSet& set = finders_[record.identity];
    // Platform rules are added first and therefore tried first: with the key "mac", "rules_mac"
    // comes before "rules". The general rules are added in either case.
    if (!platformKey_.empty())
        AddRules(entry, entryTemplate, "rules_" + platformKey_, record, set);
    AddRules(entry, entryTemplate, "rules", record, set);
    Log()->Log(kCategory, CLog::Info, set.Size(), " scan rules to find (", record.identity.key, ",",
               record.identity.type, ")");
}

// The entry's array replaces the template's; the two are never merged.
void Scanner::AddRules(const DefinitionNode& entry, const DefinitionNode& entryTemplate,
                       const std::string& member, const ProductRecord& record,
                       VersionFinderSet& set)
{
    if (const DefinitionNode* rules = EntryOrTemplate(entry, entryTemplate, member))
        AddScanRules(*rules, record, set);
}

// Path macros come first, so a property that holds a path macro stays
// unexpanded here (rule paths expand in the other order).
std::string Scanner::ExpandedPlatformText(const DefinitionNode& entry,
                                          const DefinitionNode& entryTemplate,
                                          const std::string& member,
                                          const ProductRecord& record) const
{
    // The member is chosen as a whole before its platform part, so an entry's object that lacks
    // this platform gives the empty text and does not fall back to the template.
    const DefinitionNode* node = EntryOrTemplate(entry, entryTemplate, member);
    if (!node)
        return {};
    return ExpandProductMacros(ExpandPathMacros(PlatformText(*node, platformKey_)), record);
}

void Scanner::SortAndReportDuplicates()
{
    std::sort(products_.begin(), products_.end(), ByIdentity);
    // Equal identities are neighbours after the sort. Only the first such pair is reported, and
    // both records stay in the list.
    const auto duplicate =
        std::adjacent_find(products_.begin(), products_.end(),
                           [](const ProductRecord& left, const ProductRecord& right)
                           { return left.identity == right.identity; });
    if (duplicate == products_.end())
        return;
    Log()->Log(kCategory, CLog::Error, "Duplicate product in scanner file! ",
               "sku: ", duplicate->identity.key, " type: ", duplicate->identity.type);
}

bool Scanner::HasProduct(const ProductIdentity& identity) const
{
    // Tells whether the definition lists the product, not whether it is installed.
    return finders_.count(identity) != 0;
}

ProductRecord Scanner::Find(const ProductIdentity& identity)
{
    Log()->Log(kCategory, CLog::Info, "Searching for (", identity.key, ", ", identity.type, ")");
    // lower_bound gives the first record that does not sort before the identity. That may be the
    // end or a different product, so both are checked next.
    const auto found = std::lower_bound(products_.begin(), products_.end(),
                                        ProductRecord(identity, "", ""), ByIdentity);
    // An undefined product comes back without a name and marked as not installed; HasProduct tells
    // it apart from a defined one that is absent.
    if (found == products_.end() || found->identity != identity)
        return ProductRecord(identity, "", kVersionNotInstalled);
    ScanProduct(*found, true);
    return *found;
}

std::vector<ProductRecord> Scanner::ScanAll()
{
    Korvane::CTiming timing("Complete Scan", CLog::Notice, true);
    Log()->Log(kCategory, CLog::Info, "Complete Scan");
    for (ProductRecord& record : products_)
        ScanProduct(record, false);
    // Returns a copy in identity order, so later scans do not alter what the caller holds.
    return products_;
}

// The stored record keeps what was found; the next scan starts afresh.
void Scanner::ScanProduct(ProductRecord& record, bool logResult)
{
    // Writes to the stored record without taking a lock, so scans on the same Scanner must not
    // overlap.
    record.installedVersion = kVersionNotInstalled;
    const auto set = finders_.find(record.identity);
    if (set != finders_.end())
    {
        bool found = false;
        // The return value and found are not needed here, because the set writes its outcome
        // straight into installedVersion.
        set->second.FindVersion(record.installedVersion, found);
        if (logResult)
            Log()->Log(kCategory, CLog::Info, "Searching for ", record.identity.key, ", Found ",
                       record.name, "/", record.installedVersion);
    }
    // Has to follow the search, so that it works with the version from this scan.
    record.UpdateUninstaller();
}

}  // namespace Korvane::UpdateManager
