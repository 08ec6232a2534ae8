#include "standins/ReceiptStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "basictools/FileWrites.h"

namespace Korvane::Tools
{

namespace
{
// The lock of the receipts, inside their folder: the folder is readable by
// everyone (the updater reads the receipts), and whoever can open a folder can
// flock it and so hold every installation. This file only root may open.
const char* const kLockName = ".lock";
}  // namespace

ReceiptStore::~ReceiptStore()
{
    if (lock_ >= 0)
        close(lock_);
    if (fd_ >= 0)
        close(fd_);
}

bool ReceiptStore::OpenAndLock(const std::string& folder, std::string& error)
{
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
    {
        error = "cannot make the receipts folder " + folder + ": " + std::strerror(errno);
        return false;
    }
    fd_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat status
    {
    };
    if (fd_ < 0 || fstat(fd_, &status) != 0 || status.st_uid != geteuid() ||
        (status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    {
        error = "the receipts folder " + folder + " is not a folder that only user " +
                std::to_string(geteuid()) + " may change";
        return false;
    }
    lock_ = openat(fd_, kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock_ < 0 || fstat(lock_, &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_uid != geteuid() || (status.st_mode & 077) != 0)
    {
        error = "the lock " + folder + "/" + kLockName + " is not a file that only user " +
                std::to_string(geteuid()) + " may open";
        return false;
    }
    while (flock(lock_, LOCK_EX) != 0)
    {
        if (errno != EINTR)
        {
            error = "cannot lock the receipts folder " + folder + ": " + std::strerror(errno);
            return false;
        }
    }
    folder_ = folder;
    RemoveUnfinishedReceipts();
    return true;
}

// A receipt that an installer killed while writing left under its temporary
// name; under the lock nobody else is writing one.
void ReceiptStore::RemoveUnfinishedReceipts() const
{
    // closedir closes the descriptor it was given, hence the duplicate. It shares the lock of fd_,
    // which stays held while fd_ is open.
    DIR* listing = fdopendir(dup(fd_));
    if (!listing)
        return;
    while (const dirent* entry = readdir(listing))
    {
        if (std::strncmp(entry->d_name, ".new-", 5) == 0)
            unlinkat(fd_, entry->d_name, 0);
    }
    closedir(listing);
}

bool ReceiptStore::Write(const std::string& sku, const std::string& text, std::string& error)
{
    const std::string name = sku + Packages::kReceiptExtension;
    std::string temporary = ".new-" + name + "-XXXXXX";
    std::string full = folder_ + "/" + temporary;
    const int file = mkostemp(full.data(), O_CLOEXEC);
    if (file < 0)
    {
        error = "cannot write a receipt in " + folder_ + ": " + std::strerror(errno);
        return false;
    }
    // mkostemp filled in the random letters in full, so the real name is cut from there: with
    // folder_ "/r" it starts at index 3.
    temporary = full.substr(folder_.size() + 1);
    // mkostemp creates the file with mode 0600, hence the fchmod. Syncing before the rename keeps
    // a crash from leaving incomplete text under the final name.
    const bool written =
        fchmod(file, 0644) == 0 && WriteAll(file, text.data(), text.size()) && fsync(file) == 0;
    close(file);
    if (!written || renameat(fd_, temporary.c_str(), fd_, name.c_str()) != 0)
    {
        error = "cannot write the receipt " + folder_ + "/" + name + ": " + std::strerror(errno);
        unlinkat(fd_, temporary.c_str(), 0);
        return false;
    }
    fsync(fd_);
    return true;
}

}  // namespace Korvane::Tools
