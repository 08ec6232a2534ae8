#include "packages/ReleaseCheck.h"

#include "basictools/Descriptor.h"
#include "packages/PackageFiles.h"
#include "packages/PackageReceipt.h"
#include "packages/PackageSignature.h"
#include "packages/VersionToNumber.h"

namespace Korvane::Packages
{

namespace
{

bool VerifiedManifest(const std::string& package, const std::string& keysFile,
                      PackageManifest& manifest, std::string& reason)
{
    TrustedKeys keys;
    std::string signature;
    if (!keys.Load(keysFile, reason) || !ReadSignatureFile(package + ".sig", signature, reason))
        return false;
    const Descriptor file(OpenRegularFile(package, reason));
    if (!file.Valid())
        return false;
    {
        MappedPackage bytes;
        if (!bytes.Map(file.Get(), package, reason))
            return false;
        if (!keys.Verifies(bytes.Data(), bytes.Size(), signature))
        {
            reason = "the package is not signed by a trusted key";
            return false;
        }
    }
    return ReadPackageManifest(file.Get(), manifest, reason) &&
           CheckManifestAgainstEntries(file.Get(), manifest, reason);
}
}  // namespace

bool IsNotADowngrade(const std::string& version, const std::string& installedVersion,
                     bool allowSame)
{
    const uint64_t installed = VersionToNumber(installedVersion);
    const uint64_t offered = VersionToNumber(version);
    return offered > installed || (allowSame && offered == installed);
}

bool CheckReleaseBeforeInstall(const std::string& package, const std::string& keysFile,
                               const ReleaseCheck& expected, PackageManifest& manifest,
                               std::string& reason)
{
    const std::string product =
        "SKU " + expected.sku + ", announced version " + expected.announcedVersion;
    if (!VerifiedManifest(package, keysFile, manifest, reason))
    {
        reason = product + ": " + reason;
        return false;
    }
    const std::string offered =
        product + ": the package releases " + manifest.sku + " " + manifest.version;
    if (manifest.sku != expected.sku)
    {
        reason = offered + ", another product";
        return false;
    }
    if (VersionToNumber(manifest.version) != VersionToNumber(expected.announcedVersion))
    {
        reason = offered + ", not the announced version";
        return false;
    }
    std::string receiptError;
    const std::string installed =
        InstalledVersion(expected.receiptsFolder, expected.sku, receiptError);
    if (installed.empty())
    {
        reason = product + ": " + receiptError;
        return false;
    }
    // The installed version itself is a repair, as the installer allows.
    if (!IsNotADowngrade(manifest.version, installed, true))
    {
        reason = offered + ", older than the installed version " + installed;
        return false;
    }
    return true;
}

}  // namespace Korvane::Packages
