/*
 * Builds binary deltas from earlier releases of a SKU, found in the catalog's files folder, to the
 * package just made. MakeReleaseDeltas asks DeltaCandidates for the versions to start from, reads
 * the new package's contents once, and runs MakeOne for each version. MakeOne checks the old
 * package through ReadOldRelease, writes the delta and its signature into uncommitted replacement
 * files, and returns them with their record. The caller commits those files, so nothing here takes
 * its published name. A runtime_error or a refusal for one old version costs that delta alone and
 * is reported on the error stream.
 */
#include "korvane-release/ReleaseDeltas.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "basictools/FileMD5.h"
#include "basictools/FileWrites.h"
#include "korvane-release/PackageContents.h"
#include "packages/FilePatch.h"
#include "packages/PackageManifest.h"
#include "packages/PackageSignature.h"
#include "packages/Sha256.h"
#include "packages/VersionToNumber.h"
#include "sign-package/PackageSigning.h"

namespace Korvane::Release
{

// This also ends in ".pkg", so a published delta passes the suffix test in DeltaCandidates. For
// SKU A, "A_2.0_from_1.0.delta.pkg" leaves "2.0_from_1.0.delta" as its middle, which the version
// test there has to turn down.
const char* const kDeltaExtension = ".delta.pkg";

namespace
{
const char* const kPackageExtension = ".pkg";
const char* const kSignatureExtension = ".sig";

// An old release, read from files/ as korvane-release wrote it there.
struct OldRelease
{
    // Members are destroyed in reverse order: the contents go before the mapping they were read
    // from, and the mapping before its descriptor. Keep this order when adding fields.
    Descriptor file;
    Packages::MappedPackage mapped;
    Packages::PackageManifest manifest;
    PackageContents contents;
};

// A file of the folder itself: never through a link, never waiting on a
// FIFO; throws saying what stands at the name otherwise.
Descriptor OpenOwnFile(int folder, const std::string& name, struct stat& status)
{
    Descriptor file(openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.Valid())
        throw std::runtime_error("files/" + name + " " +
                                 (errno == ELOOP    ? "is a link"
                                  : errno == ENOENT ? "is missing"
                                                    : "cannot be read: " +
                                                          std::string(std::strerror(errno))));
    // Asked of the open descriptor, not of the name, so the file checked is the one read later
    // even if the name is replaced meanwhile. The filled status also gives the caller the size.
    if (fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode))
        throw std::runtime_error("files/" + name + " is not a file (a FIFO, a folder or a device)");
    return file;
}

std::string ReadSignature(int folder, const std::string& name)
{
    struct stat status
    {
    };
    const Descriptor file = OpenOwnFile(folder, name, status);
    std::string signature(Packages::kPackageSignatureSize, '\0');
    // The size must match exactly, since the read alone would accept a longer file and drop its
    // tail. A short read counts as a failure too.
    if (status.st_size != static_cast<off_t>(signature.size()) ||
        pread(file.Get(), signature.data(), signature.size(), 0) !=
            static_cast<ssize_t>(signature.size()))
        throw std::runtime_error("files/" + name + " is not a signature of " +
                                 std::to_string(signature.size()) + " bytes");
    return signature;
}

// Fills old step by step and throws at the first check that fails. The signature is verified over
// the mapped bytes before the manifest or contents are parsed, so the parsers see just what the
// releasing key has signed.
void ReadOldRelease(const DeltaRequest& request, const std::string& version, OldRelease& old)
{
    const int files = request.files->Get();
    const std::string name = request.sku + "_" + version + kPackageExtension;
    const std::string shown = "files/" + name;
    struct stat status
    {
    };
    old.file = OpenOwnFile(files, name, status);
    const std::string signature = ReadSignature(files, name + kSignatureExtension);
    std::string error;
    if (!old.mapped.Map(old.file.Get(), shown, error))
        throw std::runtime_error(error);
    // Whoever can write the catalog could leave an old package that the
    // maker never released; every path a delta leaves out would keep it.
    if (!request.key->SignedPackage(old.mapped.Data(), old.mapped.Size(), signature))
        throw std::runtime_error(shown + " is not signed by " + request.key->Described());
    if (!Packages::ReadPackageManifest(old.mapped.Data(), old.mapped.Size(), old.manifest, error) ||
        !Packages::CheckManifestAgainstEntries(old.mapped.Data(), old.mapped.Size(), old.manifest,
                                               error))
        throw std::runtime_error(shown + " would be refused: " + error);
    // The signature covers the package's bytes but not its file name, so a signed package copied
    // to another version's name is caught here. Versions are compared as numbers, which lets the
    // name and the manifest spell one version differently.
    if (old.manifest.sku != request.sku ||
        Packages::VersionToNumber(old.manifest.version) != Packages::VersionToNumber(version))
        throw std::runtime_error(shown + " releases " + old.manifest.sku + " " +
                                 old.manifest.version + ", not " + request.sku + " " + version);
    old.contents = ReadPackageContents(old.mapped.Data(), old.mapped.Size(), shown);
}

// A published name never gets other bytes: caches and mirrors keep what
// they once served under it.
void CheckSameBytesWhenSameName(int files, const std::string& name, int made)
{
    const Descriptor published(
        openat(files, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status
    {
    };
    // A missing name, a link or anything but a regular file counts as nothing published, so there
    // are no earlier bytes to conflict with.
    if (!published.Valid() || fstat(published.Get(), &status) != 0 || !S_ISREG(status.st_mode))
        return;
    if (Packages::Sha256OfDescriptor(published.Get()) == Packages::Sha256OfDescriptor(made))
        return;
    throw std::runtime_error("files/" + name +
                             " is already published with other bytes, which caches and "
                             "mirrors keep");
}

// Fails in two ways: it sets refused and returns an empty delta, or it throws. The caller must
// look at refused before using the result.
PublishedDelta MakeOne(const DeltaRequest& request, const DeltaSource& fresh,
                       const std::string& version, std::string& refused)
{
    OldRelease old;
    ReadOldRelease(request, version, old);
    // From here the old version is spelled as its manifest has it, in the delta's name and in the
    // record, whatever the package's file name says.
    const std::string name = DeltaName(request.sku, request.version, old.manifest.version);
    // Both names are tested before either file is created, and an unset nameTaken skips the test.
    for (const auto& taken : {name, name + kSignatureExtension})
    {
        refused = request.nameTaken ? request.nameTaken(taken) : std::string();
        if (!refused.empty())
            return {};
    }
    PublishedDelta published;
    published.package = std::make_unique<FileReplacement>(request.files->Get(), name);
    published.signature =
        std::make_unique<FileReplacement>(request.files->Get(), name + kSignatureExtension);
    request.files->Create(*published.package);
    request.files->Create(*published.signature);

    // Borrows the mapping and contents of old, which therefore has to live until WriteDelta
    // returns.
    const DeltaSource source{old.mapped.Data(), old.mapped.Size(),
                             "files/" + request.sku + "_" + version + kPackageExtension,
                             old.manifest, &old.contents};
    // The limit is a share of the disk image, not of the package, because the image is what users
    // download without a delta. An image of 10000001 bytes with a share of 0.5 gives 5000000.
    const auto limit = static_cast<uint64_t>(
        std::floor(static_cast<double>(request.imageSize) * request.maxShare));
    const int out = published.package->Get();
    // A level of 0 in the request stands for the default patch level.
    const DeltaResult result = WriteDelta(source, fresh, out, request.files->Get(), limit,
                                          request.stamp, request.level ? request.level
                                                                       : Packages::kPatchLevel);
    if (!result.refused.empty())
    {
        refused = result.refused;
        return {};
    }
    CheckSameBytesWhenSameName(request.files->Get(), name, out);

    // The delta is mapped back through the descriptor that wrote it, so the signature is made over
    // the bytes in the file.
    Packages::MappedPackage bytes;
    std::string error, signature;
    if (!bytes.Map(out, name, error))
        throw std::runtime_error(error);
    if (!Signing::SignBytes(request.key->File(), bytes.Data(), bytes.Size(), signature, error))
        throw std::runtime_error(error);
    // Called without a test, unlike nameTaken, so each request has to set it. It reports a bad
    // signature by throwing, which ends this delta before its signature is written.
    request.checkSignature(bytes.Data(), bytes.Size(), signature);
    if (!WriteAll(published.signature->Get(), signature.data(), signature.size()))
        throw std::runtime_error("cannot write the signature of " + name + ": " +
                                 std::strerror(errno));
    if (!FileMD5(out, published.md5))
        throw std::runtime_error("cannot read " + name + " back");
    published.record = {old.manifest.version,
                        {name, static_cast<int64_t>(bytes.Size()),
                         Packages::Sha256OfDescriptor(out)}};
    published.counts = result.counts;
    return published;
}
}  // namespace

std::string DeltaName(const std::string& sku, const std::string& version,
                      const std::string& from)
{
    // Versions hold no "_", so the name reads back one way only, and it
    // never ends as a full release's "SKU_V.pkg" does.
    return sku + "_" + version + "_from_" + from + kDeltaExtension;
}

std::vector<std::string> DeltaCandidates(int files, const std::string& sku,
                                         const std::string& version, size_t count)
{
    std::vector<std::pair<uint64_t, std::string>> found;
    // fdopendir takes over the descriptor it gets and closedir closes it, so it is given a
    // duplicate and the caller's folder stays open. If either call fails, the result is empty, as
    // when there are no old releases.
    DIR* listing = fdopendir(fcntl(files, F_DUPFD_CLOEXEC, 0));
    if (!listing)
        return {};
    const std::string prefix = sku + "_";
    const std::string suffix = kPackageExtension;
    const uint64_t newest = Packages::VersionToNumber(version);
    while (const dirent* entry = readdir(listing))
    {
        const std::string name = entry->d_name;
        // The length test comes first: it keeps the subtractions below from wrapping and leaves at
        // least one character for the version. For SKU A, "A_.pkg" has 6 characters, just prefix
        // plus suffix, and is skipped.
        if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const std::string middle =
            name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        if (!Packages::IsComparableVersion(middle))
            continue;
        const uint64_t number = Packages::VersionToNumber(middle);
        // Strictly older, so publishing a version again does not make a delta from that version to
        // itself.
        if (number < newest)
            found.emplace_back(number, middle);
    }
    closedir(listing);
    // Newest first; of two spellings of one version, the first by name.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b)
              { return a.first != b.first ? a.first > b.first : a.second < b.second; });
    std::vector<std::string> versions;
    for (const auto& [number, text] : found)
    {
        if (versions.size() == count)
            break;
        // Sorting put equal numbers side by side, so comparing with the last version kept is
        // enough to drop a second spelling. Dropped spellings do not use up the count.
        if (versions.empty() || Packages::VersionToNumber(versions.back()) != number)
            versions.push_back(text);
    }
    return versions;
}

std::vector<PublishedDelta> MakeReleaseDeltas(const DeltaRequest& request, std::ostream& err)
{
    std::vector<PublishedDelta> deltas;
    if (request.count == 0)
        return deltas;
    const std::vector<std::string> versions =
        DeltaCandidates(request.files->Get(), request.sku, request.version, request.count);
    if (versions.empty())
        return deltas;
    const std::string shown = request.sku + "_" + request.version + kPackageExtension;
    // Read once and shared by all the deltas, and not at all when there is no candidate. This
    // stands outside the try below: a new package that cannot be read ends the whole release.
    const PackageContents contents =
        ReadPackageContents(request.package->Data(), request.package->Size(), shown);
    const DeltaSource fresh{request.package->Data(), request.package->Size(), shown,
                            request.manifest, &contents};
    // A refused candidate is not replaced by an older one: with a count of 3 and one refusal, two
    // deltas are published, newest source first.
    for (const auto& version : versions)
    {
        std::string refused;
        try
        {
            PublishedDelta delta = MakeOne(request, fresh, version, refused);
            if (refused.empty())
            {
                deltas.push_back(std::move(delta));
                continue;
            }
        }
        catch (const std::runtime_error& error)
        {
            // An exception of another kind, such as std::bad_alloc, is not caught and ends the
            // release.
            refused = error.what();
        }
        err << "korvane-release: no delta from " << request.sku << " " << version << " to "
            << request.version << ": " << refused << "; its users download the full image"
            << std::endl;
    }
    return deltas;
}

}  // namespace Korvane::Release
