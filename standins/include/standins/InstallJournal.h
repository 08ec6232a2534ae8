// The way back for an installation that has started to change the target.
// Every change is written to a journal in the staging tree (and synced)
// before it is made: a folder made, a file placed where none was, a file
// of the target linked aside before it is replaced or dropped, a file the
// user changed renamed beside itself. The journal opens with the receipt the
// installation will write, which is its point of no return: until that
// receipt is in place, undoing the journal from its end brings the target
// back byte for byte, whether the installation failed (undone at once) or
// was killed (undone by the next installation before it removes the
// leftover tree); once it is in place, the installation is finished instead
// (what was set aside goes). Each step is undone only as far as it was made,
// so a journal cut short by a kill undoes cleanly. Single-threaded, under the
// receipts' lock.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

namespace Korvane::Tools
{

class InstallJournal
{
public:
    enum class Step : char
    {
        MadeFolder = 'D',  // path: a folder that this installation made
        // path: a file or link placed where nothing was; aside: its
        // Identity, or empty for a hidden name of the installation's own
        Placed = 'N',
        MovedAside = 'B',  // path, aside: the target's own file, linked aside
        KeptBeside = 'K',  // path, aside: the user's changed file, renamed beside it
        // path, aside: the target's own file, linked to a hidden name in its
        // own folder, where the tree is on another file system
        LinkedBeside = 'S',
        Receipt = 'R',  // path, aside: the receipt file, and the text it will hold
    };

    InstallJournal() = default;
    ~InstallJournal();
    InstallJournal(const InstallJournal&) = delete;
    InstallJournal& operator=(const InstallJournal&) = delete;

    // Starts the journal in the staging tree (an open folder).
    bool Start(int treeFd, std::string& error);
    // Writes and syncs the step before the caller makes it.
    bool Record(Step step, const std::string& path, const std::string& aside, std::string& error);

    // Undoes the journal of the staging tree, from its last step to its
    // first, below the target (an open folder). Aside names are relative to
    // the tree, kept-beside and linked-beside names to the target. Each step
    // undone is cut from the journal, so a rollback that is killed is
    // resumed, never repeated. Returns false when a step could not be undone.
    static bool RollBack(int targetFd, int treeFd);

    // The receipt is written: removes what was linked beside, and any copy
    // still under its hidden name (a repair, killed in the middle, writes
    // the receipt that is already in place).
    static void Finish(int targetFd, int treeFd);

    // What a killed installation's tree calls for: finished when its receipt
    // is in place, else undone. False when a step could not be undone.
    static bool Recover(int targetFd, int treeFd);

    // What tells a file apart from any other on the system (device, inode).
    static std::string Identity(const struct stat& status);

    // The tree-relative name for the next file moved aside.
    std::string NextAside();

    // A hidden name not taken in folder, for this installation's own file
    // beside the target's: prefix and random letters.
    static std::string UnusedName(int folder, const std::string& prefix);

private:
    int fd_ = -1;
    unsigned asides_ = 0;
};

// The installation's own folder inside the staging tree, holding the journal
// and what was moved aside. It has the staging folder's name, which no
// package entry may have, so it never meets the payload.
extern const char* const kJournalFolderName;  // ".korvane-staging"

// How the hidden name of a copy written beside its place begins.
extern const char* const kHiddenCopyPrefix;  // ".korvane-new-"

}  // namespace Korvane::Tools
