#include "korvane-release/Release.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>

#include "basictools/FileMD5.h"
#include "basictools/FileReplacement.h"
#include "basictools/FileWrites.h"
#include "basictools/JsonReader.h"
#include "basictools/KeySetSerial.h"
#include "korvane-release/CatalogEntry.h"
#include "korvane-release/CatalogFolder.h"
#include "korvane-release/CatalogRecords.h"
#include "korvane-release/DiskImageWriter.h"
#include "korvane-release/PackageWriter.h"
#include "korvane-release/ReleaseDeltas.h"
#include "korvane-release/ReleasePayload.h"
#include "korvane-release/ReleasingKey.h"
#include "packages/PackageFiles.h"
#include "packages/PackageManifest.h"
#include "packages/PackageSignature.h"
#include "packages/ReleaseRecord.h"
#include "packages/Sha256.h"
#include "packages/VersionToNumber.h"
#include "sign-package/PackageSigning.h"

namespace Korvane::Release
{

namespace fs = boost::filesystem;
using boost::property_tree::ptree;

namespace
{
const char* const kPackageExtension = ".pkg";
const char* const kSignatureExtension = ".sig";
const char* const kImageExtension = ".dmg";
const char* const kReleaseTimeMember = "release_time";
const char* const kNotesMember = "release_notes_html";
const char* const kProductPageMember = "resources_site_link";
const char* const kDeltasMember = "deltas";
// The latest moment that a disk image's one-byte year (from 1900) can hold.
constexpr long long kLatestStamp = 5869713599;  // 2155-12-31 23:59:59 UTC
// Payloads this large say how far packing has come.
constexpr unsigned long long kProgressFrom = 64ull << 20;

// The folders below / that a payload's top level may name without
// --at-root: anything else would land at the root of every machine.
const std::set<std::string> kSystemFolders = {"bin", "boot", "etc",  "home", "lib",
                                              "lib32", "lib64", "libx32", "opt", "root",
                                              "sbin", "srv", "usr", "var"};

void CheckVersion(const ReleaseOptions& options, const ptree& entry)
{
    const uint64_t version = Packages::VersionToNumber(options.version);
    if (version == 0)
        throw std::runtime_error("version \"" + Packages::ShownEntryName(options.version) +
                                 "\" is not a version the updater can compare: two to four "
                                 "numbers from 0 to 65535, separated by dots");
    const std::string current = entry.get<std::string>("version", "");
    const uint64_t currentNumber = Packages::VersionToNumber(current);
    if (!current.empty() && currentNumber == 0)
        throw std::runtime_error("the catalog entry of " + options.sku + " has version \"" +
                                 Packages::ShownEntryName(current) +
                                 "\", which is not a version; correct the entry first");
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

// The SKU, "_" and the version with its dots: a version holds no "_", so the
// last "_" tells where the SKU ends and no two releases share a name. (The
// names once had "_" for the dots too, so that SKU "A_2" at 1.0 and SKU "A"
// at 2.1.0 were both "A_2_1_0"; catalogs keep such names in their entries'
// permalinks, which are read as they are.)
std::string BaseName(const ReleaseOptions& options)
{
    return options.sku + "_" + options.version;
}

bool IsAbsolute(const std::string& permalink)
{
    return boost::istarts_with(permalink, "http://") || boost::istarts_with(permalink, "https://");
}

// The files of the catalog's files/ folder that an entry names: its
// permalinks, and beside an image the package and signature that a release
// puts there with it.
std::set<std::string> NamedFiles(const ptree& entry)
{
    std::set<std::string> names;
    const auto add = [&names](const ptree& node)
    {
        const std::string permalink = node.get<std::string>("permalink", "");
        if (permalink.empty() || IsAbsolute(permalink))
            return;
        names.insert(permalink);
        if (boost::ends_with(permalink, kImageExtension))
        {
            const std::string stem =
                permalink.substr(0, permalink.size() - std::strlen(kImageExtension));
            names.insert(stem + kPackageExtension);
            names.insert(stem + kPackageExtension + kSignatureExtension);
        }
    };
    add(entry);
    if (const auto components = entry.get_child_optional("components"))
        for (const auto& component : *components)
            add(component.second);
    if (const auto deltas = entry.get_child_optional(kDeltasMember))
    {
        for (const auto& delta : *deltas)
        {
            const std::string permalink = delta.second.get<std::string>("permalink", "");
            if (permalink.empty() || IsAbsolute(permalink))
                continue;
            names.insert(permalink);
            names.insert(permalink + kSignatureExtension);
        }
    }
    return names;
}

// The other entry of the catalog, of any type, that names the file this
// release would write, as "the catalog entry T/S.json (S V)"; empty when
// none does: writing it would take that product's file away.
std::string NameTakenBy(const ReleaseOptions& options, const std::string& name)
{
    const fs::path catalog(options.catalog);
    boost::system::error_code error;
    for (fs::directory_iterator type(catalog, error), end; !error && type != end;
         type.increment(error))
    {
        if (!fs::is_directory(type->path()) || type->path().filename() == "files")
            continue;
        boost::system::error_code unreadable;
        for (fs::directory_iterator file(type->path(), unreadable); !unreadable && file != end;
             file.increment(unreadable))
        {
            const fs::path path = file->path();
            const bool own = type->path().filename() == "soft" && path.stem() == options.sku;
            if (own || path.extension() != ".json")
                continue;
            // Read as the server reads it, through a link, but never from a
            // FIFO that would hold the release forever.
            const Descriptor opened(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
            struct stat status
            {
            };
            std::string text;
            if (!opened.Valid() || fstat(opened.Get(), &status) != 0 || !S_ISREG(status.st_mode) ||
                !ReadWhole(opened.Get(), text))
                continue;  // the export and the server name such an entry themselves
            ptree entry;
            try
            {
                std::istringstream in(text);
                boost::property_tree::read_json(in, entry);
            }
            catch (const boost::property_tree::json_parser_error&)
            {
                continue;  // the export and the server name such an entry themselves
            }
            if (NamedFiles(entry).count(name) == 0)
                continue;
            return "the catalog entry " + fs::relative(path, catalog).generic_string() + " (" +
                   Packages::ShownEntryName(
                       entry.get<std::string>("product_sku", path.stem().string())) +
                   " " +
                   Packages::ShownEntryName(entry.get<std::string>("version", "without a version")) +
                   ")";
        }
    }
    return {};
}

void CheckNamesAreFree(const ReleaseOptions& options, const std::vector<std::string>& written)
{
    for (const auto& name : written)
    {
        const std::string owner = NameTakenBy(options, name);
        if (!owner.empty())
            throw std::runtime_error(options.sku + " " + options.version + " would write files/" +
                                     name + ", which " + owner + " already names; nothing was "
                                     "written");
    }
}

// The moment every entry of the package and of the image carries: the
// ecosystem's SOURCE_DATE_EPOCH when it is set; else, publishing the version
// the entry already describes again, the moment recorded there; else now,
// which the entry then records. So a second run with the same inputs gives
// the same bytes, whatever the clock does meanwhile.
long long ReleaseTime(const ReleaseOptions& options, const ptree& entry)
{
    if (const char* given = std::getenv("SOURCE_DATE_EPOCH"); given && *given)
    {
        const std::string text = given;
        if (text.size() > 11 || text.find_first_not_of("0123456789") != std::string::npos ||
            std::stoll(text) > kLatestStamp)
            throw std::runtime_error("SOURCE_DATE_EPOCH=" + text +
                                     " is not a number of seconds since 1970 before the year "
                                     "2156; nothing was written");
        return std::stoll(text);
    }
    if (entry.get<std::string>("version", "") == options.version)
    {
        const auto recorded = entry.get_optional<long long>(kReleaseTimeMember);
        if (recorded && *recorded >= 0 && *recorded <= kLatestStamp)
            return *recorded;
    }
    return static_cast<long long>(std::time(nullptr));
}

// Only what the maker names goes to the root of the install target.
void CheckPayloadPrefix(const ReleaseOptions& options, const std::vector<PayloadEntry>& payload)
{
    if (options.atRoot)
        return;
    for (const auto& item : payload)
    {
        const std::string top = item.path.substr(0, item.path.find('/'));
        if (top != item.path && kSystemFolders.count(top))
            continue;
        if (top == item.path && item.kind == PayloadEntry::Kind::Folder && kSystemFolders.count(top))
            continue;
        throw std::runtime_error("the payload puts " + top +
                                 " at the root of the install target (/" + top +
                                 "): give the payload as it lands below / (such as opt/" +
                                 options.sku + "/...), or pass --at-root; nothing was written");
    }
}

// The key set an updater carries: a release it would refuse is never
// published. Checked with the maker's key before anything is written.
class TrustedSet
{
public:
    explicit TrustedSet(const std::string& file) : file_(file)
    {
        if (file.empty())
            return;
        std::string error;
        if (!keys_.Load(file, error))
            throw std::runtime_error("the trusted keys " + file + ": " + error);
        serial_ = ReadPackageKeySerial(file);
    }

    void Check(const std::string& key, const unsigned char* bytes, size_t size,
               const std::string& signature) const
    {
        if (file_.empty() || keys_.Verifies(bytes, size, signature))
            return;
        throw std::runtime_error("the key " + key + " is not among the trusted keys of " + file_ +
                                 " (serial " + std::to_string(serial_) +
                                 "): an updater that carries them would refuse this release; "
                                 "nothing was written");
    }

private:
    std::string file_;
    Packages::TrustedKeys keys_;
    uint64_t serial_ = 0;
};

// Says how far packing a large payload has come, every tenth.
class PackingReport
{
public:
    PackingReport(const std::vector<PayloadEntry>& payload, std::ostream& err) : err_(err)
    {
        for (const auto& item : payload)
            total_ += item.kind == PayloadEntry::Kind::File ? item.size : 0;
    }

    PackingProgress Callback()
    {
        if (total_ < kProgressFrom)
            return {};
        return [this](unsigned long long packed)
        {
            const unsigned tenth = static_cast<unsigned>(packed * 10 / total_);
            if (tenth == shown_)
                return;
            shown_ = tenth;
            err_ << "korvane-release: packed " << tenth * 10 << "% of " << (total_ >> 20)
                 << " MiB" << std::endl;
        };
    }

private:
    std::ostream& err_;
    unsigned long long total_ = 0;
    unsigned shown_ = 0;
};

// The release notes from the maker's file; a new version never carries the
// last one's notes without a word.
void TakeNotes(ptree& entry, const ReleaseOptions& options, std::ostream& err)
{
    if (!options.notesFile.empty())
    {
        std::ifstream in(options.notesFile, std::ios::binary);
        std::string notes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof())
            throw std::runtime_error("cannot read the release notes " + options.notesFile);
        entry.put(kNotesMember, notes);
        return;
    }
    const std::string earlier = entry.get<std::string>("version", "");
    if (earlier == options.version || entry.get<std::string>(kNotesMember, "").empty())
        return;
    entry.erase(kNotesMember);
    err << "korvane-release: the release notes of " << earlier << " are not carried into "
        << options.version << " (--notes FILE gives it notes of its own)" << std::endl;
}

// The entry's deltas are this release's alone: an earlier release's would
// name files that make another version.
void PutDeltas(ptree& entry, const std::vector<PublishedDelta>& deltas)
{
    entry.erase(kDeltasMember);
    if (deltas.empty())
        return;
    ptree list;
    for (const auto& delta : deltas)
    {
        ptree item;
        item.put("from_version", delta.record.from);
        item.put("permalink", delta.record.file.name);
        item.put("size", delta.record.file.size);
        item.put("checksum", delta.md5);
        list.push_back({"", item});
    }
    entry.add_child(kDeltasMember, list);
}

void UpdateEntry(ptree& entry, const ReleaseOptions& options, const std::string& image,
                 uintmax_t size, const std::string& md5, long long stamp)
{
    const bool added = entry.empty();
    entry.put("product_sku", options.sku);
    if (!options.name.empty() || !entry.get_child_optional("name"))
        entry.put("name", options.name.empty() ? options.sku : options.name);
    entry.put("version", options.version);
    entry.put("permalink", image);
    entry.put("size", size);
    entry.put("checksum", md5);
    entry.put(kReleaseTimeMember, stamp);
    // The updater needs a product page; a new entry gets an empty one for
    // the maker to fill in, unless the maker gives it.
    if (!options.productPage.empty())
        entry.put(kProductPageMember, options.productPage);
    else if (added)
        entry.put(kProductPageMember, "");
}

// The package read back as the updater and the package installer read it.
void CheckAsTheInstallerDoes(const Packages::MappedPackage& package,
                             const Packages::PackageManifest& written)
{
    const unsigned char* bytes = package.Data();
    Packages::PackageManifest manifest;
    std::string error;
    if (!Packages::ReadPackageManifest(bytes, package.Size(), manifest, error) ||
        !Packages::CheckManifestAgainstEntries(bytes, package.Size(), manifest, error))
        throw std::runtime_error("the package would be refused: " + error);
    if (!(manifest == written))
        throw std::runtime_error("the package's manifest does not read back as written");
}

// "1.2%", "0.03%".
std::string DescribeShare(int64_t part, uintmax_t whole)
{
    char text[32];
    const double percent = whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0;
    std::snprintf(text, sizeof text, percent < 0.1 ? "%.2f%%" : "%.1f%%", percent);
    return text;
}

std::string Counted(size_t count, const char* one, const char* many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// "3 patches, 1 whole file, 0 links, 2 removals, 1 new folder"
std::string DescribeCounts(const DeltaCounts& counts)
{
    return Counted(counts.patches, "patch", "patches") + ", " +
           Counted(counts.whole, "whole file", "whole files") + ", " +
           Counted(counts.links, "link", "links") + ", " +
           Counted(counts.removals, "removal", "removals") + ", " +
           Counted(counts.folders, "new folder", "new folders");
}

uintmax_t SizeOf(int file)
{
    struct stat status
    {
    };
    if (fstat(file, &status) != 0)
        throw std::runtime_error("cannot read the disk image back");
    return static_cast<uintmax_t>(status.st_size);
}

std::string Sha256Of(const Packages::MappedPackage& package)
{
    Packages::Sha256 digest;
    digest.Add(package.Data(), package.Size());
    return digest.HexDigest();
}

// The record of this release, signed next after the catalog's.
Packages::ReleaseRecord NewRecord(const ReleaseOptions& options, const Packages::ReleaseFile& image,
                                  const Packages::ReleaseFile& package,
                                  const std::vector<PublishedDelta>& deltas,
                                  const std::optional<Packages::ReleaseRecord>& previous)
{
    if (image.sha256.empty())
        throw std::runtime_error("cannot read the disk image back");
    Packages::ReleaseRecord record;
    record.sku = options.sku;
    record.version = options.version;
    record.image = image;
    record.package = package;
    for (const auto& delta : deltas)
        record.deltas.push_back(delta.record);
    TakeNextSigning(record, previous, options.lifetime);
    return record;
}

// A published name never gets other bytes: caches and mirrors would keep
// serving the old file under it while the reply announces the new checksum.
void CheckSameBytesWhenSameName(const ReleaseOptions& options, const CatalogFolder& files,
                                const std::string& imageName, const std::string& md5)
{
    // Without blocking on a FIFO left at the name, which the rename replaces.
    const Descriptor published(
        openat(files.Get(), imageName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status
    {
    };
    std::string publishedMd5;
    if (!published.Valid() || fstat(published.Get(), &status) != 0 ||
        !S_ISREG(status.st_mode) || !FileMD5(published.Get(), publishedMd5) ||
        publishedMd5 == md5)
        return;
    throw std::runtime_error(options.sku + " " + options.version +
                             " is already published with other bytes in " +
                             files.PathOf(imageName) +
                             ", which caches and mirrors keep: publish a new version; nothing "
                             "was written");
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

void PublishRelease(const ReleaseOptions& options, std::ostream& out, std::ostream& err)
{
    if (!Packages::IsValidSku(options.sku))
        throw std::runtime_error("SKU \"" + Packages::ShownEntryName(options.sku) +
                                 "\" must be 1 to 64 letters, digits, '.', '_' or '-', not "
                                 "starting with '.'");
    const ReleasingKey releasing(options.key, options.previousKeys);
    std::string signature, error;
    if (!Signing::SignBytes(options.key, "", signature, error))
        throw std::runtime_error(error);
    const TrustedSet trusted(options.trustedKeys);
    trusted.Check(options.key, reinterpret_cast<const unsigned char*>(""), 0, signature);
    const fs::path catalog(options.catalog);
    const std::string entryName = options.sku + ".json";
    const std::string entryFile = (catalog / "soft" / entryName).string();
    ptree entry = ReadCatalogEntry(entryFile);
    CheckVersion(options, entry);
    const auto previousRecord = ReadCatalogRecord(options.catalog, "soft", options.sku, releasing);
    const long long stamp = ReleaseTime(options, entry);
    const Payload payload = ScanPayload(options.payload);
    CheckPayloadPrefix(options, payload.entries);
    CheckUninstallers(options, payload.entries);
    const std::string base = BaseName(options);
    const std::string packageName = base + kPackageExtension;
    const std::string signatureName = packageName + kSignatureExtension;
    const std::string imageName = base + kImageExtension;
    CheckNamesAreFree(options, {imageName, packageName, signatureName});

    // Everything is made as fresh files of its own beside its place, checked
    // and read back through the descriptors that wrote it, and renamed into
    // place only when all of it is complete, the catalog entry last.
    CatalogFolder soft(options.catalog, "soft");
    CatalogFolder files(options.catalog, "files");
    const std::string recordName = RecordName(options.sku);
    FileReplacement recordFile(soft.Get(), recordName);
    FileReplacement entryFileNew(soft.Get(), entryName);
    FileReplacement package(files.Get(), packageName);
    FileReplacement signatureFile(files.Get(), signatureName);
    FileReplacement image(files.Get(), imageName);
    soft.Create(recordFile);
    soft.Create(entryFileNew);
    for (auto* file : {&package, &signatureFile, &image})
        files.Create(*file);

    Packages::PackageManifest manifest;
    manifest.sku = options.sku;
    manifest.version = options.version;
    manifest.uninstallers = options.uninstallers;
    PackingReport report(payload.entries, err);
    WritePackage(package.Get(), Packages::kManifestEntryName,
                 Packages::FormatPackageManifest(manifest), payload, stamp, report.Callback());
    // Mapped, not copied: signing needs the package in one piece.
    Packages::MappedPackage packageBytes;
    if (!packageBytes.Map(package.Get(), "the package", error))
        throw std::runtime_error("cannot read the package back: " + error);
    CheckAsTheInstallerDoes(packageBytes, manifest);
    if (!Signing::SignBytes(options.key, packageBytes.Data(), packageBytes.Size(), signature,
                            error))
        throw std::runtime_error(error);
    trusted.Check(options.key, packageBytes.Data(), packageBytes.Size(), signature);
    if (!WriteAll(signatureFile.Get(), signature.data(), signature.size()))
        throw std::runtime_error("cannot write the signature: " +
                                 std::string(std::strerror(errno)));
    WriteDiskImage(image.Get(), options.sku,
                   {{packageName, package.Get()}, {signatureName, signatureFile.Get()}}, stamp);
    std::string md5;
    if (!FileMD5(image.Get(), md5))
        throw std::runtime_error("cannot read the disk image back");
    CheckSameBytesWhenSameName(options, files, imageName, md5);
    const uintmax_t imageSize = SizeOf(image.Get());
    DeltaRequest request;
    request.sku = options.sku;
    request.version = options.version;
    request.files = &files;
    request.package = &packageBytes;
    request.manifest = manifest;
    request.imageSize = imageSize;
    request.stamp = stamp;
    request.count = options.deltas;
    request.maxShare = options.maxDeltaShare;
    request.key = &releasing;
    request.checkSignature = [&](const unsigned char* bytes, size_t size, const std::string& made)
    { trusted.Check(options.key, bytes, size, made); };
    request.nameTaken = [&](const std::string& name) { return NameTakenBy(options, name); };
    std::vector<PublishedDelta> deltas = MakeReleaseDeltas(request, err);
    const Packages::ReleaseRecord record =
        NewRecord(options, {imageName, static_cast<int64_t>(imageSize),
                            Packages::Sha256OfDescriptor(image.Get())},
                  {packageName, static_cast<int64_t>(packageBytes.Size()), Sha256Of(packageBytes)},
                  deltas, previousRecord);
    const std::string recordText = SignedRecordText(record, releasing);
    if (!WriteAll(recordFile.Get(), recordText.data(), recordText.size()))
        throw std::runtime_error("cannot write the release record " + soft.PathOf(recordName) +
                                 ": " + std::strerror(errno));
    TakeNotes(entry, options, err);
    UpdateEntry(entry, options, imageName, imageSize, md5, stamp);
    PutDeltas(entry, deltas);
    std::ostringstream json;
    boost::property_tree::write_json(json, entry, true);
    if (!WriteAll(entryFileNew.Get(), json.str().data(), json.str().size()))
        throw std::runtime_error("cannot write the catalog entry " + entryFile + ": " +
                                 std::strerror(errno));

    for (auto* file : {&package, &signatureFile, &image})
        files.Commit(*file);
    for (auto& delta : deltas)
    {
        files.Commit(*delta.package);
        files.Commit(*delta.signature);
    }
    ReportNormalisedModes(payload.entries, out);
    out << "wrote " << files.PathOf(packageName) << " (" << packageBytes.Size() << " bytes)\n"
        << "wrote " << files.PathOf(signatureName) << "\n"
        << "wrote " << files.PathOf(imageName) << " (" << imageSize << " bytes)\n";
    for (const auto& delta : deltas)
        out << "wrote " << files.PathOf(delta.record.file.name) << " (" << delta.record.file.size
            << " bytes, " << DescribeShare(delta.record.file.size, imageSize) << " of the image; from "
            << delta.record.from << ": " << DescribeCounts(delta.counts) << ")\n"
            << "wrote " << files.PathOf(delta.record.file.name + kSignatureExtension) << "\n";
    // The record before the entry: an entry that names the new image finds
    // its record in place.
    soft.Commit(recordFile);
    out << "wrote " << soft.PathOf(recordName) << " (" << DescribeSigning(record) << ")\n";
    soft.Commit(entryFileNew);
    out << "wrote " << entryFile << " (version " << options.version << ", size " << imageSize
        << ", MD5 " << md5 << ", permalink " << imageName << ")" << std::endl;
}

}  // namespace Korvane::Release
