// Entry point of the updater: runs the application framework, then replaces
// the process with the product when the application asked for a relaunch.
// The relaunch needs the framework fully shut down (no window, no update
// manager, no worker threads), which is why main keeps control after the loop.
// It is also the one place that tells the user on standard error why the run
// failed, once, before the product takes the process over.
#include <juce_gui_basics/juce_gui_basics.h>

#include <iostream>

#include "basictools/CLog.h"
#include "basictools/FailureReport.h"
#include "updater/JUCEUpdaterApplication.h"
#include "updater/ProcessArguments.h"
#include "updater/cli/CommandLine.h"
#include "updater/cli/EnvironmentLog.h"

int main(int argc, char** argv)
{
    using namespace Korvane::Updater;
    OpenLogFromEnvironment(std::cerr);
    KeepProcessArguments(argc, argv);

    juce::JUCEApplicationBase::createInstance = &CreateUpdaterApplication;
    const int status = juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));

    Korvane::PrintReportedFailure(std::cerr, kProgramName);
    RelaunchProduct(GetRelaunchState());

    CLog::GetInstance();
    CLog::DestroyInstance();
    return status;
}
