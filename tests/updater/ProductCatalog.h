// A resources-server catalog made at test time: for each product a
// description and an installer disk image whose package installs one payload
// file, optionally padded so that a download takes several requests.
#pragma once

#include <cstddef>
#include <string>

namespace Korvane::Test
{

class ProductCatalog
{
public:
    // The folder is created; the caller owns and removes it.
    explicit ProductCatalog(const std::string& folder);

    // Describes sku with version "1.2.3" and writes its installer; returns
    // the installer's file name (also the last segment of its permalink).
    std::string AddProduct(const std::string& sku, size_t paddingBytes = 0) const;

    const std::string& Folder() const { return folder_; }
    // Where the package puts its payload, relative to the install target.
    static std::string PayloadPath(const std::string& sku);
    static std::string PayloadContent(const std::string& sku);

private:
    std::string folder_;
};

}  // namespace Korvane::Test
