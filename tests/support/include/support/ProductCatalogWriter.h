// Catalog folders for the resources-server program, written at run time: a
// product description and its installer, a disk image holding one package
// that installs one payload file, signed with the development key unless the
// product asks for a flaw in its signature, and its release record beside the
// description ("soft/<SKU>.release"), which the server publishes beside the
// image. Shared by the whole-program tests and the
// demo's catalog tool. Single-threaded; the caller owns the folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Korvane::Test
{

// How a package's signature is made; all but Development must be refused.
enum class PackageSigning
{
    Development,     // signed with the build's development key
    Unsigned,        // no "X.pkg.sig" on the image
    OtherKey,        // signed with a key that the build does not trust
    OneByteChanged,  // a valid signature, then one byte of the package changed
};

struct CatalogProduct
{
    std::string sku;
    std::string version = "1.2.3";
    // What the package's signed manifest says it releases; empty means the
    // product's own SKU and version.
    std::string manifestSku;
    std::string manifestVersion;
    // Where the package puts its payload, relative to the install target.
    std::string payloadPath;
    std::string payloadContent;
    // Empty: the server fills in the installer's real MD5.
    std::string checksum;
    // A package that the package installer refuses (not an archive).
    bool damagedPackage = false;
    PackageSigning signing = PackageSigning::Development;
    // Extra bytes in the disk image, so that a download takes many reads.
    size_t paddingBytes = 0;
    // The product's release record, signed with the development key unless
    // signing says otherwise (none for Unsigned, another key for OtherKey).
    // Empty SKU or version: the product's own.
    struct Record
    {
        std::string sku;
        std::string version;
        uint64_t serial = 1;
        int64_t expiresIn = 7 * 24 * 3600;  // seconds from now; below 0: expired
    } record;
};

class ProductCatalogWriter
{
public:
    // Creates the folder and its "soft" and "files" folders.
    explicit ProductCatalogWriter(const std::string& folder);

    // Writes the description and the installer; returns the installer's file
    // name, also the last segment of its download address.
    std::string Add(const CatalogProduct& product) const;

    const std::string& Folder() const { return folder_; }

private:
    std::string folder_;
};

// The installer's file name for a product: "<SKU>_<version with _>.dmg".
std::string InstallerFileName(const CatalogProduct& product);

}  // namespace Korvane::Test
