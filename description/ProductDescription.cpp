/*
 * Turns one JSON element into a product description in fixed stages and notes in description.read
 * how far it got. The head comes first because the 64-bit rule and the major version work on the
 * version it stores. A bad member surfaces as an exception, which ends the reading but keeps the
 * stages already stored; ReadProductDescription catches it, logs the raw wording and gives the
 * caller a text meant for the user. An element for another product is turned away before anything
 * is stored.
 */
#include "description/ProductDescription.h"

#include <boost/locale/encoding_utf.hpp>

#include "basictools/CLog.h"
#include "basictools/FailureTexts.h"
#include "description/DescriptionMembers.h"
#include "packages/VersionToNumber.h"

namespace Korvane::Description
{

namespace pt = boost::property_tree;

namespace
{
using Packages::VersionToNumber;

DescriptionLinks ReadLinks(const pt::ptree& element)
{
    DescriptionLinks links;
    links.productPage = OptionalText(element, "links.product_page.href");
    links.faqPage = OptionalText(element, "links.faq_page.href");
    links.buy = OptionalText(element, "links.buy.href");
    links.productResources = OptionalText(element, "links.product_resources.href");
    // An absent or empty product page falls back to "resources_site_link", which is required only
    // then.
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
    // Compared as numbers because as text "10.0" would sort before "9.0". An absent or empty first
    // version means that this rule does not apply.
    const auto first = properties.get_optional<std::string>("first_64bit_only");
    return first && !first->empty() && VersionToNumber(version) >= VersionToNumber(*first);
}

// The members are read into locals first, so a missing or bad one leaves no half-filled head
// behind.
void ReadHead(const pt::ptree& element, const DescribedProduct& product,
              ProductDescription& description)
{
    std::string name = product.knownName;
    if (name.empty())
        name = RequiredText(element, "name");
    std::string permalink = RequiredText(element, "permalink");
    std::string version = RequiredText(element, "version");
    DescriptionLinks links = ReadLinks(element);
    std::string notes = PlainQuotedNotes(OptionalText(element, "release_notes_html"));

    description.name = std::move(name);
    description.permalink = std::move(permalink);
    description.version = std::move(version);
    description.links = std::move(links);
    description.releaseNotes = std::move(notes);
    description.read = DescriptionPart::Head;
}

void ReadPlatform(const pt::ptree& element, const DescribedProduct& product,
                  ProductDescription& description)
{
    std::string minVersion = OptionalText(element, "platform_min_version");
    std::string maxVersion = OptionalText(element, "platform_max_version");
    std::string displayVersion = OptionalText(element, "platform_display_version");
    description.platformMinVersion = std::move(minVersion);
    description.platformMaxVersion = std::move(maxVersion);
    description.platformDisplayVersion = std::move(displayVersion);

    description.is64Bit = Is64Bit(product.properties, description.version);
    // For a 64-bit product a display version of "10.15" becomes "10.15 64 bit"; one that already
    // contains "64" stays as it is.
    if (description.is64Bit && description.platformDisplayVersion.find("64") == std::string::npos)
        description.platformDisplayVersion += " 64 bit";
    description.read = DescriptionPart::Platform;
}

void ReadInstallerFacts(const pt::ptree& element, ProductDescription& description)
{
    uint64_t size = 0;
    // An absent or malformed size, such as "12 MB", counts as 0 here and does not fail the
    // element, unlike a component's size.
    if (!ToUnsigned64(element.get<std::string>("size", ""), size))
        size = 0;
    description.checksum = OptionalText(element, "checksum");
    description.size = size;
    description.read = DescriptionPart::InstallerFacts;
}

// The number before the first "."; throws when the version does not start
// with one.
void ReadMajorVersion(ProductDescription& description)
{
    // "12.5.1" gives 12. Without a "." the find returns npos, and substr then takes the whole
    // version.
    const std::string& version = description.version;
    description.majorVersion = std::stoi(version.substr(0, version.find('.')));
    description.read = DescriptionPart::MajorVersion;
}

// RequiredText demands presence, not content, so components with empty members are sorted out
// here. A size of 0 does not disqualify one.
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

void ReadComponents(const pt::ptree& element, ProductDescription& description)
{
    const auto list = element.get_child_optional("components");
    if (!list)
        return;
    // An empty list and a JSON null, which the tree keeps as the text "null", mean no components,
    // just as a missing member does. Any other text, such as "none", fails the element.
    if (list->empty() && !list->data().empty() && list->data() != "null")
        throw pt::ptree_bad_data(FailureText(Failure::ComponentsNotList), list->data());
    for (const auto& entry : *list)
    {
        // A malformed entry throws and ends the loop, even if its kind would have been left out
        // anyway.
        ProductComponent component = ReadComponent(entry.second);
        if (IsInstallable(component))
            description.components.push_back(std::move(component));
    }
}

bool Read(const pt::ptree& element, const DescribedProduct& product,
          ProductDescription& description, std::string& failure)
{
    const std::string sku = RequiredText(element, "product_sku");
    const std::string id = OptionalText(element, "product_id");
    // Either identifier may match the key; the stored SKU is the element's own even when the
    // product id matched.
    if (sku != product.key && id != product.key)
    {
        failure = "its \"product_sku\" is " + sku + ", not " + product.key;
        return false;
    }
    description.sku = sku;
    ReadHead(element, product, description);
    ReadPlatform(element, product, description);
    ReadInstallerFacts(element, description);
    ReadMajorVersion(description);
    ReadComponents(element, description);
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
    // Reading the path throws when the exception holds one of another type; DescribeParseError
    // catches that.
    if (const auto* missing = dynamic_cast<const pt::ptree_bad_path*>(&error))
        return FailureText(Failure::MemberMissing,
                           {{"X", missing->path<pt::ptree::path_type>().dump()}});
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
        // LeafText attaches the node's own text, which is normally empty for an object or a list;
        // the message then goes without a value.
        if (value.empty())
            return bad->what();
        return FailureText(Failure::MemberProblemWithValue,
                           {{"PROBLEM", bad->what()}, {"VALUE", value}});
    }
    // std::stoi reports a version such as "beta" with invalid_argument and one beyond int with
    // out_of_range, both of them logic errors.
    if (dynamic_cast<const std::logic_error*>(&error))
        return FailureText(Failure::VersionNotNumber);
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

bool ReadProductDescription(const pt::ptree& element, const DescribedProduct& product,
                            ProductDescription& description, std::string& failure)
{
    // Starts from nothing, so that a description used before cannot pass off old parts as read
    // from this element.
    description = ProductDescription();
    failure.clear();
    try
    {
        return Read(element, product, description, failure);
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

std::string PlainQuotedNotes(const std::string& notes)
{
    using boost::locale::conv::utf_to_utf;
    // In UTF-8 each of these marks takes three bytes; as wide characters one comparison per
    // character is enough. With stop, invalid input throws instead of being skipped, which in
    // ReadHead fails the whole head.
    std::wstring wide = utf_to_utf<wchar_t>(notes, boost::locale::conv::stop);
    for (wchar_t& c : wide)
    {
        if (c == L'\u201C' || c == L'\u201D')
            c = L'"';
        else if (c == L'\u2018' || c == L'\u2019')
            c = L'\'';
    }
    return utf_to_utf<char>(wide, boost::locale::conv::stop);
}

}  // namespace Korvane::Description
