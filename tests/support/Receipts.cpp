/*
 * Plants a file in the install target and lists it as an uninstaller in the receipt of the given
 * sku, with a digest that matches the bytes written.
 */
#include "support/Receipts.h"

#include <algorithm>
#include <boost/filesystem.hpp>

#include "packages/PackageReceipt.h"
#include "packages/Sha256.h"
#include "platform/SystemPaths.h"
#include "support/TestSupport.h"

namespace Korvane::Test
{

std::string InstallListedUninstaller(const std::string& relative, const std::string& body,
                                     const std::string& sku)
{
    namespace fs = boost::filesystem;
    const std::string path = Platform::InstallTarget() + "/" + relative;
    fs::create_directories(fs::path(path).parent_path());
    WriteFile(path, body);
    Packages::Sha256 hash;
    hash.Add(body.data(), body.size());

    Packages::PackageReceipt receipt;
    std::string error;
    // Any failed read, a missing receipt included, leads to a fresh receipt with version 1.0; the
    // error text is dropped.
    if (!Packages::ReadReceipt(Platform::ReceiptsFolder(), sku, receipt, error))
    {
        receipt.sku = sku;
        receipt.version = "1.0";
    }
    auto& files = receipt.files;
    // An older entry for the same path goes first, so a second call with another body leaves one
    // entry with the new digest instead of two that disagree.
    files.erase(std::remove_if(files.begin(), files.end(),
                               [&](const Packages::ReceiptEntry& e) { return e.path == relative; }),
                files.end());
    files.push_back({relative, hash.HexDigest(), {}});
    auto& uninstallers = receipt.uninstallers;
    if (std::find(uninstallers.begin(), uninstallers.end(), relative) == uninstallers.end())
        uninstallers.push_back(relative);
    fs::create_directories(Platform::ReceiptsFolder());
    WriteFile(Packages::ReceiptPath(Platform::ReceiptsFolder(), sku),
              Packages::FormatPackageReceipt(receipt));
    return path;
}

}  // namespace Korvane::Test
