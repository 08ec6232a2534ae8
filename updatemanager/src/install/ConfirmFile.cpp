#include "updatemanager/install/ConfirmFile.h"

#include <sys/stat.h>

#include <boost/filesystem/operations.hpp>
#include <boost/optional.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <ctime>
#include <fstream>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "basictools/CLog.h"
#include "basictools/FileMD5.h"
#include "basictools/JsonReader.h"
#include "updatemanager/install/FileQueries.h"
#include "updatemanager/install/Installer.h"

namespace Korvane::UpdateManager
{

namespace pt = boost::property_tree;

namespace
{
// The update pass checks each available installer's confirmation on every
// tick, and opening and parsing it costs more than the rest of the pass. The
// size a confirmation records is therefore kept for as long as the file stays
// the same: same inode, length and change time. Writes and removals made here
// drop the entry at once.
class StoredSizes
{
public:
    static StoredSizes& Instance()
    {
        static StoredSizes sizes;
        return sizes;
    }

    std::optional<int64_t> Find(const std::string& confirmPath, const struct stat& info)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto it = entries_.find(confirmPath);
        if (it == entries_.end() || !it->second.SameFile(info))
            return std::nullopt;
        return it->second.size;
    }

    void Store(const std::string& confirmPath, const struct stat& info, int64_t size)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        entries_[confirmPath] = Entry{info.st_dev, info.st_ino, info.st_size, info.st_ctim, size};
    }

    void Forget(const std::string& confirmPath)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        entries_.erase(confirmPath);
    }

private:
    struct Entry
    {
        dev_t device;
        ino_t inode;
        off_t length;
        timespec changed;
        int64_t size;

        bool SameFile(const struct stat& info) const
        {
            return device == info.st_dev && inode == info.st_ino && length == info.st_size &&
                   changed.tv_sec == info.st_ctim.tv_sec && changed.tv_nsec == info.st_ctim.tv_nsec;
        }
    };

    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

// The size recorded in a confirmation file; 0 when it cannot be read.
int64_t ReadStoredSize(const std::string& confirmPath)
{
    std::ifstream input(confirmPath);
    if (!input)
    {
        CLog::GetInstance()->Log("update_manager", CLog::Error, "Error reading confirm file ",
                                 confirmPath);
        return 0;
    }
    pt::ptree tree;
    try
    {
        ReadJson(input, tree);
    }
    catch (const pt::json_parser_error& error)
    {
        CLog::GetInstance()->Log("update_manager", CLog::Error, "Error reading confirm file ",
                                 confirmPath, "(", error.what(), ")");
        return 0;
    }
    // The stream conversion accepts surrounding white space and nothing else.
    return tree.get_optional<int64_t>("size").value_or(0);
}

// File systems keep change times in steps of up to a second, so a file
// rewritten within the step of the last look would seem unchanged. Only a file
// whose last change is two seconds old is remembered; a later change is then
// bound to show a later change time.
bool ChangedLongAgo(const struct stat& info)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec - info.st_ctim.tv_sec >= 2;
}

int64_t StoredSize(const std::string& confirmPath)
{
    struct stat info
    {
    };
    if (stat(confirmPath.c_str(), &info) != 0)
        return ReadStoredSize(confirmPath);
    if (const std::optional<int64_t> known = StoredSizes::Instance().Find(confirmPath, info))
        return *known;
    const int64_t size = ReadStoredSize(confirmPath);
    // Read after the stat: a file replaced in between is read again next time.
    if (size > 0 && ChangedLongAgo(info))
        StoredSizes::Instance().Store(confirmPath, info, size);
    return size;
}

void RemoveConfirmation(const std::string& confirmPath)
{
    StoredSizes::Instance().Forget(confirmPath);
    boost::system::error_code error;
    boost::filesystem::remove(confirmPath, error);
    if (error)
        CLog::GetInstance()->Log("update_manager", CLog::Error, "Failed to remove ", confirmPath,
                                 "(", error.message(), ")");
}
}  // namespace

void WriteConfirmFile(const Installer& installer, const std::string& checksum,
                      const std::string& extension, const std::string& file)
{
    const std::string& target = file.empty() ? installer.GetInstallerFile() : file;
    std::string digest = checksum;
    if (digest.empty())
        FileMD5(target, digest);
    pt::ptree tree;
    tree.put("size", std::to_string(RegularFileSize(target)));
    tree.put("checksum", digest);
    tree.put("extension", extension.empty() ? FileNameExtension(target) : extension);
    const std::string confirmPath = Installer::ConfirmPathOf(target);
    StoredSizes::Instance().Forget(confirmPath);
    pt::write_json(confirmPath, tree);
}

bool CheckConfirmFile(const std::string& file, const std::string& confirmPath)
{
    const uint64_t size = RegularFileSize(file);
    const int64_t stored = StoredSize(confirmPath);
    if (size != 0 && stored > 0 && static_cast<uint64_t>(stored) == size)
        return true;
    RemoveConfirmation(confirmPath);
    return false;
}

std::string InstallerExtension(const std::string& file)
{
    const std::string nameExtension = FileNameExtension(file);
    std::ifstream input(Installer::ConfirmPathOf(file));
    if (!input)
        return nameExtension;
    pt::ptree tree;
    try
    {
        ReadJson(input, tree);
    }
    catch (const pt::ptree_error&)
    {
        return nameExtension;
    }
    const std::string stored = tree.get<std::string>("extension", "");
    return stored.empty() ? nameExtension : stored;
}

}  // namespace Korvane::UpdateManager
