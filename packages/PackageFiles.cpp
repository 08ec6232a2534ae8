/*
 * Opens package files on disk and reads them within fixed limits. OpenRegularFile is the common
 * entrance: the signature, the release record and the path form of Map go through it, while
 * OpenRegularFileBeneath walks a path below a root one component at a time. Both hand an open
 * descriptor to the caller, who must close it, or return -1 with error set. MappedPackage holds a
 * read-only mapping of a whole file and releases it in its destructor.
 */
#include "packages/PackageFiles.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "basictools/Descriptor.h"
#include "packages/PackageSignature.h"
#include "packages/ReleaseRecord.h"

namespace Korvane::Packages
{

// O_NOFOLLOW refuses a link as the last component, though not one further up the path. O_NONBLOCK
// keeps the open from hanging on a FIFO that has no writer. The type is checked on the descriptor,
// so the check and later reads concern the same file.
int OpenRegularFile(const std::string& path, std::string& error)
{
    const int file = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file < 0)
    {
        error = errno == ELOOP ? path + " is a symbolic link"
                               : "cannot open " + path + ": " + std::strerror(errno);
        return -1;
    }
    struct stat status
    {
    };
    if (fstat(file, &status) != 0 || !S_ISREG(status.st_mode))
    {
        error = path + " is not a regular file";
        close(file);
        return -1;
    }
    return file;
}

// For "a/b/c" this opens root, then a and b as folders, then c, each relative to the one before,
// so that a link at any of these steps fails the open. The root itself may be a link.
int OpenRegularFileBeneath(const std::string& root, const std::string& relative, std::string& error)
{
    int current = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (current < 0)
    {
        error = "cannot open " + root + ": " + std::strerror(errno);
        return -1;
    }
    size_t start = 0;
    for (;;)
    {
        const size_t slash = relative.find('/', start);
        const bool last = slash == std::string::npos;
        const std::string part = relative.substr(start, last ? std::string::npos : slash - start);
        const int flags = last ? O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC
                               : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        // An empty component, as in "/a", "a//b" or "a/", fails without a system call and is
        // reported as EINVAL.
        const int next = part.empty() ? -1 : openat(current, part.c_str(), flags);
        // close may change errno, so the cause is saved first.
        const int saved = errno;
        close(current);
        if (next < 0)
        {
            error = relative + " cannot be opened below " + root +
                    " without following a link: " + std::strerror(part.empty() ? EINVAL : saved);
            return -1;
        }
        current = next;
        if (last)
            break;
        start = slash + 1;
    }
    struct stat status
    {
    };
    if (fstat(current, &status) != 0 || !S_ISREG(status.st_mode))
    {
        error = relative + " below " + root + " is not a regular file";
        close(current);
        return -1;
    }
    return current;
}

bool ReadSignatureFile(const std::string& path, std::string& signature, std::string& error)
{
    const int file = OpenRegularFile(path, error);
    if (file < 0)
    {
        error = "no usable signature: " + error;
        return false;
    }
    // The extra byte exposes a file that is too long: reading stops at kPackageSignatureSize + 1,
    // and the size test below refuses it.
    char buffer[kPackageSignatureSize + 1];
    size_t size = 0;
    for (;;)
    {
        const ssize_t got = read(file, buffer + size, sizeof buffer - size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        size += static_cast<size_t>(got);
        if (size == sizeof buffer)
            break;
    }
    close(file);
    if (size != kPackageSignatureSize)
    {
        error = "the signature " + path + " is not " + std::to_string(kPackageSignatureSize) +
                " bytes long";
        return false;
    }
    signature.assign(buffer, size);
    return true;
}

bool ReadReleaseRecordFile(const std::string& path, std::string& text, std::string& error)
{
    const Descriptor file(OpenRegularFile(path, error));
    if (!file.Valid())
    {
        error = "no usable release record: " + error;
        return false;
    }
    // One byte over the limit is enough to show that a record is too long. This function does not
    // refuse it: the caller gets the text with the extra byte and can tell by its length.
    std::string read(kMaxReleaseRecordBytes + 1, '\0');
    size_t size = 0;
    while (size < read.size())
    {
        const ssize_t got = ::read(file.Get(), read.data() + size, read.size() - size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
        {
            error = "cannot read the release record " + path + ": " + std::strerror(errno);
            return false;
        }
        if (got == 0)
            break;
        size += static_cast<size_t>(got);
    }
    read.resize(size);
    text = std::move(read);
    return true;
}

MappedPackage::~MappedPackage()
{
    if (mapped_)
        munmap(mapped_, size_);
}

bool MappedPackage::Map(const std::string& path, std::string& error)
{
    const int file = OpenRegularFile(path, error);
    if (file < 0)
        return false;
    const bool ok = Map(file, path, error);
    // The mapping stays valid after its descriptor is closed.
    close(file);
    return ok;
}

bool MappedPackage::Map(int file, const std::string& shown, std::string& error)
{
    struct stat status
    {
    };
    bool ok = fstat(file, &status) == 0;
    size_ = ok ? static_cast<size_t>(status.st_size) : 0;
    // mmap refuses a length of 0, so an empty file skips it and still succeeds; Data then points
    // at a static byte.
    if (ok && size_ > 0)
    {
        mapped_ = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, file, 0);
        ok = mapped_ != MAP_FAILED;
        // MAP_FAILED is not null, so it is replaced for the tests in the destructor and in Data.
        if (!ok)
            mapped_ = nullptr;
    }
    if (!ok)
        error = "cannot read " + shown + ": " + std::strerror(errno);
    return ok;
}

const unsigned char* MappedPackage::Data() const
{
    static const unsigned char kEmpty = 0;
    return mapped_ ? static_cast<const unsigned char*>(mapped_) : &kEmpty;
}

}  // namespace Korvane::Packages
