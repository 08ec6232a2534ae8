/*
 * Turns a delta package into staged files, after checking that the installed version is the one
 * the delta was made against. Stage drives the work: CheckInstalled runs before the archive is
 * opened and fills recorded_, where StagePatch later looks up each old file. Archive entries that
 * the delta names as patches go to StagePatch; the others go to the installation's StageEntry,
 * followed by CheckWholeFile where the delta names a whole file. UnchangedLinks and ReceiptEntries
 * combine the old receipt with the delta, and ReceiptEntries also needs what was staged, so it
 * belongs after Stage.
 */
#include "standins/DeltaStaging.h"

#include <archive.h>
#include <archive_entry.h>

#include <map>
#include <set>

#include "packages/FilePatch.h"
#include "packages/PackageArchive.h"
#include "packages/PackageManifest.h"

namespace Korvane::Tools
{

namespace
{
using Kind = Packages::DeltaChange::Kind;

// A patch is fed to the applier in blocks of at most this size, while the old file it applies to
// is held in memory.
constexpr size_t kReadBlock = 256 * 1024;

std::string Quoted(const std::string& path)
{
    return "\"" + Packages::ShownEntryName(path) + "\"";
}
}  // namespace

DeltaStaging::DeltaStaging(PayloadInstallation& installation, const Packages::DeltaManifest& delta,
                           const Packages::PackageReceipt& installed)
    : installation_(installation), delta_(delta), installed_(installed)
{
}

std::string DeltaStaging::NotInstalled(const Packages::ReceiptEntry& recorded,
                                       const std::string& how) const
{
    return Quoted(recorded.path) + " is not the " + (recorded.IsLink() ? "link" : "file") +
           " version " + installed_.version + " installed: " + how;
}

// The receipt must agree with the delta about every path it changes, and
// the target with the receipt: a delta states that what it does not name is
// unchanged, so it is only applied over what it was made against.
bool DeltaStaging::CheckInstalled(std::string& error)
{
    // The map holds pointers into installed_.files, which StagePatch still follows after this
    // method returns, so that list must not change while staging runs.
    auto& recorded = recorded_;
    for (const auto& entry : installed_.files)
        recorded[entry.path] = &entry;
    const std::string receipt = "the receipt of version " + installed_.version;
    std::set<std::string> changed;
    for (const auto& change : delta_.changes)
    {
        changed.insert(change.path);
        const auto found = recorded.find(change.path);
        const Packages::ReceiptEntry* entry = found == recorded.end() ? nullptr : found->second;
        // A patch needs an old regular file, so a path that is unlisted or recorded as a link is
        // refused. This also guarantees that entry is not null in the digest comparison that
        // follows.
        if (change.kind == Kind::Patch && (!entry || entry->IsLink()))
        {
            error = Quoted(change.path) + ": the delta patches a file that " + receipt +
                    " does not list";
            return false;
        }
        if (change.kind == Kind::Patch && entry->sha256 != change.fromSha256)
        {
            error = Quoted(change.path) + ": the delta patches the file whose SHA-256 is " +
                    change.fromSha256 + ", but " + receipt + " records " + entry->sha256;
            return false;
        }
        if (change.kind == Kind::Remove && !entry)
        {
            error = Quoted(change.path) + ": the delta removes what " + receipt + " does not list";
            return false;
        }
        if (change.kind == Kind::Remove)
            removed_.push_back(*entry);
        // A patch's old file is read once, when it is patched.
        if (!entry || change.kind == Kind::Patch)
            continue;
        // What reaches this point is a listed path whose change is not a patch, such as one
        // replaced whole or removed. A new path has no record to compare with and was skipped
        // above.
        const std::string how = installation_.DifferenceFromRecord(*entry, true);
        if (!how.empty())
        {
            error = NotInstalled(*entry, how);
            return false;
        }
    }
    // Unchanged files are not read: the delta carries them over as they are,
    // and what it carries over must at least be there.
    for (const auto& entry : installed_.files)
    {
        if (changed.count(entry.path))
            continue;
        const std::string how = installation_.DifferenceFromRecord(entry, false);
        if (!how.empty())
        {
            error = NotInstalled(entry, how);
            return false;
        }
    }
    return true;
}

bool DeltaStaging::Stage(int package, std::string& error)
{
    // Both calls fill error themselves. Nothing is read from the package until the installed files
    // have passed.
    if (!installation_.StartStaging(error) || !CheckInstalled(error))
        return false;
    // The two maps have different keys: patches is keyed by the name of the patch's entry in the
    // archive, files by the path of the file to install. Both point into delta_.changes.
    std::map<std::string, const Packages::DeltaChange*> patches, files;
    for (const auto& change : delta_.changes)
    {
        if (change.kind == Kind::Patch)
            patches[change.patch] = &change;
        if (change.kind == Kind::File)
            files[change.path] = &change;
    }
    const Packages::PackageReader reader = Packages::OpenPackageReader(package, error);
    if (!reader)
        return false;
    archive_entry* entry = nullptr;
    for (size_t index = 0;; ++index)
    {
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF)
        {
            installation_.StagingDone();
            return true;
        }
        // libarchive's codes fall with severity, so only ARCHIVE_FAILED and ARCHIVE_FATAL are
        // below ARCHIVE_WARN. An entry read with a mere warning is still used.
        if (status < ARCHIVE_WARN)
        {
            error = "damaged delta: " + Packages::ArchiveError(reader.get(), "unreadable entry");
            return false;
        }
        // libarchive may return null for a name it cannot convert, and a std::string must not be
        // built from null.
        const char* raw = archive_entry_pathname(entry);
        const std::string name = Packages::NormalEntryName(raw ? raw : "");
        if (index == 0)
        {
            if (name != Packages::kManifestEntryName)
            {
                error = std::string("the delta's first entry is not its ") +
                        Packages::kManifestEntryName;
                return false;
            }
            // The manifest's data is not read here: the changes come from delta_, and the next
            // header call skips over what was left unread.
            continue;
        }
        // A patch is read, never extracted; anything else in the patch
        // folder is refused by the payload's rules.
        const auto patch = patches.find(name);
        if (patch != patches.end())
        {
            if (archive_entry_filetype(entry) != AE_IFREG)
            {
                error = "the patch " + Quoted(name) + " is not a file";
                return false;
            }
            if (!StagePatch(reader.get(), entry, *patch->second, error))
                return false;
            continue;
        }
        if (!installation_.StageEntry(reader.get(), entry, error))
            return false;
        // This check must directly follow StageEntry, because CheckWholeFile looks only at the
        // item staged last.
        const auto file = files.find(name);
        if (file != files.end() && !CheckWholeFile(*file->second, error))
            return false;
    }
}

