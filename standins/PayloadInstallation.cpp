/*
 * Installs a package's payload in two phases: everything is first written to a private tree inside
 * the target, then moved to its place by renames. Staging fills items_ with the path, kind, mode
 * and hash or link text of what was written, and the checks, the moves and the receipt entries all
 * work from that list. The expected order is leftovers, staging, checks, moves, removal of dropped
 * files, then Commit. Changes to the target's files are written to a journal before they are made,
 * so destroying the object without Commit rolls them back. Paths are walked through descriptors,
 * one component at a time.
 */
#include "standins/PayloadInstallation.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "basictools/Descriptor.h"
#include "basictools/FileWrites.h"
#include "packages/PackageArchive.h"
#include "packages/PackageManifest.h"
#include "packages/PayloadRules.h"
#include "packages/Sha256.h"
#include "standins/PackageStaging.h"

namespace Korvane::Tools
{

// Ends the name under which KeepBeside leaves a user's changed file. For a.conf the first choice
// is a.conf.korvane-save, and when that is taken a.conf.korvane-save.1, then .2 and so on.
const char* const kKeptSuffix = ".korvane-save";

namespace
{
// Hidden names in a target folder on another file system than the tree: a
// new file before its rename, and the old one kept until the receipt.
const std::string kNewPrefix = kHiddenCopyPrefix;
const std::string kAsidePrefix = ".korvane-old-";
}  // namespace

namespace
{
// Files are read, hashed and copied in pieces of this size, 262144 bytes, so memory use does not
// grow with the size of a payload file.
constexpr size_t kCopyBlock = 256 * 1024;

using Packages::PathComponents;

// "usr/bin/x" gives "usr/bin" and "x" gives an empty string. Callers take the empty string as the
// root folder itself, so they must not put a slash after it when they join paths.
std::string ParentOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Also used on the absolute tree_ path, where it yields the tree's own name within the staging
// folder.
std::string NameOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Quoted(const std::string& path)
{
    return "\"" + path + "\"";
}

// Opens the folder at relative below root, one component at a time and never
// through a link. With create, missing folders are made (mode 0755) and
// their paths are reported to made. On failure the reason names the
// component that stopped the walk.
Descriptor OpenFolderBeneath(int root, const std::string& relative, bool create,
                             std::vector<std::string>* made, std::string& reason)
{
    // The walk starts from a duplicate, so the caller's root stays open when current is replaced
    // or dropped. An empty relative path returns this duplicate of root.
    Descriptor current(fcntl(root, F_DUPFD_CLOEXEC, 0));
    std::string walked;
    for (const std::string& part : PathComponents(relative))
    {
        walked += walked.empty() ? part : "/" + part;
        int next =
            openat(current.Get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create)
        {
            // A failed mkdirat is not reported here, because the open that follows decides. If
            // another process made the folder in the meantime, the open succeeds and the folder is
            // left out of made, which lists just what this walk created.
            if (mkdirat(current.Get(), part.c_str(), 0755) == 0 && made)
                made->push_back(walked);
            next = openat(current.Get(), part.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0)
        {
            // With O_DIRECTORY and O_NOFOLLOW a link in the path can show up as either of these
            // two errors, and a plain file gives ENOTDIR, so both get the same message.
            reason = (errno == ELOOP || errno == ENOTDIR)
                         ? Quoted(walked) + " is not a folder"
                         : "cannot open " + Quoted(walked) + ": " + std::strerror(errno);
            return Descriptor();
        }
        current = Descriptor(next);
    }
    return current;
}

// What root gives a file or folder that a package creates: the package's
// permissions without set-id bits and without write for group and others,
// whatever mode the maker's build left (a payload made under umask 000
// would otherwise open root's PATH to every local user).
mode_t InstalledMode(mode_t packaged)
{
    // For example 0777 becomes 0755, 04755 becomes 0755 and 0664 becomes 0644, while a stricter
    // 0600 stays as it is.
    return packaged & 0755;
}

// Removes the entry name of folder, and everything below it however deep.
// Only one folder is held open at a time and the way back up is by "..",
// checked against the folder that was left, so neither PATH_MAX nor the limit
// of open descriptors bounds the depth.
bool RemoveBeneath(int folder, const std::string& name)
{
    // Removing without AT_REMOVEDIR is tried first: it takes files and links at once, and Linux
    // answers EISDIR for a folder, which is what leads into the walk below. A name that is already
    // gone counts as removed.
    if (unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT)
        return true;
    if (errno != EISDIR)
        return false;
    // One step of the way down: the folder entered, and the identity of the folder it was found
    // in, against which the way back up is compared.
    struct Level
    {
        std::string name;  // in the folder above
        dev_t device;
        ino_t inode;  // of the folder above
    };
    // Device and inode together tell one folder from another for as long as it exists; a path
    // would not notice that a folder had been moved.
    const auto identity = [](int fd, dev_t& device, ino_t& inode)
    {
        struct stat status
        {
        };
        if (fstat(fd, &status) != 0)
            return false;
        device = status.st_dev;
        inode = status.st_ino;
        return true;
    };
    std::vector<Level> levels;
    Level top{name, 0, 0};
    if (!identity(folder, top.device, top.inode))
        return false;
    Descriptor current(
        openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!current.Valid())
        return false;
    levels.push_back(top);
    // Each pass clears the current folder of non-folders until it meets a subfolder, and then
    // descends. A pass that meets none climbs one level and removes the folder just emptied. For a
    // with file f and folder b holding g: unlink f, enter b, unlink g, climb and remove b, list a
    // again, climb and remove a. The stack is then empty and the loop ends.
    while (!levels.empty())
    {
        // closedir closes the descriptor that the stream was made from, so the stream gets a
        // duplicate and current stays usable for the openat calls below.
        DIR* listing = fdopendir(fcntl(current.Get(), F_DUPFD_CLOEXEC, 0));
        if (!listing)
            return false;
        std::string below;
        bool failed = false;
        while (const dirent* entry = readdir(listing))
        {
            const std::string child = entry->d_name;
            if (child == "." || child == "..")
                continue;
            if (unlinkat(current.Get(), child.c_str(), 0) == 0 || errno == ENOENT)
                continue;
            if (errno == EISDIR)
                below = child;
            else
                failed = true;
            // Reading stops at the first subfolder or failure. The other entries are found when
            // this folder is opened and listed again after the subfolder is gone.
            break;
        }
        closedir(listing);
        if (failed)
            return false;
        if (!below.empty())
        {
            Level level{below, 0, 0};
            Descriptor next(openat(current.Get(), below.c_str(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            // The identity stored with the level is that of current, the folder being left, and so
            // it must be taken before current is replaced.
            if (!next.Valid() || !identity(current.Get(), level.device, level.inode))
                return false;
            levels.push_back(level);
            current = std::move(next);
            continue;
        }
        const Level done = levels.back();
        levels.pop_back();
        // Above the topmost level lies the caller's folder, so that one is duplicated and not
        // looked up through "..".
        Descriptor up(levels.empty() ? fcntl(folder, F_DUPFD_CLOEXEC, 0)
                                     : openat(current.Get(), "..",
                                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        dev_t device = 0;
        ino_t inode = 0;
        // The identities are compared before the removal. If the emptied folder was moved
        // elsewhere meanwhile, ".." leads to a different parent, and the walk stops there without
        // removing anything by name in it.
        if (!up.Valid() || !identity(up.Get(), device, inode) || device != done.device ||
            inode != done.inode || unlinkat(up.Get(), done.name.c_str(), AT_REMOVEDIR) != 0)
            return false;
        current = std::move(up);
    }
    return true;
}
}  // namespace

// Nothing is opened or created yet; PrepareTree does that. The budget is kept as a plain pointer
// and must outlive this object; null means that space is not accounted for. stagingRoot_ is built
// from the member target_, so target_ has to be declared before it.
PayloadInstallation::PayloadInstallation(std::string target, SpaceBudget* budget)
    : target_(std::move(target)), budget_(budget), stagingRoot_(target_ + "/" + kStagingFolderName)
{
}

// Books bytes on the tree's file system before they are written. The budget's reason is worded to
// continue the sentence begun here, and an empty entry makes the staging tree its subject. Without
// a budget the request is granted.
bool PayloadInstallation::TakeSpace(uint64_t bytes, const std::string& entry, std::string& error)
{
    std::string why;
    if (!budget_ || budget_->Take(treeFd_, target_, bytes, why))
        return true;
    error = (entry.empty() ? "the staging tree " : "extracting entry " + Quoted(entry) + " ") + why;
    return false;
}

// The order matters: the rollback needs the journal and the files set aside in the tree, so it
// runs before RemoveTree, and both descriptors must still be open for it. After Commit, or when
// MoveIntoPlace did not get as far as starting the journal, there is nothing to roll back.
PayloadInstallation::~PayloadInstallation()
{
    if (journalStarted_ && !committed_)
        InstallJournal::RollBack(targetFd_, treeFd_);
    RemoveTree();
    if (targetFd_ >= 0)
        close(targetFd_);
}

// Has to come before MoveIntoPlace, which puts path and text in the journal ahead of the first
// change. With an empty path no receipt step is recorded.
void PayloadInstallation::SetReceipt(std::string path, std::string text)
{
    receiptPath_ = std::move(path);
    receiptText_ = std::move(text);
}

// Setting committed_ first turns off the destructor's rollback. Finish works on the tree's
// journal, so Commit has to run while the tree still exists. After it the old files set aside are
// no longer kept for an undo.
void PayloadInstallation::Commit()
{
    committed_ = true;
    if (journalStarted_)
        InstallJournal::Finish(targetFd_, treeFd_);
}

// Resets treeFd_ and tree_, so a second call finds no tree to remove. The final rmdir is allowed
// to fail: a staging folder that still holds another tree is not empty and stays.
void PayloadInstallation::RemoveTree()
{
    if (treeFd_ >= 0)
        close(treeFd_);
    treeFd_ = -1;
    if (!tree_.empty())
    {
        // A payload path longer than PATH_MAX staged fine through descriptors
        // and must go the same way.
        const Descriptor staging(
            open(stagingRoot_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (staging.Valid())
            RemoveBeneath(staging.Get(), NameOf(tree_));
    }
    tree_.clear();
    // The staging folder goes too once no tree is left in it, so that a
    // finished installation leaves nothing of its own in the target.
    rmdir(stagingRoot_.c_str());
}

// Treats everything in the staging folder as left by an earlier run, so it has to be called before
// this object makes its own tree there. With no staging folder to examine there is nothing to undo
// and the result is success.
bool PayloadInstallation::RemoveLeftovers(std::string& error)
{
    struct stat status
    {
    };
    if (lstat(stagingRoot_.c_str(), &status) != 0)
        return true;
    const Descriptor staging(
        open(stagingRoot_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // The kind and owner are checked by path first and the owner again through the open
    // descriptor. The second check holds for the very folder whose entries are then removed, even
    // if the name was changed between the two calls.
    if (!S_ISDIR(status.st_mode) || status.st_uid != geteuid() || !staging.Valid() ||
        fstat(staging.Get(), &status) != 0 || status.st_uid != geteuid())
    {
        error = stagingRoot_ + " is not the installer's staging folder";
        return false;
    }
    std::vector<std::string> trees;
    // The names are collected before anything is removed, because deleting entries while readdir
    // is under way can disturb what it returns.
    if (DIR* listing = fdopendir(fcntl(staging.Get(), F_DUPFD_CLOEXEC, 0)))
    {
        while (const dirent* entry = readdir(listing))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                trees.emplace_back(entry->d_name);
        closedir(listing);
    }
    // A killed installation may have changed the target half-way: its
    // journal is undone, or finished if its receipt was written, before its
    // tree goes.
    const Descriptor target(open(target_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const auto& tree : trees)
    {
        const Descriptor leftover(
            openat(staging.Get(), tree.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // When recovery fails the tree is left in place, since it holds the journal and the old
        // files that another attempt needs. A stray plain file cannot be opened as a folder here;
        // it has no journal and is just removed.
        if (target.Valid() && leftover.Valid() &&
            !InstallJournal::Recover(target.Get(), leftover.Get()))
        {
            error = "cannot undo what an interrupted installation changed (" + stagingRoot_ + "/" +
                    tree + ")";
            return false;
        }
        RemoveBeneath(staging.Get(), tree);
    }
    return true;
}

// Each resource is stored in its member as soon as it exists, so after a failure half-way the
// destructor still closes the descriptors and removes the tree.
bool PayloadInstallation::PrepareTree(std::string& error)
{
    targetFd_ = open(target_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (targetFd_ < 0)
    {
        error = "cannot open the target " + target_ + ": " + std::strerror(errno);
        return false;
    }
    if (!PreparePrivateFolder(stagingRoot_, error))
        return false;
    // mkdtemp replaces the six X in the string itself, which is why it needs a writable copy, and
    // makes the folder with mode 0700.
    std::string tree = stagingRoot_ + "/install-XXXXXX";
    if (!mkdtemp(tree.data()))
    {
        error = "cannot make a staging tree in " + stagingRoot_ + ": " + std::strerror(errno);
        return false;
    }
    tree_ = tree;
    treeFd_ = open(tree_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat status
    {
    };
    if (treeFd_ < 0 || fstat(treeFd_, &status) != 0)
    {
        error = "cannot open the staging tree " + tree_;
        return false;
    }
    // Remembered so that MoveItem and LinkAside can tell whether a place lies on the tree's file
    // system, where rename and hard links work, or on another one mounted below the target.
    device_ = status.st_dev;
    // The staging folder and the tree are folders of their own.
    return !budget_ || TakeSpace(2 * budget_->BlockSize(treeFd_), {}, error);
}

// Entry for callers that have no archive to unpack: they add their files with StageWrittenFile and
// end with StagingDone.
bool PayloadInstallation::StartStaging(std::string& error)
{
    return PrepareTree(error);
}

// The && matters: the package is opened after the tree is ready, and a failure in PrepareTree
// keeps its own message in error.
bool PayloadInstallation::Stage(const unsigned char* bytes, size_t size, std::string& error)
{
    return PrepareTree(error) &&
           StageEntries(Packages::OpenPackageReader(bytes, size, error), error);
}

bool PayloadInstallation::Stage(int package, std::string& error)
{
    return PrepareTree(error) && StageEntries(Packages::OpenPackageReader(package, error), error);
}

bool PayloadInstallation::StageEntries(Packages::PackageReader reader, std::string& error)
{
    // An empty reader means that opening the package failed. The opening call was given the same
    // error string, so nothing is added to it here.
    if (!reader)
        return false;
    archive_entry* entry = nullptr;
    for (size_t index = 0;; ++index)
    {
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF)
        {
            StagingDone();
            return true;
        }
        // libarchive's codes fall with severity, so this stops on ARCHIVE_FAILED and
        // ARCHIVE_FATAL, while an entry that only carries a warning is still staged.
        if (status < ARCHIVE_WARN)
        {
            error = "damaged package: " + Packages::ArchiveError(reader.get(), "unreadable entry");
            return false;
        }
        const char* raw = archive_entry_pathname(entry);
        // The first entry has to be the manifest. It is checked by name and skipped, so it does
        // not reach items_ and is not installed.
        if (index == 0)
        {
            if (!raw || std::string(raw) != Packages::kManifestEntryName)
            {
                error = std::string("the package's first entry is not its ") +
                        Packages::kManifestEntryName;
                return false;
            }
            continue;
        }
        if (!StageEntry(reader.get(), entry, error))
            return false;
    }
}

// The folder in the tree that the entry goes into, made on the way when
// missing, after the budget gave room for the entry's own block and the
// folders' blocks.
Descriptor PayloadInstallation::StagedParent(const std::string& name, const std::string& shown,
                                             std::string& error)
{
    // Its inode or folder block, the partial last block of its data, and a
    // block for each folder that has to be made on the way.
    uint64_t blocks = 1;
    std::string walked;
    for (const auto& part : PathComponents(ParentOf(name)))
    {
        walked += walked.empty() ? part : "/" + part;
        // Folders already in the tree cost nothing. For usr/share/a/x with only usr staged, blocks
        // is 1 + 2 = 3, which is 12288 bytes with blocks of 4096.
        blocks += stagedFolders_.count(walked) ? 0 : 1;
    }
    // Space is asked for before the walk creates anything, so a refused entry leaves no new
    // folders behind.
    if (budget_ && !TakeSpace(blocks * budget_->BlockSize(treeFd_), shown, error))
        return Descriptor();
    std::vector<std::string> made;
    Descriptor parent = OpenFolderBeneath(treeFd_, ParentOf(name), true, &made, error);
    // Folders made on the way are recorded even if the walk then failed. They enter items_ ahead
    // of the entry that needed them, so MoveIntoPlace makes a folder before it fills it. Until an
    // entry of their own arrives they have mode 0755 and stay in implicitFolders_.
    for (const auto& folder : made)
    {
        items_.push_back({folder, StagedItem::Kind::Folder, 0755, {}, {}});
        implicitFolders_.insert(folder);
        stagedFolders_.insert(folder);
    }
    if (!parent.Valid())
        error = "entry " + Quoted(shown) + " goes through something that is not a folder: " + error;
    return parent;
}

// Stages a file whose bytes come from a callback: write fills the open file and sets the hash that
// later goes into the receipt. The path does not pass the checks StageEntry makes, so it must
// already be a normal relative one. The space booked is size, so size has to cover what write
// produces.
bool PayloadInstallation::StageWrittenFile(const std::string& path, mode_t mode, time_t modified,
                                           uint64_t size, const FileWriter& write,
                                           std::string& error)
{
    const Descriptor parent = StagedParent(path, path, error);
    if (!parent.Valid())
        return false;
    if (!TakeSpace(size, path, error))
        return false;
    // O_EXCL refuses a path that is already staged. The file is private to its owner until its
    // content is complete, and takes its final mode afterwards.
    const Descriptor file(openat(parent.Get(), NameOf(path).c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.Valid())
    {
        error = "entry " + Quoted(path) + " cannot be staged: " + std::strerror(errno);
        return false;
    }
    StagedItem item{path, StagedItem::Kind::File, InstalledMode(mode), {}, {}};
    if (!write(file.Get(), item.sha256, error))
        return false;
    // The time is set after the last write, since writing would change it again. UTIME_OMIT leaves
    // the access time alone, and a failure here does not stop the staging.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {modified, 0}};
    futimens(file.Get(), times);
    if (fchmod(file.Get(), item.mode) != 0)
    {
        error = "entry " + Quoted(path) + " cannot be staged: " + std::strerror(errno);
        return false;
    }
    items_.push_back(item);
    return true;
}

// Tells the budget that the tree is complete. StageEntries calls it at the end of the archive;
// after StageWrittenFile it is left to the caller.
void PayloadInstallation::StagingDone()
{
    if (budget_)
        budget_->Settle();
}

bool PayloadInstallation::StageEntry(archive* reader, archive_entry* entry, std::string& error)
{
    const char* raw = archive_entry_pathname(entry);
    const std::string shown = raw ? raw : "";
    // The refusal text doubles as the verdict: empty means accepted. This comes before anything is
    // created, and an entry without a name is judged as an empty one.
    error = Packages::PayloadEntryRefusal(shown, Packages::PayloadTypeOf(entry),
                                          Packages::LinkTextOf(entry));
    if (!error.empty())
        return false;
    // From here on name is used for paths and for items_, while shown, the spelling in the
    // package, is used for messages.
    const std::string name = Packages::NormalEntryName(shown);
    const Descriptor parent = StagedParent(name, shown, error);
    if (!parent.Valid())
        return false;
    const std::string base = NameOf(name);
    StagedItem item{name, StagedItem::Kind::File, InstalledMode(archive_entry_perm(entry)), {}, {}};
    switch (archive_entry_filetype(entry))
    {
        case AE_IFDIR:
        {
            item.kind = StagedItem::Kind::Folder;
            // The tree's folder needs owner access so that entries can be created in it. A
            // packaged 0555 is staged as 0755, but item.mode keeps 0555, and MoveItem applies that
            // to a folder it makes in the target.
            if (mkdirat(parent.Get(), base.c_str(), item.mode | 0700) == 0)
            {
                stagedFolders_.insert(name);
                break;
            }
            // A folder made earlier on the way to an entry below it takes the
            // mode its own entry gives it.
            for (auto& earlier : items_)
            {
                // erase succeeds once per implicit folder. After usr/bin/x, an entry usr/bin with
                // 0750 sets that mode; another entry for usr/bin finds nothing left to erase and
                // is refused as a repeat.
                if (earlier.path == name && earlier.kind == StagedItem::Kind::Folder &&
                    implicitFolders_.erase(name))
                {
                    earlier.mode = item.mode;
                    // Returns without reaching the push_back below, because the folder is already
                    // in items_ and would otherwise be listed twice.
                    return true;
                }
            }
            error = "entry " + Quoted(shown) + " appears twice or lies under a file";
            return false;
        }
        case AE_IFLNK:
        {
            item.kind = StagedItem::Kind::Link;
            // The text is stored as it stands. Where it leads is judged in Check, once the other
            // links of the package are known.
            item.link = Packages::LinkTextOf(entry);
            if (symlinkat(item.link.c_str(), parent.Get(), base.c_str()) != 0)
            {
                error = "entry " + Quoted(shown) + " cannot be staged: " + std::strerror(errno);
                return false;
            }
            break;
        }
        // Whatever passed the refusal above and is neither folder nor link is written as a regular
        // file.
        default:
        {
            const Descriptor file(openat(parent.Get(), base.c_str(),
                                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                         0600));
            if (!file.Valid())
            {
                error = "entry " + Quoted(shown) + " cannot be staged: " + std::strerror(errno);
                return false;
            }
            Packages::Sha256 hash;
            std::vector<char> buffer(kCopyBlock);
            for (;;)
            {
                const la_ssize_t got = archive_read_data(reader, buffer.data(), buffer.size());
                if (got == 0)
                    break;
                // Data is booked piece by piece as it arrives, so the size stated in the entry's
                // header is not relied on. The piece is booked before it is written, and the hash
                // is fed the same bytes that went to the file.
                if (got > 0 && !TakeSpace(static_cast<uint64_t>(got), shown, error))
                    return false;
                if (got < 0 || !WriteAll(file.Get(), buffer.data(), static_cast<size_t>(got)))
                {
                    // errno describes a failed write only; when reading the archive failed, the
                    // reason comes from the reader.
                    error = "entry " + Quoted(shown) + " cannot be staged: " +
                            (got < 0 ? Packages::ArchiveError(reader, "damaged data")
                                     : std::string(std::strerror(errno)));
                    return false;
                }
                hash.Add(buffer.data(), static_cast<size_t>(got));
            }
            const struct timespec times[2] = {{0, UTIME_OMIT}, {archive_entry_mtime(entry), 0}};
            futimens(file.Get(), times);
            if (fchmod(file.Get(), item.mode) != 0)
            {
                error = "entry " + Quoted(shown) + " cannot be staged: " + std::strerror(errno);
                return false;
            }
            item.sha256 = hash.HexDigest();
            break;
        }
    }
    items_.push_back(item);
    return true;
}

// Follows the item's path down the target without changing anything. Parts above the last must be
// real folders, not links to folders. At the end a folder may meet a folder, and a file or link
// may replace anything except a folder.
bool PayloadInstallation::DestinationUsable(const StagedItem& item, std::string& error) const
{
    int current = targetFd_;
    // Owns the descriptor that current merely borrows after the first step, so it must live as
    // long as the loop.
    Descriptor held;
    std::string walked;
    const auto parts = PathComponents(item.path);
    for (size_t i = 0; i < parts.size(); ++i)
    {
        const bool last = i + 1 == parts.size();
        walked += walked.empty() ? parts[i] : "/" + parts[i];
        struct stat status
        {
        };
        // The first missing component ends the walk with success: what lies below it does not
        // exist either and will be made. The link itself is examined, not what it points to, so a
        // dangling link counts as present.
        if (fstatat(current, parts[i].c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT
                       ? true
                       : (error = "cannot examine the target's " + Quoted(walked), false);
        if (!last || item.kind == StagedItem::Kind::Folder)
        {
            if (!S_ISDIR(status.st_mode))
            {
                error = "the target's " + Quoted(walked) + " is not a folder";
                return false;
            }
            if (last)
                return true;
            // The next folder is opened through current before the assignment lets go of the
            // folder current refers to.
            held = Descriptor(
                openat(current, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!held.Valid())
            {
                error = "cannot open the target's " + Quoted(walked);
                return false;
            }
            current = held.Get();
        }
        else if (S_ISDIR(status.st_mode))
        {
            error = "the target's " + Quoted(walked) + " is a folder";
            return false;
        }
    }
    return true;
}

// For an installation in which no links already in the target need to be considered.
bool PayloadInstallation::Check(std::string& error)
{
    return Check({}, error);
}

// Meant to run after staging and before MoveIntoPlace. It reads the target but changes nothing, so
// a refusal here needs no undoing.
bool PayloadInstallation::Check(const Packages::PayloadLinks& installed, std::string& error)
{
    // A copy, in which the tree's links replace installed ones at the same path. The result is the
    // set of links as it will be after the installation.
    Packages::PayloadLinks links = installed;
    for (const auto& item : items_)
        if (item.kind == StagedItem::Kind::Link)
            links[item.path] = item.link;
    // Resolved through the package's own links, never by the text alone; a
    // link that stays installed may lead elsewhere once the tree's are in
    // place.
    for (const auto& [path, text] : links)
    {
        if (!Packages::LinkStaysInside(path, text, links, target_))
        {
            error = Packages::LinkOutsideRefusal(path);
            return false;
        }
    }
    for (const auto& item : items_)
        if (!DestinationUsable(item, error))
            return false;
    return true;
}

// Folders are skipped because several packages may share them. A path owned by the same SKU is
// allowed, which is what lets a package be installed over itself.
bool PayloadInstallation::CheckOwners(const std::map<std::string, std::string>& owners,
                                      const std::string& sku, std::string& error) const
{
    for (const auto& item : items_)
    {
        if (item.kind == StagedItem::Kind::Folder)
            continue;
        const auto owner = owners.find(item.path);
        if (owner != owners.end() && owner->second != sku)
        {
            error = "entry " + Quoted(item.path) + " is a file of SKU " + owner->second;
            return false;
        }
    }
    return true;
}

namespace
{
// The target's file base in parent, opened to read without following a link
// and without blocking on a FIFO in its place; invalid with how it fell
// short.
Descriptor OpenFileIn(int parent, const std::string& base, std::string& how)
{
    Descriptor file(openat(parent, base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status
    {
    };
    if (!file.Valid())
        how = errno == ENOENT  ? "it is missing"
              : errno == ELOOP ? "it is a link"
                               : std::string("it cannot be opened: ") + std::strerror(errno);
    else if (fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode))
        how = "it is not a file";
    else
        return file;
    return Descriptor();
}

// How the target's base in parent differs from what the receipt recorded
// for it: other bytes (with readBytes), another link text, or another kind
// of thing; empty when it does not.
std::string DifferenceAt(int parent, const std::string& base,
                         const Packages::ReceiptEntry& recorded, bool readBytes)
{
    if (recorded.IsLink())
    {
        // readlinkat does not end the text with a null, so its length comes from the return value.
        char text[4096];
        const ssize_t size = readlinkat(parent, base.c_str(), text, sizeof text);
        struct stat status
        {
        };
        // readlinkat fails both for a missing name and for something that is no link, so a second
        // look tells the two apart.
        if (size < 0)
            return fstatat(parent, base.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0
                       ? "it is missing"
                       : "it is not a link";
        const std::string found(text, static_cast<size_t>(size));
        return found == recorded.link ? std::string()
                                      : "it links to " + found + ", not " + recorded.link;
    }
    // Without readBytes just the kind is compared: a regular file with altered content then counts
    // as unchanged, in exchange for not reading it.
    if (!readBytes)
    {
        struct stat status
        {
        };
        if (fstatat(parent, base.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            return "it is missing";
        return S_ISREG(status.st_mode)   ? std::string()
               : S_ISLNK(status.st_mode) ? "it is a link"
                                         : "it is not a file";
    }
    std::string how;
    const Descriptor file = OpenFileIn(parent, base, how);
    if (!file.Valid())
        return how;
    Packages::Sha256 hash;
    std::vector<char> buffer(kCopyBlock);
    ssize_t got;
    // got is declared outside the loop so that the end of the file, 0, can be told from a read
    // error, -1, afterwards.
    while ((got = read(file.Get(), buffer.data(), buffer.size())) > 0)
        hash.Add(buffer.data(), static_cast<size_t>(got));
    if (got < 0)
        return std::string("it cannot be read: ") + std::strerror(errno);
    const std::string digest = hash.HexDigest();
    return digest == recorded.sha256 ? std::string()
                                     : "its SHA-256 is " + digest + ", not " + recorded.sha256;
}

// Whether the target's file differs from what the earlier receipt recorded
// for it: other bytes, another link text, or another kind of thing.
bool DiffersFromRecord(int parent, const std::string& base, const Packages::ReceiptEntry& recorded)
{
    // A file that cannot be read counts as different too. Callers then keep it under another name,
    // which is the choice that loses nothing.
    return !DifferenceAt(parent, base, recorded, true).empty();
}
}  // namespace

// Works through targetFd_, so the tree has to be prepared first. An invalid result comes with the
// reason in how, whether a folder on the way or the file itself was at fault.
Descriptor PayloadInstallation::OpenInstalledFile(const std::string& path, std::string& how) const
{
    std::string unreachable;
    const Descriptor parent =
        OpenFolderBeneath(targetFd_, ParentOf(path), false, nullptr, unreachable);
    if (!parent.Valid())
    {
        how = "it cannot be reached: " + unreachable;
        return Descriptor();
    }
    return OpenFileIn(parent.Get(), NameOf(path), how);
}

// The recorded path is reached component by component, so a parent folder that was replaced by a
// link is reported as unreachable and not followed.
std::string PayloadInstallation::DifferenceFromRecord(const Packages::ReceiptEntry& recorded,
                                                      bool readBytes) const
{
    std::string unreachable;
    const Descriptor parent =
        OpenFolderBeneath(targetFd_, ParentOf(recorded.path), false, nullptr, unreachable);
    if (!parent.Valid())
        return "it cannot be reached: " + unreachable;
    return DifferenceAt(parent.Get(), NameOf(recorded.path), recorded, readBytes);
}

// The user's changed file is renamed beside itself, under a name nobody has
// taken, and stays there whatever happens to the installation.
bool PayloadInstallation::KeepBeside(int parent, const std::string& path, std::string& error)
{
    const std::string base = NameOf(path);
    std::string kept = base + kKeptSuffix;
    struct stat status
    {
    };
    for (int n = 1; fstatat(parent, kept.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0; ++n)
        kept = base + kKeptSuffix + "." + std::to_string(n);
    const std::string folder = ParentOf(path);
    const std::string keptPath = folder.empty() ? kept : folder + "/" + kept;
    // The record comes before the rename. If the process dies between the two, the journal names a
    // change that did not happen, which can be detected; the reverse would leave a renamed file
    // that nothing mentions.
    if (!journal_.Record(InstallJournal::Step::KeptBeside, path, keptPath, error))
        return false;
    if (renameat(parent, base.c_str(), parent, kept.c_str()) != 0)
    {
        error = "cannot keep the changed file " + Quoted(path) + ": " + std::strerror(errno);
        return false;
    }
    // Both paths are relative to the target: first where the file was, then where it is now.
    kept_.emplace_back(path, keptPath);
    return true;
}

// A second name in the tree keeps the target's file until the receipt is
// written, while the path itself changes only by one rename.
bool PayloadInstallation::LinkAside(int parent, const std::string& path, std::string& error)
{
    struct stat folder
    {
    };
    if (fstat(parent, &folder) != 0)
    {
        error = "cannot examine the place of " + Quoted(path) + ": " + std::strerror(errno);
        return false;
    }
    // A link cannot cross file systems: there the second name is a hidden
    // one in the file's own folder, removed once the receipt is written.
    const bool beside = folder.st_dev != device_;
    // Normally the second name lies in the tree. On another file system it becomes a hidden name
    // next to the file, so for boot/img the journal gets a path that starts with
    // boot/.korvane-old-.
    std::string aside = journal_.NextAside();
    int asideFolder = treeFd_;
    std::string asideName = aside;
    if (beside)
    {
        asideName = InstallJournal::UnusedName(parent, kAsidePrefix);
        const std::string place = ParentOf(path);
        aside = place.empty() ? asideName : place + "/" + asideName;
        asideFolder = parent;
    }
    if (!journal_.Record(
            beside ? InstallJournal::Step::LinkedBeside : InstallJournal::Step::MovedAside, path,
            aside, error))
        return false;
    // Afterwards both names refer to the same file, so renaming something over the path, or
    // unlinking it, leaves the old content reachable under the second name. Flag 0 makes linkat
    // link a symbolic link itself and not what it points to.
    if (linkat(parent, NameOf(path).c_str(), asideFolder, asideName.c_str(), 0) != 0)
    {
        error =
            "cannot keep " + Quoted(path) + " until the installation ends: " + std::strerror(errno);
        return false;
    }
    return true;
}

// Puts one staged item in place. recorded is the earlier receipt's entry for the path, or null. An
// existing file that differs from its record is kept beside the place for the user; one that
// matches, or has no record, is linked aside for a possible undo and then replaced.
bool PayloadInstallation::MoveItem(const StagedItem& item, const Packages::ReceiptEntry* recorded,
                                   std::string& error)
{
    const Descriptor parent =
        OpenFolderBeneath(targetFd_, ParentOf(item.path), false, nullptr, error);
    if (!parent.Valid())
    {
        error = "cannot reach the place of " + Quoted(item.path) + ": " + error;
        return false;
    }
    const std::string base = NameOf(item.path);
    struct stat status
    {
    };
    const bool exists = fstatat(parent.Get(), base.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
    if (item.kind == StagedItem::Kind::Folder)
    {
        // A folder that was there before belongs to the machine (/tmp, /root,
        // /usr/local/bin): its mode and owner stay as they are. Only a folder
        // this install makes takes the package's mode.
        if (!exists && !journal_.Record(InstallJournal::Step::MadeFolder, item.path, {}, error))
            return false;
        // Made private first and then given its mode by fchmod, so the process's umask has no
        // influence on the result.
        const bool made = !exists && mkdirat(parent.Get(), base.c_str(), 0700) == 0;
        if (!exists && !made)
        {
            error = "cannot make the folder " + Quoted(item.path) + ": " + std::strerror(errno);
            return false;
        }
        // Applies to folders that already existed as well: if the name is a link or a file, this
        // open fails and the installation stops.
        const Descriptor folder(
            openat(parent.Get(), base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder.Valid() || (made && fchmod(folder.Get(), item.mode) != 0))
        {
            error = Quoted(item.path) + " in the target is not a folder";
            return false;
        }
        return true;
    }
    // True when the coming rename lands on a free path, either because nothing was there or
    // because KeepBeside has just moved it away. Where an old file was linked aside, the undo goes
    // through that record and no Placed step is written.
    bool placed = !exists;
    if (exists && recorded && DiffersFromRecord(parent.Get(), base, *recorded))
    {
        if (!KeepBeside(parent.Get(), item.path, error))
            return false;
        placed = true;
    }
    else if (exists && !LinkAside(parent.Get(), item.path, error))
    {
        return false;
    }
    // What lands where nothing of the target's was is journalled with its
    // identity before the rename: undone, it is removed only while it is
    // still there, never a file someone else put in the free place.
    const auto land = [&](int from, const std::string& name)
    {
        struct stat landing
        {
        };
        if (placed && fstatat(from, name.c_str(), &landing, AT_SYMLINK_NOFOLLOW) != 0)
        {
            error =
                "cannot examine what goes to " + Quoted(item.path) + ": " + std::strerror(errno);
            return false;
        }
        if (placed && !journal_.Record(InstallJournal::Step::Placed, item.path,
                                       InstallJournal::Identity(landing), error))
            return false;
        // The rename replaces an old file in one step, so the path shows either the old file or
        // the new one and is at no moment missing.
        if (renameat(from, name.c_str(), parent.Get(), base.c_str()) != 0)
        {
            error = "cannot move " + Quoted(item.path) + " into place: " + std::strerror(errno);
            return false;
        }
        return true;
    };
    struct stat folder
    {
    };
    // rename cannot cross file systems. A place on another device first gets a full copy beside
    // it, and the final rename then stays within that folder.
    if (fstat(parent.Get(), &folder) == 0 && folder.st_dev != device_)
    {
        std::string temporary;
        return PlaceBeside(parent.Get(), item, temporary, error) && land(parent.Get(), temporary);
    }
    const Descriptor staged =
        OpenFolderBeneath(treeFd_, ParentOf(item.path), false, nullptr, error);
    if (!staged.Valid())
    {
        error = "cannot move " + Quoted(item.path) + " into place: " + error;
        return false;
    }
    return land(staged.Get(), base);
}

// The staged file or link, written under a hidden name in its place's own
// folder (on another file system than the tree), so that one rename then
// puts it in place. The name is journalled before it exists.
bool PayloadInstallation::PlaceBeside(int parent, const StagedItem& item, std::string& temporary,
                                      std::string& error)
{
    const std::string place = ParentOf(item.path);
    const std::string base = NameOf(item.path);
    const auto failed = [&](const std::string& why)
    {
        error = "cannot copy " + Quoted(item.path) + " into place: " + why;
        return false;
    };
    const Descriptor staged = OpenFolderBeneath(treeFd_, place, false, nullptr, error);
    if (!staged.Valid())
        return failed(error);
    // The unused name may be taken by someone else before it is created here. EEXIST then starts
    // another round with a new name, which is journalled in turn.
    for (;;)
    {
        temporary = InstallJournal::UnusedName(parent, kNewPrefix);
        if (!journal_.Record(InstallJournal::Step::Placed,
                             place.empty() ? temporary : place + "/" + temporary, {}, error))
            return false;
        if (item.kind == StagedItem::Kind::Link)
        {
            if (symlinkat(item.link.c_str(), parent, temporary.c_str()) == 0)
                return true;
            if (errno != EEXIST)
                return failed(std::strerror(errno));
            continue;
        }
        const Descriptor from(
            openat(staged.Get(), base.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat status
        {
        };
        if (!from.Valid() || fstat(from.Get(), &status) != 0)
            return failed(std::strerror(errno));
        const Descriptor to(openat(parent, temporary.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!to.Valid() && errno == EEXIST)
            continue;
        if (!to.Valid())
            return failed(std::strerror(errno));
        std::string why;
        // This copy takes space on the place's own file system, not on the tree's, so it is booked
        // there: a file of 10000 bytes with blocks of 4096 asks for 14096.
        if (budget_ &&
            !budget_->Take(parent, target_ + (place.empty() ? "" : "/" + place),
                           static_cast<uint64_t>(status.st_size) + budget_->BlockSize(parent), why))
        {
            error = "copying " + Quoted(item.path) + " " + why;
            return false;
        }
        std::vector<char> buffer(kCopyBlock);
        ssize_t got;
        while ((got = read(from.Get(), buffer.data(), buffer.size())) > 0)
            if (!WriteAll(to.Get(), buffer.data(), static_cast<size_t>(got)))
                return failed(std::strerror(errno));
        // The copy takes over the staged file's modification time after its last write. The fsync
        // comes before the caller's rename, so that the final name does not appear for data that
        // has yet to reach the disk. Unlike during staging, a failure to set the time is an error
        // here.
        const struct timespec times[2] = {{0, UTIME_OMIT}, status.st_mtim};
        if (got < 0 || futimens(to.Get(), times) != 0 || fchmod(to.Get(), item.mode) != 0 ||
            fsync(to.Get()) != 0)
            return failed(std::strerror(errno));
        if (budget_)
            budget_->Settle();
        return true;
    }
}

// Moves the staged items in the order in which they were staged, so folders come before their
// contents. It returns at the first failure and leaves the items already moved; the destructor
// then rolls them back. previous is null when there is no earlier receipt.
bool PayloadInstallation::MoveIntoPlace(const Packages::PackageReceipt* previous,
                                        std::string& error)
{
    // Holds pointers into previous->files, which must stay unchanged during the call.
    std::map<std::string, const Packages::ReceiptEntry*> recorded;
    if (previous)
        for (const auto& entry : previous->files)
            recorded[entry.path] = &entry;
    if (!journal_.Start(treeFd_, error))
        return false;
    // Set once Start has succeeded, because the destructor and Commit take it as the sign that
    // there is a journal to work on.
    journalStarted_ = true;
    // The receipt is recorded ahead of the first change in the target, so a later recovery can
    // look for it and decide between finishing and undoing.
    if (!receiptPath_.empty() &&
        !journal_.Record(InstallJournal::Step::Receipt, receiptPath_, receiptText_, error))
        return false;
    for (const auto& item : items_)
    {
        const auto entry = recorded.find(item.path);
        if (!MoveItem(item, entry == recorded.end() ? nullptr : entry->second, error))
            return false;
    }
    return true;
}

// Removes what the earlier receipt lists and the new payload no longer contains: with a, b and c
// before and a and c now, b goes. It needs the journal that MoveIntoPlace starts, so it comes
// after that call and before Commit.
bool PayloadInstallation::RemoveDropped(const Packages::PackageReceipt& previous,
                                        std::string& error)
{
    std::set<std::string> kept;
    for (const auto& item : items_)
        kept.insert(item.path);
    std::vector<Packages::ReceiptEntry> dropped;
    for (const auto& entry : previous.files)
        if (!kept.count(entry.path))
            dropped.push_back(entry);
    return RemoveEntries(dropped, error);
}

// Requires a started journal, because both ways of taking a file away record a step. The folders
// that held the files are left in place, even if they end up empty.
bool PayloadInstallation::RemoveEntries(const std::vector<Packages::ReceiptEntry>& entries,
                                        std::string& error)
{
    for (const auto& entry : entries)
    {
        std::string unreachable;
        const Descriptor parent =
            OpenFolderBeneath(targetFd_, ParentOf(entry.path), false, nullptr, unreachable);
        struct stat status
        {
        };
        const std::string base = NameOf(entry.path);
        // An entry that is missing, cannot be reached, or has become something other than a file
        // or link is passed over without an error.
        if (!parent.Valid() ||
            fstatat(parent.Get(), base.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !(S_ISREG(status.st_mode) || S_ISLNK(status.st_mode)))
            continue;
        // Moving a changed file beside its place already frees the path, so no unlink follows. The
        // user's version survives under the kept name.
        if (DiffersFromRecord(parent.Get(), base, entry))
        {
            if (!KeepBeside(parent.Get(), entry.path, error))
                return false;
            continue;
        }
        // The second name must exist before the unlink; without it the file's content would be
        // gone and a rollback could not bring it back.
        if (!LinkAside(parent.Get(), entry.path, error))
            return false;
        if (unlinkat(parent.Get(), base.c_str(), 0) != 0)
        {
            error = "cannot remove " + Quoted(entry.path) + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

// Describes the staged files by hash and the links by text, for the receipt that the next
// installation compares against. Folders are left out, so a removal based on the receipt does not
// touch them.
std::vector<Packages::ReceiptEntry> PayloadInstallation::ReceiptEntries() const
{
    std::vector<Packages::ReceiptEntry> entries;
    for (const auto& item : items_)
    {
        if (item.kind == StagedItem::Kind::File)
            entries.push_back({item.path, item.sha256, {}});
        else if (item.kind == StagedItem::Kind::Link)
            entries.push_back({item.path, {}, item.link});
    }
    return entries;
}

}  // namespace Korvane::Tools
