#include "platform/PackagedHelper.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "basictools/CLog.h"
#include "basictools/FileWrites.h"
#include "platform/HelperBless.h"
#include "platform/HelperConfiguration.h"
#include "platform/PackageKeySerial.h"
#include "platform/ServiceManager.h"
#include "platform/SystemPaths.h"

namespace fs = boost::filesystem;

namespace Korvane::Platform
{

namespace
{
const char* const kLogCategory = "install";

// Two runs of the maintainer scripts at once (a second dpkg is refused by
// its own lock, but the helper's modes can be run by hand) take turns.
class HomeLock
{
public:
    explicit HomeLock(const std::string& home)
    {
        fd_ = open((home + "/.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        while (fd_ >= 0 && flock(fd_, LOCK_EX) != 0 && errno == EINTR)
        {
        }
    }
    ~HomeLock()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    HomeLock(const HomeLock&) = delete;
    HomeLock& operator=(const HomeLock&) = delete;

    bool Held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

bool Tell(std::vector<std::string>& told, int32_t level, const std::string& line)
{
    CLog::GetInstance()->Log(kLogCategory, level, line);
    told.push_back(line);
    return level < CLog::Error;
}

// The home is root's alone to write: a folder that is a link, or that
// someone else owns or may write, would let them replace the configuration.
bool PrepareHome(const std::string& home, std::string& error)
{
    if (mkdir(home.c_str(), 0755) != 0 && errno != EEXIST)
    {
        error = "Cannot make " + home + ": " + std::strerror(errno);
        return false;
    }
    struct stat status
    {
    };
    if (lstat(home.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != geteuid() || (status.st_mode & 022) != 0)
    {
        error = home + " is not a folder that only root may change";
        return false;
    }
    return true;
}

// Whole or not at all: a fresh exclusive file beside the target, on disk
// before the rename makes it the configuration.
bool WriteConfiguration(const HelperConfiguration& configuration, const std::string& path)
{
    std::string text;
    try
    {
        text = HelperConfigurationText(configuration);
    }
    catch (const std::exception&)
    {
        return false;
    }
    const std::string temporary = path + ".new";
    unlink(temporary.c_str());
    const int file =
        open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (file < 0)
        return false;
    const bool written = WriteAll(file, text.data(), text.size()) && fchmod(file, 0644) == 0 &&
                         fsync(file) == 0;
    close(file);
    if (written && rename(temporary.c_str(), path.c_str()) == 0)
        return true;
    unlink(temporary.c_str());
    return false;
}

// By the pid record, from the package's file or the one it replaced.
bool PackagedHelperRuns()
{
    std::ifstream record(HelperPidPath());
    long pid = 0;
    if (!(record >> pid) || pid <= 1)
        return false;
    char buffer[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t size = readlink(link.c_str(), buffer, sizeof buffer - 1);
    const std::string executable(buffer, size > 0 ? static_cast<size_t>(size) : 0);
    const std::string packaged = PackagedHelperLayout().executable;
    return executable == packaged || executable == packaged + " (deleted)";
}

std::string Described(const PermittedClient& client)
{
    return client.executable +
           (client.anyUser ? std::string(" for every user") : " for uid " + std::to_string(client.uid));
}

// Oldest first, as blessing keeps them: the blessed helper's clients, then
// the ones this package permitted before, then its own updater. Whoever the
// limit drops is told.
HelperConfiguration PackagedConfiguration(const HelperConfiguration* earlier,
                                          const HelperConfiguration* blessed,
                                          std::vector<std::string>& told)
{
    const HelperLayout packaged = PackagedHelperLayout();
    HelperConfiguration configuration;
    std::vector<PermittedClient> wanted;
    for (const HelperConfiguration* source : {blessed, earlier})
    {
        if (!source)
            continue;
        wanted.insert(wanted.end(), source->permittedClients.begin(),
                      source->permittedClients.end());
        configuration.maxPackageBytes = source->maxPackageBytes;
        configuration.freeSpaceReserveBytes = source->freeSpaceReserveBytes;
        configuration.clockSkewSeconds = source->clockSkewSeconds;
    }
    wanted.push_back({PackagedUpdaterPath(), 0, true});
    for (const auto& client : wanted)
        configuration.Permit(client);
    for (const auto& client : wanted)
    {
        if (std::find(configuration.permittedClients.begin(), configuration.permittedClients.end(),
                      client) == configuration.permittedClients.end())
            Tell(told, CLog::Warning,
                 "Not kept as a permitted updater: " + Described(client) + " (at most " +
                     std::to_string(HelperConfiguration::kMaxPermittedClients) +
                     " are kept, the oldest giving way)");
    }
    configuration.installerPath = packaged.installer;
    configuration.installTarget = InstallTarget();
    configuration.packagePublicKeys = packaged.packageKeys;
    return configuration;
}
}  // namespace

bool ConfigurePackagedHelper(std::vector<std::string>& told)
{
    const HelperLayout packaged = PackagedHelperLayout();
    const HelperLayout blessed = BlessedHelperLayout();
    std::string error;
    if (!PrepareHome(packaged.home, error))
        return Tell(told, CLog::Error, error);
    const HomeLock lock(packaged.home);
    if (!lock.Held())
        return Tell(told, CLog::Error, "Cannot lock " + packaged.home);

    const uint64_t serial = ReadPackageKeySerial(packaged.packageKeys);
    const uint64_t highest =
        std::max(RecordedPackageKeySerial(), ReadPackageKeySerial(blessed.packageKeys));
    if (serial == 0 || serial < highest)
        return Tell(told, CLog::Error,
                    "Refused the package's trusted keys of serial " + std::to_string(serial) +
                        ": serial " + std::to_string(highest) +
                        " was installed on this machine before; install a newer package");

    HelperConfiguration earlier, blessedConfiguration;
    const bool hadEarlier = ReadHelperConfiguration(packaged.Configuration(), earlier);
    boost::system::error_code missing;
    const bool takingOver = fs::exists(blessed.home, missing);
    const bool blessedReadable =
        takingOver && ReadHelperConfiguration(blessed.Configuration(), blessedConfiguration);
    if (takingOver && !blessedReadable)
        Tell(told, CLog::Warning,
             "The helper blessed into " + blessed.home +
                 " has no readable configuration: none of its permitted updaters can be kept");
    const HelperConfiguration configuration =
        PackagedConfiguration(hadEarlier ? &earlier : nullptr,
                              blessedReadable ? &blessedConfiguration : nullptr, told);
    if (!RecordPackageKeySerial(serial) ||
        !WriteConfiguration(configuration, packaged.Configuration()))
        return Tell(told, CLog::Error, "Cannot write " + packaged.Configuration());

    if (!takingOver)
        return true;
    if (!TakeOverBlessedHelper(error))
        return Tell(told, CLog::Error,
                    "Could not take over the helper blessed into " + blessed.home + ": " + error);
    const size_t kept = blessedReadable ? blessedConfiguration.permittedClients.size() : 0;
    return Tell(told, CLog::Notice,
                "Took over the helper blessed into " + blessed.home + ": its units and files are " +
                    "removed, its receipts stay, and " + std::to_string(kept) +
                    " permitted updaters of it are now the package helper's");
}

bool StartPackagedHelper(bool onlyIfRunning)
{
    if (ServiceManagerRuns() || (onlyIfRunning && !PackagedHelperRuns()))
        return true;
    if (!PackagedHelperInstalled())
    {
        CLog::GetInstance()->Log(kLogCategory, CLog::Error,
                                 "The packaged helper is not configured: nothing to start");
        return false;
    }
    // A helper of an earlier configuration (or of the package's files before
    // an upgrade) would hold the socket.
    StopPackagedHelper();
    CLog::GetInstance()->Log(kLogCategory, CLog::Notice,
                             "No service manager runs: the helper is started detached");
    return StartHelperDetached();
}

void StopPackagedHelper()
{
    StopHelperRunning(PackagedHelperLayout().executable);
}

}  // namespace Korvane::Platform
