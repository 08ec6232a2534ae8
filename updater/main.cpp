// Entry point of the updater. The windowed application is not built yet: the
// command line is parsed and the relaunch state honoured.
#include <string>
#include <vector>

#include "basictools/CLog.h"
#include "updater/cli/CommandLine.h"

int main(int argc, char** argv)
{
    using namespace Korvane::Updater;
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    ParseCommandLine(arguments);

    RelaunchProduct(GetRelaunchState());
    CLog::GetInstance();
    CLog::DestroyInstance();
    return 0;
}
