#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "basictools/CLog.h"
#include "basictools/FileWrites.h"
#include "platform/CarriedFiles.h"
#include "platform/HelperBless.h"
#include "platform/PackageKeySerial.h"
#include "platform/ServiceManager.h"
#include "platform/SystemPaths.h"
#include "platform/ToolPaths.h"
#include "platform/XpcSocket.h"

namespace fs = boost::filesystem;

namespace Korvane::Platform
{

const char* const kHelperLabel = "com.Korvane.InstallHelper";

namespace
{
const char* const kLogCategory = "install";
const char* const kPkexec = "/usr/bin/pkexec";
constexpr auto kStartTimeout = std::chrono::seconds(5);
// StopInstalledHelper may spend this twice, once after SIGTERM and once after SIGKILL, so a stop
// can block for about ten seconds.
constexpr auto kStopTimeout = std::chrono::seconds(5);

void LogError(const std::string& message)
{
    CLog::GetInstance()->Log(kLogCategory, CLog::Error, message);
}

// A missing or unreadable file gives the same empty string as a blank one. Callers rely on that:
// no pid file means nothing to stop, and no approval file means no approval.
std::string ReadSmallFile(const std::string& path)
{
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    boost::algorithm::trim(text);
    return text;
}

// Resolves the running program through /proc, so links in the path it was started by do not
// matter. Empty when the path cannot be resolved, for instance after the executable was deleted.
std::string OwnRealPath()
{
    boost::system::error_code error;
    const auto path = fs::canonical("/proc/self/exe", error);
    return error ? std::string() : path.string();
}

// The files of one installation, replaced together: each is first written
// under a hidden temporary name beside its target; Commit renames them into
// place, keeping a hard link to what each replaced, so that Restore can put
// the earlier installation back (or remove what had not been there) and
// nothing half-installed stays. A running copy is never overwritten in place
// and a half-written file is never started.
class FileSet
{
public:
    ~FileSet()
    {
        // After a commit the temporaries have been renamed away, so this only finds files that
        // never reached their targets.
        for (const auto& file : files_)
            RemoveQuietly(file.temporary);
        // Backups exist only once Commit has begun. Removing them here ends the chance to go back,
        // so Restore must be called while the set is alive.
        if (!restorable_)
            return;
        for (const auto& file : files_)
            RemoveQuietly(file.backup);
    }

    bool Copy(const std::string& from, const std::string& to, fs::perms mode)
    {
        const int source = open(from.c_str(), O_RDONLY | O_CLOEXEC);
        if (source < 0)
            return Report(to, LastError());
        // Add records the file before a byte is written, so a copy that fails halfway is still
        // known to Discard and the destructor.
        const bool written = WriteTemporary(Add(to), static_cast<mode_t>(mode),
                                            [source](int file) { return CopyAll(source, file); });
        // Taken before close, which may overwrite errno.
        const auto error = LastError();
        close(source);
        return written || Report(to, error);
    }

    bool Write(const std::string& text, const std::string& to)
    {
        return WriteTemporary(Add(to), 0644,
                              [&text](int file)
                              { return WriteAll(file, text.data(), text.size()); }) ||
               Report(to, LastError());
    }

    bool WriteConfiguration(const HelperConfiguration& configuration, const std::string& to)
    {
        std::string text;
        try
        {
            text = HelperConfigurationText(configuration);
        }
        catch (const std::exception&)
        {
        }
        // Text left empty by an exception stops here, before Add, so no entry is recorded for a
        // file that has no content.
        if (!text.empty() &&
            WriteTemporary(Add(to), 0644,
                           [&text](int file) { return WriteAll(file, text.data(), text.size()); }))
            return true;
        LogError("Cannot install " + to + ": the configuration could not be written");
        return false;
    }

