// Writing a file in a folder that someone else may also write: every name is
// reached from the folder's descriptor one component at a time without
// following a link, and a file is replaced whole, never written in place:
// its bytes go to a fresh file made exclusively under an unpredictable name
// beside it (so a link planted at a temporary name is never written through,
// and no name can be planted in advance), reach the disk, and are renamed
// over the file. The maker's tools write every package, image, catalog entry,
// signature and export file this way. Any thread; the caller owns the
// folder's descriptor and keeps it open while a replacement lives.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "basictools/Descriptor.h"

namespace Korvane
{

// Twelve letters and digits from the kernel's random source, for names
// nobody can plant in advance; empty when that source fails.
std::string RandomLetters();

// The folder at relative ("a/b", "" for folder itself) below folder, opened
// one component at a time with O_NOFOLLOW, so that a folder swapped for a
// link is refused (ELOOP) rather than followed; missing folders are made
// (0755) when create is set. Invalid with errno set on failure.
Descriptor OpenFolderBeneath(int folder, const std::string& relative, bool create);

class FileReplacement
{
public:
    FileReplacement(int folder, std::string name);
    ~FileReplacement();  // removes the temporary file unless committed
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    // Makes the temporary file, open for reading and writing, with mode
    // (less the umask).
    bool Create(mode_t mode, std::string& error);
    // Makes the temporary name a hard link of the file at source instead.
    bool CreateAsLinkTo(const std::string& source, std::string& error);

    // The temporary file (invalid for a link).
    int Get() const { return file_.Get(); }
    const std::string& TemporaryName() const { return temporary_; }

    // Flushes the file to disk and renames it over the name; false with the
    // reason when that fails or when the temporary name (before) or the name
    // (after) holds another file than this one.
    bool Commit(std::string& error);

private:
    bool Reserve(const std::function<int(const char*)>& make, std::string& error);
    bool Holds(const std::string& name) const;

    int folder_;
    std::string name_;
    std::string temporary_;
    Descriptor file_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    bool committed_ = false;
};

// Replaces name in folder with bytes through a FileReplacement.
bool ReplaceFile(int folder, const std::string& name, const std::string& bytes, mode_t mode,
                 std::string& error);

// Reads the whole file behind a descriptor from its start, whatever its
// offset; false when it cannot be read.
bool ReadWhole(int file, std::string& bytes);

}  // namespace Korvane
