// What one element of a resources server's reply says about a product: the
// format that the update manager reads and the maker's export checks, so
// that both refuse exactly the same elements. Pure functions of their input
// (a refusal is logged); any thread.
#pragma once

#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "description/ProductComponent.h"

namespace Korvane::Description
{

// The parts of an element in the order they are read. Each part is read
// whole or not at all, so a failure late in the element leaves the parts
// before it usable: the update manager keeps them, as it always has.
enum class DescriptionPart
{
    None,
    Head,            // SKU, name, permalink, version, links, release notes
    Platform,        // platform versions and the 64-bit rule
    InstallerFacts,  // size and checksum
    MajorVersion,    // the number before the first "."; components follow
};

struct DescriptionLinks
{
    std::string productPage;
    std::string faqPage;
    std::string buy;
    std::string productResources;
};

struct ProductDescription
{
    DescriptionPart read = DescriptionPart::None;  // the last part read whole

    std::string sku;
    std::string name;
    std::string permalink;
    std::string version;
    DescriptionLinks links;
    std::string releaseNotes;  // typographic quotation marks made plain

    std::string platformMinVersion;
    std::string platformMaxVersion;
    std::string platformDisplayVersion;
    bool is64Bit = false;

    uint64_t size = 0;
    std::string checksum;

    int32_t majorVersion = 0;
    // Appended as read, the installable ones only: a bad entry leaves the
    // earlier ones here.
    std::vector<ProductComponent> components;
};

// What the reader knows of the product before it reads.
struct DescribedProduct
{
    std::string key;                         // the SKU (or product id) the element must name
    std::string knownName;                   // when not empty, the element's "name" is not read
    boost::property_tree::ptree properties;  // the local record's, for the 64-bit rule
};

// True when the element describes the product and was read completely. On
// false, failure says why in words for the user (which member is missing or
// bad), and description.read says how far the read got.
bool ReadProductDescription(const boost::property_tree::ptree& element,
                            const DescribedProduct& product, ProductDescription& description,
                            std::string& failure);

// Replaces typographic quotation marks by plain ones. Throws when notes is
// not valid UTF-8.
std::string PlainQuotedNotes(const std::string& notes);

}  // namespace Korvane::Description
