// The application object that the framework drives between the entry point's
// start of the framework and its return: it parses the command line, installs
// the look and feel, creates and starts the window, and at shutdown turns the
// window's outcome into the process-wide relaunch state that the entry point
// acts on. Owns the window (deleted at shutdown) and the look and feel
// (deleted with the application). Message thread only.
#pragma once

#include <memory>
#include <string>

#include <juce_gui_basics/juce_gui_basics.h>

#include "updater/UpdaterLookAndFeel.h"
#include "updater/UpdaterWindow.h"

namespace Korvane::Updater
{

class JUCEUpdaterApplication : public juce::JUCEApplication
{
public:
    JUCEUpdaterApplication() = default;

    const juce::String getApplicationName() override { return "Updater"; }
    const juce::String getApplicationVersion() override { return "2.4.3.1965"; }
    // Any number of updaters may run at the same time.
    bool moreThanOneInstanceAllowed() override { return true; }
    void anotherInstanceStarted(const juce::String&) override {}
    void memoryWarningReceived() override {}
    bool backButtonPressed() override { return false; }

    void initialise(const juce::String& commandLine) override;
    void shutdown() override;

private:
    // Ends the message loop at once with status 1, nothing relaunched; the
    // entry point tells the user reason as the program ends.
    void Fail(const std::string& reason);

    std::unique_ptr<UpdaterWindow> window;
    std::unique_ptr<UpdaterLookAndFeel> lookAndFeel;
};

// The factory the entry point registers with the framework.
juce::JUCEApplicationBase* CreateUpdaterApplication();

}  // namespace Korvane::Updater
