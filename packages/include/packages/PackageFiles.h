// Opening a package and its detached signature as files that nobody can swap
// for something else mid-way: the last component is never followed as a
// link, a FIFO planted in place of a file cannot block the open, and only a
// regular file is accepted. Any thread.
#pragma once

#include <cstddef>
#include <string>

namespace Korvane::Packages
{

// A read-only descriptor of the regular file at path, or -1 with the reason.
int OpenRegularFile(const std::string& path, std::string& error);

// Opens the regular file at relative below the folder root (an absolute
// path), one component at a time, never through a link; -1 with the reason.
int OpenRegularFileBeneath(const std::string& root, const std::string& relative,
                           std::string& error);

// Reads a detached signature file once: a regular file of exactly the
// signature's size.
bool ReadSignatureFile(const std::string& path, std::string& signature, std::string& error);

// Reads a release record's file once, a regular file, never more than
// kMaxReleaseRecordBytes + 1 bytes of it: whatever its size, ReadReleaseRecord
// then refuses a larger file rather than a cut one.
bool ReadReleaseRecordFile(const std::string& path, std::string& text, std::string& error);

// A package file mapped read-only for checking, by the maker's tools (the
// export, korvane-release); the updater and root stream packages instead. The
// bytes may change under the mapping if the file changes; what root installs
// is checked again over root's own copy.
class MappedPackage
{
public:
    MappedPackage() = default;
    ~MappedPackage();
    MappedPackage(const MappedPackage&) = delete;
    MappedPackage& operator=(const MappedPackage&) = delete;

    bool Map(const std::string& path, std::string& error);
    // Maps the file behind a descriptor the caller keeps (a file it wrote
    // itself); shown names it in the reason.
    bool Map(int file, const std::string& shown, std::string& error);
    const unsigned char* Data() const;
    size_t Size() const { return size_; }

private:
    void* mapped_ = nullptr;
    size_t size_ = 0;
};

}  // namespace Korvane::Packages
