// The destination file of one download: written in order from a start offset
// through an unbuffered std::ostream, and hashed (MD5) by a thread of its own
// that reads back what has been written, a little behind the writer, so that
// the checksum is known when the last byte is on disk. The bytes kept before
// the start offset are read back and hashed while the body arrives.
//
// A digest streamed this way describes the file on disk only if nobody else
// changed the file meanwhile. Close offers it only when, since the file was
// opened here, no one opened, renamed, removed or re-attributed the file and
// its size on disk is what was written; otherwise the caller reads the whole
// file again. Not seen: a writer that already had the file open before it was
// opened here, and truncate(2) by path that leaves the size as written.
//
// Threads: every member belongs to the owner's thread; the hashing thread is
// private and ends before Close or the destructor return.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

namespace Korvane::UpdateManager
{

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

    // Hashes the file from its first byte, keeping up with the writer. Without
    // it Close offers no digest. A thread that cannot be created leaves the
    // file unhashed: the caller then reads it, as it would anyway.
    void StartHashing();

    // Empties the file and writes (and hashes) from its start again.
    void Restart();

    // Ends writing and closes the file. Returns the MD5 (32 lower-case hex
    // digits) of the file as it is on disk, or the empty text when it was not
    // hashed or may have changed behind this object's back.
    std::string Close();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace Korvane::UpdateManager
