/*
 * Builds a product catalog on disk: a JSON description and a signed release record under soft, and
 * an ISO image holding the package under files. Add makes the package bytes first, wraps them with
 * their signature in the image, then writes the record and the description. The order matters
 * because the record holds the size and digest of the finished image. Fields of CatalogProduct can
 * make the parts disagree on purpose, with another SKU in the manifest, a changed byte or a
 * different key.
 */
#include "support/ProductCatalogWriter.h"

#include <boost/filesystem.hpp>
#include <ctime>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "support/Archives.h"
#include "support/PackageSignatures.h"
#include "support/TestSupport.h"

namespace Korvane::Test
{

namespace fs = boost::filesystem;

namespace
{

// Bytes that an ISO image stores as they are, so the image grows by as much.
std::string Padding(size_t size)
{
    // A xorshift generator with a fixed start, so the same size gives the same bytes on every run.
    // The start must not be zero, since shifts and exclusive-ors of zero stay zero.
    std::string text(size, '\0');
    unsigned value = 2463534242u;
    for (char& c : text)
    {
        value ^= value << 13;
        value ^= value >> 17;
        value ^= value << 5;
        c = static_cast<char>(value & 0xFF);
    }
    return text;
}

// The manifest first, then the folders leading to the payload, as a package
// lists them.
std::vector<ArchiveEntry> PackageEntries(const CatalogProduct& product)
{
    std::vector<ArchiveEntry> entries = {
        ManifestEntry(product.manifestSku.empty() ? product.sku : product.manifestSku,
                      product.manifestVersion.empty() ? product.version : product.manifestVersion)};
    // Each parent gets its own entry, outermost first: a payload at opt/tool/run lists opt, then
    // opt/tool, then the file. A payload with no folder in its path adds only itself.
    fs::path folder;
    for (const auto& part : fs::path(product.payloadPath).parent_path())
    {
        folder /= part;
        entries.push_back({folder.string(), "", ArchiveEntry::Kind::Folder});
    }
    entries.push_back({product.payloadPath, product.payloadContent});
    return entries;
}

std::string PackageBytes(const CatalogProduct& product, const std::string& scratch)
{
    // These bytes are still signed and recorded like any other package, so the damage shows only
    // when the archive is opened.
    if (product.damagedPackage)
        return "this is not a package archive\n";
    // WriteArchive can only write to a named file, so the bytes take a detour through scratch,
    // which is removed once they are read back.
    WriteArchive(scratch, PackageEntries(product), ArchiveFormat::Tar);
    const std::string bytes = ReadFile(scratch);
    fs::remove(scratch);
    return bytes;
}

std::string PackageName(const CatalogProduct& product)
{
    return product.sku + ".pkg";
}

// The key is made on first use and found again by its file name afterwards. SignedPackage and
// WriteRecord both come here, so the package and its record are signed with the same key.
std::string OtherKey(const CatalogProduct& product, const std::string& folder)
{
    const std::string key = folder + "/" + product.sku + "-other-key.pem";
    return fs::exists(key) ? key : MakeSigningKey(folder, product.sku + "-other-key");
}

// The image's entries for the package and its signature.
std::vector<ArchiveEntry> SignedPackage(const CatalogProduct& product, std::string package,
                                        const std::string& folder)
{
    const std::string name = PackageName(product);
    std::string signature;
    switch (product.signing)
    {
        case PackageSigning::Unsigned:
            return {{name, package}};
        case PackageSigning::OtherKey:
            signature = SignatureOf(package, OtherKey(product, folder));
            break;
        case PackageSigning::OneByteChanged:
            // The signature covers the bytes before the change. The lowest bit of the middle byte
            // is then flipped, so a package of 1000 bytes differs at index 500 and keeps its size.
            signature = SignatureOf(package);
            package[package.size() / 2] ^= 0x01;
            break;
        case PackageSigning::Development:
            signature = SignatureOf(package);
            break;
    }
    return {{name, package}, {name + ".sig", signature}};
}

void WriteDescription(const std::string& path, const CatalogProduct& product,
                      const std::string& installer)
{
    boost::property_tree::ptree description;
    description.put("product_sku", product.sku);
    description.put("name", product.sku);
    description.put("version", product.version);
    description.put("permalink", installer);
    // A description must name a product page; this one is never visited.
    description.put("resources_site_link", "https://korvane.example/products/" + product.sku);
    if (!product.checksum.empty())
        description.put("checksum", product.checksum);
    std::ofstream out(path, std::ios::trunc);
    boost::property_tree::write_json(out, description);
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// The record vouches for the package as it was made: a package changed
// after signing no longer matches it.
void WriteRecord(const std::string& folder, const CatalogProduct& product,
                 const std::string& installer, const std::string& package)
{
    // An unsigned product gets no record at all, just as its image gets no .sig entry.
    if (product.signing == PackageSigning::Unsigned)
        return;
    const std::string image = folder + "/files/" + installer;
    Packages::ReleaseRecord record;
    record.sku = product.record.sku.empty() ? product.sku : product.record.sku;
    record.version = product.record.version.empty() ? product.version : product.record.version;
    record.serial = product.record.serial;
    // expiresIn counts seconds from now: 3600 makes a record that runs out in an hour.
    record.expires = static_cast<int64_t>(std::time(nullptr)) + product.record.expiresIn;
    // The image is read back from disk, so it must have been written already. Its digest therefore
    // covers any changed byte and the padding, and matches even when the package's own digest does
    // not.
    record.image = ReleaseFileOf(installer, ReadFile(image));
    record.package = ReleaseFileOf(PackageName(product), package);
    const std::string key = product.signing == PackageSigning::OtherKey
                                ? OtherKey(product, folder)
                                : DevelopmentPrivateKey();
    WriteFile(folder + "/soft/" + product.sku + Packages::kReleaseRecordSuffix,
              SignedReleaseRecord(record, key));
}

}  // namespace

// Dots in the version become underscores, so SKU ABC at version 1.2.0 gives ABC_1_2_0.dmg.
std::string InstallerFileName(const CatalogProduct& product)
{
    std::string version = product.version;
    for (char& c : version)
        if (c == '.')
            c = '_';
    return product.sku + "_" + version + ".dmg";
}

ProductCatalogWriter::ProductCatalogWriter(const std::string& folder) : folder_(folder)
{
    fs::create_directories(folder_ + "/soft");
    fs::create_directories(folder_ + "/files");
}

std::string ProductCatalogWriter::Add(const CatalogProduct& product) const
{
    if (product.sku.empty() || product.payloadPath.empty())
        throw std::invalid_argument("a catalog product needs a SKU and a payload path");
    const std::string installer = InstallerFileName(product);
    const std::string package = PackageBytes(product, folder_ + "/" + product.sku + ".pkg.tmp");

    // SignedPackage works on its own copy of the package, so a byte changed there does not reach
    // the bytes that WriteRecord describes below.
    std::vector<ArchiveEntry> image = SignedPackage(product, package, folder_);
    if (product.paddingBytes > 0)
        image.push_back({"padding.bin", Padding(product.paddingBytes)});
    WriteArchive(folder_ + "/files/" + installer, image, ArchiveFormat::Iso9660);
    WriteRecord(folder_, product, installer, package);
    WriteDescription(folder_ + "/soft/" + product.sku + ".json", product, installer);
    return installer;
}

}  // namespace Korvane::Test
