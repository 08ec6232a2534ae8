/*
 * Writes a signed release record for a package file that already exists. RecordOf collects the
 * fields from the options, the package's manifest and the files themselves, SignedRecordText signs
 * them with a PEM key, and WriteReleaseRecord stores the result. Failures to open, read or sign
 * are thrown as std::runtime_error.
 */
#include "support/ReleaseRecords.h"

#include <fcntl.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <ctime>
#include <memory>
#include <stdexcept>

#include "packages/PackageManifest.h"
#include "packages/Sha256.h"
#include "support/TestSupport.h"

namespace Korvane::Test
{

namespace
{
struct KeyFree
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

Packages::ReleaseFile FileOf(const std::string& path)
{
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        throw std::runtime_error("cannot read " + path);
    Packages::ReleaseFile described;
    described.name = boost::filesystem::path(path).filename().string();
    described.size = static_cast<int64_t>(lseek(file, 0, SEEK_END));
    described.sha256 = Packages::Sha256OfDescriptor(file);
    close(file);
    return described;
}
}  // namespace

Packages::ReleaseRecord RecordOf(const std::string& package, const RecordOptions& options)
{
    Packages::ReleaseRecord record;
    record.package = FileOf(package);
    record.sku = options.sku;
    record.version = options.version;
    // The manifest is opened only if the options leave a field out, so a file without a readable
    // manifest still works when both are given. Each field is filled separately: with SKU A in the
    // options and a manifest saying B and 2.0, the record gets A and 2.0.
    if (record.sku.empty() || record.version.empty())
    {
        const int file = open(package.c_str(), O_RDONLY | O_CLOEXEC);
        Packages::PackageManifest manifest;
        std::string error;
        const bool read = file >= 0 && Packages::ReadPackageManifest(file, manifest, error);
        // The descriptor is closed before the throw below, so a failed read does not leak it.
        if (file >= 0)
            close(file);
        if (!read)
            throw std::runtime_error("no SKU or version for the record of " + package + ": " +
                                     error);
        record.sku = record.sku.empty() ? manifest.sku : record.sku;
        record.version = record.version.empty() ? manifest.version : record.version;
    }
    record.serial = options.serial;
    // A given expiry is an absolute time in seconds since the epoch; otherwise the record lasts a
    // week, 604800 seconds from now.
    record.expires = options.expires ? *options.expires : std::time(nullptr) + 7 * 24 * 3600;
    // Without an image the record still names one, with a digest of 64 digits, the length of a
    // SHA-256 in hex.
    if (options.image.empty())
        record.image = {record.sku + ".dmg", 1, std::string(64, '0')};
    else
        record.image = FileOf(options.image);
    return record;
}

std::string SignedRecordText(const Packages::ReleaseRecord& record, const std::string& privateKey)
{
    FILE* file = fopen(privateKey.c_str(), "r");
    if (!file)
        throw std::runtime_error("cannot read the key " + privateKey);
    std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr));
    fclose(file);
    std::string text, error;
    if (!Packages::SignReleaseRecord(record, key.get(), text, error))
        throw std::runtime_error(error);
    return text;
}

std::string WriteReleaseRecord(const std::string& package, const RecordOptions& options,
                               std::string file)
{
    if (file.empty())
        file = package + Packages::kReleaseRecordSuffix;
    // The record is built and signed before WriteFile runs, so a failure there leaves an existing
    // file untouched.
    WriteFile(file, SignedRecordText(RecordOf(package, options), options.privateKey));
    return file;
}

}  // namespace Korvane::Test
