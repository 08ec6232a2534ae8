// Receipts are written by root alone, but the helper and every updater read
// them, so a damaged one must be refused, never misread: any bytes as a
// receipt. Properties: a receipt that parses lists each path once, in normal
// form, its uninstallers among its files, and reads back from its formatted
// text unchanged.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "packages/PackageManifest.h"
#include "packages/PackageReceipt.h"

using namespace Korvane::Packages;

namespace
{
void Require(bool property)
{
    if (!property)
        std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    PackageReceipt receipt;
    std::string error;
    if (!ParsePackageReceipt(text, receipt, error))
    {
        Require(!error.empty());
        return 0;
    }
    Require(IsValidSku(receipt.sku));
    std::set<std::string> paths;
    for (const auto& entry : receipt.files)
    {
        Require(IsNormalPayloadPath(entry.path));
        Require(paths.insert(entry.path).second);
        Require(entry.IsLink() ? !entry.link.empty() : entry.sha256.size() == 64);
    }
    for (const auto& path : receipt.uninstallers)
        Require(!receipt.UninstallerDigest(path).empty());
    PackageReceipt again;
    Require(ParsePackageReceipt(FormatPackageReceipt(receipt), again, error));
    Require(again == receipt);
    return 0;
}
