#include "tests/updater/ProductCatalog.h"

#include <boost/filesystem.hpp>

#include "tests/support/Archives.h"
#include "tests/support/TestSupport.h"

namespace Korvane::Test
{

namespace fs = boost::filesystem;

namespace
{

// Bytes that an ISO image stores as they are, so the image grows by as much.
std::string Padding(size_t size)
{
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

}  // namespace

ProductCatalog::ProductCatalog(const std::string& folder) : folder_(folder)
{
    fs::create_directories(folder_ + "/soft");
    fs::create_directories(folder_ + "/files");
}

std::string ProductCatalog::PayloadPath(const std::string& sku)
{
    return "opt/korvane/" + sku + "/installed.txt";
}

std::string ProductCatalog::PayloadContent(const std::string& sku)
{
    return sku + " 1.2.3\n";
}

std::string ProductCatalog::AddProduct(const std::string& sku, size_t paddingBytes) const
{
    const std::string installer = sku + "_1_2_3.dmg";
    const std::string package = folder_ + "/" + sku + ".pkg";
    WriteArchive(package,
                 {{"opt", "", ArchiveEntry::Kind::Folder},
                  {"opt/korvane", "", ArchiveEntry::Kind::Folder},
                  {"opt/korvane/" + sku, "", ArchiveEntry::Kind::Folder},
                  {PayloadPath(sku), PayloadContent(sku)}},
                 ArchiveFormat::Tar);

    std::vector<ArchiveEntry> image = {{sku + ".pkg", ReadFile(package)}};
    if (paddingBytes > 0)
        image.push_back({"padding.bin", Padding(paddingBytes)});
    WriteArchive(folder_ + "/files/" + installer, image, ArchiveFormat::Iso9660);
    fs::remove(package);

    WriteFile(
        folder_ + "/soft/" + sku + ".json",
        "{\"product_sku\": \"" + sku + "\", \"name\": \"" + sku +
            "\", \"version\": \"1.2.3\", \"resources_site_link\": \"https://korvane.example/" +
            sku + "\", \"permalink\": \"" + installer + "\"}\n");
    return installer;
}

}  // namespace Korvane::Test