// The old file, as the receipt recorded it, patched into the tree: the
// patch's entry gives the new file its permissions and time, as a whole
// file's entry does.
bool DeltaStaging::StagePatch(archive* reader, archive_entry* entry,
                              const Packages::DeltaChange& change, std::string& error)
{
    // CheckInstalled found it in the receipt, with the patch's old digest.
    const Packages::ReceiptEntry* recorded = recorded_.at(change.path);
    std::string how;
    const Descriptor old = installation_.OpenInstalledFile(change.path, how);
    if (!old.Valid())
    {
        error = NotInstalled(*recorded, how);
        return false;
    }
    // The digest and the bytes come from the same read, so the bytes that pass the check below are
    // the very ones the patch is applied to.
    std::vector<unsigned char> bytes;
    std::string digest;
    if (!Packages::ReadPatchBase(old.Get(), bytes, digest, how))
    {
        error = Quoted(change.path) + " cannot be patched: " + how;
        return false;
    }
    // This closes the chain for a patched file: CheckInstalled compared the delta's old digest
    // with the receipt's, and here the receipt's is compared with the file on disk.
    if (digest != recorded->sha256)
    {
        error = NotInstalled(*recorded, "its SHA-256 is " + digest + ", not " + recorded->sha256);
        return false;
    }
    // The callback captures locals by reference and reads the archive's current entry, so it has
    // to run before this method returns and before the next header is read.
    const auto write = [&](int file, std::string& sha256, std::string& why)
    {
        Packages::PatchApplier applier(bytes.data(), bytes.size(), file,
                                       {change.size, change.sha256});
        std::vector<unsigned char> block(kReadBlock);
        la_ssize_t got = 0;
        // If Feed refuses a block, the loop ends with got still positive. The read error branch is
        // then passed over, and the reason comes from the applier through Finish and Error.
        while ((got = archive_read_data(reader, block.data(), block.size())) > 0)
            if (!applier.Feed(block.data(), static_cast<size_t>(got)))
                break;
        if (got < 0)
        {
            why = Quoted(change.path) +
                  ": damaged delta: " + Packages::ArchiveError(reader, "unreadable patch");
            return false;
        }
        // Finish holds the result to the manifest's size and SHA-256.
        if (!applier.Finish())
        {
            why = Quoted(change.path) + ": its patch does not apply: " + applier.Error();
            return false;
        }
        // Finish has already compared the result with this digest, so the manifest's value can be
        // handed on without hashing the file again.
        sha256 = change.sha256;
        return true;
    };
    return installation_.StageWrittenFile(change.path, archive_entry_perm(entry),
                                          archive_entry_mtime(entry), change.size, write, error);
}

