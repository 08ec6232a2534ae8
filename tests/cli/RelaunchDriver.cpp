// Stands in for the application around the command line and the relaunch:
// parses its arguments like the updater, then ends as the update outcome in
// KORVANE_TEST_OUTCOME says ("complete", "failed" or "closed"). It opens the
// log that KORVANE_LOG asks for, as the updater does.
#include <cstdlib>
#include <string>
#include <vector>

#include <iostream>

#include "basictools/CLog.h"
#include "updater/cli/CommandLine.h"
#include "updater/cli/EnvironmentLog.h"

int main(int argc, char** argv)
{
    using namespace Korvane::Updater;
    OpenLogFromEnvironment(std::cerr);
    ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));

    const char* outcome = std::getenv("KORVANE_TEST_OUTCOME");
    const std::string result = outcome ? outcome : "closed";
    RelaunchState& state = GetRelaunchState();
    state.requested = result == "complete" || result == "failed";
    if (result == "failed")
        state.list.push_back(kDisableAutoUpdate);

    RelaunchProduct(state);
    CLog::GetInstance();
    CLog::DestroyInstance();
    return 0;
}
