/*
 * Copies a package into a private staging folder and maps the copy read-only, so that later steps
 * all work on the same bytes whatever happens to the original. PreparePrivateFolder has to accept
 * the folder first, since Stage does not check its owner or mode. Stage then measures the
 * original, asks the space budget for room, copies no more than the measured size and maps the
 * result. Data and Size describe that mapping, which lasts as long as the StagedPackage object.
 */
#include "standins/PackageStaging.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "basictools/FileWrites.h"

namespace Korvane::Tools
{

namespace
{
// Kept apart from Failed because growth past the limit gets its own message and sets no errno.
enum class Copy
{
    Done,
    Failed,
    TooLarge,
};

// Stops as soon as more than limit bytes have come: a file that keeps
// growing never fills the disk.
Copy CopyByReading(int from, int to, uint64_t limit, uint64_t total)
{
    std::vector<char> buffer(1 << 18);
    for (;;)
    {
        const ssize_t got = read(from, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return Copy::Failed;
        if (got == 0)
            return Copy::Done;
        // Counted before writing, so the chunk that passes the limit never reaches the staged
        // file.
        total += static_cast<uint64_t>(got);
        if (total > limit)
            return Copy::TooLarge;
        if (!WriteAll(to, buffer.data(), static_cast<size_t>(got)))
            return Copy::Failed;
    }
}

// The kernel copies between the files itself where it can (and shares the
// blocks where the file system allows), never asked for more than one byte
// beyond the limit; anywhere else the bytes pass through this process.
Copy CopyAtMost(int from, int to, uint64_t limit)
{
    constexpr uint64_t kChunk = 8 << 20;
    uint64_t total = 0;
    for (;;)
    {
        // Total never exceeds limit here, so at least one byte is requested. With a limit of 100
        // and 100 bytes copied, 1 is asked for: a result of 0 means the end, and 1 means the file
        // is too large.
        const uint64_t wanted = std::min(kChunk, limit + 1 - total);
        const ssize_t copied =
            copy_file_range(from, nullptr, to, nullptr, static_cast<size_t>(wanted), 0);
        if (copied < 0 && errno == EINTR)
            continue;
        // Falls back only while nothing has been copied, when both file offsets are still where
        // they began.
        if (copied < 0 && total == 0 &&
            (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP))
            return CopyByReading(from, to, limit, total);
        if (copied < 0)
            return Copy::Failed;
        if (copied == 0)
            return Copy::Done;
        total += static_cast<uint64_t>(copied);
        if (total > limit)
            return Copy::TooLarge;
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
    // Checked even after a successful mkdir, because EEXIST may stand for anything of that name.
    // lstat does not follow a link, and a mode such as 0750 fails since 0750 & 077 is 050.
    if (lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != geteuid() || (status.st_mode & 077) != 0)
    {
        error = folder + " is not a private folder of user " + std::to_string(geteuid());
        return false;
    }
    return true;
}

StagedPackage::~StagedPackage()
{
    if (mapped_)
        munmap(mapped_, size_);
    if (file_ >= 0)
        close(file_);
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
    // The budget is asked only when the folder could be opened, so why is filled only in that case
    // and the message below chooses accordingly.
    const bool taken =
        folder >= 0 && budget.Take(folder, stagingFolder, size + budget.BlockSize(folder), why);
    if (folder >= 0)
        close(folder);
    if (!taken)
    {
        error = "the package is " + Bytes(size) + " and " +
                (folder >= 0 ? why : "cannot be staged in " + stagingFolder);
        return false;
    }
    // mkostemp writes the chosen letters over the X's, so it needs this writable string.
    std::string name = stagingFolder + "/package-XXXXXX";
    file_ = mkostemp(name.data(), O_CLOEXEC);
    if (file_ < 0)
    {
        error = "cannot stage the package in " + stagingFolder + ": " + std::strerror(errno);
        return false;
    }
    // With the name gone the file lives only through file_, and the kernel frees its space when
    // the descriptor closes, even if the process is killed.
    unlink(name.c_str());
    // The limit is the size just measured, not the larger general one, so any growth since then is
    // refused.
    const Copy copied = CopyAtMost(original, file_, size);
    struct stat status
    {
    };
    if (copied == Copy::TooLarge)
    {
        error = "the package grew beyond " + Bytes(size) + " while it was copied";
        return false;
    }
    if (copied != Copy::Done || fstat(file_, &status) != 0)
    {
        error = "cannot stage the package: " + std::string(std::strerror(errno));
        return false;
    }
    budget.Settle();
    // Taken from the copy, which may be shorter than the original was when measured.
    size_ = static_cast<size_t>(status.st_size);
    // mmap refuses a length of zero, so an empty package succeeds without a mapping.
    if (size_ == 0)
        return true;
    mapped_ = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, file_, 0);
    if (mapped_ == MAP_FAILED)
    {
        // MAP_FAILED is not null, and the destructor would otherwise try to unmap it.
        mapped_ = nullptr;
        size_ = 0;
        error = "cannot read the staged package: " + std::string(std::strerror(errno));
        return false;
    }
    return true;
}

const unsigned char* StagedPackage::Data() const
{
    // Gives callers a non-null pointer when nothing is mapped; with a size of 0 it must not be
    // read through.
    static const unsigned char kEmpty = 0;
    return mapped_ ? static_cast<const unsigned char*>(mapped_) : &kEmpty;
}

}  // namespace Korvane::Tools
