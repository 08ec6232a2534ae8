#include "korvane-release/Release.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "basictools/FileMD5.h"
#include "basictools/JsonReader.h"
#include "korvane-release/AtomicFile.h"
#include "korvane-release/DiskImageWriter.h"
#include "korvane-release/PackageWriter.h"
#include "korvane-release/ReleasePayload.h"
#include "packages/PackageManifest.h"
#include "packages/VersionToNumber.h"
#include "sign-package/PackageSigning.h"

namespace Korvane::Release
{

namespace fs = boost::filesystem;
using boost::property_tree::ptree;

namespace
{
// The catalog entry of the product, or an empty tree when there is none.
ptree ReadEntry(const std::string& file)
{
    ptree entry;
    boost::system::error_code error;
    if (!fs::exists(fs::symlink_status(file, error)))
        return entry;
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read the catalog entry " + file);
    try
    {
        Korvane::ReadJson(in, entry, file);
    }
    catch (const boost::property_tree::json_parser_error& parseError)
    {
        throw std::runtime_error("the catalog entry " + file +
                                 " is not JSON: " + parseError.message() + " (line " +
                                 std::to_string(parseError.line()) + ")");
    }
    if (!entry.data().empty() || entry.empty())
        throw std::runtime_error("the catalog entry " + file + " is not a JSON object");
    return entry;
}

void CheckVersion(const ReleaseOptions& options, const ptree& entry)
{
    const uint64_t version = Packages::VersionToNumber(options.version);
    if (version == 0)
        throw std::runtime_error("version \"" + options.version +
                                 "\" is not a version the updater can compare: two to four "
                                 "numbers from 0 to 65535, separated by dots");
    const std::string current = entry.get<std::string>("version", "");
    const uint64_t currentNumber = Packages::VersionToNumber(current);
    if (currentNumber == 0 || version > currentNumber)
        return;
    if (version == currentNumber && options.allowSame)
        return;
    throw std::runtime_error(
        "version " + options.version + " is not newer than " + current +
        ", the catalog's current version of " + options.sku +
        (version == currentNumber ? " (--allow-same publishes the same version again)" : ""));
}

void CheckUninstallers(const ReleaseOptions& options, const std::vector<PayloadEntry>& payload)
{
    for (const auto& uninstaller : options.uninstallers)
    {
        if (!Packages::IsNormalPayloadPath(uninstaller))
            throw std::runtime_error("uninstaller " + uninstaller +
                                     " is not a payload path: relative, without \".\", \"..\" "
                                     "or empty parts");
        const bool found = std::any_of(
            payload.begin(), payload.end(),
            [&](const PayloadEntry& entry)
            { return entry.kind == PayloadEntry::Kind::File && entry.path == uninstaller; });
        if (!found)
            throw std::runtime_error("uninstaller " + uninstaller +
                                     " is not a file of the payload (give its path relative to "
                                     "the payload folder)");
    }
}

// Creates the folder when needed and proves that a file can be made in it.
void CheckWritable(const fs::path& folder)
{
    boost::system::error_code error;
    fs::create_directories(folder, error);
    const std::string probe = (folder / ".korvane-release-probe").string();
    const int fd = error ? -1 : open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("the catalog folder " + folder.string() +
                                 " is not writable; nothing was written");
    close(fd);
    unlink(probe.c_str());
}

std::string ReadBytes(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string BaseName(const ReleaseOptions& options)
{
    std::string version = options.version;
    std::replace(version.begin(), version.end(), '.', '_');
    return options.sku + "_" + version;
}

void UpdateEntry(ptree& entry, const ReleaseOptions& options, const std::string& image,
                 uintmax_t size, const std::string& md5)
{
    const bool added = entry.empty();
    entry.put("product_sku", options.sku);
    if (!options.name.empty() || !entry.get_child_optional("name"))
        entry.put("name", options.name.empty() ? options.sku : options.name);
    entry.put("version", options.version);
    entry.put("permalink", image);
    entry.put("size", size);
    entry.put("checksum", md5);
    // The updater needs a product page; a new entry gets an empty one for
    // the maker to fill in.
    if (added)
        entry.put("resources_site_link", "");
}

// The package read back as the updater and the package installer read it.
void CheckAsTheInstallerDoes(const std::string& package, const Packages::PackageManifest& written)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(package.data());
    Packages::PackageManifest manifest;
    std::string error;
    if (!Packages::ReadPackageManifest(bytes, package.size(), manifest, error) ||
        !Packages::CheckManifestAgainstEntries(bytes, package.size(), manifest, error))
        throw std::runtime_error("the package would be refused: " + error);
    if (!(manifest == written))
        throw std::runtime_error("the package's manifest does not read back as written");
}

void WriteBytes(const std::string& file, const std::string& bytes)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush())
        throw std::runtime_error("cannot write " + file);
}

