#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem.hpp>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "basictools/CLog.h"
#include "platform/CarriedFiles.h"
#include "platform/HelperBless.h"
#include "platform/PackageKeySerial.h"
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
constexpr auto kStopTimeout = std::chrono::seconds(5);

void LogError(const std::string& message)
{
    CLog::GetInstance()->Log(kLogCategory, CLog::Error, message);
}

std::string ReadSmallFile(const std::string& path)
{
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    boost::algorithm::trim(text);
    return text;
}

std::string OwnRealPath()
{
    boost::system::error_code error;
    const auto path = fs::canonical("/proc/self/exe", error);
    return error ? std::string() : path.string();
}

// Through a temporary name and a rename, so that a running copy is never
// overwritten in place and a half-written file is never started.
bool InstallFile(const std::string& from, const std::string& to, fs::perms mode)
{
    const std::string temporary = to + ".new";
    boost::system::error_code error;
    fs::copy_file(from, temporary, fs::copy_options::overwrite_existing, error);
    if (!error)
        fs::permissions(temporary, mode, error);
    if (!error)
        fs::rename(temporary, to, error);
    if (error)
    {
        LogError("Cannot install " + to + ": " + error.message());
        fs::remove(temporary, error);
        return false;
    }
    return true;
}

bool PrepareInstallFolder()
{
    boost::system::error_code error;
    fs::create_directories(HelperInstallFolder(), error);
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

// A set of trusted keys with a lower serial than the installed one is an
// older updater's: installing it would bring back keys the maker retired.
bool InstallPackageKeys(const std::string& carried, fs::perms mode)
{
    const uint64_t installed = ReadPackageKeySerial(InstalledPackageKeysPath());
    const uint64_t offered = ReadPackageKeySerial(carried);
    if (offered < installed)
    {
        CLog::GetInstance()->Log(kLogCategory, CLog::Notice, "Kept the trusted package keys of serial ",
                                 installed, " rather than the older set of serial ", offered);
        return true;
    }
    return InstallFile(carried, InstalledPackageKeysPath(), mode);
}

bool CopyCarriedFiles(const std::string& carriedFolder)
{
    const auto executable =
        fs::owner_all | fs::group_read | fs::group_exe | fs::others_read | fs::others_exe;
    const auto readable = fs::owner_read | fs::owner_write | fs::group_read | fs::others_read;
    return InstallFile(carriedFolder + "/" + kHelperExecutableName, HelperExecutablePath(),
                       executable) &&
           InstallFile(carriedFolder + "/" + kHelperPropertyListName, HelperPropertyListPath(),
                       readable) &&
           InstallFile(carriedFolder + "/installer", InstallerPath(), executable) &&
           InstallPackageKeys(carriedFolder + "/" + kPackageKeysName, readable);
}

bool IsInstalledHelper(pid_t pid)
{
    char buffer[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t size = readlink(link.c_str(), buffer, sizeof buffer - 1);
    if (size <= 0)
        return false;
    const std::string executable(buffer, static_cast<size_t>(size));
    const std::string installed = HelperExecutablePath();
    return executable == installed || executable == installed + " (deleted)";
}

bool WaitForExit(pid_t pid, std::chrono::steady_clock::duration limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (kill(pid, 0) == 0 && IsInstalledHelper(pid))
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
    std::vector<std::string> environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    if (!SandboxFolder().empty())
        environment.push_back("KORVANE_SANDBOX=" + SandboxFolder());
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string argument0 = program;
    char* argv[] = {argument0.data(), nullptr};

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return -1;
    const pid_t intermediate = fork();
    if (intermediate == 0)
    {
        setsid();
        const pid_t helper = fork();
        if (helper == 0)
        {
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            close_range(3, ~0U, 0);
            execve(program.c_str(), argv, envp.data());
            _exit(127);
        }
        (void)!write(report[1], &helper, sizeof helper);
        _exit(0);
    }
    close(report[1]);
    pid_t helper = -1;
    if (intermediate > 0)
    {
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
    for (const auto& client : configuration.permittedClients)
        merged.Permit(client);
    return merged;
}

bool BlessThroughPkexec(const std::string& carriedFolder, const HelperConfiguration& configuration)
{
    const std::string helper = carriedFolder + "/" + kHelperExecutableName;
    if (configuration.permittedClients.empty())
        return false;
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
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
}  // namespace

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
    StopInstalledHelper();
    if (!PrepareInstallFolder() || !CopyCarriedFiles(carriedFolder))
        return false;
    HelperConfiguration installed = WithEarlierClients(configuration);
    installed.packagePublicKeys = InstalledPackageKeysPath();
    if (!WriteHelperConfiguration(HelperConfigurationPath(), installed))
        return false;
    const pid_t pid = StartDetached(HelperExecutablePath());
    if (pid <= 0)
    {
        LogError("Cannot start the installed helper");
        return false;
    }
    boost::system::error_code error;
    fs::create_directories(fs::path(HelperPidPath()).parent_path(), error);
    std::ofstream(HelperPidPath(), std::ios::trunc) << pid << "\n";
    return WaitUntilServing(pid);
}

void StopInstalledHelper()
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
    if (pid <= 1 || !IsInstalledHelper(pid))
        return;
    kill(pid, SIGTERM);
    if (!WaitForExit(pid, kStopTimeout))
        kill(pid, SIGKILL);
    WaitForExit(pid, kStopTimeout);
    unlink(HelperPidPath().c_str());
}

}  // namespace Korvane::Platform
