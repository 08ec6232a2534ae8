/*
 * Rations disk space among installers running at the same time, so that their grants together stay
 * under one byte limit and free space keeps a reserve. Take spends from a grant held in memory and
 * turns to Grant only when that runs out. Grant, under the folder's lock, adds up the other
 * installers' records, tests both limits and publishes its own figures in a record file. The lock
 * held on that record while it is open tells a live installer from a dead one. Settle hands back
 * what was granted but not spent.
 */
#include "standins/SpaceBudget.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <utility>

namespace Korvane::Tools
{

namespace
{
// An array, not a pointer, because Grant takes the prefix length from sizeof: 7 with the closing
// zero, less 1, is 6.
constexpr char kRecordPrefix[] = "space-";
// Grants come in steps so that an extraction of many small entries visits
// the ledger rarely; a step that does not fit is retried at the exact need.
constexpr uint64_t kGrantStep = 8ull << 20;

// Borrows the descriptor without closing it, so the descriptor must stay open for as long as this
// object lives.
class FolderLock
{
public:
    explicit FolderLock(int fd) : fd_(fd)
    {
        while (flock(fd_, LOCK_EX) != 0 && errno == EINTR)
        {
        }
    }
    ~FolderLock() { flock(fd_, LOCK_UN); }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_;
};

struct Claim
{
    unsigned long long device = 0;
    unsigned long long granted = 0;
    unsigned long long written = 0;
};

std::vector<Claim> ReadClaims(int file)
{
    // Gathered whole before parsing: a record line is 63 bytes, so a 1024-byte read ends inside
    // the 17th line (16 lines are 1008 bytes) and would split a number.
    std::string text;
    char buffer[1024];
    for (off_t at = 0;;)
    {
        const ssize_t got = pread(file, buffer, sizeof buffer, at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        text.append(buffer, static_cast<size_t>(got));
        at += got;
    }
    std::vector<Claim> claims;
    std::istringstream lines(text);
    for (Claim claim; lines >> claim.device >> claim.granted >> claim.written;)
        claims.push_back(claim);
    return claims;
}

std::string Bytes(uint64_t count)
{
    return std::to_string(count) + " bytes";
}
}  // namespace

SpaceBudget::SpaceBudget(std::string folder, const SpaceLimits& limits)
    : folder_(std::move(folder)), limits_(limits)
{
}

SpaceBudget::~SpaceBudget()
{
    if (recordFd_ >= 0)
    {
        // The name goes before close drops the record's lock, and this scope ends before folderFd_
        // is closed, so the unlock still has an open descriptor.
        FolderLock lock(folderFd_);
        unlinkat(folderFd_, recordName_.c_str(), 0);
        close(recordFd_);
    }
    if (folderFd_ >= 0)
        close(folderFd_);
}

// One share per file system, made on first sight. The pointer leads into shares_, so a later call
// that adds a share may invalidate it. On null, errno is fstat's, which Take reports.
SpaceBudget::Share* SpaceBudget::ShareOf(int fd)
{
    struct stat status
    {
    };
    if (fstat(fd, &status) != 0)
        return nullptr;
    for (auto& share : shares_)
        if (share.device == status.st_dev)
            return &share;
    Share share;
    share.device = status.st_dev;
    struct statvfs volume
    {
    };
    if (fstatvfs(fd, &volume) == 0 && volume.f_frsize > 0)
        share.blockSize = volume.f_frsize;
    shares_.push_back(share);
    return &shares_.back();
}

uint64_t SpaceBudget::BlockSize(int fd)
{
    const Share* share = ShareOf(fd);
    return share ? share->blockSize : 4096;
}

bool SpaceBudget::Take(int fd, const std::string& place, uint64_t bytes, std::string& why)
{
    Share* share = ShareOf(fd);
    if (!share)
    {
        why = "cannot be measured against the free space of " + place + ": " + std::strerror(errno);
        return false;
    }
    // Relies on used never exceeding granted; otherwise the unsigned difference would wrap to a
    // huge allowance.
    if (share->granted - share->used >= bytes)
    {
        share->used += bytes;
        return true;
    }
    // With 608 bytes left and 1000 wanted, needed is 392: a full step is asked for first, then 392
    // alone. A need of a step or more was already asked for exactly, so it is not retried.
    const uint64_t needed = bytes - (share->granted - share->used);
    if (!Grant(fd, *share, std::max(needed, kGrantStep), place, why) &&
        (needed >= kGrantStep || !Grant(fd, *share, needed, place, why)))
        return false;
    share->used += bytes;
    return true;
}

bool SpaceBudget::MakeRecord()
{
    std::string path = folder_ + "/" + kRecordPrefix + "XXXXXX";
    recordFd_ = mkostemp(path.data(), O_CLOEXEC);
    if (recordFd_ < 0)
        return false;
    recordName_ = path.substr(folder_.size() + 1);
    // Taken before the folder's lock is let go: nobody ever sees this record
    // unlocked while its installer lives.
    if (flock(recordFd_, LOCK_EX | LOCK_NB) != 0)
    {
        unlinkat(folderFd_, recordName_.c_str(), 0);
        close(recordFd_);
        recordFd_ = -1;
        return false;
    }
    return true;
}

// Every figure has the same width and shares are only added, so the new text
// covers the old one whole: it is never truncated, and a failed write leaves
// the last figures readable.
bool SpaceBudget::WriteRecord() const
{
    std::string text;
    // An exact fit: three figures of 20 digits, two spaces and a newline make 63 characters, plus
    // the closing zero. 20 digits hold any 64-bit value.
    char line[64];
    for (const auto& share : shares_)
    {
        const int length = std::snprintf(line, sizeof line, "%020llu %020llu %020llu\n",
                                         static_cast<unsigned long long>(share.device),
                                         static_cast<unsigned long long>(share.granted),
                                         static_cast<unsigned long long>(share.used));
        text.append(line, static_cast<size_t>(length));
    }
    for (size_t at = 0; at < text.size();)
    {
        const ssize_t written =
            pwrite(recordFd_, text.data() + at, text.size() - at, static_cast<off_t>(at));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        at += static_cast<size_t>(written);
    }
    return true;
}

void SpaceBudget::Settle()
{
    if (recordFd_ < 0)
        return;
    // Restored if the write fails, so that memory does not fall below the grant others may still
    // read in the record.
    std::vector<Share> kept = shares_;
    for (auto& share : shares_)
        share.granted = share.used;
    FolderLock lock(folderFd_);
    if (!WriteRecord())
        shares_ = kept;
}

bool SpaceBudget::Grant(int fd, Share& share, uint64_t more, const std::string& place,
                        std::string& why)
{
    if (folderFd_ < 0)
        folderFd_ = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folderFd_ < 0)
    {
        why = "cannot be counted in " + folder_ + ": " + std::strerror(errno);
        return false;
    }
    // Held until return, so that counting and publishing are one step: with room for 100, two
    // installers asking for 60 each could otherwise both be admitted.
    FolderLock lock(folderFd_);
    uint64_t record = 0;
    if (recordFd_ < 0)
    {
        if (!MakeRecord())
        {
            why = "cannot be counted in " + folder_ + ": " + std::strerror(errno);
            return false;
        }
        // The record's own block, when it lies where the grant goes.
        struct stat status
        {
        };
        if (fstat(recordFd_, &status) == 0 && status.st_dev == share.device)
            record = share.blockSize;
    }
    more += record;
    // Everyone's grants, and what is granted on this file system but not
    // yet written, which free space does not show yet.
    uint64_t grantedAll = 0;
    uint64_t pendingHere = 0;
    // The copy shares its position with folderFd_, which the last listing
    // left at the end: without the rewind, every grant after the first
    // would count no other installer.
    DIR* listing = fdopendir(dup(folderFd_));
    if (listing)
        rewinddir(listing);
    while (const dirent* entry = listing ? readdir(listing) : nullptr)
    {
        // This installer's own record is passed over because its shares are added from memory
        // below; reading it too would count them twice.
        if (std::strncmp(entry->d_name, kRecordPrefix, sizeof kRecordPrefix - 1) != 0 ||
            entry->d_name == recordName_)
            continue;
        const int other = openat(folderFd_, entry->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (other < 0)
            continue;
        // The shared lock is only to be had when no owner holds the exclusive one, which the
        // kernel drops when a process dies. Such a record is a leftover, and its claims no longer
        // count.
        if (flock(other, LOCK_SH | LOCK_NB) == 0)
        {
            unlinkat(folderFd_, entry->d_name, 0);
            close(other);
            continue;
        }
        for (const auto& claim : ReadClaims(other))
        {
            grantedAll += claim.granted;
            // The limit counts grants on every file system, pending bytes only those on this one.
            // The min stops the subtraction from wrapping if a record shows more written than
            // granted.
            if (claim.device == static_cast<unsigned long long>(share.device))
                pendingHere += claim.granted - std::min(claim.written, claim.granted);
        }
        close(other);
    }
    if (listing)
        closedir(listing);
    for (const auto& own : shares_)
        grantedAll += own.granted;
    pendingHere += share.granted - share.used;

    // Written as a subtraction so that no sum can overflow; the first test keeps the subtraction
    // from wrapping. With a limit of 100 and 90 taken, 20 more is refused.
    if (grantedAll > limits_.maxBytes || more > limits_.maxBytes - grantedAll)
    {
        why = "would pass the limit of " + Bytes(limits_.maxBytes) +
              " that running installations may write together (" + Bytes(grantedAll) +
              " are taken)";
        return false;
    }
    struct statvfs volume
    {
    };
    if (fstatvfs(fd, &volume) != 0)
    {
        why = "cannot be measured against the free space of " + place + ": " + std::strerror(errno);
        return false;
    }
    const uint64_t available = static_cast<uint64_t>(volume.f_bavail) * volume.f_frsize;
    // Each test guards the subtraction in the next. With 100 available, 30 pending, 50 asked for
    // and a reserve of 25, only 20 would remain, so the grant is refused.
    if (pendingHere > available || more > available - pendingHere ||
        available - pendingHere - more < limits_.reserveBytes)
    {
        why = "would leave less than " + Bytes(limits_.reserveBytes) + " free in " + place;
        return false;
    }
    // Changed before the write because WriteRecord reads shares_, of which share must be an
    // element. A new record's block goes into both figures, so it adds nothing to what Take may
    // spend.
    share.granted += more;
    share.used += record;
    if (!WriteRecord())
    {
        share.granted -= more;
        share.used -= record;
        why = "cannot be counted in " + folder_ + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace Korvane::Tools