    bool Commit()
    {
        // Set before the first link is made, so the destructor also clears the backups of a commit
        // that fails partway.
        restorable_ = true;
        for (auto& file : files_)
        {
            // link refuses an existing name, so a backup left by an interrupted run has to go
            // first.
            RemoveQuietly(file.backup);
            boost::system::error_code missing;
            file.existed = fs::exists(file.target, missing);
            boost::system::error_code error;
            // The hard link keeps the old file reachable while its target name stays in place. The
            // rename below then swaps in the new file in one step, so the target is never absent
            // in between.
            if (file.existed && link(file.target.c_str(), file.backup.c_str()) != 0)
                error = boost::system::error_code(errno, boost::system::system_category());
            if (!error)
                fs::rename(file.temporary, file.target, error);
            if (error)
            {
                LogError("Cannot install " + file.target + ": " + error.message());
                // Only entries already marked committed are undone. If the third file fails, the
                // first two go back and the third target still holds its earlier file.
                Restore();
                return false;
            }
            file.committed = true;
        }
        return true;
    }

    void Restore()
    {
        for (auto it = files_.rbegin(); it != files_.rend(); ++it)
        {
            if (!it->committed)
                continue;
            boost::system::error_code error;
            if (it->existed)
                fs::rename(it->backup, it->target, error);
            else
                fs::remove(it->target, error);
            // A second Restore therefore does nothing. The existed flag is kept, because
            // InstallHelperFrom asks AnyExisted after restoring.
            it->committed = false;
        }
    }

    // Removes what was staged but not committed.
    void Discard()
    {
        for (const auto& file : files_)
            RemoveQuietly(file.temporary);
    }

    // Tells an upgrade from a first installation. The flags are filled in by Commit, so the answer
    // is false before it runs.
    bool AnyExisted() const
    {
        for (const auto& file : files_)
            if (file.existed)
                return true;
        return false;
    }

private:
    struct File
    {
        std::string target, temporary, backup;
        bool existed = false;
        bool committed = false;
    };

    // Never yields success: a failure that left errno at zero is reported as EIO, since Report
    // would take a zero code to mean that all went well.
    static boost::system::error_code LastError()
    {
        return boost::system::error_code(errno ? errno : EIO, boost::system::system_category());
    }

    // The temporary lies beside its target, so the rename that commits it
    // never crosses into another file system, wherever the carried files
    // lie; a fresh, exclusive file is never a link that root would write
    // through, and its bytes reach the disk before the rename makes them
    // the installed file.
    template <typename Fill>
    static bool WriteTemporary(const std::string& temporary, mode_t mode, Fill fill)
    {
        // A temporary left by an interrupted run would make the O_EXCL open fail.
        unlink(temporary.c_str());
        const int file =
            open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (file < 0)
            return false;
        // The file is created with mode 0600 and gets its final mode only once its content is
        // complete. fchmod sets that mode exactly, whatever the umask is.
        const bool written = fill(file) && fchmod(file, mode) == 0 && fsync(file) == 0;
        const int saved = errno;
        close(file);
        errno = saved;
        return written;
    }

    static void RemoveQuietly(const std::string& path)
    {
        boost::system::error_code ignored;
        fs::remove(path, ignored);
    }

    // Hidden names, which the service manager ignores in its unit folder.
    std::string Add(const std::string& target)
    {
        // For a target /a/b/tool the names are /a/b/.#tool.new and /a/b/.#tool.old. They are the
        // same on each run, which is why BlessingLock must be held while a set is in use.
        const fs::path path(target);
        const std::string hidden =
            (path.parent_path() / (".#" + path.filename().string())).string();
        files_.push_back({target, hidden + ".new", hidden + ".old"});
        return files_.back().temporary;
    }

    bool Report(const std::string& target, const boost::system::error_code& error)
    {
        if (!error)
            return true;
        LogError("Cannot install " + target + ": " + error.message());
        return false;
    }

    std::vector<File> files_;
    bool restorable_ = false;
};

// One blessing, removal or take-over by the package at a time: two at once
// would share the staged files' fixed names and each merge the permitted
// clients over the other's. The lock file lies beside the blessed helper's
// home, so a removal of the home does not take it away under a waiting
// blessing.
class BlessingLock
{
public:
    BlessingLock()
    {
        const std::string path = BlessedHelperLayout().home + ".lock";
        boost::system::error_code ignored;
        fs::create_directories(fs::path(path).parent_path(), ignored);
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        while (fd_ >= 0 && flock(fd_, LOCK_EX) != 0)
        {
            if (errno == EINTR)
                continue;
            close(fd_);
            fd_ = -1;
        }
        if (fd_ < 0)
            LogError("Cannot lock " + path + ": " + std::strerror(errno));
    }
    ~BlessingLock()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    BlessingLock(const BlessingLock&) = delete;
    BlessingLock& operator=(const BlessingLock&) = delete;

