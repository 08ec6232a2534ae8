/*
 * Unpacks one archive file below a destination folder with libarchive, pairing a reader on the
 * archive with a writer that creates files on disk. Entry names are relative, so the process
 * changes its working directory to the destination for the length of the extraction and returns
 * afterwards. Headers and data are streamed in archive order, and the first failure ends the run
 * with a reason in the error string. Entries written before that point stay on disk. Because the
 * working directory belongs to the whole process, other threads must not rely on relative paths
 * meanwhile.
 */
#include "platform/tools/ArchiveExtraction.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <memory>

namespace Korvane::Tools
{

namespace
{
// Refuses names with "..", absolute names and paths that lead through a symbolic link, and
// restores file times. The flags for owner and full permissions are left out, so the umask still
// applies to what is created.
constexpr int kSecureFlags = ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                             ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS | ARCHIVE_EXTRACT_TIME;

using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;
using Writer = std::unique_ptr<archive, decltype(&archive_write_free)>;

// Restores the working directory whatever way extraction ends.
class WorkingDirectory
{
public:
    // With a null buffer getcwd allocates the string itself, which is why the destructor frees it.
    WorkingDirectory() : saved_(getcwd(nullptr, 0)) {}
    ~WorkingDirectory()
    {
        if (saved_)
            (void)!chdir(saved_);
        free(saved_);
    }
    // Refuses to leave when the old folder is unknown, since there would be no way back.
    bool Enter(const std::string& folder) { return saved_ && chdir(folder.c_str()) == 0; }

private:
    char* saved_;
};

bool CopyData(archive* from, archive* to, std::string& error)
{
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;)
    {
        const int status = archive_read_data_block(from, &block, &size, &offset);
        if (status == ARCHIVE_EOF)
            return true;
        // libarchive's codes fall with severity: OK is 0, WARN -20, FAILED -25 and FATAL -30.
        // Comparing below WARN lets warnings pass and stops on the last two.
        if (status < ARCHIVE_WARN)
        {
            error = archive_error_string(from) ? archive_error_string(from) : "read error";
            return false;
        }
        if (archive_write_data_block(to, block, size, offset) < ARCHIVE_WARN)
        {
            error = archive_error_string(to) ? archive_error_string(to) : "write error";
            return false;
        }
    }
}
}  // namespace

bool ExtractArchiveSecurely(const std::string& archivePath, const std::string& destination,
                            std::string& error)
{
    Reader reader(archive_read_new(), archive_read_free);
    Writer writer(archive_write_disk_new(), archive_write_free);
    archive_read_support_format_all(reader.get());
    archive_read_support_filter_all(reader.get());
    archive_write_disk_set_options(writer.get(), kSecureFlags);
    archive_write_disk_set_standard_lookup(writer.get());
    if (archive_read_open_filename(reader.get(), archivePath.c_str(), 16384) != ARCHIVE_OK)
    {
        error =
            archive_error_string(reader.get()) ? archive_error_string(reader.get()) : "cannot open";
        return false;
    }
    // Entered only after the archive is open, so that a relative archivePath is still resolved
    // against the caller's folder.
    WorkingDirectory workingDirectory;
    if (!workingDirectory.Enter(destination))
    {
        error = "cannot enter " + destination;
        return false;
    }
    archive_entry* entry = nullptr;
    for (;;)
    {
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF)
            break;
        if (status < ARCHIVE_WARN)
        {
            error = archive_error_string(reader.get()) ? archive_error_string(reader.get())
                                                       : "damaged archive";
            return false;
        }
        const char* name = archive_entry_pathname(entry);
        if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN)
        {
            error = std::string("refused entry ") + (name ? name : "") + ": " +
                    (archive_error_string(writer.get()) ? archive_error_string(writer.get())
                                                        : "write error");
            return false;
        }
        if (archive_entry_size(entry) > 0 && !CopyData(reader.get(), writer.get(), error))
            return false;
        if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN)
        {
            error = archive_error_string(writer.get()) ? archive_error_string(writer.get())
                                                       : "write error";
            return false;
        }
    }
    // Folder times and modes are held back until close, so it is called here, while the
    // destination is still the working directory and a failure can still be reported.
    if (archive_write_close(writer.get()) != ARCHIVE_OK)
    {
        error =
            archive_error_string(writer.get()) ? archive_error_string(writer.get()) : "write error";
        return false;
    }
    return true;
}

}  // namespace Korvane::Tools
