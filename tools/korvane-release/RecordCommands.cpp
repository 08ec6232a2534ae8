/*
 * Makes signed release records for a catalog and signs existing ones again. MakeRecord starts from
 * a catalog entry, reads the image, its package and the deltas it lists, and writes a record only
 * when they all agree. RefreshRecords walks the type folders and renews each record it finds,
 * comparing it with its entry and the sizes of its files without hashing them again. Both go
 * through the same helpers for opening files below files/, and both take the new signing details
 * from TakeNextSigning just before the record is signed and written.
 */
#include "korvane-release/RecordCommands.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "basictools/FileReplacement.h"
#include "description/DescribedDeltas.h"
#include "korvane-release/CatalogEntry.h"
#include "korvane-release/CatalogFolder.h"
#include "korvane-release/CatalogRecords.h"
#include "korvane-release/ImagePackage.h"
#include "korvane-release/ReleasingKey.h"
#include "packages/DeltaManifest.h"
#include "packages/PackageFiles.h"
#include "packages/PackageManifest.h"
#include "packages/Sha256.h"
#include "packages/VersionToNumber.h"

namespace Korvane::Release
{

using boost::property_tree::ptree;

namespace
{
const char* const kEntryExtension = ".json";

// The catalog is held as a descriptor, and later opens start from it, so they stay in this folder
// even if its path is renamed meanwhile.
Descriptor OpenCatalog(const std::string& catalog)
{
    Descriptor top(open(catalog.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top.Valid())
        throw std::runtime_error("the catalog folder " + catalog +
                                 " cannot be read: " + std::strerror(errno));
    return top;
}

// The names in a folder, sorted, so that the lines come in one order.
std::vector<std::string> Names(int folder)
{
    std::vector<std::string> names;
    // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
    // used and the caller's stays open. The two share one read position, so a second call on the
    // same descriptor would begin where the first ended; list a folder once for each time it is
    // opened.
    DIR* listing = fdopendir(fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (!listing)
        return names;
    while (const dirent* entry = readdir(listing))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    closedir(listing);
    // RefreshRecords also needs this order, because it looks names up with std::binary_search.
    std::sort(names.begin(), names.end());
    return names;
}

// Works without a slash too: rfind then gives npos, and npos + 1 wraps to 0, so "a.iso" stays
// "a.iso", while "x/y/a.iso" becomes "a.iso".
std::string LeafOf(const std::string& permalink)
{
    return permalink.substr(permalink.rfind('/') + 1);
}

// The file that a permalink names below files/, reached from the catalog
// one name at a time without following a link, and never waiting on a FIFO;
// kind says what it is in the refusals ("image", "delta from 1.0").
Descriptor OpenCatalogFile(int catalog, const std::string& permalink, const std::string& what,
                           const std::string& kind, struct stat& status)
{
    const auto slash = permalink.rfind('/');
    // The folder part alone is opened here: "x/y/a.iso" leads to "files/x/y", and "a.iso" to
    // "files" itself.
    const Descriptor folder = OpenFolderBeneath(
        catalog, "files" + (slash == std::string::npos ? "" : "/" + permalink.substr(0, slash)),
        false);
    Descriptor image(folder.Valid() ? openat(folder.Get(), LeafOf(permalink).c_str(),
                                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                                    : -1);
    // errno must still be that of the open that failed, so no call that could change it may be put
    // between that open and this test.
    if (!image.Valid() && errno == ENOENT)
        throw std::runtime_error(what + ": its " + kind + " files/" + permalink + " is missing");
    // The type is checked on the open descriptor and not by name, so what was checked is the very
    // file the caller goes on to read. status is filled here as well, and callers take the size
    // from it.
    if (!image.Valid() || fstat(image.Get(), &status) != 0 || !S_ISREG(status.st_mode))
        throw std::runtime_error(what + ": its " + kind + " files/" + permalink +
                                 " is not a file (a link, a FIFO or a folder, or one on its way)");
    return image;
}

Descriptor OpenImage(int catalog, const std::string& permalink, const std::string& what,
                     struct stat& status)
{
    return OpenCatalogFile(catalog, permalink, what, "image", status);
}

// The entry's deltas, as the updater reads them; a list it would not read
// wholly is refused.
std::vector<Description::DescribedDelta> EntryDeltas(const ptree& entry, const std::string& what)
{
    // One unreadable item is enough to refuse the entry, since the record would otherwise list
    // fewer deltas than the entry does. The message names the first of them.
    std::vector<std::string> refused;
    auto deltas = Description::ReadDescribedDeltas(entry, &refused);
    if (!refused.empty())
        throw std::runtime_error(what + ": the entry's " + refused.front() +
                                 ", which the updater does not read");
    return deltas;
}

// A record keeps its deltas when refreshed only while they are the entry's
// and their files still have the recorded sizes (the files are not read).
void CheckRecordDeltas(int catalog, const ptree& entry, const Packages::ReleaseRecord& record,
                       const std::string& refused)
{
    std::vector<std::string> unread;
    const auto described = Description::ReadDescribedDeltas(entry, &unread);
    // Must come before the loop below, which looks up each recorded delta among the entry's and
    // counts on finding it.
    const std::string disagreement = Description::DeltasDisagreement(described, unread, record.deltas);
    if (!disagreement.empty())
        throw std::runtime_error(refused + ": " + disagreement +
                                 "; publish the release again (or make its record with "
                                 "korvane-release record)");
    for (const auto& delta : record.deltas)
    {
        // The result is dereferenced without a test for the end, relying on the agreement
        // established above. Versions are matched by their numeric form, not as text.
        const auto& item = *std::find_if(described.begin(), described.end(),
                                         [&](const Description::DescribedDelta& found)
                                         {
                                             return Packages::VersionToNumber(found.fromVersion) ==
                                                    Packages::VersionToNumber(delta.from);
                                         });
        // A delta whose permalink is no catalog file has nothing below files/ to measure, so its
        // size is not compared.
        if (!IsCatalogFile(item.permalink))
            continue;
        struct stat status
        {
        };
        const Descriptor file = OpenCatalogFile(catalog, item.permalink, refused,
                                                "delta from " + delta.from, status);
        if (status.st_size != delta.file.size)
            throw std::runtime_error(refused + ": its delta from " + delta.from + " has " +
                                     std::to_string(delta.file.size) + " bytes but files/" +
                                     item.permalink + " has " + std::to_string(status.st_size) +
                                     ": the delta changed since the record was signed; publish "
                                     "the release again");
    }
}

// The record's delta for one the entry lists: the file below files/, of
// the size the entry gives, a delta of sku from its version to version that
// the installer would read, hashed.
Packages::ReleaseDelta RecordDelta(int catalog, const Description::DescribedDelta& described,
                                   const std::string& sku, const std::string& version,
                                   const std::string& entryFile)
{
    const std::string shown = "files/" + described.permalink;
    const std::string what = "the delta from " + described.fromVersion + " that " + entryFile +
                             " lists";
    // A record needs the file's hash, so a delta kept elsewhere is refused here, whereas
    // CheckRecordDeltas passes over one.
    if (!IsCatalogFile(described.permalink))
        throw std::runtime_error(what + " is at " + Packages::ShownEntryName(described.permalink) +
                                 ", no file of the catalog: the record is made from the files in "
                                 "its files/ folder");
    struct stat status
    {
    };
    const Descriptor file =
        OpenCatalogFile(catalog, described.permalink, entryFile, "delta", status);
    // The cheap size check comes before the file is mapped and parsed. st_size is signed and the
    // entry's size is not, hence the cast.
    if (static_cast<uint64_t>(status.st_size) != described.size)
        throw std::runtime_error(what + " has \"size\" " + std::to_string(described.size) +
                                 " but " + shown + " has " + std::to_string(status.st_size) +
                                 " bytes; correct the entry");
    Packages::MappedPackage mapped;
    Packages::DeltaManifest manifest;
    std::string error;
    // The order matters: mapping gives the bytes, the manifest is read from them, and then the
    // entries are checked against that manifest. The first step that fails stops the chain and
    // leaves its reason in error.
    if (!mapped.Map(file.Get(), shown, error) ||
        !Packages::ReadDeltaManifest(mapped.Data(), mapped.Size(), manifest, error) ||
        !Packages::CheckDeltaAgainstEntries(mapped.Data(), mapped.Size(), manifest, error))
        throw std::runtime_error(shown + " would be refused: " + error);
    // The SKU must match exactly, while both versions are compared in numeric form. A delta that
    // is sound in itself but belongs to another product or another pair of versions stops here.
    if (manifest.release.sku != sku ||
        Packages::VersionToNumber(manifest.release.version) != Packages::VersionToNumber(version) ||
        Packages::VersionToNumber(manifest.appliesTo) !=
            Packages::VersionToNumber(described.fromVersion))
        throw std::runtime_error(shown + " is a delta of " + manifest.release.sku + " from " +
                                 manifest.appliesTo + " to " + manifest.release.version + ", not of " +
                                 sku + " from " + described.fromVersion + " to " + version +
                                 " as the entry lists it");
    // Hashes the same mapping that was just checked, without opening the file again by name.
    Packages::Sha256 digest;
    digest.Add(mapped.Data(), mapped.Size());
    // The starting version is recorded as the entry spells it, not as the delta's manifest does,
    // and the file by its last name only.
    return {described.fromVersion,
            {LeafOf(described.permalink), static_cast<int64_t>(mapped.Size()), digest.HexDigest()}};
}

// One record of a type folder, checked and signed again.
void RefreshOne(int catalog, int typeFolder, const std::string& typePath, const std::string& sku,
                const ReleasingKey& key, int64_t lifetime, std::ostream& out)
{
    const std::string shown = typePath + "/" + RecordName(sku);
    // No record here means that it vanished after the folder was listed, as the caller took the
    // SKU from a record name in that listing.
    const auto record = ReadCatalogRecord(typeFolder, shown, sku, key);
    if (!record)
        throw std::runtime_error("the release record " + shown + " (SKU " + sku +
                                 ") went away while it was refreshed");
    const std::string refused = "the release record " + shown + " (SKU " + sku + ") was refused";
    const std::string entryName = sku + kEntryExtension;
    const ptree entry = ReadCatalogEntry(typeFolder, entryName, typePath + "/" + entryName);
    // An empty tree is how a missing entry shows itself. A record without one has no announced
    // release to be compared with.
    if (entry.empty())
        throw std::runtime_error(refused + ": no catalog entry " + entryName +
                                 " beside it announces its release");
    const std::string version = entry.get<std::string>("version", "");
    // Compared as text, unlike the numeric comparison in MakeRecord: MakeRecord copies the entry's
    // spelling into the record, so the two are the same until the entry is edited.
    if (record->version != version)
        throw std::runtime_error(refused + ": its \"version\" is " + record->version +
                                 " but the entry " + entryName + " announces " +
                                 Packages::ShownEntryName(version) +
                                 "; release that version with korvane-release (or make its "
                                 "record with korvane-release record)");
    const std::string permalink = entry.get<std::string>("permalink", "");
    if (!IsCatalogFile(permalink))
        throw std::runtime_error(refused + ": the entry's \"permalink\" " +
                                 Packages::ShownEntryName(permalink) +
                                 " is no file of the catalog, whose size refresh could check");
    // The record holds the bare file name and the entry the whole path, so "x/a.iso" in the entry
    // has to match "a.iso" in the record.
    if (LeafOf(permalink) != record->image.name)
        throw std::runtime_error(refused + ": its \"image\" is " + record->image.name +
                                 " but the entry's permalink names " +
                                 Packages::ShownEntryName(permalink));
    struct stat status
    {
    };
    const Descriptor image = OpenImage(catalog, permalink, refused, status);
    // The image is opened and measured but not read, which keeps a refresh quick for large images.
    // The recorded SHA-256 is carried over as it is.
    if (status.st_size != record->image.size)
        throw std::runtime_error(refused + ": its \"image\" has " +
                                 std::to_string(record->image.size) + " bytes but files/" +
                                 permalink + " has " + std::to_string(status.st_size) +
                                 ": the image changed since the record was signed; publish the "
                                 "release again");
    CheckRecordDeltas(catalog, entry, *record, refused);

    // Starts from a full copy, so that version, image, package and deltas stay as they were. The
    // old record is passed along as the one that the new signing follows.
    Packages::ReleaseRecord next = *record;
    TakeNextSigning(next, record, lifetime);
    std::string error;
    // Written through the folder descriptor that the record and entry were read from, so the
    // result lands beside them. This is the last step that can refuse, and success is reported
    // after it.
    if (!ReplaceFile(typeFolder, RecordName(sku), SignedRecordText(next, key), 0644, error))
        throw std::runtime_error("cannot write " + shown + ": " + error);
    out << "refreshed " << shown << " (" << sku << " " << version << ", " << DescribeSigning(next)
        << ")" << std::endl;
}

// An entry that names an image of the catalog but has no record: the
// updater refuses its releases until it has one.
void ReportMissingRecord(int typeFolder, const std::string& typePath, const std::string& sku,
                         std::ostream& err)
{
    ptree entry;
    try
    {
        entry = ReadCatalogEntry(typeFolder, sku + kEntryExtension,
                                 typePath + "/" + sku + kEntryExtension);
    }
    catch (const std::runtime_error&)
    {
        return;  // the export and the server name such an entry themselves
    }
    // MakeRecord refuses a permalink that is no catalog file, so advising the user to run it for
    // such an entry would lead nowhere.
    if (!IsCatalogFile(entry.get<std::string>("permalink", "")))
        return;
    err << "korvane-release: " << typePath << "/" << sku << kEntryExtension
        << " has no release record beside it, and updaters refuse its release until it has one: "
           "korvane-release record --sku "
        << sku << " makes it" << std::endl;
}

// "deltas from 1.1, 1.0, ", or nothing.
std::string DescribeDeltas(const Packages::ReleaseRecord& record)
{
    std::string text;
    for (const auto& delta : record.deltas)
        text += (text.empty() ? (record.deltas.size() == 1 ? "delta from " : "deltas from ")
                              : ", ") +
                delta.from;
    // The trailing comma lets the caller put the signing details straight after it, with or
    // without deltas: one delta gives "delta from 1.0, ".
    return text.empty() ? text : text + ", ";
}

// The name must end with the extension, which callers test first. Nothing is compared here: the
// length is simply cut off, and a name shorter than the extension would make the subtraction wrap.
std::string Without(const std::string& name, const std::string& extension)
{
    return name.substr(0, name.size() - extension.size());
}
}  // namespace

// Returns how many records or linked folders were refused, so 0 means that all records found were
// refreshed. A refused record is reported on err and the walk goes on to the next; a key or
// catalog that cannot be opened ends the whole run with an exception.
size_t RefreshRecords(const RecordOptions& options, std::ostream& out, std::ostream& err)
{
    const ReleasingKey key(options.key, options.previousKeys);
    const Descriptor catalog = OpenCatalog(options.catalog);
    size_t found = 0, refused = 0;
    for (const auto& type : Names(catalog.Get()))
    {
        const std::string typePath = options.catalog + "/" + type;
        struct stat status
        {
        };
        // "files" holds the images and deltas, not records. Links are let through this filter so
        // that they can be reported below instead of being passed over in silence.
        if (type == "files" ||
            fstatat(catalog.Get(), type.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !(S_ISDIR(status.st_mode) || S_ISLNK(status.st_mode)))
            continue;
        // O_NOFOLLOW makes this fail for a link even if it leads to a folder, so records outside
        // the catalog are not signed by way of one.
        const Descriptor folder(
            openat(catalog.Get(), type.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder.Valid())
        {
            if (S_ISLNK(status.st_mode))
            {
                err << "korvane-release: the catalog folder " << typePath
                    << " is a link; its records are not refreshed" << std::endl;
                // Counted as a refusal because records behind the link may be running out unseen,
                // and the returned count should not be 0 then.
                ++refused;
            }
            continue;
        }
        const auto names = Names(folder.Get());
        for (const auto& name : names)
        {
            // The sorted listing already tells whether the record exists, so no file is opened for
            // entries that have one. The test of the extension has to stay first, as Without
            // depends on it. This is a warning and does not add to the refused count.
            if (boost::ends_with(name, kEntryExtension) &&
                !std::binary_search(names.begin(), names.end(),
                                    RecordName(Without(name, kEntryExtension))))
                ReportMissingRecord(folder.Get(), typePath, Without(name, kEntryExtension), err);
            if (!boost::ends_with(name, Packages::kReleaseRecordSuffix))
                continue;
            ++found;
            // Each record has its own try block, so a single bad one does not keep those after it
            // from being renewed.
            try
            {
                RefreshOne(catalog.Get(), folder.Get(), typePath,
                           Without(name, Packages::kReleaseRecordSuffix), key, options.lifetime,
                           out);
            }
            catch (const std::runtime_error& error)
            {
                err << "korvane-release: not refreshed: " << error.what() << std::endl;
                ++refused;
            }
        }
    }
    // A catalog with nothing to refresh is taken for a mistake, such as a wrong folder. If a
    // linked folder was refused, the walk did find something, and the count is returned instead.
    if (found == 0 && refused == 0)
        throw std::runtime_error("the catalog " + options.catalog +
                                 " holds no release record to refresh (korvane-release writes "
                                 "one with every release; korvane-release record makes one)");
    return refused;
}

// Runs every check before anything is written, so a refusal leaves the existing record in place.
// The entry says what is released, the image supplies the hashes, and the package inside has to
// confirm both SKU and version.
void MakeRecord(const RecordOptions& options, std::ostream& out)
{
    // Comes first because the SKU becomes part of a file path below, where a slash or a leading
    // dot would lead somewhere else.
    if (!Packages::IsValidSku(options.sku))
        throw std::runtime_error("SKU \"" + Packages::ShownEntryName(options.sku) +
                                 "\" must be 1 to 64 letters, digits, '.', '_' or '-', not "
                                 "starting with '.'");
    const ReleasingKey key(options.key, options.previousKeys);
    const Descriptor catalog = OpenCatalog(options.catalog);
    const std::string entryFile = options.catalog + "/soft/" + options.sku + kEntryExtension;
    const ptree entry = ReadCatalogEntry(entryFile);
    if (entry.empty())
        throw std::runtime_error("there is no catalog entry " + entryFile +
                                 ": the record states the release that the entry announces; "
                                 "write the entry first");
    const std::string version = entry.get<std::string>("version", "");
    // The version is later turned into a number to compare it with the package and the deltas, so
    // it must be one that can be compared.
    if (!Packages::IsComparableVersion(version))
        throw std::runtime_error("the catalog entry " + entryFile + " has version \"" +
                                 Packages::ShownEntryName(version) +
                                 "\", which is not a version; correct the entry first");
    const std::string permalink = entry.get<std::string>("permalink", "");
    if (!IsCatalogFile(permalink))
        throw std::runtime_error("the catalog entry " + entryFile + " has the permalink \"" +
                                 Packages::ShownEntryName(permalink) +
                                 "\", which is no file of the catalog: the record is made from "
                                 "the image in its files/ folder");
    const std::string shown = "files/" + permalink;
    struct stat status
    {
    };
    // The size, the hash and the package are all taken through this one descriptor, so they
    // describe the same file even if its name is given to another meanwhile.
    const Descriptor image = OpenImage(catalog.Get(), permalink, entryFile, status);
    const auto announced = entry.get_optional<std::string>("size");
    // "size" may be left out, but if present it is compared as text: for a file of 1024 bytes
    // "1024" matches and "01024" does not.
    if (announced && *announced != std::to_string(status.st_size))
        throw std::runtime_error("the catalog entry " + entryFile + " has \"size\" " + *announced +
                                 " but " + shown + " has " + std::to_string(status.st_size) +
                                 " bytes; correct the entry (or leave \"size\" out)");

    const std::string imageSha256 = Packages::Sha256OfDescriptor(image.Get());
    // An empty digest signals a failed read, so errno has to be used before another call changes
    // it.
    if (imageSha256.empty())
        throw std::runtime_error("cannot read " + shown + ": " + std::strerror(errno));
    // The hash above has moved the descriptor's offset; ReadImagePackage rewinds it. The copy it
    // returns has no name, so it must stay open for the mapping that follows.
    ImagePackage package = ReadImagePackage(image.Get(), shown);
    Packages::MappedPackage mapped;
    Packages::PackageManifest manifest;
    std::string error;
    // The same chain as for a delta: map, read the manifest, then check the entries against it,
    // with the first failure's reason in error. A package that fails here never gets a record.
    if (!mapped.Map(package.copy.Get(), package.name, error) ||
        !Packages::ReadPackageManifest(mapped.Data(), mapped.Size(), manifest, error) ||
        !Packages::CheckManifestAgainstEntries(mapped.Data(), mapped.Size(), manifest, error))
        throw std::runtime_error(shown + ": its package " + package.name +
                                 " would be refused: " + error);
    // Catches an entry that points at the wrong image, for example one still naming the image of
    // the previous release after its version was raised.
    if (manifest.sku != options.sku ||
        Packages::VersionToNumber(manifest.version) != Packages::VersionToNumber(version))
        throw std::runtime_error(shown + ": its package " + package.name + " releases " +
                                 manifest.sku + " " + manifest.version + ", not " + options.sku +
                                 " " + version + " as the entry announces");

    Packages::ReleaseRecord record;
    record.sku = options.sku;
    record.version = version;
    record.image = {LeafOf(permalink), static_cast<int64_t>(status.st_size), imageSha256};
    record.package = {package.name, package.size, package.sha256};
    // Deltas keep the entry's order, and one that fails stops the whole record instead of being
    // left out.
    for (const auto& delta : EntryDeltas(entry, entryFile))
        record.deltas.push_back(RecordDelta(catalog.Get(), delta, options.sku, version, entryFile));
    // The record already in the catalog, if there is one, is read so that the new signing follows
    // from it. This must come before Replace overwrites that record.
    TakeNextSigning(record, ReadCatalogRecord(options.catalog, "soft", options.sku, key),
                    options.lifetime);
    const CatalogFolder soft(options.catalog, "soft", false);
    soft.Replace(RecordName(options.sku), SignedRecordText(record, key));
    out << "wrote " << soft.PathOf(RecordName(options.sku)) << " (" << options.sku << " "
        << version << ", image " << record.image.name << ", package " << package.name << ", "
        << DescribeDeltas(record) << DescribeSigning(record) << ")" << std::endl;
}

}  // namespace Korvane::Release
