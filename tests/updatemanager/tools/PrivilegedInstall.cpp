// A stand-in for an updater in the installation tests: installs one package
// silently through the privileged helper, as the install thread does, so
// that copies of it at different paths act as different updaters.
// "privileged-install PACKAGE"; exit status 0 when the installation succeeded.
#include <iostream>

#include "basictools/CLog.h"
#include "updatemanager/install/InstallerExecution.h"

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: privileged-install PACKAGE" << std::endl;
        return 64;
    }
    const bool installed = Korvane::UpdateManager::RunInstaller(argv[1], true);
    CLog::DestroyInstance();
    return installed ? 0 : 1;
}
