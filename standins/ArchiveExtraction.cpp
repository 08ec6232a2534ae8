/*
 * Extracts an archive below a folder in small steps: a callback opens the reader, a loop walks the
 * headers, and a visitor writes each entry to disk through libarchive. Extract joins these and
 * knows nothing of where the bytes come from, which is left to the callback. The destination
 * becomes the process's working directory while entries are written, so relative paths elsewhere
 * in the process are affected until it ends. Failures travel back as false with the reason in one
 * shared error string, and entries already written are not removed.
 */
#include "standins/ArchiveExtraction.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <functional>
#include <memory>

namespace Korvane::Tools
{

namespace
{
// Names with "..", absolute names and paths through symbolic links are refused. Owner and full
// permissions are not requested, so the umask applies.
constexpr int kSecureFlags = ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                             ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS | ARCHIVE_EXTRACT_TIME;
constexpr size_t kBlockSize = 16384;

using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;
using Writer = std::unique_ptr<archive, decltype(&archive_write_free)>;
// Opens a fresh reader on the archive's bytes; false when they cannot be read.
using OpenReader = std::function<bool(archive*)>;

// Restores the working directory whatever way extraction ends.
class WorkingDirectory
{
public:
    // The string is allocated by getcwd and owned by this object until the destructor frees it.
    WorkingDirectory() : saved_(getcwd(nullptr, 0)) {}
    ~WorkingDirectory()
    {
        if (saved_)
            (void)!chdir(saved_);
        free(saved_);
    }
    bool Enter(const std::string& folder) { return saved_ && chdir(folder.c_str()) == 0; }

private:
    char* saved_;
};

// libarchive returns null when a handle has no message, and a std::string must not be built from
// null.
std::string ErrorOf(archive* handle, const char* fallback)
{
    const char* text = archive_error_string(handle);
    return text ? text : fallback;
}

bool CopyData(archive* from, archive* to, std::string& error)
{
    // The block belongs to the reader and is valid only until the next read, so it is written at
    // once. The offset is passed on so that gaps in a sparse file keep their place.
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;)
    {
        const int status = archive_read_data_block(from, &block, &size, &offset);
        if (status == ARCHIVE_EOF)
            return true;
        // WARN is -20, FAILED -25 and FATAL -30, so only the last two stop the copy.
        if (status < ARCHIVE_WARN)
        {
            error = ErrorOf(from, "read error");
            return false;
        }
        if (archive_write_data_block(to, block, size, offset) < ARCHIVE_WARN)
        {
            error = ErrorOf(to, "write error");
            return false;
        }
    }
}

Reader NewReader(const OpenReader& open, std::string& error)
{
    Reader reader(archive_read_new(), archive_read_free);
    if (!open(reader.get()))
    {
        // The message lives in the handle, so it is copied out before the reset frees it. The
        // empty Reader is what tells the caller of the failure.
        error = ErrorOf(reader.get(), "cannot open");
        reader.reset();
    }
    return reader;
}

// Visits every header; false with the reason at the first unreadable one or
// the first that the visitor refuses.
bool ForEachEntry(archive* reader, const std::function<bool(archive_entry*)>& visit,
                  std::string& error)
{
    // The entry is owned by the reader and reused for the next header, so a visitor must not keep
    // it.
    archive_entry* entry = nullptr;
    for (;;)
    {
        const int status = archive_read_next_header(reader, &entry);
        if (status == ARCHIVE_EOF)
            return true;
        if (status < ARCHIVE_WARN)
        {
            error = ErrorOf(reader, "damaged archive");
            return false;
        }
        // The visitor has to set the reason itself, as WriteEntry does.
        if (!visit(entry))
            return false;
    }
}

bool WriteEntry(archive* reader, archive* writer, archive_entry* entry, std::string& error)
{
    const char* name = archive_entry_pathname(entry);
    if (archive_write_header(writer, entry) < ARCHIVE_WARN)
    {
        error = std::string("refused entry ") + (name ? name : "") + ": " +
                ErrorOf(writer, "write error");
        return false;
    }
    if (archive_entry_size(entry) > 0 && !CopyData(reader, writer, error))
        return false;
    if (archive_write_finish_entry(writer) < ARCHIVE_WARN)
    {
        error = ErrorOf(writer, "write error");
        return false;
    }
    return true;
}

bool Extract(const OpenReader& open, const std::string& destination, int flags, std::string& error)
{
    // Opened before the working directory changes, or a relative archive path would be looked up
    // below the destination.
    Reader reader = NewReader(open, error);
    if (!reader)
        return false;
    Writer writer(archive_write_disk_new(), archive_write_free);
    archive_write_disk_set_options(writer.get(), flags);
    archive_write_disk_set_standard_lookup(writer.get());
    WorkingDirectory workingDirectory;
    if (!workingDirectory.Enter(destination))
    {
        error = "cannot enter " + destination;
        return false;
    }
    // A mode of 04755 reaches the disk writer as 0755, and 01777 as 0777, before the umask is
    // applied.
    const auto write = [&](archive_entry* entry)
    {
        // Only permission bits: set-user-id, set-group-id and sticky are dropped.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        return WriteEntry(reader.get(), writer.get(), entry, error);
    };
    if (!ForEachEntry(reader.get(), write, error))
        return false;
    // Applies the folder times and modes that were held back, so it must run while the destination
    // is still the working directory.
    if (archive_write_close(writer.get()) != ARCHIVE_OK)
    {
        error = ErrorOf(writer.get(), "write error");
        return false;
    }
    return true;
}

}  // namespace

bool ExtractArchiveSecurely(const std::string& archivePath, const std::string& destination,
                            std::string& error)
{
    const auto open = [&archivePath](archive* reader)
    {
        archive_read_support_format_all(reader);
        archive_read_support_filter_all(reader);
        return archive_read_open_filename(reader, archivePath.c_str(), kBlockSize) == ARCHIVE_OK;
    };
    return Extract(open, destination, kSecureFlags, error);
}

}  // namespace Korvane::Tools
