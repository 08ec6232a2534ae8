/*
 * Copies a package from an open descriptor into an unnamed file in the staging folder and records
 * the copy's size and SHA-256. Stage measures the original, reserves space in the budget, and lets
 * CopyAndHash write and hash in one pass. It does not check the folder itself, so
 * PreparePrivateFolder has to pass first.
 */
#include "standins/PackageStaging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "basictools/FileWrites.h"
#include "packages/Sha256.h"

namespace Korvane::Tools
{

namespace
{
// TooLarge is separate from Failed because no system call failed, so errno would explain nothing.
enum class Copy
{
    Done,
    Failed,
    TooLarge,
};

// One buffer for the whole package: the kernel's page cache holds the bytes
// on their way, never this process.
constexpr size_t kCopyBufferBytes = 256 * 1024;

// Reads until the end of from, writing and hashing on the way; stops as soon
// as more than limit bytes have come, so a file that keeps growing never
// fills the disk.
Copy CopyAndHash(int from, int to, uint64_t limit, Packages::Sha256& hash, uint64_t& total)
{
    std::vector<char> buffer(kCopyBufferBytes);
    total = 0;
    for (;;)
    {
        const ssize_t got = read(from, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return Copy::Failed;
        if (got == 0)
            return Copy::Done;
        // The count is tested before the block is written. With a limit of 300000 and a file of
        // 300010 bytes read in full blocks, the first 262144 are written, and the remaining 37866
        // are dropped.
        total += static_cast<uint64_t>(got);
        if (total > limit)
            return Copy::TooLarge;
        hash.Add(buffer.data(), static_cast<size_t>(got));
        if (!WriteAll(to, buffer.data(), static_cast<size_t>(got)))
            return Copy::Failed;
    }
}

std::string Bytes(uint64_t count)
{
    return std::to_string(count) + " bytes";
}
}  // namespace

bool PreparePrivateFolder(const std::string& folder, std::string& error)
{
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    {
        error = "cannot create " + folder + ": " + std::strerror(errno);
        return false;
    }
    struct stat status
    {
    };
    // An existing name passed mkdir's test, so it is examined here. Any group or other permission
    // refuses it: 0750 & 077 leaves 050.
    if (lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != geteuid() || (status.st_mode & 077) != 0)
    {
        error = folder + " is not a private folder of user " + std::to_string(geteuid());
        return false;
    }
    return true;
}

bool StagedPackage::Stage(int original, const std::string& stagingFolder, SpaceBudget& budget,
                          std::string& error)
{
    struct stat before
    {
    };
    if (fstat(original, &before) != 0)
    {
        error = "cannot examine the package: " + std::string(std::strerror(errno));
        return false;
    }
    const auto size = static_cast<uint64_t>(before.st_size);
    const uint64_t limit = budget.Limits().maxBytes;
    if (size > limit)
    {
        error = "the package is " + Bytes(size) + ", more than the limit of " + Bytes(limit);
        return false;
    }
    const int folder = open(stagingFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string why;
    // The extra block covers rounding up to whole blocks: with blocks of 4096, a package of 10000
    // bytes fills 12288, and 14096 are requested.
    const bool taken =
        folder >= 0 && budget.Take(folder, stagingFolder, size + budget.BlockSize(folder), why);
    if (folder >= 0)
        close(folder);
    if (!taken)
    {
        // The descriptor is closed by now; its number only tells a folder that could not be opened
        // from a budget that refused.
        error = "the package is " + Bytes(size) + " and " +
                (folder >= 0 ? why : "cannot be staged in " + stagingFolder);
        return false;
    }
    std::string name = stagingFolder + "/package-XXXXXX";
    file_.Reset(mkostemp(name.data(), O_CLOEXEC));
    if (!file_.Valid())
    {
        error = "cannot stage the package in " + stagingFolder + ": " + std::strerror(errno);
        return false;
    }
    unlink(name.c_str());
    Packages::Sha256 hash;
    uint64_t copiedBytes = 0;
    // Copying starts at the original's current offset, so the caller must pass it positioned at
    // the beginning. The limit is the measured size, since only that much was reserved.
    const Copy copied = CopyAndHash(original, file_.Get(), size, hash, copiedBytes);
    if (copied == Copy::TooLarge)
    {
        error = "the package grew beyond " + Bytes(size) + " while it was copied";
        return false;
    }
    if (copied != Copy::Done)
    {
        error = "cannot stage the package: " + std::string(std::strerror(errno));
        return false;
    }
    if (copiedBytes != size)
    {
        error = "the package shrank from " + Bytes(size) + " to " + Bytes(copiedBytes) +
                " while it was copied";
        return false;
    }
    budget.Settle();
    // These are set only after a complete copy. After a failed copy file_ may still be open, so
    // only the return value shows success.
    size_ = copiedBytes;
    sha256_ = hash.HexDigest();
    return true;
}

}  // namespace Korvane::Tools
