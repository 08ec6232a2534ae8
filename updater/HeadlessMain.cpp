// Entry point of an updater built without its window: the command line is
// still checked, so usage errors read the same, but no update can run.
#include <iostream>
#include <string>
#include <vector>

#include "basictools/CLog.h"
#include "updater/cli/CommandLine.h"

int main(int argc, char** argv)
{
    using namespace Korvane::Updater;
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    ParseCommandLine(arguments);

    std::cerr << kProgramName
              << ": this build has no window (configured with KORVANE_BUILD_UI=OFF)." << std::endl;
    CLog::GetInstance();
    CLog::DestroyInstance();
    return 1;
}
