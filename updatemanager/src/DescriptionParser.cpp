/*
 * Turns one product element of a server reply into updated fields of a ProductInfo.
 * Description::ReadProductDescription does the reading and notes in "read" how far it got; Store
 * then copies the groups of fields that were reached. Release notes are written out as a page in
 * between, because Store needs the page's URL.
 */
#include "updatemanager/DescriptionParser.h"

#include "description/ProductDescription.h"
#include "updatemanager/ReleaseNotes.h"

namespace Korvane::UpdateManager
{

namespace
{
using Description::DescriptionPart;
using Description::ProductDescription;

// Stores the parts that were read whole, in the order they are read, so a
// late failure leaves the earlier fields updated.
void Store(const ProductDescription& description, const std::string& releaseNotesUrl,
           ProductInfo& product)
{
    // The comparisons rely on the enumerators of DescriptionPart standing in reading order. A
    // description that got as far as Platform but not InstallerFacts changes the four platform
    // fields and leaves the rest of the product as it was.
    if (description.read < DescriptionPart::Platform)
        return;
    product.platformMinVersion = description.platformMinVersion;
    product.platformMaxVersion = description.platformMaxVersion;
    product.platformDisplayVersion = description.platformDisplayVersion;
    product.is64Bit = description.is64Bit;

    if (description.read < DescriptionPart::InstallerFacts)
        return;
    product.size = description.size;
    product.checksum = description.checksum;
    product.record.name = description.name;
    product.permalink = description.permalink;
    product.productPageUrl = description.links.productPage;
    product.latestVersion = description.version;
    product.buyUrl = description.links.buy;
    product.releaseNotesUrl = releaseNotesUrl;
    product.productResourcesUrl = description.links.productResources;
    product.faqUrl = description.links.faqPage;

    if (description.read < DescriptionPart::MajorVersion)
        return;
    product.majorVersion = description.majorVersion;
    product.serverSku = description.sku;
    product.components = description.components;
}
}  // namespace

bool ParseDescription(ProductInfo& product, const boost::property_tree::ptree& element)
{
    std::string failure;
    return ParseDescription(product, element, failure);
}

bool ParseDescription(ProductInfo& product, const boost::property_tree::ptree& element,
                      std::string& failure)
{
    // Built before Store runs, so the reader is given the name the product had until now, not the
    // one in this description.
    const Description::DescribedProduct described{product.record.identity.key, product.record.name,
                                                  product.record.properties};
    ProductDescription description;
    const bool read = Description::ReadProductDescription(element, described, description, failure);
    std::string releaseNotesUrl;
    // The page is written as soon as the head was read, even if a later part failed, but its URL
    // reaches the product only when the installer facts were read too. Without notes the URL is
    // empty, and Store then clears the previous one.
    if (description.read >= DescriptionPart::Head && !description.releaseNotes.empty())
        releaseNotesUrl = WriteReleaseNotesPage(product.record.identity, description.releaseNotes);
    // Runs for a failed read as well, so a caller that gets false may still hold a partly updated
    // product.
    Store(description, releaseNotesUrl, product);
    return read;
}

}  // namespace Korvane::UpdateManager
