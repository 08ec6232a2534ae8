#include "DescriptionParser.h"

#include "DescriptionMembers.h"
#include "ReleaseNotes.h"
#include "basictools/CLog.h"
#include "model/VersionToNumber.h"

namespace Korvane::UpdateManager
{

namespace pt = boost::property_tree;

namespace
{
struct Links
{
    std::string productPage;
    std::string faqPage;
    std::string buy;
    std::string productResources;
};

Links ReadLinks(const pt::ptree& element)
{
    Links links;
    links.productPage = OptionalText(element, "links.product_page.href");
    links.faqPage = OptionalText(element, "links.faq_page.href");
    links.buy = OptionalText(element, "links.buy.href");
    links.productResources = OptionalText(element, "links.product_resources.href");
    if (links.productPage.empty())
        links.productPage = RequiredText(element, "resources_site_link");
    return links;
}

// The record's properties decide: "64bit_only" when it says true, otherwise
// every version from "first_64bit_only" on.
bool Is64Bit(const pt::ptree& properties, const std::string& version)
{
    if (properties.get_optional<bool>("64bit_only").value_or(false))
        return true;
    const auto first = properties.get_optional<std::string>("first_64bit_only");
    return first && !first->empty() && VersionToNumber(version) >= VersionToNumber(*first);
}

void StorePlatform(ProductInfo& product, const pt::ptree& element, const std::string& version)
{
    std::string minVersion = OptionalText(element, "platform_min_version");
    std::string maxVersion = OptionalText(element, "platform_max_version");
    std::string displayVersion = OptionalText(element, "platform_display_version");
    product.platformMinVersion = std::move(minVersion);
    product.platformMaxVersion = std::move(maxVersion);
    product.platformDisplayVersion = std::move(displayVersion);

    product.is64Bit = Is64Bit(product.record.properties, version);
    if (product.is64Bit && product.platformDisplayVersion.find("64") == std::string::npos)
        product.platformDisplayVersion += " 64 bit";
}

void StoreInstallerFacts(ProductInfo& product, const pt::ptree& element)
{
    uint64_t size = 0;
    if (!ToUnsigned64(element.get<std::string>("size", ""), size))
        size = 0;
    std::string checksum = OptionalText(element, "checksum");
    product.size = size;
    product.checksum = std::move(checksum);
}

// The number before the first "."; throws when the version does not start
// with one.
int32_t MajorVersion(const std::string& version)
{
    return std::stoi(version.substr(0, version.find('.')));
}

bool IsInstallable(const ProductComponent& component)
{
    return !component.permalink.empty() && !component.checksum.empty() && !component.hash.empty() &&
           !component.kind.empty() && component.kind != "ovk";
}

ProductComponent ReadComponent(const pt::ptree& node)
{
    ProductComponent component;
    component.checksum = RequiredText(node, "checksum");
    component.kind = RequiredText(node, "kind");
    component.hash = RequiredText(node, "hash");
    component.size = RequiredUnsigned64(node, "size");
    component.permalink = RequiredText(node, "permalink");
    return component;
}

// Appends as it reads, so a bad element leaves the earlier ones in the list.
void StoreComponents(ProductInfo& product, const pt::ptree& element)
{
    product.components.clear();
    const auto list = element.get_child_optional("components");
    if (!list)
        return;
    if (list->empty() && !list->data().empty() && list->data() != "null")
        throw pt::ptree_bad_data("member \"components\" is not a list", list->data());
    for (const auto& entry : *list)
    {
        ProductComponent component = ReadComponent(entry.second);
        if (IsInstallable(component))
            product.components.push_back(std::move(component));
    }
}

bool ReadDescription(ProductInfo& product, const pt::ptree& element, std::string& failure)
{
    const std::string sku = RequiredText(element, "product_sku");
    const std::string id = OptionalText(element, "product_id");
    const ProductIdentity& identity = product.record.identity;
    if (sku != identity.key && id != identity.key)
    {
        failure = "its \"product_sku\" is " + sku + ", not " + identity.key;
        return false;
    }

    std::string name = product.record.name;
    if (name.empty())
        name = RequiredText(element, "name");
    std::string permalink = RequiredText(element, "permalink");
    std::string version = RequiredText(element, "version");
    Links links = ReadLinks(element);
    const std::string notes = PlainQuotedNotes(OptionalText(element, "release_notes_html"));
    std::string releaseNotesUrl = notes.empty() ? "" : WriteReleaseNotesPage(identity, notes);

    StorePlatform(product, element, version);
    StoreInstallerFacts(product, element);

    product.record.name = std::move(name);
    product.permalink = std::move(permalink);
    product.productPageUrl = std::move(links.productPage);
    product.latestVersion = version;
    product.buyUrl = std::move(links.buy);
    product.releaseNotesUrl = std::move(releaseNotesUrl);
    product.productResourcesUrl = std::move(links.productResources);
    product.faqUrl = std::move(links.faqPage);

    product.majorVersion = MajorVersion(version);
    product.serverSku = sku;
    StoreComponents(product, element);
    return true;
}

void LogParseError(const std::string& text)
{
    CLog::GetInstance()->Log("description", CLog::Error, "AddResourceServerInfo",
                             "Parse error: ", text);
}

// The JSON tree's words name a path or a conversion; the user is told which
// member of the description it is about.
std::string DescribeMember(const std::exception& error)
{
    if (const auto* missing = dynamic_cast<const pt::ptree_bad_path*>(&error))
        return "the member \"" + missing->path<pt::ptree::path_type>().dump() + "\" is missing";
    if (const auto* bad = dynamic_cast<const pt::ptree_bad_data*>(&error))
    {
        std::string value;
        try
        {
            value = bad->data<std::string>();
        }
        catch (const boost::bad_any_cast&)
        {
        }
        return std::string(bad->what()) + (value.empty() ? std::string() : ": " + value);
    }
    if (dynamic_cast<const std::logic_error*>(&error))
        return "\"version\" does not begin with a number";
    return error.what();
}

// An exception's path or data of another type than expected gives its own words.
std::string DescribeParseError(const std::exception& error)
{
    try
    {
        return DescribeMember(error);
    }
    catch (const std::exception&)
    {
        return error.what();
    }
}
}  // namespace

bool ParseDescription(ProductInfo& product, const pt::ptree& element)
{
    std::string failure;
    return ParseDescription(product, element, failure);
}

bool ParseDescription(ProductInfo& product, const pt::ptree& element, std::string& failure)
{
    failure.clear();
    try
    {
        return ReadDescription(product, element, failure);
    }
    catch (const std::exception& error)
    {
        LogParseError(error.what());
        failure = DescribeParseError(error);
    }
    catch (...)
    {
        LogParseError("unknown error");
        failure = "unknown error";
    }
    return false;
}

}  // namespace Korvane::UpdateManager
