#include "updater/JUCEUpdaterApplication.h"

#include "basictools/FailureReport.h"
#include "basictools/FailureTexts.h"
#include "updater/ProcessArguments.h"
#include "updater/cli/CommandLine.h"

namespace Korvane::Updater
{

namespace
{

// Without a display the framework still runs its loop, but a window cannot be
// placed on any screen.
bool DisplayAvailable()
{
    return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr;
}

}  // namespace

void JUCEUpdaterApplication::initialise(const juce::String&)
{
    const CommandLine commandLine = ParseCommandLine(ProcessArguments());
    if (!DisplayAvailable())
    {
        Fail(FailureText(Failure::NoDisplay));
        return;
    }

    lookAndFeel = std::make_unique<UpdaterLookAndFeel>();
    juce::LookAndFeel::setDefaultLookAndFeel(lookAndFeel.get());

    window =
        std::make_unique<UpdaterWindow>(commandLine.sku, commandLine.server, commandLine.affinity);
    if (window->Start())
        return;

    // Released here, so the shutdown has no outcome to turn into a relaunch.
    const std::string reason = window->StartFailure();
    window.reset();
    Fail(reason);
}

void JUCEUpdaterApplication::Fail(const std::string& reason)
{
    ReportFailure(reason);
    setApplicationReturnValue(1);
    quit();
}

void JUCEUpdaterApplication::shutdown()
{
    if (window)
    {
        RelaunchState& relaunch = GetRelaunchState();
        relaunch.requested = window->RelaunchRequested();
        if (!window->UpdateCompleted())
            relaunch.list.push_back(kDisableAutoUpdate);
        window.reset();
    }
    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
}

juce::JUCEApplicationBase* CreateUpdaterApplication()
{
    return new JUCEUpdaterApplication();
}

}  // namespace Korvane::Updater