// Compares the item staged last with the change that names it. The path and kind are tested first,
// since an entry may have staged nothing or something other than a file; only then does its digest
// count. The result is true exactly when error was left untouched.
bool DeltaStaging::CheckWholeFile(const Packages::DeltaChange& change, std::string& error) const
{
    const auto& items = installation_.Items();
    const bool staged = !items.empty() && items.back().path == change.path &&
                        items.back().kind == StagedItem::Kind::File;
    if (!staged)
        error = Quoted(change.path) + ": the delta's entry is not the file its manifest names";
    else if (items.back().sha256 != change.sha256)
        error = Quoted(change.path) + ": the delta's file has the SHA-256 " + items.back().sha256 +
                ", not " + change.sha256 + " as its manifest says";
    return staged && items.back().sha256 == change.sha256;
}

// Links that stay as they are have no entry in the delta, so they are taken from the receipt:
// those it lists whose path no change names.
Packages::PayloadLinks DeltaStaging::UnchangedLinks() const
{
    std::set<std::string> changed;
    for (const auto& change : delta_.changes)
        changed.insert(change.path);
    Packages::PayloadLinks links;
    for (const auto& entry : installed_.files)
        if (entry.IsLink() && !changed.count(entry.path))
            links[entry.path] = entry.link;
    return links;
}

// Builds the new version's list in three steps whose order matters: take the old entries, erase
// each changed path, then add what was staged. If a, b and c were installed and the delta patches
// b and removes c, the erasure leaves a, and the staged b joins it with its new record. Without
// the erasure, c would stay listed.
std::vector<Packages::ReceiptEntry> DeltaStaging::ReceiptEntries() const
{
    std::map<std::string, Packages::ReceiptEntry> entries;
    for (const auto& entry : installed_.files)
        entries[entry.path] = entry;
    for (const auto& change : delta_.changes)
        entries.erase(change.path);
    for (const auto& entry : installation_.ReceiptEntries())
        entries[entry.path] = entry;
    std::vector<Packages::ReceiptEntry> files;
    // The map keeps one entry for each path, so the list comes out sorted by path and without
    // duplicates.
    files.reserve(entries.size());
    for (auto& [path, entry] : entries)
        files.push_back(std::move(entry));
    return files;
}

}  // namespace Korvane::Tools
