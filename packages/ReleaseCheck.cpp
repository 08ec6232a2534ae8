/*
 * Decides whether a package may be installed, stopping at the first failed check with a reason.
 * The release record is read with the given keys, the package file is matched against it, and only
 * then is the manifest read from that file. CheckReleaseBeforeInstall goes on to compare the
 * manifest with the expected SKU and announced version, and with the receipt of what is already
 * installed.
 */
#include "packages/ReleaseCheck.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "basictools/Descriptor.h"
#include "packages/PackageFiles.h"
#include "packages/PackageReceipt.h"
#include "packages/PackageSignature.h"
#include "packages/Sha256.h"
#include "packages/VersionToNumber.h"

namespace Korvane::Packages
{

namespace
{
std::string Bytes(int64_t count)
{
    return std::to_string(count) + " bytes";
}

// The reader's message goes to why, because it needs the record's file name in front; the two
// loading steps write to reason directly.
bool ReadRecord(const ReleaseCheck& expected, const std::string& keysFile, ReleaseRecord& record,
                std::string& reason)
{
    TrustedKeys keys;
    std::string text, why;
    if (!keys.Load(keysFile, reason) || !ReadReleaseRecordFile(expected.recordFile, text, reason))
        return false;
    if (ReadReleaseRecord(text, keys, record, why))
        return true;
    reason = "the release record " + expected.recordFile + " " + why;
    return false;
}

// The package is the one the record names, byte for byte: its name, then its
// size, then its SHA-256, each read once.
bool IsTheRecordedPackage(const std::string& package, int file, const ReleaseRecord& record,
                          std::string& reason)
{
    // Without a "/" rfind gives npos, and adding 1 wraps to 0, so a bare file name is taken whole.
    const std::string name = package.substr(package.rfind('/') + 1);
    if (name != record.package.name)
    {
        reason = "the image holds the package " + name + ", not " + record.package.name +
                 " as its release record says";
        return false;
    }
    struct stat status
    {
    };
    if (fstat(file, &status) != 0)
    {
        reason = "cannot examine " + package + ": " + std::strerror(errno);
        return false;
    }
    // Comparing sizes is cheap and spares hashing a file that can't match; the hash below is then
    // given this same size.
    if (status.st_size != record.package.size)
    {
        reason = "the package " + package + " is " + Bytes(status.st_size) + ", not the " +
                 Bytes(record.package.size) + " of its release record";
        return false;
    }
    const std::string digest = Sha256OfDescriptor(file, -1, static_cast<size_t>(status.st_size));
    // An empty digest means the read failed, so it must not be reported as a mismatch.
    if (digest.empty())
    {
        reason = "cannot read " + package + ": " + std::strerror(errno);
        return false;
    }
    if (digest != record.package.sha256)
    {
        reason = "the package's SHA-256 is " + digest + ", not " + record.package.sha256 +
                 " as its release record says";
        return false;
    }
    return true;
}

// Fills record and manifest directly, so after a failure they may hold partial results.
bool RecordedManifest(const std::string& package, const std::string& keysFile,
                      const ReleaseCheck& expected, ReleaseRecord& record,
                      PackageManifest& manifest, std::string& reason)
{
    if (!ReadRecord(expected, keysFile, record, reason))
        return false;
    const Descriptor file(OpenRegularFile(package, reason));
    // The order matters: the manifest is parsed only once the file's name, size and digest match
    // the record. One descriptor serves all the steps, so replacing the file at that path in
    // between does not switch them to another file.
    return file.Valid() && IsTheRecordedPackage(package, file.Get(), record, reason) &&
           ReadPackageManifest(file.Get(), manifest, reason) &&
           CheckManifestAgainstEntries(file.Get(), manifest, reason);
}
}  // namespace

// Compares versions as numbers, since text would put "10" before "9". Equal versions pass only
// with allowSame.
bool IsNotADowngrade(const std::string& version, const std::string& installedVersion,
                     bool allowSame)
{
    const uint64_t installed = VersionToNumber(installedVersion);
    const uint64_t offered = VersionToNumber(version);
    return offered > installed || (allowSame && offered == installed);
}

// The manifest is filled before the later checks run, so a caller may use it only when the result
// is true.
bool CheckReleaseBeforeInstall(const std::string& package, const std::string& keysFile,
                               const ReleaseCheck& expected, PackageManifest& manifest,
                               std::string& reason)
{
    const std::string product =
        "SKU " + expected.sku + ", announced version " + expected.announcedVersion;
    ReleaseRecord record;
    if (!RecordedManifest(package, keysFile, expected, record, manifest, reason))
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
    // Versions are compared by number, so two spellings that yield the same number count as the
    // same version.
    if (VersionToNumber(manifest.version) != VersionToNumber(expected.announcedVersion))
    {
        reason = offered + ", not the announced version";
        return false;
    }
    PackageReceipt receipt;
    std::string receiptError;
    const bool installed =
        ReadReceipt(expected.receiptsFolder, expected.sku, receipt, receiptError);
    // An empty receiptError means that nothing is installed, and the check goes on. Any other
    // failure stops here, since an unreadable receipt would otherwise pass for a first install and
    // skip the downgrade check.
    if (!installed && !receiptError.empty())
    {
        reason = product + ": " + receiptError;
        return false;
    }
    // A now of 0 selects the system clock. The last value is the serial of the installed receipt,
    // or 0 when there is none.
    const RecordExpectation recorded{
        manifest.sku, manifest.version,
        expected.now != 0 ? expected.now : static_cast<int64_t>(std::time(nullptr)),
        expected.clockSkewSeconds, installed ? receipt.releaseSerial : 0};
    if (!CheckReleaseRecord(record, recorded, reason))
    {
        reason = product + ": " + reason;
        return false;
    }
    // The installed version itself is a repair, as the installer allows.
    if (installed && !IsNotADowngrade(manifest.version, receipt.version, true))
    {
        reason = offered + ", older than the installed version " + receipt.version;
        return false;
    }
    return true;
}

}  // namespace Korvane::Packages
