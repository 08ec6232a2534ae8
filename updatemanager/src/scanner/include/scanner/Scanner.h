// Knows, from a JSON scanner definition file, which of the maker's products
// can be present on this machine and how to find whether and at which version
// each one is installed. Owned by the update manager and used only on the
// thread that owns it; it owns its product records and their finder sets.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "model/ProductIdentity.h"
#include "model/ProductRecord.h"
#include "scanner/DefinitionValues.h"
#include "scanner/VersionFinderSet.h"

namespace Korvane::UpdateManager
{

class Scanner
{
public:
    // Loads definitionPath when it is not empty; an unknown template in the
    // definition leaves the constructor by Korvane::CException.
    Scanner(const std::string& definitionPath, const std::string& platformKey);

    // (Re)loads the definition. False when the path is empty, missing or not
    // JSON. Throws Korvane::CException for an entry naming an unknown
    // template; the scanner is then empty.
    bool Load(const std::string& path);

    bool HasProduct(const ProductIdentity& identity) const;
    // Runs the product's finders and returns a copy of its record; a product
    // the definition lacks comes back with version "not_installed".
    ProductRecord Find(const ProductIdentity& identity);
    // Runs every product's finders; the records sorted by identity.
    std::vector<ProductRecord> ScanAll();

    bool IsLoaded() const { return loaded_; }
    const ProductIdentity& SelfIdentity() const { return selfIdentity_; }
    const std::string& DefinitionVersion() const { return definitionVersion_; }

private:
    void Clear();
    void ReadDefinition(const DefinitionNode& definition);
    void ReadEntryOrSkip(const DefinitionNode& entry);
    void ReadEntry(const DefinitionNode& entry);
    const DefinitionNode& TemplateOf(const DefinitionNode& entry) const;
    void AddRules(const DefinitionNode& entry, const DefinitionNode& entryTemplate,
                  const std::string& member, const ProductRecord& record, VersionFinderSet& set);
    std::string ExpandedPlatformText(const DefinitionNode& entry,
                                     const DefinitionNode& entryTemplate, const std::string& member,
                                     const ProductRecord& record) const;
    void SortAndReportDuplicates();
    void ScanProduct(ProductRecord& record, bool logResult);

    std::string platformKey_;
    std::vector<ProductRecord> products_;
    std::map<ProductIdentity, VersionFinderSet> finders_;
    bool loaded_ = false;
    ProductIdentity selfIdentity_;
    std::string definitionVersion_;
    std::map<std::string, DefinitionNode> macros_;
};

}  // namespace Korvane::UpdateManager