void Removing(const std::vector<std::string>& files)
{
    for (const auto& file : files)
        std::remove(file.c_str());
}

// A payload built under a loose umask would give every local user write
// access to what root installs; the installer takes that permission away, and
// the maker is told here, before publishing, what the machines will get.
void ReportNormalisedModes(const std::vector<PayloadEntry>& payload, std::ostream& out)
{
    const PayloadEntry* first = nullptr;
    size_t count = 0;
    for (const auto& entry : payload)
    {
        if (entry.kind == PayloadEntry::Kind::Link || entry.foundPermissions == entry.permissions)
            continue;
        if (!first)
            first = &entry;
        ++count;
    }
    if (!first)
        return;
    char modes[32];
    std::snprintf(modes, sizeof modes, "%04o -> %04o", first->foundPermissions, first->permissions);
    out << "packaged " << count << (count == 1 ? " entry" : " entries")
        << " without write permission for group and others, as the installer gives them ("
        << first->path << ": " << modes << ")\n";
}
}  // namespace

void PublishRelease(const ReleaseOptions& options, std::ostream& out)
{
    if (!Packages::IsValidSku(options.sku))
        throw std::runtime_error("SKU \"" + options.sku +
                                 "\" must be 1 to 64 letters, digits, '.', '_' or '-', not "
                                 "starting with '.'");
    std::string signature, error;
    if (!Signing::SignBytes(options.key, "", signature, error))
        throw std::runtime_error(error +
                                 " (korvane-release signs with the maker's Ed25519 "
                                 "private key, PEM)");
    const fs::path catalog(options.catalog);
    const std::string entryFile = (catalog / "soft" / (options.sku + ".json")).string();
    ptree entry = ReadEntry(entryFile);
    CheckVersion(options, entry);
    const auto payload = ScanPayload(options.payload);
    CheckUninstallers(options, payload);
    CheckWritable(catalog / "soft");
    CheckWritable(catalog / "files");

    const std::string base = BaseName(options);
    const fs::path files = catalog / "files";
    const std::string package = (files / (base + ".pkg")).string();
    const std::string signatureFile = package + ".sig";
    const std::string image = (files / (base + ".dmg")).string();
    // Everything is made under temporary names first and renamed into place
    // only when all of it is complete.
    const std::vector<std::string> temporaries = {
        TemporaryNameFor(package), TemporaryNameFor(signatureFile), TemporaryNameFor(image)};
    try
    {
        Packages::PackageManifest manifest;
        manifest.sku = options.sku;
        manifest.version = options.version;
        manifest.uninstallers = options.uninstallers;
        WritePackage(temporaries[0], Packages::kManifestEntryName,
                     Packages::FormatPackageManifest(manifest), payload);
        const std::string packageBytes = ReadBytes(temporaries[0]);
        CheckAsTheInstallerDoes(packageBytes, manifest);
        if (!Signing::SignBytes(options.key, packageBytes, signature, error))
            throw std::runtime_error(error);
        WriteBytes(temporaries[1], signature);
        WriteDiskImage(temporaries[2], options.sku,
                       {{base + ".pkg", temporaries[0]}, {base + ".pkg.sig", temporaries[1]}},
                       kReleaseTime);
        RenameIntoPlace(temporaries[0], package);
        RenameIntoPlace(temporaries[1], signatureFile);
        RenameIntoPlace(temporaries[2], image);
    }
    catch (...)
    {
        Removing(temporaries);
        throw;
    }
    ReportNormalisedModes(payload, out);
    out << "wrote " << package << " (" << fs::file_size(package) << " bytes)\n"
        << "wrote " << signatureFile << "\n"
        << "wrote " << image << " (" << fs::file_size(image) << " bytes)\n";

    std::string md5;
    if (!FileMD5(image, md5))
        throw std::runtime_error("cannot read " + image);
    UpdateEntry(entry, options, base + ".dmg", fs::file_size(image), md5);
    std::ostringstream json;
    boost::property_tree::write_json(json, entry, true);
    WriteFileAtomically(entryFile, json.str());
    out << "wrote " << entryFile << " (version " << options.version << ", size "
        << fs::file_size(image) << ", MD5 " << md5 << ", permalink " << base << ".dmg)"
        << std::endl;
}

}  // namespace Korvane::Release
