// Whether a package may be handed to root: the release record saved beside
// the downloaded image carries a trusted key's signature and has not
// expired; the package has the record's name, size and SHA-256 (hashed as it
// is read, in fixed blocks, never held whole); its manifest names the
// product being updated at the record's version, which is the version that
// the product's description announced; and neither that version nor the
// record's serial is older than the receipt's (the same version repairs).
// The updater runs this before it asks the helper, as the user it runs as;
// the package installer checks the same over its own copy. Any thread.
#pragma once

#include <cstdint>
#include <string>

#include "packages/PackageManifest.h"
#include "packages/ReleaseRecord.h"

namespace Korvane::Packages
{

struct ReleaseCheck
{
    std::string sku;               // the product being updated
    std::string announcedVersion;  // the version its description announced
    std::string receiptsFolder;    // where root keeps the receipts of what is installed
    std::string recordFile;        // the release record the package is checked against
    int64_t now = 0;               // seconds since the epoch; 0: the clock now
    int64_t clockSkewSeconds = kDefaultClockSkewSeconds;
};

// False with a reason that names the SKU, what was expected and what came.
// keysFile is a PEM file of trusted public keys.
bool CheckReleaseBeforeInstall(const std::string& package, const std::string& keysFile,
                               const ReleaseCheck& expected, PackageManifest& manifest,
                               std::string& reason);

// The version rule alone: a manifest may replace what is installed when it
// is newer, or (a repair) when allowSame and it is the same version.
// installedVersion "not_installed" or any text without a version number
// accepts every version.
bool IsNotADowngrade(const std::string& version, const std::string& installedVersion,
                     bool allowSame);

}  // namespace Korvane::Packages
