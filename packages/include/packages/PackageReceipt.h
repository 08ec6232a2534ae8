// Receipts: what the package installer installed for one product SKU, kept
// by root beside the helper's home so that the next installation can refuse
// a downgrade and remove what a newer version dropped, and so that the
// helper runs only the uninstallers a receipt lists, unchanged. One JSON file
// per SKU, "<receipts folder>/<SKU>.receipt", readable by everyone and
// written only by the installer, through a temporary name and a rename.
// Pure functions and file reads; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Korvane::Packages
{

// A receipt of a very large product is a few MiB; a larger file is refused.
inline constexpr size_t kMaxReceiptBytes = 32 * 1024 * 1024;
// Only the installer writes receipts, so their size alone bounds them: every
// value takes at least two bytes of the text. A product of more files than
// the bound for outside replies allows must still be updated again.
inline constexpr size_t kMaxReceiptValues = kMaxReceiptBytes / 2;
// The most receipts that are looked through: for an uninstaller, for the
// owners of a package's files.
inline constexpr size_t kMaxReceipts = 4096;

struct ReceiptEntry
{
    std::string path;    // relative to the target, in normal form
    std::string sha256;  // a file's digest, lower-case hexadecimal
    std::string link;    // a symbolic link's text; then sha256 is empty

    bool IsLink() const { return sha256.empty(); }
    bool operator==(const ReceiptEntry& other) const
    {
        return path == other.path && sha256 == other.sha256 && link == other.link;
    }
};

struct PackageReceipt
{
    std::string sku;
    std::string version;
    std::vector<ReceiptEntry> files;        // files and links; folders are not listed
    std::vector<std::string> uninstallers;  // each is one of files, not a link
    // The serial of the release record it was installed with; 0 for a
    // receipt written before releases had records ("release_serial" absent).
    uint64_t releaseSerial = 0;

    // The recorded digest of a file that is listed as an uninstaller, or the
    // empty text.
    std::string UninstallerDigest(const std::string& path) const;
    bool operator==(const PackageReceipt& other) const
    {
        return sku == other.sku && version == other.version && files == other.files &&
               uninstallers == other.uninstallers && releaseSerial == other.releaseSerial;
    }
};

// The receipt's file in the receipts folder: folder + "/" + sku + ".receipt".
std::string ReceiptPath(const std::string& folder, const std::string& sku);
extern const char* const kReceiptExtension;  // ".receipt"

// The SKUs whose receipts lie in the folder, in the folder's order, at most
// kMaxReceipts of them; none when the folder cannot be read.
std::vector<std::string> ReceiptSkus(const std::string& folder);

bool ParsePackageReceipt(const std::string& json, PackageReceipt& receipt, std::string& error);
// Deterministic JSON, four-blank indentation, final line break.
std::string FormatPackageReceipt(const PackageReceipt& receipt);

// The receipt's text, only when ParsePackageReceipt gives the same receipt
// back from it; false with the reason otherwise (beyond kMaxReceiptBytes or
// kMaxReceiptValues, a path or link it cannot hold). A receipt that does not
// read back would make its product impossible to update or uninstall.
bool FormatReadableReceipt(const PackageReceipt& receipt, std::string& text, std::string& error);

// Reads the SKU's receipt. False with an empty error when there is none;
// false with the reason when it cannot be read, is not a regular file (a link
// is not followed), is too large, does not parse or names another SKU. With
// an owner, a receipt that another user owns or may write is refused too.
inline constexpr long kAnyOwner = -1;
bool ReadReceipt(const std::string& folder, const std::string& sku, PackageReceipt& receipt,
                 std::string& error, long requiredOwner = kAnyOwner);

// The installed version of the SKU by its receipt: "not_installed" when there
// is no receipt, the empty text (with error) when the receipt is unusable.
std::string InstalledVersion(const std::string& folder, const std::string& sku, std::string& error);

}  // namespace Korvane::Packages
