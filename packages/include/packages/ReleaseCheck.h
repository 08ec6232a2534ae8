// Whether a package may be handed to root: its signature is a trusted key's,
// its manifest names the product being updated and the version that the
// product's description announced, and that version is not older than the
// receipt's (the same version repairs). The updater runs this before it asks the helper, as the user it
// runs as; the package installer checks the same over its own copy. Any
// thread.
#pragma once

#include <string>

#include "packages/PackageManifest.h"

namespace Korvane::Packages
{

struct ReleaseCheck
{
    std::string sku;               // the product being updated
    std::string announcedVersion;  // the version its description announced
    std::string receiptsFolder;    // where root keeps the receipts of what is installed
};

// False with a reason that names the SKU and the versions. keysFile is a PEM
// file of trusted public keys; the signature is package + ".sig".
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
