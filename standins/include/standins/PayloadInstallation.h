// Installing a package's payload all or nothing. Every entry is first
// written into a private staging tree on the target's own file system
// ("<target>/.korvane-staging/install-XXXXXX"), hashed as it is written.
// The tree is then checked as a whole: links are resolved inside the tree,
// through the other links of the package, not by their text; every place a
// file will land must be reachable through real folders. Only then is each
// file moved into place by a rename, so a path is at any moment either its
// old or its new file, never a truncated one. A folder on another file system
// than the tree (a mount point such as /opt or /usr/local) gets a copy
// written beside the file's place first, then renamed the same way.
// Every change to the target is journalled first (InstallJournal), and what
// it replaces or drops is kept until Commit: a refused or failed
// installation leaves the target as it was, byte for byte; a killed one
// leaves a tree whose journal the next installation undoes before removing
// it. A file whose bytes differ from what the earlier receipt recorded (the
// user changed it) is never replaced or removed: it is kept beside under
// the suffix ".korvane-save".
// Every path is walked from an open folder without following links. What the
// tree takes on disk (decompressed bytes, a block per entry) is taken from the
// budget shared with every running installer before it is written, so a
// small package that expands past it is refused partway, its tree removed.
// A delta (DeltaStaging) fills the same tree through the entry-level calls
// below: what it does not change stays in the target untouched, and the rest
// is checked, moved and journalled as a full package's entries are.
// Single-threaded: the package installer runs one installation at a time
// under the receipts' lock.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "basictools/Descriptor.h"
#include "packages/PackageArchive.h"
#include "packages/PackageReceipt.h"
#include "packages/PayloadRules.h"
#include "standins/InstallJournal.h"
#include "standins/SpaceBudget.h"

struct archive;
struct archive_entry;

namespace Korvane::Tools
{

struct StagedItem
{
    enum class Kind
    {
        Folder,
        File,
        Link,
    };
    std::string path;  // relative to the target, in normal form
    Kind kind = Kind::File;
    mode_t mode = 0;
    std::string sha256;  // a file's digest
    std::string link;    // a link's text
};

class PayloadInstallation
{
public:
    // Without a budget, nothing bounds what extraction writes.
    explicit PayloadInstallation(std::string target, SpaceBudget* budget = nullptr);
    ~PayloadInstallation();
    PayloadInstallation(const PayloadInstallation&) = delete;
    PayloadInstallation& operator=(const PayloadInstallation&) = delete;

    // Removes the trees that killed installations left behind.
    bool RemoveLeftovers(std::string& error);

    // Writes every entry after the manifest into a fresh staging tree, read
    // from the package's bytes or, in fixed blocks, from its descriptor
    // (rewound first).
    bool Stage(const unsigned char* bytes, size_t size, std::string& error);
    bool Stage(int package, std::string& error);

    // For a delta, whose own reader hands over the entries: makes the tree
    // and opens the target, as Stage does first.
    bool StartStaging(std::string& error);
    // Stages one payload entry, as Stage does each one after the manifest.
    bool StageEntry(archive* reader, archive_entry* entry, std::string& error);
    // Stages a file of size bytes at path that write puts into the empty
    // file it is given, after the budget gave room for it as for an entry
    // of that size; write gives the SHA-256 of what it wrote.
    using FileWriter = std::function<bool(int file, std::string& sha256, std::string& error)>;
    bool StageWrittenFile(const std::string& path, mode_t mode, time_t modified, uint64_t size,
                          const FileWriter& write, std::string& error);
    // Everything is staged: what the budget granted beyond it goes back.
    void StagingDone();

    // After StartStaging: the target's file at path, opened to read without
    // following a link on the way or at its end (a FIFO in its place does
    // not block); invalid with how it fell short ("it is missing", "it is a
    // link", "it is not a file").
    Descriptor OpenInstalledFile(const std::string& path, std::string& how) const;
    // After StartStaging: the empty text when the target holds at the
    // entry's path what the receipt recorded, a file with its bytes (with
    // readBytes, else of any bytes) or the link with its text; otherwise how
    // it differs ("it is missing", "its SHA-256 is X, not Y", "it links to
    // T, not U", ...).
    std::string DifferenceFromRecord(const Packages::ReceiptEntry& recorded, bool readBytes) const;

    // Links resolve inside the tree, destinations are usable.
    bool Check(std::string& error);
    // The same, where links that stay installed beside the tree (a delta's
    // unchanged ones) take part: each of them and of the tree's resolves
    // inside the target through all of them.
    bool Check(const Packages::PayloadLinks& installed, std::string& error);

    // Refuses a file or link that another product's receipt lists: owners
    // maps such paths to their SKU.
    bool CheckOwners(const std::map<std::string, std::string>& owners, const std::string& sku,
                     std::string& error) const;

    // The receipt that Commit follows (its file and text): the point after
    // which a killed installation is finished rather than undone.
    void SetReceipt(std::string path, std::string text);

    // Renames every file and link into place, making folders on the way.
    // previous is the SKU's earlier receipt, or null.
    bool MoveIntoPlace(const Packages::PackageReceipt* previous, std::string& error);

    // Removes the files and links of the earlier receipt that this payload
    // no longer has. Folders stay.
    bool RemoveDropped(const Packages::PackageReceipt& previous, std::string& error);
    // Removes the listed files and links of the earlier receipt, as
    // RemoveDropped removes what it finds dropped.
    bool RemoveEntries(const std::vector<Packages::ReceiptEntry>& entries, std::string& error);

    // The receipt is written: what was replaced or dropped may go.
    void Commit();

    // The user's changed files kept beside: (path, kept as), target-relative.
    const std::vector<std::pair<std::string, std::string>>& Kept() const { return kept_; }

    // The files and links installed, for the receipt.
    std::vector<Packages::ReceiptEntry> ReceiptEntries() const;

    const std::vector<StagedItem>& Items() const { return items_; }

private:
    bool PrepareTree(std::string& error);
    bool StageEntries(Packages::PackageReader reader, std::string& error);
    Descriptor StagedParent(const std::string& name, const std::string& shown, std::string& error);
    bool DestinationUsable(const StagedItem& item, std::string& error) const;
    bool MoveItem(const StagedItem& item, const Packages::ReceiptEntry* recorded,
                  std::string& error);
    bool KeepBeside(int parent, const std::string& path, std::string& error);
    bool LinkAside(int parent, const std::string& path, std::string& error);
    bool PlaceBeside(int parent, const StagedItem& item, std::string& temporary,
                     std::string& error);
    void RemoveTree();

    bool TakeSpace(uint64_t bytes, const std::string& entry, std::string& error);

    std::string target_;
    SpaceBudget* budget_;
    std::string stagingRoot_;
    std::string tree_;
    int targetFd_ = -1;
    int treeFd_ = -1;
    dev_t device_ = 0;
    std::vector<StagedItem> items_;
    std::string receiptPath_;
    std::string receiptText_;
    InstallJournal journal_;
    bool journalStarted_ = false;
    bool committed_ = false;
    std::vector<std::pair<std::string, std::string>> kept_;
    std::set<std::string> implicitFolders_;  // made on the way, without an entry yet
    std::set<std::string> stagedFolders_;    // every folder of the tree, paid for
};

// The folder under the target that holds the staging trees.
using Packages::kStagingFolderName;  // ".korvane-staging"
// What a file the user changed is kept beside itself as.
extern const char* const kKeptSuffix;  // ".korvane-save"

}  // namespace Korvane::Tools
