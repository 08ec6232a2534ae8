/*
 * Keeps a list of attached folders in a record file, one path per line, and switches folder trees
 * between writable and read-only. Each operation on the list opens the record under an exclusive
 * lock and holds it until the function returns, so a read followed by a rewrite cannot interleave
 * with another process doing the same. Entries are matched as exact text, so callers need one
 * spelling for each folder, which CanonicalFolder can give.
 */
#include "standins/AttachedVolumes.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <sstream>
#include <vector>

#include "platform/SystemPaths.h"

namespace fs = boost::filesystem;

namespace Korvane::Tools
{

namespace
{
// Asks about the open descriptor, not the path, so the answer concerns the very file that will be
// written. A link count above 1 means the file has another name elsewhere and is refused.
bool IsOwnPlainFile(int fd)
{
    struct stat status
    {
    };
    return fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid() &&
           status.st_nlink == 1;
}

// The record file, open and exclusively locked for as long as it lives.
class LockedRecord
{
public:
    LockedRecord()
    {
        const std::string path = Platform::AttachedVolumesRecordPath();
        if (path.empty())
            return;
        // Its folder is private; a link or anything but our own plain file
        // here is refused all the same rather than written through.
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        // The lock waits for another holder to finish. Closing the descriptor releases it.
        if (fd_ >= 0 && (!IsOwnPlainFile(fd_) || flock(fd_, LOCK_EX) != 0))
        {
            close(fd_);
            fd_ = -1;
        }
    }
    ~LockedRecord()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool IsOpen() const { return fd_ >= 0; }

    std::vector<std::string> Lines() const
    {
        std::string content;
        char buffer[4096];
        ssize_t n;
        lseek(fd_, 0, SEEK_SET);
        while ((n = read(fd_, buffer, sizeof buffer)) > 0)
            content.append(buffer, static_cast<size_t>(n));
        std::vector<std::string> lines;
        std::istringstream in(content);
        for (std::string line; std::getline(in, line);)
        {
            if (!line.empty())
                lines.push_back(line);
        }
        return lines;
    }

    bool Write(const std::vector<std::string>& lines)
    {
        std::string content;
        for (const auto& line : lines)
            content += line + "\n";
        // Reading leaves the offset at the old end. Without the seek, a rewrite after reading 40
        // bytes would begin with 40 zero bytes.
        if (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0)
            return false;
        return write(fd_, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    }

private:
    int fd_ = -1;
};
}  // namespace

// Resolves links and dot parts to one absolute spelling; empty when the folder is missing or is
// not a folder.
std::string CanonicalFolder(const std::string& folder)
{
    boost::system::error_code error;
    const auto path = fs::canonical(folder, error);
    if (error || !fs::is_directory(path, error))
        return {};
    return path.string();
}

// A newline in the name would read back as two entries, so it is refused. Recording a folder twice
// stores two lines.
bool RecordAttached(const std::string& folder)
{
    LockedRecord record;
    if (!record.IsOpen() || folder.find('\n') != std::string::npos)
        return false;
    auto lines = record.Lines();
    lines.push_back(folder);
    return record.Write(lines);
}

bool IsRecordedAttached(const std::string& folder)
{
    LockedRecord record;
    if (!record.IsOpen())
        return false;
    for (const auto& line : record.Lines())
    {
        if (line == folder)
            return true;
    }
    return false;
}

// Drops every line equal to the folder, duplicates included, and also succeeds when none matched.
bool ForgetAttached(const std::string& folder)
{
    LockedRecord record;
    if (!record.IsOpen())
        return false;
    std::vector<std::string> kept;
    for (const auto& line : record.Lines())
    {
        if (line != folder)
            kept.push_back(line);
    }
    return record.Write(kept);
}

bool SetTreeWritable(const std::string& folder, bool writable)
{
    boost::system::error_code error;
    const auto change = [writable](const fs::path& path, boost::system::error_code& ec)
    {
        // Removing takes write from everybody, while adding gives it back to the owner alone: 0775
        // becomes 0555 and then 0755.
        const auto everyWrite = fs::owner_write | fs::group_write | fs::others_write;
        fs::permissions(
            path, writable ? (fs::add_perms | fs::owner_write) : (fs::remove_perms | everyWrite),
            ec);
    };
    if (writable)
        change(folder, error);
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error))
    {
        // Changing permissions follows a link, which could alter a file outside the tree.
        if (fs::is_symlink(it->symlink_status()))
            continue;
        // One entry that cannot be changed neither stops the walk nor shows in the result.
        boost::system::error_code ignored;
        change(it->path(), ignored);
    }
    if (!writable)
        change(folder, error);
    return !error;
}

}  // namespace Korvane::Tools
