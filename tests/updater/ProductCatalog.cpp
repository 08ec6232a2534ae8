/*
 * Derives a product's payload path and content from its SKU and passes them to a
 * ProductCatalogWriter, built anew on the stored folder for each product.
 */
#include "ProductCatalog.h"

#include "support/ProductCatalogWriter.h"

namespace Korvane::Test
{

// The writer makes the catalog's folders.
ProductCatalog::ProductCatalog(const std::string& folder)
    : folder_(ProductCatalogWriter(folder).Folder())
{
}

std::string ProductCatalog::PayloadPath(const std::string& sku)
{
    // For the SKU "kit" this gives opt/korvane/kit/installed.txt, without a leading slash.
    return "opt/korvane/" + sku + "/installed.txt";
}

std::string ProductCatalog::PayloadContent(const std::string& sku)
{
    return sku + " 1.2.3\n";
}

std::string ProductCatalog::AddProduct(const std::string& sku, size_t paddingBytes) const
{
    CatalogProduct product;
    product.sku = sku;
    product.payloadPath = PayloadPath(sku);
    product.payloadContent = PayloadContent(sku);
    product.paddingBytes = paddingBytes;
    return ProductCatalogWriter(folder_).Add(product);
}

}  // namespace Korvane::Test