    bool Held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

bool PrepareInstallFolder()
{
    boost::system::error_code error;
    fs::create_directories(HelperInstallFolder(), error);
    // Set explicitly because the umask may narrow what create_directories makes, and because an
    // existing folder may have another mode. The result is 0755.
    if (!error)
        fs::permissions(
            HelperInstallFolder(),
            fs::owner_all | fs::group_read | fs::group_exe | fs::others_read | fs::others_exe,
            error);
    if (error)
        LogError("Cannot prepare " + HelperInstallFolder() + ": " + error.message());
    return !error;
}

// Beside the helper's configuration, in its root-owned home.
std::string InstalledPackageKeysPath()
{
    return HelperInstallFolder() + "/" + kPackageKeysName;
}

enum class KeySetChoice
{
    Carried,
    Installed,
    Refused,
};

// A set of trusted keys with a lower serial than one installed before is an
// older updater's: installing it would bring back keys the maker retired.
// The highest serial is recorded beside the receipts, so removing the helper
// (and its keys with it) does not make an older set acceptable again.
KeySetChoice ChooseKeySet(const std::string& carried, uint64_t& carriedSerial)
{
    // With 7 installed and 7 recorded, a carried 7 or 8 is taken and a carried 6 keeps the
    // installed set. With the helper removed and 7 still recorded, a carried 6 is refused, as
    // there is no installed set of serial 7 to keep. carriedSerial is filled in for every outcome,
    // and the caller records it when the carried set is chosen.
    const uint64_t installed = ReadPackageKeySerial(InstalledPackageKeysPath());
    const uint64_t highest = std::max(installed, RecordedPackageKeySerial());
    carriedSerial = ReadPackageKeySerial(carried);
    if (carriedSerial >= highest)
        return KeySetChoice::Carried;
    if (installed == highest)
    {
        CLog::GetInstance()->Log(kLogCategory, CLog::Notice,
                                 "Kept the trusted package keys of serial ", installed,
                                 " rather than the older set of serial ", carriedSerial);
        return KeySetChoice::Installed;
    }
    LogError("Refused the trusted package keys of serial " + std::to_string(carriedSerial) +
             ": serial " + std::to_string(highest) + " was installed before");
    return KeySetChoice::Refused;
}

// Stops at the first file that cannot be staged; the caller then discards the set. When the
// installed keys are kept, no key file joins the set, so Commit leaves the present one untouched.
bool StageCarriedFiles(FileSet& files, const std::string& carriedFolder, KeySetChoice keys)
{
    const auto executable =
        fs::owner_all | fs::group_read | fs::group_exe | fs::others_read | fs::others_exe;
    const auto readable = fs::owner_read | fs::owner_write | fs::group_read | fs::others_read;
    return files.Copy(carriedFolder + "/" + kHelperExecutableName, HelperExecutablePath(),
                      executable) &&
           files.Copy(carriedFolder + "/" + kHelperPropertyListName, HelperPropertyListPath(),
                      readable) &&
           files.Copy(carriedFolder + "/installer", InstallerPath(), executable) &&
           (keys == KeySetChoice::Installed || files.Copy(carriedFolder + "/" + kPackageKeysName,
                                                          InstalledPackageKeysPath(), readable));
}

// InstallHelperFrom stages the units whether or not a service manager runs, so they are committed
// or restored along with the other files.
bool StageUnits(FileSet& files)
{
    std::string socketUnit, serviceUnit, error;
    if (!HelperUnitTexts(socketUnit, serviceUnit, error))
    {
        LogError(error);
        return false;
    }
    boost::system::error_code ec;
    fs::create_directories(UnitFolder(), ec);
    if (ec)
    {
        LogError("Cannot install the helper's units into " + UnitFolder() + ": " + ec.message());
        return false;
    }
    return files.Write(socketUnit, UnitFolder() + "/" + kHelperSocketUnit) &&
           files.Write(serviceUnit, UnitFolder() + "/" + kHelperServiceUnit);
}

// A helper replaced on disk (by blessing or by the package manager) still
// runs from the file it was started from.
bool IsHelperProcess(pid_t pid, const std::string& installed)
{
    char buffer[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t size = readlink(link.c_str(), buffer, sizeof buffer - 1);
    if (size <= 0)
        return false;
    const std::string executable(buffer, static_cast<size_t>(size));
    return executable == installed || executable == installed + " (deleted)";
}

bool WaitForExit(pid_t pid, const std::string& executable,
                 std::chrono::steady_clock::duration limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (kill(pid, 0) == 0 && IsHelperProcess(pid, executable))
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Detached: the helper becomes the child of a short-lived intermediate
// process, which leaves at once, so it never lingers as our zombie.
pid_t StartDetached(const std::string& program)
{
    // The helper gets this fixed environment instead of the caller's, and the KORVANE variables
    // are added only in a sandbox.
    std::vector<std::string> environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    if (!SandboxFolder().empty())
    {
        environment.push_back("KORVANE_SANDBOX=" + SandboxFolder());
        // The sandbox's shorter periods, which the helper reads only there.
        for (const char* name : {"KORVANE_HELPER_IDLE_MS", "KORVANE_HELPER_COMMAND_LIMIT_MS"})
            if (const char* value = std::getenv(name))
                environment.push_back(std::string(name) + "=" + value);
    }
    // These pointers lead into the strings of environment, which must not change from here on.
    // Everything execve needs is prepared before the fork, so the children need not allocate
    // memory.
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string argument0 = program;
    char* argv[] = {argument0.data(), nullptr};

    // Carries the helper's pid back from the intermediate process, since only the parent of the
    // second fork learns it.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return -1;
    const pid_t intermediate = fork();
    if (intermediate == 0)
    {
        // Puts the helper in a session without a controlling terminal, so closing the updater's
        // terminal does not end it.
        setsid();
        const pid_t helper = fork();
        if (helper == 0)
        {
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            // Leaves only the three standard descriptors. An inherited lock descriptor would keep
            // its flock held for as long as the helper lives.
            close_range(3, ~0U, 0);
            execve(program.c_str(), argv, envp.data());
            _exit(127);
        }
        (void)!write(report[1], &helper, sizeof helper);
        _exit(0);
    }
    // Without this the read below would never see the end of the pipe if the intermediate process
    // died before writing.
    close(report[1]);
    pid_t helper = -1;
    if (intermediate > 0)
    {
        // A failed second fork also arrives here, as the -1 that fork returned. A valid pid does
        // not prove that execve worked; WaitUntilServing finds that out.
        if (read(report[0], &helper, sizeof helper) != sizeof helper)
            helper = -1;
        waitpid(intermediate, nullptr, 0);
    }
    close(report[0]);
    return helper;
}

bool WaitUntilServing(pid_t pid)
{
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (std::chrono::steady_clock::now() < deadline)
    {
        const int probe = Xpc::ConnectToService(kHelperLabel, true);
        if (probe >= 0)
        {
            close(probe);
            return true;
        }
        // A helper that has already exited ends the wait early instead of using up the whole
        // timeout.
        if (kill(pid, 0) != 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    LogError("The installed helper did not start serving");
    return false;
}

// The clients that earlier blessings permitted stay permitted: every updater
// an administrator approved keeps its helper, whichever blessed last. The
// earlier file lies in the helper's root-owned folder, so it is trusted.
HelperConfiguration WithEarlierClients(const HelperConfiguration& configuration)
{
    HelperConfiguration earlier;
    if (!ReadHelperConfiguration(HelperConfigurationPath(), earlier))
        return configuration;
    HelperConfiguration merged = configuration;
    merged.permittedClients = earlier.permittedClients;
    // Limits an administrator set stay across blessings.
    merged.maxPackageBytes = earlier.maxPackageBytes;
    merged.freeSpaceReserveBytes = earlier.freeSpaceReserveBytes;
    merged.clockSkewSeconds = earlier.clockSkewSeconds;
    for (const auto& client : configuration.permittedClients)
        merged.Permit(client);
    return merged;
}

bool BlessThroughPkexec(const std::string& carriedFolder, const HelperConfiguration& configuration)
{
    const std::string helper = carriedFolder + "/" + kHelperExecutableName;
    if (configuration.permittedClients.empty())
        return false;
    // Only the last client's path and uid cross to the privileged process. BlessHelper permits
    // exactly one client, so none is lost; the installer path and target are not passed on.
    const PermittedClient& client = configuration.permittedClients.back();
    std::vector<std::string> arguments = {
        kPkexec, helper, "--bless", carriedFolder, client.executable, std::to_string(client.uid)};
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0)
    {
        execv(kPkexec, argv.data());
        // Reached only if execv fails. Like any other nonzero status, it makes the blessing fail.
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The package manager owns the helper it installed: a blessing beside it
// would make two helpers of one socket, and one replacing it would leave the
// package's files describing a helper that no longer serves.
bool RefusedForThePackage()
{
    if (!PackagedHelperInstalled())
        return false;
    LogError("The helper of the Debian package korvane-updater serves this machine, so no "
             "updater blesses another one; upgrade that package, or remove it first");
    return true;
}

void RemoveEmptyFolder(const std::string& folder)
{
    boost::system::error_code ignored;
    // A missing folder sets the error and counts as not empty, so nothing is removed then either.
    if (fs::is_empty(folder, ignored))
        fs::remove(folder, ignored);
}

}  // namespace

bool StartHelperDetached()
{
    const pid_t pid = StartDetached(HelperExecutablePath());
    if (pid <= 0)
    {
        LogError("Cannot start the installed helper");
        return false;
    }
    boost::system::error_code error;
    fs::create_directories(fs::path(HelperPidPath()).parent_path(), error);
    // Written before the wait, so StopInstalledHelper can still find a helper that started but
    // never began to serve.
    std::ofstream(HelperPidPath(), std::ios::trunc) << pid << "\n";
    return WaitUntilServing(pid);
}

namespace
{
// The socket stays open throughout, so clients queue rather than being
// refused: only the service restarts, and only when it runs (otherwise the
// next client starts the new one).
bool EnableUnits(bool replacing, std::string& error)
{
    // The reload has to come first, or systemd would act on the unit files it read earlier.
    if (!RunSystemctl({"daemon-reload"}, error) ||
        !RunSystemctl({"enable", "--now", kHelperSocketUnit}, error))
        return false;
    return !replacing || RunSystemctl({"try-restart", kHelperServiceUnit}, error);
}
}  // namespace

// Outside the sandbox this asks nobody: root needs no approval, and for others it only checks that
// pkexec can be run. The actual question comes when BlessThroughPkexec starts it.
bool RequestBlessApproval()
{
    if (!SandboxFolder().empty())
        return ReadSmallFile(ApprovalPath()) == "grant";
    if (geteuid() == 0)
        return true;
    return access(kPkexec, X_OK) == 0;
}

bool BlessHelper()
{
    if (RefusedForThePackage())
        return false;
    const std::string helper = FindCarriedFile(kHelperExecutableName);
    if (helper.empty() || FindCarriedFile(kHelperPropertyListName).empty())
    {
        LogError("The updater carries no helper to install");
        return false;
    }
    HelperConfiguration configuration;
    configuration.Permit({OwnRealPath(), static_cast<unsigned>(getuid())});
    configuration.installerPath = InstallerPath();
    configuration.installTarget = InstallTarget();
    const std::string carriedFolder = CarriedFilesFolder();
    if (!SandboxFolder().empty() || geteuid() == 0)
        return InstallHelperFrom(carriedFolder, configuration);
    return BlessThroughPkexec(carriedFolder, configuration);
}

bool InstallHelperFrom(const std::string& carriedFolder, const HelperConfiguration& configuration)
{
    const BlessingLock lock;
    if (!lock.Held() || RefusedForThePackage())
        return false;
    const bool managed = ServiceManagerRuns();
    const bool homeExisted = fs::exists(HelperInstallFolder());
    if (!PrepareInstallFolder())
        return false;
    uint64_t carriedSerial = 0;
    const KeySetChoice keys = ChooseKeySet(carriedFolder + "/" + kPackageKeysName, carriedSerial);
    // Recorded before anything is installed: a set that fails to install
    // afterwards is the one the next blessing brings again.
    if (keys == KeySetChoice::Refused ||
        (keys == KeySetChoice::Carried && !RecordPackageKeySerial(carriedSerial)))
    {
        if (!homeExisted)
            RemoveEmptyFolder(HelperInstallFolder());
        return false;
    }
    HelperConfiguration installed = WithEarlierClients(configuration);
    installed.packagePublicKeys = InstalledPackageKeysPath();
    FileSet files;
    const bool staged = StageCarriedFiles(files, carriedFolder, keys) &&
                        files.WriteConfiguration(installed, HelperConfigurationPath()) &&
                        StageUnits(files);
    if (!staged)
    {
        files.Discard();
        if (!homeExisted)
            RemoveEmptyFolder(HelperInstallFolder());
        return false;
    }
    // A helper started detached before would hold the socket either way.
    StopInstalledHelper();
    if (!files.Commit())
        return false;
    if (!managed)
    {
        CLog::GetInstance()->Log(kLogCategory, CLog::Notice,
                                 "No service manager runs: the helper is started detached");
        return StartHelperDetached();
    }
    std::string error;
    if (!EnableUnits(files.AnyExisted(), error))
    {
        LogError(error);
        std::string ignored;
        RunSystemctl({"disable", "--now", kHelperSocketUnit, kHelperServiceUnit}, ignored);
        files.Restore();
        files.Discard();
        RunSystemctl({"daemon-reload"}, ignored);
        if (files.AnyExisted())
            RunSystemctl({"enable", "--now", kHelperSocketUnit}, ignored);
        if (!homeExisted)
            RemoveEmptyFolder(HelperInstallFolder());
        return false;
    }
    return true;
}

bool StartInstalledHelperOnDemand()
{
    // Where the service manager runs, its socket unit starts the helper. Elsewhere only root may
    // start it, except in a sandbox.
    if (ServiceManagerRuns() || (SandboxFolder().empty() && geteuid() != 0))
        return false;
    if (access(HelperExecutablePath().c_str(), X_OK) != 0 || !fs::exists(HelperConfigurationPath()))
        return false;
    // Two clients that find the helper stopped at once start it once.
    const std::string lockPath = HelperPidPath() + ".lock";
    boost::system::error_code ignored;
    fs::create_directories(fs::path(lockPath).parent_path(), ignored);
    const int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || flock(lock, LOCK_EX) != 0)
    {
        if (lock >= 0)
            close(lock);
        return false;
    }
    // Tested again under the lock: a client that waited here finds the helper its predecessor
    // started and does not start a second one. The lock is kept until StartHelperDetached has seen
    // the helper serve.
    const int probe = Xpc::ConnectToService(kHelperLabel, true);
    bool serving = probe >= 0;
    if (probe >= 0)
        close(probe);
    if (!serving)
    {
        CLog::GetInstance()->Log(kLogCategory, CLog::Notice,
                                 "The installed helper was not running: started it again");
        serving = StartHelperDetached();
    }
    close(lock);
    return serving;
}

bool RemoveInstalledHelper()
{
    if (PackagedHelperInstalled())
    {
        LogError("The helper was installed by the Debian package korvane-updater: remove that "
                 "package instead (apt remove korvane-updater)");
        return false;
    }
    const BlessingLock lock;
    if (!lock.Held())
        return false;
    bool removed = true;
    std::string error;
    const std::string socketUnit = UnitFolder() + "/" + kHelperSocketUnit;
    const std::string serviceUnit = UnitFolder() + "/" + kHelperServiceUnit;
    const bool managed = ServiceManagerRuns();
    if (managed && (fs::exists(socketUnit) || fs::exists(serviceUnit)) &&
        !RunSystemctl({"disable", "--now", kHelperSocketUnit, kHelperServiceUnit}, error))
    {
        LogError(error);
        removed = false;
    }
    StopInstalledHelper();
    for (const std::string& path :
         {socketUnit, serviceUnit, HelperPidPath(), HelperPidPath() + ".lock"})
    {
        boost::system::error_code ec;
        fs::remove(path, ec);
        if (ec)
        {
            LogError("Cannot remove " + path + ": " + ec.message());
            removed = false;
        }
    }
    if (managed && !RunSystemctl({"daemon-reload"}, error))
    {
        LogError(error);
        removed = false;
    }
    // The helper's home holds only what blessing put there; the receipts of
    // installed products live beside it and stay.
    boost::system::error_code ec;
    fs::remove_all(HelperInstallFolder(), ec);
    if (ec)
    {
        LogError("Cannot remove " + HelperInstallFolder() + ": " + ec.message());
        removed = false;
    }
    if (removed)
        CLog::GetInstance()->Log(kLogCategory, CLog::Notice,
                                 "Removed the helper, its units and its configuration");
    return removed;
}

void StopInstalledHelper()
{
    StopHelperRunning(HelperExecutablePath());
}

void StopHelperRunning(const std::string& executable)
{
    const std::string recorded = ReadSmallFile(HelperPidPath());
    if (recorded.empty())
        return;
    pid_t pid = 0;
    try
    {
        pid = static_cast<pid_t>(std::stol(recorded));
    }
    catch (const std::exception&)
    {
        return;
    }
    if (pid <= 1 || !IsHelperProcess(pid, executable))
        return;
    kill(pid, SIGTERM);
    if (!WaitForExit(pid, executable, kStopTimeout))
        kill(pid, SIGKILL);
    WaitForExit(pid, executable, kStopTimeout);
    unlink(HelperPidPath().c_str());
}

bool TakeOverBlessedHelper(std::string& error)
{
    const HelperLayout blessed = BlessedHelperLayout();
    boost::system::error_code missing;
    if (!fs::exists(blessed.home, missing))
        return true;
    const BlessingLock lock;
    if (!lock.Held())
    {
        error = "Cannot lock the blessed helper's home " + blessed.home;
        return false;
    }
    std::vector<std::string> problems;
    const bool managed = ServiceManagerRuns();
    std::string failure;
    // By name: whichever of the two units is loaded, the blessed one
    // overrides the package's while its file is there.
    if (managed && !RunSystemctl({"stop", kHelperSocketUnit, kHelperServiceUnit}, failure))
        problems.push_back(failure);
    StopHelperRunning(blessed.executable);
    const std::string socketUnit = UnitFolder() + "/" + kHelperSocketUnit;
    // Only the blessing's own files: a link there is the package manager's
    // mask, which deb-systemd-helper keeps for itself.
    for (const std::string& unit : {socketUnit, UnitFolder() + "/" + kHelperServiceUnit})
    {
        boost::system::error_code ec;
        if (fs::symlink_status(unit, ec).type() == fs::regular_file && !fs::remove(unit, ec) && ec)
            problems.push_back("Cannot remove " + unit + ": " + ec.message());
    }
    const std::string wanted = UnitFolder() + "/sockets.target.wants/" + kHelperSocketUnit;
    boost::system::error_code ec;
    if (fs::is_symlink(wanted, ec) && fs::read_symlink(wanted, ec).string() == socketUnit)
        fs::remove(wanted, ec);
    if (managed && !RunSystemctl({"daemon-reload"}, failure))
        problems.push_back(failure);
    fs::remove_all(blessed.home, ec);
    if (ec)
        problems.push_back("Cannot remove " + blessed.home + ": " + ec.message());
    for (const auto& problem : problems)
        LogError(problem);
    if (!problems.empty())
        error = problems.front();
    return problems.empty();
}

}  // namespace Korvane::Platform
