// Installing a package's payload all or nothing. Every entry is first
// written into a private staging tree on the target's own file system
// ("<target>/.korvane-staging/install-XXXXXX"), hashed as it is written.
// The tree is then checked as a whole: links are resolved inside the tree,
// through the other links of the package, not by their text; every place a
// file will land must be reachable through real folders on the same file
// system. Only then is each file moved into place by a rename, so a path is
// at any moment either its old or its new file, never a truncated one. A
// refused or failed installation removes its tree and leaves the target as
// it was; a killed one leaves a tree that the next installation removes.
// Every path is walked from an open folder without following links. What the
// tree takes on disk (decompressed bytes, a block per entry) is taken from the
// budget shared with every running installer before it is written, so a
// small package that expands past it is refused partway, its tree removed.
// Single-threaded: the package installer runs one installation at a time
// under the receipts' lock.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "packages/PackageReceipt.h"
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

    // Writes every entry after the manifest into a fresh staging tree.
    bool Stage(const unsigned char* bytes, size_t size, std::string& error);

    // Links resolve inside the tree, destinations are usable.
    bool Check(std::string& error);

    // Renames every file and link into place, making folders on the way.
    bool MoveIntoPlace(std::string& error);

    // Removes the files and links of the earlier receipt that this payload
    // no longer has. Folders stay.
    void RemoveDropped(const Packages::PackageReceipt& previous);

    // The files and links installed, for the receipt.
    std::vector<Packages::ReceiptEntry> ReceiptEntries() const;

    const std::vector<StagedItem>& Items() const { return items_; }

private:
    bool PrepareTree(std::string& error);
    bool StageEntry(archive* reader, archive_entry* entry, std::string& error);
    bool LinkResolvesInside(const StagedItem& item) const;
    bool DestinationUsable(const StagedItem& item, std::string& error) const;
    bool MoveItem(const StagedItem& item, std::string& error);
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
    std::set<std::string> implicitFolders_;  // made on the way, without an entry yet
    std::set<std::string> stagedFolders_;    // every folder of the tree, paid for
};

// The folder under the target that holds the staging trees.
extern const char* const kStagingFolderName;  // ".korvane-staging"

}  // namespace Korvane::Tools
