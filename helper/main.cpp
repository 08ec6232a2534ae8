// InstallHelper: the privileged helper daemon. Started detached by blessing,
// it reads its configuration from its install folder and serves until SIGTERM
// or SIGINT, when it tells its clients that termination is imminent. Run as
// "InstallHelper --bless CARRIED_FOLDER EXECUTABLE UID" (through pkexec) it
// performs the privileged half of blessing instead.
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "basictools/CLog.h"
#include "helper/HelperService.h"
#include "platform/HelperBless.h"
#include "platform/HelperConfiguration.h"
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

int Serve()
{
    Korvane::Platform::HelperConfiguration configuration;
    if (!Korvane::Platform::ReadHelperConfiguration(Korvane::Platform::HelperConfigurationPath(),
                                                    configuration))
    {
        std::cerr << "InstallHelper: no usable configuration" << std::endl;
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
        std::cerr << "InstallHelper: " << error << std::endl;
        return 1;
    }
    int received = 0;
    sigwait(&stopSignals, &received);
    service.Stop();
    return 0;
}
}  // namespace

int main(int argc, char** argv)
{
    const int status = argc > 1 && std::string(argv[1]) == "--bless" ? Bless(argc, argv) : Serve();
    CLog::DestroyInstance();
    return status;
}
