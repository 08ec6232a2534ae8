// The destination file of one download: written in order from a start offset
// through an unbuffered std::ostream, and hashed (MD5, SHA-256 or both) by a
// thread of its own that reads back what has been written, a little behind
// the writer, so that the digests are known when the last byte is on disk.
// The bytes kept before the start offset are read back and hashed while the
// body arrives. With both digests, SHA-256 runs on a second thread fed with
// the pieces that the first one read: one thread doing both would take as
// long as the two together, and a second reading of the file cost more CPU
// than the handing over (measured on two cores; docs/performance.md).
//
// A digest streamed this way describes the file on disk only if nobody else
// changed the file meanwhile. Close offers it only when, since the file was
// opened here, no one opened, renamed, removed or re-attributed the file and
// its size on disk is what was written; otherwise the caller reads the whole
// file again. Not seen: a writer that already had the file open before it was
// opened here, and truncate(2) by path that leaves the size as written.
//
// Threads: every member belongs to the owner's thread; the hashing threads
// are private and end before Close or the destructor return.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

namespace Korvane::UpdateManager
{

// Lower-case hexadecimal digests of a file; empty: not computed.
struct FileDigests
{
    std::string md5;     // 32 digits
    std::string sha256;  // 64 digits
};

class DownloadFile
{
public:
    // Opens path for reading and writing, creating it empty when it does not
    // exist and never truncating it; writing starts at offset. Throws
    // std::runtime_error when the file cannot be opened.
    DownloadFile(const std::string& path, int64_t offset);
    ~DownloadFile();
    DownloadFile(const DownloadFile&) = delete;
    DownloadFile& operator=(const DownloadFile&) = delete;

    // Everything written here lands at the write position. A failed write
    // puts the stream in a failed state.
    std::ostream& Stream();
    int64_t Position() const;

    // Hashes the file from its first byte with the digests asked for, keeping
    // up with the writer. Without it Close offers no digest. A thread that
    // cannot be created leaves that digest out: the caller then reads the
    // file, as it would anyway.
    void StartHashing(bool md5, bool sha256);

    // Reserves disk space for a file of size bytes without changing its
    // size (so a partial file still tells how much of it arrived): the
    // writes then find their blocks allocated, which costs the writer less,
    // and a disk without the room says so at once. Best effort: nothing
    // happens where the file system cannot.
    void Reserve(int64_t size);

    // Empties the file and writes (and hashes) from its start again.
    void Restart();

    // Ends writing and closes the file. Returns the digests of the file as it
    // is on disk; each is empty when it was not hashed, and both are when the
    // file may have changed behind this object's back.
    FileDigests Close();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The digest ("MD5", "SHA256") of the whole file at path, read once more
// when a streamed digest cannot vouch for it. False when it cannot be read.
bool FileDigest(const std::string& path, const std::string& algorithm, std::string& digest);

}  // namespace Korvane::UpdateManager
