// InstallHelper: the privileged helper daemon. Started by the service manager
// when a client connects (or detached by blessing where no service manager
// runs), it reads its configuration from its install folder and serves until
// SIGTERM or SIGINT, when it tells its clients that termination is imminent,
// or until it has had no client for the idle period (the service manager, or
// where none runs the next client, starts it again).
// Run as "InstallHelper --bless CARRIED_FOLDER EXECUTABLE UID" (through
// pkexec) it performs the privileged half of blessing instead, and as
// "InstallHelper --remove" (by root) it removes the installed helper. The
// Debian package's maintainer scripts run "--package-configure",
// "--package-try-restart" and "--package-stop", an administrator
// "--package-start" (root only); they print what the administrator should
// know on standard output. Every mode writes its lines
// to the system log; blessing never to the standard error it inherited from
// pkexec, which is the updater's.
#include <signal.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "basictools/CLog.h"
#include "helper/HelperService.h"
#include "platform/HelperBless.h"
#include "platform/HelperConfiguration.h"
#include "platform/PackagedHelper.h"
#include "platform/ServiceManager.h"
#include "platform/SystemLog.h"
#include "platform/SystemPaths.h"
#include "platform/ToolPaths.h"

namespace
{
int Bless(int argc, char** argv)
{
    if (argc != 5)
    {
        std::cerr << "usage: InstallHelper --bless CARRIED_FOLDER EXECUTABLE UID" << std::endl;
        return 2;
    }
    Korvane::Platform::HelperConfiguration configuration;
    configuration.Permit({argv[3], static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10))});
    configuration.installerPath = Korvane::Platform::InstallerPath();
    configuration.installTarget = Korvane::Platform::InstallTarget();
    return Korvane::Platform::InstallHelperFrom(argv[2], configuration) ? 0 : 1;
}

int Remove(int argc)
{
    if (argc != 2)
    {
        std::cerr << "usage: InstallHelper --remove" << std::endl;
        return 2;
    }
    if (Korvane::Platform::SandboxFolder().empty() && geteuid() != 0)
    {
        std::cerr << "InstallHelper --remove must be run as root" << std::endl;
        return 1;
    }
    return Korvane::Platform::RemoveInstalledHelper() ? 0 : 1;
}

int Package(const std::string& mode, int argc)
{
    if (argc != 2)
    {
        std::cerr << "usage: InstallHelper " << mode << std::endl;
        return 2;
    }
    if (Korvane::Platform::SandboxFolder().empty() && geteuid() != 0)
    {
        std::cerr << "InstallHelper " << mode << " must be run as root" << std::endl;
        return 1;
    }
    if (mode == "--package-stop")
    {
        Korvane::Platform::StopPackagedHelper();
        return 0;
    }
    if (mode == "--package-start" || mode == "--package-try-restart")
        return Korvane::Platform::StartPackagedHelper(mode == "--package-try-restart") ? 0 : 1;
    std::vector<std::string> told;
    const bool configured = Korvane::Platform::ConfigurePackagedHelper(told);
    for (const auto& line : told)
        std::cout << "korvane-updater: " << line << std::endl;
    return configured ? 0 : 1;
}

bool IsPackageMode(const std::string& mode)
{
    return mode == "--package-configure" || mode == "--package-start" ||
           mode == "--package-try-restart" || mode == "--package-stop";
}

std::string OwnExecutable()
{
    char buffer[4096];
    const ssize_t size = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return size > 0 ? std::string(buffer, static_cast<size_t>(size)) : std::string();
}

// Waits for a stop signal, or until there has been no client for the idle
// period: the service manager starts the helper again for the next client,
// and where none runs that client starts it (StartInstalledHelperOnDemand).
// The package's helper started detached stays: no other user's updater
// could start it again, and none of them blesses beside the package.
void WaitForStop(const sigset_t& stopSignals, const Korvane::Helper::HelperService& service)
{
    const bool stays = Korvane::Platform::PackagedHelperInstalled() && !service.Activated();
    const auto idlePeriod = Korvane::Platform::HelperIdlePeriod();
    const auto step = std::min<std::chrono::milliseconds>(idlePeriod / 4, std::chrono::seconds(1));
    const timespec wait{static_cast<time_t>(step.count() / 1000),
                        static_cast<long>(step.count() % 1000) * 1000000L};
    for (;;)
    {
        if (sigtimedwait(&stopSignals, nullptr, &wait) > 0)
            return;
        if (!stays && service.IdleFor(idlePeriod))
        {
            CLog::GetInstance()->Log("install", CLog::Info, "No client for ", idlePeriod.count(),
                                     " ms: exiting until the next one");
            return;
        }
    }
}

int Serve()
{
    // One helper serves: while the package's is installed, a blessed copy
    // (or any other) that something starts does not take its socket.
    if (Korvane::Platform::PackagedHelperInstalled() &&
        OwnExecutable() != Korvane::Platform::HelperExecutablePath())
    {
        CLog::GetInstance()->Log("install", CLog::Error, "Not serving: the helper of the Debian ",
                                 "package korvane-updater (",
                                 Korvane::Platform::HelperExecutablePath(),
                                 ") serves this machine");
        return 1;
    }
    Korvane::Platform::HelperConfiguration configuration;
    if (!Korvane::Platform::ReadHelperConfiguration(Korvane::Platform::HelperConfigurationPath(),
                                                    configuration))
    {
        CLog::GetInstance()->Log("install", CLog::Error, "No usable configuration in ",
                                 Korvane::Platform::HelperConfigurationPath());
        return 1;
    }
    // Blocked before any thread starts, so only sigwait below receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    Korvane::Helper::HelperService service(configuration);
    std::string error;
    if (!service.Start(error))
    {
        CLog::GetInstance()->Log("install", CLog::Error, "Cannot serve: ", error);
        return 1;
    }
    WaitForStop(stopSignals, service);
    service.Stop();
    return 0;
}
}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    Korvane::Platform::UseSystemLog("InstallHelper", mode == "--bless" || IsPackageMode(mode));
    const int status = mode == "--bless"        ? Bless(argc, argv)
                       : mode == "--remove"     ? Remove(argc)
                       : IsPackageMode(mode)    ? Package(mode, argc)
                                                : Serve();
    CLog::DestroyInstance();
    return status;
}
