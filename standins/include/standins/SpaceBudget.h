// One budget for the disk space that every running package installer uses:
// the helper serves several connections at once, so each installer checking
// free space alone lets them all pass the same check and fill the disk
// together. What an installer writes (its staged package copy and the
// decompressed entries of its staging tree) is taken from the budget before
// it is written; the budget holds while, over all running installers, the
// bytes granted stay within "max_package_bytes" and, on every file system,
// free space minus what is granted but not yet written stays above
// "free_space_reserve_bytes".
//
// Why a ledger rather than one installation at a time: an installer reads
// the client's package, and a client can make that read as slow as it likes
// (a FUSE file of its own); holding one exclusive lock across it would let
// one user stall every other user's installations for the helper's hour.
// The ledger is only locked while a grant is decided.
//
// The ledger is the staging folder (private to root): it is flocked while a
// grant is decided, and each installer keeps one record file there,
// "space-XXXXXX", holding per file system what it was granted and what it has
// written, exclusively flocked for as long as the installer lives. A record
// whose lock can be taken belongs to a dead installer: it counts for nothing
// and is removed, so a killed installer cannot leak its grant. Written bytes
// are recorded only at the next grant, so others see a lagging figure and
// count too much, never too little. Single-threaded.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Korvane::Tools
{

struct SpaceLimits
{
    uint64_t maxBytes = 0;
    uint64_t reserveBytes = 0;
};

class SpaceBudget
{
public:
    // folder must pass PreparePrivateFolder; the record is made at the first
    // grant, so a package refused on its size alone leaves no trace.
    SpaceBudget(std::string folder, const SpaceLimits& limits);
    ~SpaceBudget();
    SpaceBudget(const SpaceBudget&) = delete;
    SpaceBudget& operator=(const SpaceBudget&) = delete;

    // Called before bytes are written on the file system that holds fd, and
    // only once everything taken before has been written (or given up). On a
    // refusal, why completes a sentence about the bytes ("would leave less
    // than N bytes free in PLACE").
    bool Take(int fd, const std::string& place, uint64_t bytes, std::string& why);

    // Everything taken so far has been written (or given up): the rest of
    // what was granted goes back, for the other installers.
    void Settle();

    // What one more file or folder may cost beyond its bytes on the file
    // system of fd: a partial last block, an inode's or a folder's block.
    uint64_t BlockSize(int fd);

    const SpaceLimits& Limits() const { return limits_; }

private:
    struct Share
    {
        dev_t device = 0;
        uint64_t blockSize = 4096;
        uint64_t granted = 0;
        uint64_t used = 0;  // taken, and written but for the current request
    };

    Share* ShareOf(int fd);
    bool Grant(int fd, Share& share, uint64_t more, const std::string& place, std::string& why);
    bool MakeRecord();
    bool WriteRecord() const;

    std::string folder_;
    SpaceLimits limits_;
    int folderFd_ = -1;
    int recordFd_ = -1;
    std::string recordName_;
    std::vector<Share> shares_;
};

}  // namespace Korvane::Tools
