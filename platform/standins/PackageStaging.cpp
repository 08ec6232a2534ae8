/*
 * Takes in a package and its detached signature so that later steps work on bytes held by this
 * process. The caller runs PreparePrivateFolder first, since Stage does not check the staging
 * folder itself. Stage then opens the original, copies it into a nameless temporary file and maps
 * that copy read-only for Data and Size. The package and the signature pass the same regular-file
 * check on opening. An object is staged once, and its mapping and descriptor last until it is
 * destroyed.
 */
#include "platform/standins/PackageStaging.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/standins/PackageSignature.h"

namespace Korvane::Tools
{

namespace
{
// O_NONBLOCK: opening a FIFO planted in place of a file must not hang.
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
    // The check is made on the open descriptor, not the path, so it describes the very file that
    // will be read even if the path is replaced meanwhile.
    if (fstat(file, &status) != 0 || !S_ISREG(status.st_mode))
    {
        error = path + " is not a regular file";
        close(file);
        return -1;
    }
    return file;
}

bool WriteAll(int file, const char* data, size_t size)
{
    // One write may take only part of the data, so the loop moves on by what was accepted.
    while (size > 0)
    {
        const ssize_t written = write(file, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

bool CopyAll(int from, int to)
{
    std::vector<char> buffer(1 << 16);
    for (;;)
    {
        const ssize_t got = read(from, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        if (!WriteAll(to, buffer.data(), static_cast<size_t>(got)))
            return false;
    }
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
    // An existing folder is judged by the same test as a new one. The mask 077 covers all group
    // and other bits: 0700 leaves 0 and passes, 0750 leaves 050 and is refused.
    if (lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != geteuid() || (status.st_mode & 077) != 0)
    {
        error = folder + " is not a private folder of user " + std::to_string(geteuid());
        return false;
    }
    return true;
}

bool ReadSignatureFile(const std::string& path, std::string& signature, std::string& error)
{
    const int file = OpenRegularFile(path, error);
    if (file < 0)
    {
        error = "no usable signature: " + error;
        return false;
    }
    // The spare byte exposes a file that is too long: size then reaches kPackageSignatureSize + 1
    // and fails the length test, without reading the rest.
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

StagedPackage::~StagedPackage()
{
    if (mapped_)
        munmap(mapped_, size_);
    if (file_ >= 0)
        close(file_);
}

bool StagedPackage::Stage(const std::string& package, const std::string& stagingFolder,
                          std::string& error)
{
    const int original = OpenRegularFile(package, error);
    if (original < 0)
        return false;
    std::string name = stagingFolder + "/package-XXXXXX";
    // mkostemp writes the chosen name over the X characters in place, and unlink below needs that
    // name.
    file_ = mkostemp(name.data(), O_CLOEXEC);
    if (file_ < 0)
    {
        error = "cannot stage the package in " + stagingFolder + ": " + std::strerror(errno);
        close(original);
        return false;
    }
    unlink(name.c_str());
    const bool copied = CopyAll(original, file_);
    close(original);
    struct stat status
    {
    };
    if (!copied || fstat(file_, &status) != 0)
    {
        error = "cannot stage the package: " + std::string(std::strerror(errno));
        return false;
    }
    size_ = static_cast<size_t>(status.st_size);
    // mmap refuses a length of zero, so an empty package succeeds with no mapping.
    if (size_ == 0)
        return true;
    mapped_ = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, file_, 0);
    if (mapped_ == MAP_FAILED)
    {
        // MAP_FAILED is not null, so without this reset the destructor and Data would take it for
        // a real mapping.
        mapped_ = nullptr;
        size_ = 0;
        error = "cannot read the staged package: " + std::string(std::strerror(errno));
        return false;
    }
    return true;
}

const unsigned char* StagedPackage::Data() const
{
    // Gives callers a non-null pointer when nothing is mapped; Size is 0 then.
    static const unsigned char kEmpty = 0;
    return mapped_ ? static_cast<const unsigned char*>(mapped_) : &kEmpty;
}

}  // namespace Korvane::Tools
