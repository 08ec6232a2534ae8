/*
 * Reads the release record that the catalog holds for a SKU, derives the next serial and expiry
 * from it, and signs the new record as text. Reading goes from the catalog to the type folder to
 * the record, each opened beneath the one before, and a record is returned after its type, size,
 * signature, SKU and owner have passed. Absence is an empty optional, while a record that exists
 * but fails a check throws. TakeNextSigning has to run before SignedRecordText, because the serial
 * and the expiry are part of what is signed.
 */
#include "korvane-release/CatalogRecords.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "basictools/FileReplacement.h"
#include "packages/PackageManifest.h"

namespace Korvane::Release
{

namespace
{
// What the maker can do about a record that is not as the key signed it.
const char* const kRestore =
    "; nothing was written: a record is signed again only as the releasing key signed it, so "
    "restore it from a copy of your own (or, if the releasing key changed, give the earlier "
    "public key with --previous-keys); if someone else can write the catalog folder, make it "
    "yours alone";

// The reader's reason after "it": "it is not JSON", "its \"image\" has ...".
std::string It(const std::string& reason)
{
    // The test for an empty reason comes first, so that its first character is not looked at when
    // there is none.
    return (!reason.empty() && reason[0] == '"' ? "its " : "it ") + reason;
}
}  // namespace

std::string RecordName(const std::string& sku)
{
    return sku + Packages::kReleaseRecordSuffix;
}

std::optional<Packages::ReleaseRecord> ReadCatalogRecord(int folder, const std::string& shown,
                                                         const std::string& sku,
                                                         const ReleasingKey& key)
{
    const std::string name = RecordName(sku);
    const Descriptor file(
        openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // A missing file is the one failure here that means no earlier record. If others were taken
    // for absence too, a caller passing the result to TakeNextSigning would start again from
    // serial 1.
    if (!file.Valid() && errno == ENOENT)
        return std::nullopt;
    const std::string which = "the release record " + shown + " (SKU " + sku + ")";
    struct stat status
    {
    };
    // The checks ask the open descriptor and not the path, so the type, size and owner belong to
    // the very file that is read below, even if the name is replaced meanwhile.
    if (!file.Valid() || fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode))
        throw std::runtime_error(which + " is not a file (a link, a FIFO or a folder)" + kRestore);
    std::string text;
    // Checked before the read, so that an oversized file is not loaded into memory; a record of
    // exactly the limit still passes.
    if (status.st_size > static_cast<off_t>(Packages::kMaxReleaseRecordBytes))
        throw std::runtime_error(which + " was refused: it is larger than " +
                                 std::to_string(Packages::kMaxReleaseRecordBytes) + " bytes" +
                                 kRestore);
    if (!ReadWhole(file.Get(), text))
        throw std::runtime_error("cannot read " + which);
    Packages::ReleaseRecord record;
    std::string error;
    if (!key.ReadRecord(text, record, error))
        throw std::runtime_error(which + " was refused: " + It(error) + " (" + key.Described() +
                                 ")" + kRestore);
    // A properly signed record of one SKU can be copied under the file name of another; the
    // signature alone would not show that.
    if (record.sku != sku)
        throw std::runtime_error(which + " was refused: its \"sku\" is " +
                                 Packages::ShownEntryName(record.sku) + kRestore);
    // The key's signature says the maker signed the record once, not that it
    // is the latest: whoever can write the catalog can put an earlier one
    // back, which would then be signed again as the current release.
    if (status.st_uid != geteuid())
        throw std::runtime_error(which + " was refused: it was written by another user (uid " +
                                 std::to_string(status.st_uid) +
                                 "), who may have put an earlier record of yours back" + kRestore);
    return record;
}

std::optional<Packages::ReleaseRecord> ReadCatalogRecord(const std::string& catalog,
                                                         const std::string& type,
                                                         const std::string& sku,
                                                         const ReleasingKey& key)
{
    const Descriptor top(open(catalog.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top.Valid())
        return std::nullopt;  // the catalog folder's own check names the folder
    // Reading does not create the type folder. One that does not exist yet holds no record, so
    // ENOENT gives the same answer as a missing record file.
    const Descriptor folder = OpenFolderBeneath(top.Get(), type, false);
    if (!folder.Valid() && errno == ENOENT)
        return std::nullopt;
    // Any other failure must stop the signing, for a record may well exist behind it.
    if (!folder.Valid())
        throw std::runtime_error("the catalog folder " + catalog + "/" + type +
                                 " cannot be read: " +
                                 (errno == ELOOP || errno == ENOTDIR ? "it is a link or no folder"
                                                                     : std::strerror(errno)) +
                                 "; nothing was written");
    return ReadCatalogRecord(folder.Get(), catalog + "/" + type + "/" + RecordName(sku), sku, key);
}

void TakeNextSigning(Packages::ReleaseRecord& record,
                     const std::optional<Packages::ReleaseRecord>& previous, int64_t lifetime)
{
    // The highest serial is refused before the addition, since an unsigned value would wrap to 0.
    // With no previous record the serial is 1; after serial 7 it is 8.
    if (previous && previous->serial == UINT64_MAX)
        throw std::runtime_error("the release record of " + record.sku +
                                 " has the highest serial a record can carry");
    record.serial = previous ? previous->serial + 1 : 1;
    // Counted in seconds from the moment of this call: a lifetime of 86400 expires one day from
    // now.
    record.expires = static_cast<int64_t>(std::time(nullptr)) + lifetime;
}

std::string SignedRecordText(const Packages::ReleaseRecord& record, const ReleasingKey& key)
{
    std::string text, error;
    if (!Packages::SignReleaseRecord(record, key.Get(), text, error))
        throw std::runtime_error("the release record of " + record.sku + ": " + error);
    // Read back as the updater and root read it, so that no record is
    // published that they would refuse for its form.
    Packages::ReleaseRecord read;
    // This is the same ReadRecord that ReadCatalogRecord uses, so the next signing can read the
    // record too. The comparison also catches a value that the text form dropped or changed.
    if (!key.ReadRecord(text, read, error) || !(read == record))
        throw std::runtime_error("the release record of " + record.sku +
                                 " does not read back as written" +
                                 (error.empty() ? "" : ": " + It(error)) + "; nothing was written");
    return text;
}

std::string DescribeSigning(const Packages::ReleaseRecord& record)
{
    return "serial " + std::to_string(record.serial) + ", expires " +
           Packages::FormatUtcTime(record.expires);
}

}  // namespace Korvane::Release
