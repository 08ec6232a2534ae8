/*
 * Builds a delta archive that turns an old release's files into a new one's, and refuses when it
 * would be too large or cannot express the change. A plan comes first from the two content lists;
 * then the old files are copied to a scratch file, patches are made into a second one, and the
 * manifest and archive are written from the settled plan. Path-keyed maps of spans tie the scratch
 * files to the plan. The order matters, since making patches can still turn a patch into a whole
 * file. Finally the finished archive is read back and applied to the same old copies.
 */
#include "korvane-release/DeltaWriter.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

#include "basictools/Descriptor.h"
#include "basictools/FileWrites.h"
#include "packages/FilePatch.h"
#include "packages/PackageArchive.h"
#include "packages/PackageFiles.h"
#include "packages/Sha256.h"

namespace Korvane::Release
{

namespace
{
using Kind = Packages::DeltaChange::Kind;
using ItemKind = PackageItem::Kind;

// 65536 bytes, the most of an entry's data that ReadEntry holds at once.
constexpr size_t kBlock = 1 << 16;
// What a tar entry costs beside its data and its name, at most: its header,
// the extended header (which every entry has, for its name's character set)
// and their padding.
constexpr uint64_t kEntryOverhead = 1536 + 512;

// An entry of that name and size, at most.
uint64_t EntryCost(const std::string& name, uint64_t size)
{
    // Tar stores data in blocks of 512 bytes, so sizes are rounded up: 1000 becomes 1024 and 0
    // stays 0. An entry with a 10-byte name and 1000 bytes of data is counted as 2048 + 512 + 1024
    // = 3584.
    const auto padded = [](uint64_t bytes) { return (bytes + 511) / 512 * 512; };
    return kEntryOverhead + padded(name.size() + 32) + padded(size);
}

// A part of a scratch file.
struct Span
{
    uint64_t offset = 0;
    uint64_t size = 0;
};

// The delta that the two releases' contents call for, before any patch is
// made: every file that differs is a patch for now.
struct Plan
{
    // Keyed by path, with folders kept apart. Being sorted, it also fixes the order of the
    // manifest's changes and of the patch numbers.
    std::map<std::string, Kind> changes;
    // Folders that the new release has and the old one lacks.
    std::set<std::string> folders;
    // Why no delta can be made; when it is set, the rest of the plan is incomplete and must not be
    // used.
    std::string refused;
};

// The delta has grown past its limit after made of the files to patch:
// making it stops there.
struct TooLarge
{
    // Thrown by MakePatches, also from inside its walk over the package, and turned by WriteDelta
    // into a refusal. Both numbers go into that message.
    size_t made = 0;
    size_t files = 0;
};

std::string Quoted(const std::string& path)
{
    return "\"" + Packages::ShownEntryName(path) + "\"";
}

// A file that exists only while its descriptor is open: in the catalog's
// own folder when its file system allows, else in the temporary folder.
Descriptor ScratchFile(int folder)
{
    // O_TMPFILE takes a folder and makes a file without a name in it, hence the "."; the space is
    // freed when the descriptor closes, also after an exception. O_EXCL keeps the file from being
    // given a name later.
    Descriptor file(openat(folder, ".", O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600));
    if (file.Valid())
        return file;
    const char* temporary = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset and leads to /tmp.
    file.Reset(open(temporary && *temporary ? temporary : "/tmp",
                    O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600));
    if (!file.Valid())
        throw std::runtime_error(std::string("cannot make a temporary file for the delta: ") +
                                 std::strerror(errno));
    return file;
}

bool Same(const PackageItem& a, const PackageItem& b)
{
    if (a.kind != b.kind)
        return false;
    if (a.kind == ItemKind::Link)
        return a.link == b.link;
    // Folders match by kind alone. For files the permissions count as well as the contents, so a
    // file whose mode alone changed still becomes a change.
    return a.kind == ItemKind::Folder || (a.sha256 == b.sha256 && a.permissions == b.permissions);
}

Plan PlanChanges(const DeltaSource& old, const DeltaSource& fresh)
{
    Plan plan;
    const PackageContents& before = *old.contents;
    for (const auto& [path, item] : *fresh.contents)
    {
        const auto was = before.find(path);
        const bool had = was != before.end();
        // A change has no form for a folder that becomes a file or link, or the reverse, so the
        // whole delta is refused. A file that becomes a link is fine: it is planned as a link.
        if (had && (was->second.kind == ItemKind::Folder) != (item.kind == ItemKind::Folder))
        {
            plan.refused = Quoted(path) + " is a " +
                           (item.kind == ItemKind::Folder ? "folder" : "file or link") + " in " +
                           fresh.manifest.version + " but not in " + old.manifest.version;
            return plan;
        }
        if (had && Same(was->second, item))
            continue;
        // A patch needs an old file to start from, so a path that is new or was a link goes whole,
        // as do sizes that FitsPatchMemory turns down. An empty new file goes whole too:
        // MakePatches passes item.size - 1 as the patch's limit, which would wrap around for size
        // 0.
        if (item.kind == ItemKind::Folder)
            plan.folders.insert(path);
        else if (item.kind == ItemKind::Link)
            plan.changes[path] = Kind::Link;
        else
            plan.changes[path] =
                had && was->second.kind == ItemKind::File && item.size > 0 &&
                        Packages::FitsPatchMemory(was->second.size, item.size)
                    ? Kind::Patch
                    : Kind::File;
    }
    // Paths that only the old release has are removed. Folders among them are passed over, so the
    // delta says nothing about a folder that the new release dropped.
    for (const auto& [path, item] : before)
        if (item.kind != ItemKind::Folder && fresh.contents->count(path) == 0)
            plan.changes[path] = Kind::Remove;
    return plan;
}

void ReadAt(int file, const Span& span, std::vector<unsigned char>& bytes)
{
    // The buffer takes exactly the span's size, so callers can reuse one vector for many files and
    // take its size as the file's.
    bytes.resize(span.size);
    for (uint64_t done = 0; done < span.size;)
    {
        // pread leaves the descriptor's own position alone. That matters because Append and
        // PatchWriter write to these scratch files one piece after another. It may also return
        // less than was asked for, hence the loop.
        const ssize_t got = pread(file, bytes.data() + done, span.size - done,
                                  static_cast<off_t>(span.offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        // A result of 0 is the end of the file before the span is full; without this case the loop
        // would not end.
        if (got <= 0)
            throw std::runtime_error(std::string("cannot read the delta's scratch file: ") +
                                     (got < 0 ? std::strerror(errno) : "it ended early"));
        done += static_cast<uint64_t>(got);
    }
}

// Reads the entry's data in blocks, handing each to use.
template <typename Use>
void ReadEntry(archive* reader, const std::string& shown, Use&& use)
{
    std::vector<unsigned char> buffer(kBlock);
    la_ssize_t got = 0;
    while ((got = archive_read_data(reader, buffer.data(), buffer.size())) > 0)
        use(buffer.data(), static_cast<size_t>(got));
    // The loop ends on 0 at the end of the entry and on a negative result for damage; without this
    // test a damaged entry would pass for a shorter file.
    if (got < 0)
        throw std::runtime_error(shown + " is damaged: " +
                                 Packages::ArchiveError(reader, "unreadable entry"));
}

void Append(int file, const void* data, size_t size)
{
    if (!WriteAll(file, static_cast<const char*>(data), size))
        throw std::runtime_error(std::string("cannot write the delta's scratch file: ") +
                                 std::strerror(errno));
}

// The old release's files that may be patched, copied out of its package
// once, in its order, so that each is read back whole when its patch is made.
std::map<std::string, Span> CopyOldFiles(const DeltaSource& old, const Plan& plan, int copy)
{
    std::map<std::string, Span> spans;
    uint64_t offset = 0;
    VisitPackageEntries(old.bytes, old.size, old.shown,
                        [&](const std::string& path, archive* reader, archive_entry* entry)
                        {
                            const auto change = plan.changes.find(path);
                            // Files that go whole or are removed need no old bytes, so only
                            // planned patches are copied.
                            if (change == plan.changes.end() || change->second != Kind::Patch ||
                                Packages::PayloadTypeOf(entry) != Packages::PayloadEntryType::File)
                                return;
                            // The size starts at 0 and grows with the data actually read, so the
                            // span fits what was written to the scratch file.
                            Span span{offset, 0};
                            ReadEntry(reader, old.shown,
                                      [&](const unsigned char* data, size_t size)
                                      {
                                          Append(copy, data, size);
                                          span.size += size;
                                      });
                            offset += span.size;
                            // If a name comes twice with 100 and then 50 bytes, its span ends as
                            // offset 100, size 50; the first 100 bytes stay in the scratch file
                            // unused.
                            spans[path] = span;  // the last entry of a name is the one installed
                        });
    return spans;
}

// What the delta's entries will take beside its patches.
uint64_t PlannedSize(const Plan& plan, const DeltaSource& source)
{
    const PackageContents& fresh = *source.contents;
    // The manifest: the shared members, the version it applies to, and a
    // line of each change.
    uint64_t manifest = Packages::FormatPackageManifest(source.manifest).size() + 256;
    // Each change is charged for its path twice over, besides a fixed sum, and this covers
    // removals too, which have no entry of their own in the archive.
    for (const auto& [path, kind] : plan.changes)
        manifest += 300 + 2 * path.size();
    uint64_t size = EntryCost(Packages::kManifestEntryName, manifest);
    for (const auto& path : plan.folders)
        size += EntryCost(path, 0);
    for (const auto& [path, kind] : plan.changes)
    {
        // Planned patches are left out, because their sizes are not known yet; MakePatches adds
        // each one as it is made. A link is charged for its target as well as its path, since both
        // are stored in headers.
        if (kind == Kind::File)
            size += EntryCost(path, fresh.at(path).size);
        else if (kind == Kind::Link)
            size += EntryCost(path, 0) + EntryCost(fresh.at(path).link, 0);
    }
    return size;
}

// Makes the patches, one file at a time, into patchFile; a patch that is not
// smaller than its file makes the file go whole.
std::map<std::string, Span> MakePatches(const DeltaSource& fresh, Plan& plan,
                                        const std::map<std::string, Span>& originals, int copies,
                                        int patchFile, uint64_t limit, int level, uint64_t& used)
{
    std::map<std::string, Span> patches;
    std::vector<unsigned char> original;
    uint64_t offset = 0;
    size_t files = 0, made = 0;
    // Counted before the walk, because the walk turns some patches into whole files and the
    // message needs the number that was planned.
    for (const auto& [path, kind] : plan.changes)
        files += kind == Kind::Patch ? 1 : 0;
    used = PlannedSize(plan, fresh);
    // If the whole files, links and folders alone pass the limit, no patch is attempted and the
    // refusal reports 0 made.
    if (used > limit)
        throw TooLarge{made, files};
    VisitPackageEntries(
        fresh.bytes, fresh.size, fresh.shown,
        [&](const std::string& path, archive* reader, archive_entry* entry)
        {
            const auto change = plan.changes.find(path);
            if (change == plan.changes.end() || change->second != Kind::Patch ||
                Packages::PayloadTypeOf(entry) != Packages::PayloadEntryType::File)
                return;
            const PackageItem& item = fresh.contents->at(path);
            // The span comes from CopyOldFiles, which must have run with this same plan; at()
            // throws if the old package gave no file of that path.
            ReadAt(copies, originals.at(path), original);
            // The patch may take at most one byte less than the file: for a file of 1000 bytes the
            // limit is 999. The writer appends to patchFile at its current position, which has to
            // equal offset here.
            Packages::PatchWriter writer(original.data(), original.size(), item.size, patchFile,
                                         item.size - 1, level);
            ReadEntry(reader, fresh.shown,
                      [&](const unsigned char* data, size_t size) { writer.Feed(data, size); });
            const Packages::PatchWriter::Outcome outcome = writer.Finish();
            if (outcome == Packages::PatchWriter::Outcome::Failed)
                throw std::runtime_error("cannot make the patch of " + Quoted(path) + ": " +
                                         writer.Error());
            // offset moves on only for a patch that is kept, so it is at once the start of the
            // next patch and the length of the useful part of patchFile.
            if (outcome == Packages::PatchWriter::Outcome::Made)
            {
                patches[path] = {offset, writer.Written()};
                offset += writer.Written();
                used += EntryCost(Packages::PatchEntryName(std::to_string(patches.size())),
                                  writer.Written());
            }
            else
            {
                // The plan itself is changed, so ManifestOf and WriteArchive later treat the path
                // as a whole file. What was written of the dropped patch is cut off and the
                // position set back; otherwise the next patch would not begin at the offset
                // recorded for it.
                change->second = Kind::File;
                used += EntryCost(path, item.size);
                if (ftruncate(patchFile, static_cast<off_t>(offset)) != 0 ||
                    lseek(patchFile, static_cast<off_t>(offset), SEEK_SET) < 0)
                    throw std::runtime_error(std::string("cannot write the delta's scratch file: ") +
                                             std::strerror(errno));
            }
            ++made;
            // Checked after each file, so that a delta that cannot fit stops early. The sum is an
            // estimate from above; WriteDelta measures the real archive afterwards.
            if (used > limit)
                throw TooLarge{made, files};
        });
    return patches;
}

// Must run after MakePatches, when the kinds in the plan are final. Besides the manifest it fills
// names, which maps a path to its patch's entry name and is what WriteArchive looks entries up by.
Packages::DeltaManifest ManifestOf(const DeltaSource& old, const DeltaSource& fresh,
                                   const Plan& plan, std::map<std::string, std::string>& names,
                                   DeltaCounts& counts)
{
    Packages::DeltaManifest manifest;
    manifest.release = fresh.manifest;
    manifest.appliesTo = old.manifest.version;
    counts.folders = plan.folders.size();
    for (const auto& [path, kind] : plan.changes)
    {
        Packages::DeltaChange change;
        change.path = path;
        change.kind = kind;
        if (kind == Kind::Remove)
            ++counts.removals;
        if (kind == Kind::Link)
        {
            change.link = fresh.contents->at(path).link;
            ++counts.links;
        }
        if (kind == Kind::Patch || kind == Kind::File)
        {
            const PackageItem& item = fresh.contents->at(path);
            change.size = item.size;
            change.sha256 = item.sha256;
            // The count goes up before it is used as the patch's number below, so the numbering
            // starts at 1.
            ++(kind == Kind::Patch ? counts.patches : counts.whole);
        }
        if (kind == Kind::Patch)
        {
            change.patch = Packages::PatchEntryName(std::to_string(counts.patches));
            // The digest of the old file that the patch was made from, so the manifest pins both
            // ends: this one before, sha256 after.
            change.fromSha256 = old.contents->at(path).sha256;
            names[path] = change.patch;
        }
        manifest.changes.push_back(std::move(change));
    }
    return manifest;
}

// The tar archive of the delta, written as korvane-release writes packages.
class DeltaArchive
{
public:
    // Entries are written by calling File and then Data until the announced size is reached;
    // Folder and Link need no data. Close must come last. The descriptor stays the caller's:
    // libarchive writes to it without closing it.
    DeltaArchive(int out, long long stamp) : writer_(archive_write_new()), stamp_(stamp)
    {
        archive_write_set_format_pax_restricted(writer_.get());
        archive_write_set_format_option(writer_.get(), "pax", "hdrcharset", "BINARY");
        // A delta of a small change is small: no padding to a 10 KiB record.
        archive_write_set_bytes_in_last_block(writer_.get(), 1);
        // If this throws, the destructor of the class does not run, but writer_ is already built
        // and frees the libarchive handle.
        if (archive_write_open_fd(writer_.get(), out) != ARCHIVE_OK)
            Fail("opening");
    }

    void Folder(const std::string& path, unsigned permissions)
    {
        Header(path, AE_IFDIR, permissions, 0, nullptr);
    }
    void Link(const std::string& path, const std::string& text)
    {
        Header(path, AE_IFLNK, 0777, 0, text.c_str());
    }
    void File(const std::string& path, unsigned permissions, uint64_t size)
    {
        Header(path, AE_IFREG, permissions, size, nullptr);
    }
    void Data(const void* data, size_t size, const std::string& path)
    {
        // A count below size means that not all of the data went in, so it is an error just like a
        // negative result.
        if (size > 0 && archive_write_data(writer_.get(), data, size) != static_cast<la_ssize_t>(size))
            Fail(path);
    }
    void Close()
    {
        // The end of the archive is written here. Leaving it to the destructor would lose any
        // error, such as a full disk.
        if (archive_write_close(writer_.get()) != ARCHIVE_OK)
            Fail("closing");
    }

private:
    struct WriterFree
    {
        void operator()(archive* writer) const { archive_write_free(writer); }
    };
    struct EntryFree
    {
        void operator()(archive_entry* entry) const { archive_entry_free(entry); }
    };

    void Header(const std::string& path, unsigned type, unsigned permissions, uint64_t size,
                const char* link)
    {
        std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
        archive_entry_set_pathname(entry.get(), path.c_str());
        // Owner and time are fixed, so the archive does not depend on who makes the delta or when,
        // apart from the stamp passed in.
        archive_entry_set_uid(entry.get(), 0);
        archive_entry_set_gid(entry.get(), 0);
        archive_entry_set_mtime(entry.get(), static_cast<time_t>(stamp_), 0);
        archive_entry_set_filetype(entry.get(), type);
        archive_entry_set_perm(entry.get(), permissions);
        // Only regular files carry data, so only they get a size.
        if (type == AE_IFREG)
            archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
        if (link)
            archive_entry_set_symlink(entry.get(), link);
        // Even a libarchive warning counts as a failure, since anything but ARCHIVE_OK ends the
        // delta.
        if (archive_write_header(writer_.get(), entry.get()) != ARCHIVE_OK)
            Fail(path);
    }

    [[noreturn]] void Fail(const std::string& what)
    {
        const char* reason = archive_error_string(writer_.get());
        throw std::runtime_error("cannot write the delta (" + what +
                                 "): " + (reason ? reason : "unknown error"));
    }

    std::unique_ptr<archive, WriterFree> writer_;
    long long stamp_;
};

void WriteArchive(const DeltaSource& fresh, const Plan& plan,
                  const Packages::DeltaManifest& manifest,
                  const std::map<std::string, std::string>& names,
                  const std::map<std::string, Span>& patches, int patchFile, int out,
                  long long stamp)
{
    DeltaArchive delta(out, stamp);
    const std::string text = Packages::FormatDeltaManifest(manifest);
    // The manifest goes in as the first entry; the rest follow in the order of the new package.
    delta.File(Packages::kManifestEntryName, 0644, text.size());
    delta.Data(text.data(), text.size(), Packages::kManifestEntryName);
    std::vector<unsigned char> patch;
    VisitPackageEntries(
        fresh.bytes, fresh.size, fresh.shown,
        [&](const std::string& path, archive* reader, archive_entry* entry)
        {
            // The contents must describe this very package, since at() throws for a path that they
            // lack.
            const PackageItem& item = fresh.contents->at(path);
            // An earlier entry of the name, of another kind, is not what lands.
            const Packages::PayloadEntryType type = Packages::PayloadTypeOf(entry);
            if ((type == Packages::PayloadEntryType::Folder) != (item.kind == ItemKind::Folder) ||
                (type == Packages::PayloadEntryType::Link) != (item.kind == ItemKind::Link))
                return;
            if (item.kind == ItemKind::Folder)
            {
                // Folders are looked up apart from the other changes; one that the old release
                // already has is left out.
                if (plan.folders.count(path))
                    delta.Folder(path, item.permissions);
                return;
            }
            const auto change = plan.changes.find(path);
            if (change == plan.changes.end())
                return;
            if (change->second == Kind::Link)
                delta.Link(path, item.link);
            if (change->second == Kind::File)
            {
                // The header announces the size from the contents before any data is read, and the
                // bytes are streamed from the new package without being held whole.
                delta.File(path, item.permissions, item.size);
                ReadEntry(reader, fresh.shown, [&](const unsigned char* data, size_t size)
                          { delta.Data(data, size, path); });
            }
            if (change->second == Kind::Patch)
            {
                // The patch's entry gives the patched file its permissions.
                const std::string& name = names.at(path);
                // Patches are fetched by path, not in sequence: MakePatches laid them out in
                // package order, while their numbers follow the sorted paths.
                ReadAt(patchFile, patches.at(path), patch);
                delta.File(name, item.permissions, patch.size());
                delta.Data(patch.data(), patch.size(), name);
            }
        });
    delta.Close();
}

// The delta read back as root reads it and applied to the old release's
// files: every patch and every whole file must give the new file.
void CheckAsRootApplies(int out, const Packages::DeltaManifest& written,
                        const std::map<std::string, Span>& originals, int copies)
{
    // The check works on the bytes that are in out, not on what was meant to be written, so a
    // fault in the writing shows as well.
    Packages::MappedPackage mapped;
    std::string error;
    if (!mapped.Map(out, "the delta", error))
        throw std::runtime_error("cannot read the delta back: " + error);
    Packages::DeltaManifest read;
    if (!Packages::ReadDeltaManifest(mapped.Data(), mapped.Size(), read, error) ||
        !Packages::CheckDeltaAgainstEntries(mapped.Data(), mapped.Size(), read, error))
        throw std::runtime_error("the delta would be refused: " + error);
    if (!(read == written))
        throw std::runtime_error("the delta's manifest does not read back as written");
    std::map<std::string, const Packages::DeltaChange*> byEntry;
    // Patches are found by their entry name and whole files by their path. The map points into
    // read.changes, which must therefore stay unchanged until the walk is over.
    for (const auto& change : read.changes)
        if (change.kind == Kind::Patch || change.kind == Kind::File)
            byEntry[change.kind == Kind::Patch ? change.patch : change.path] = &change;
    // The applier needs somewhere to write the patched file; only its verdict is wanted here, so
    // the bytes are thrown away.
    const Descriptor discard(open("/dev/null", O_WRONLY | O_CLOEXEC));
    std::vector<unsigned char> original;
    VisitPackageEntries(
        mapped.Data(), mapped.Size(), "the delta",
        [&](const std::string& name, archive* reader, archive_entry*)
        {
            const auto found = byEntry.find(name);
            // The manifest, the folders and the links have no contents to compare and are passed
            // over.
            if (found == byEntry.end())
                return;
            const Packages::DeltaChange& change = *found->second;
            if (change.kind == Kind::File)
            {
                Packages::Sha256 digest;
                ReadEntry(reader, "the delta", [&](const unsigned char* data, size_t size)
                          { digest.Add(data, size); });
                if (digest.HexDigest() != change.sha256)
                    throw std::runtime_error("the delta's copy of " + Quoted(change.path) +
                                             " is not the new file");
                return;
            }
            // The same old copy that the patch was made from. The applier is given the new file's
            // size and digest, so Finish fails if the result differs from it.
            ReadAt(copies, originals.at(change.path), original);
            Packages::PatchApplier applier(original.data(), original.size(), discard.Get(),
                                           {change.size, change.sha256});
            ReadEntry(reader, "the delta",
                      [&](const unsigned char* data, size_t size) { applier.Feed(data, size); });
            if (!applier.Finish())
                throw std::runtime_error("the patch of " + Quoted(change.path) +
                                         " does not give the new file: " + applier.Error());
        });
}
}  // namespace

// A delta that cannot or should not be made comes back with refused set, while failures throw. The
// caller has to look at refused before using out, which may already hold a complete archive that
// proved too large. out must be readable and seekable as well as writable, and empty at the start,
// because it is measured and mapped afterwards.
DeltaResult WriteDelta(const DeltaSource& old, const DeltaSource& fresh, int out, int scratch,
                       uint64_t limit, long long stamp, int level)
{
    DeltaResult result;
    Plan plan = PlanChanges(old, fresh);
    if (!plan.refused.empty())
    {
        result.refused = plan.refused;
        return result;
    }
    // Refused here, before any scratch file is made or package read, since making patches does not
    // alter the number of changes.
    if (plan.changes.size() > Packages::kMaxDeltaChanges)
    {
        result.refused = "it would change " + std::to_string(plan.changes.size()) +
                         " paths, more than a delta holds (" +
                         std::to_string(Packages::kMaxDeltaChanges) + ")";
        return result;
    }
    // The old files and the patches need separate files, because both are written by appending and
    // the first is still read while the second grows.
    const Descriptor copies = ScratchFile(scratch);
    const Descriptor patchFile = ScratchFile(scratch);
    const std::map<std::string, Span> originals = CopyOldFiles(old, plan, copies.Get());
    std::map<std::string, Span> patches;
    uint64_t used = 0;
    const std::string tooLarge =
        "it would be larger than the " + std::to_string(limit) + " bytes a delta may have (";
    // Only TooLarge is caught; other errors mean that something broke and go on to the caller.
    try
    {
        patches = MakePatches(fresh, plan, originals, copies.Get(), patchFile.Get(), limit, level,
                              used);
    }
    catch (const TooLarge& stopped)
    {
        // Said as soon as it is known: a release that changed every file
        // costs no more than the patches made until then.
        result.refused = tooLarge + "past them with " + std::to_string(stopped.made) + " of its " +
                         std::to_string(stopped.files) + " changed files patched)";
        return result;
    }
    std::map<std::string, std::string> names;
    result.manifest = ManifestOf(old, fresh, plan, names, result.counts);
    // The size is known exactly only now, when dropped patches have become whole files and the
    // patch names are set.
    if (Packages::FormatDeltaManifest(result.manifest).size() > Packages::kMaxDeltaManifestBytes)
    {
        result.refused = "its manifest would be larger than a delta's may be";
        return result;
    }
    WriteArchive(fresh, plan, result.manifest, names, patches, patchFile.Get(), out, stamp);
    // The position at the end is the archive's length, as long as out began empty.
    const off_t size = lseek(out, 0, SEEK_END);
    if (size < 0)
        throw std::runtime_error(std::string("cannot read the delta back: ") +
                                 std::strerror(errno));
    result.size = static_cast<uint64_t>(size);
    // The limit is applied again to the real size, since up to here it was held against an
    // estimate.
    if (result.size > limit)
    {
        result.refused = tooLarge + std::to_string(result.size) + " bytes)";
        return result;
    }
    // Last, because it needs the closed archive as well as the old copies, which vanish when this
    // function returns. A mismatch throws, so a result without a refusal has passed this check.
    CheckAsRootApplies(out, result.manifest, originals, copies.Get());
    return result;
}

}  // namespace Korvane::Release
