// Entry point of the updater: runs the application framework, then replaces
// the process with the product when the application asked for a relaunch.
// The relaunch needs the framework fully shut down (no window, no update
// manager, no worker threads), which is why main keeps control after the loop.
#include <juce_gui_basics/juce_gui_basics.h>

#include "basictools/CLog.h"
#include "updater/JUCEUpdaterApplication.h"
#include "updater/ProcessArguments.h"
#include "updater/cli/CommandLine.h"

int main(int argc, char** argv)
{
    using namespace Korvane::Updater;
    KeepProcessArguments(argc, argv);

    juce::JUCEApplicationBase::createInstance = &CreateUpdaterApplication;
    const int status = juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));

    RelaunchProduct(GetRelaunchState());

    CLog::GetInstance();
    CLog::DestroyInstance();
    return status;
}
