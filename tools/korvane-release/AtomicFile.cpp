/*
 * Replaces a file so that a reader finds either the old content or the complete new one. The bytes
 * go to a hidden temporary file, are flushed with fsync and only then renamed over the target.
 * Failures throw std::runtime_error with the system's reason.
 */
#include "korvane-release/AtomicFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace Korvane::Release
{

namespace fs = boost::filesystem;

// Stays in the target's folder because rename cannot cross file systems. For "out/a.zip" this
// gives "out/.a.zip.korvane-new".
std::string TemporaryNameFor(const std::string& file)
{
    const fs::path path(file);
    return (path.parent_path() / ("." + path.filename().string() + ".korvane-new")).string();
}

void RenameIntoPlace(const std::string& temporary, const std::string& file)
{
    if (std::rename(temporary.c_str(), file.c_str()) != 0)
    {
        // Copied before the removal, which may change errno.
        const std::string reason = std::strerror(errno);
        std::remove(temporary.c_str());
        throw std::runtime_error("cannot rename " + temporary + " to " + file + ": " + reason);
    }
}

void WriteFileAtomically(const std::string& file, const std::string& bytes)
{
    const std::string temporary = TemporaryNameFor(file);
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("cannot write " + temporary + ": " + std::strerror(errno));
    size_t written = 0;
    while (written < bytes.size())
    {
        // May take fewer bytes than asked, so the loop continues from the count so far; a signal's
        // interruption is simply retried.
        const ssize_t count = write(fd, bytes.data() + written, bytes.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        written += static_cast<size_t>(count);
    }
    const bool complete = written == bytes.size() && fsync(fd) == 0;
    // Read before close can overwrite errno; used only on failure.
    const std::string reason = std::strerror(errno);
    close(fd);
    if (!complete)
    {
        std::remove(temporary.c_str());
        throw std::runtime_error("cannot write " + temporary + ": " + reason);
    }
    RenameIntoPlace(temporary, file);
}

}  // namespace Korvane::Release
