// InstallHelper: the privileged helper daemon. Started by the service manager
// when a client connects (or detached by blessing where no service manager
// runs), it reads its configuration from its install folder and serves until
// SIGTERM or SIGINT, when it tells its clients that termination is imminent,
// or until it has had no client for the idle period (the service manager, or
// where none runs the next client, starts it again).
// Run as "InstallHelper --bless CARRIED_FOLDER EXECUTABLE UID" (through
// pkexec) it performs the privileged half of blessing instead, and as
// "InstallHelper --remove" (by root) it removes the installed helper. Every
// mode writes its lines to the system log; blessing never to the standard
// error it inherited from pkexec, which is the updater's.
#include <signal.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include "basictools/CLog.h"
#include "helper/HelperService.h"
#include "platform/HelperBless.h"
#include "platform/HelperConfiguration.h"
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

// Waits for a stop signal, or until there has been no client for the idle
// period: the service manager starts the helper again for the next client,
// and where none runs that client starts it (StartInstalledHelperOnDemand).
void WaitForStop(const sigset_t& stopSignals, const Korvane::Helper::HelperService& service)
{
    const auto idlePeriod = Korvane::Platform::HelperIdlePeriod();
    const auto step = std::min<std::chrono::milliseconds>(idlePeriod / 4, std::chrono::seconds(1));
    const timespec wait{static_cast<time_t>(step.count() / 1000),
                        static_cast<long>(step.count() % 1000) * 1000000L};
    for (;;)
    {
        if (sigtimedwait(&stopSignals, nullptr, &wait) > 0)
            return;
        if (service.IdleFor(idlePeriod))
        {
            CLog::GetInstance()->Log("install", CLog::Info, "No client for ", idlePeriod.count(),
                                     " ms: exiting until the next one");
            return;
        }
    }
}

int Serve()
{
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
    Korvane::Platform::UseSystemLog("InstallHelper", mode == "--bless");
    const int status = mode == "--bless"    ? Bless(argc, argv)
                       : mode == "--remove" ? Remove(argc)
                                            : Serve();
    CLog::DestroyInstance();
    return status;
}
