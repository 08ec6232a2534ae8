// Takes pictures of the real updater window in its three states for the
// documentation: downloading (a real, slowed-down download from an
// in-process resources server), installing and install failed (the panel as
// the window leaves it in those states). Writes downloading.png,
// installing.png and install-failed.png into the folder given as its one
// argument. Needs a display.
#include <iostream>
#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

#include "resources-server/ResourcesServer.h"
#include "support/TestSupport.h"
#include "updater/UpdaterLookAndFeel.h"
#include "updater/UpdaterWindow.h"

namespace
{

using Korvane::Tools::Fault;
using Korvane::Tools::FaultKind;
using Korvane::Tools::ResourcesServer;
using Korvane::Updater::UpdaterWindow;

constexpr int kInstallerSize = 4000000;
constexpr int kBytesPerSecond = 1000000;

// Runs as a small JUCE application because the window needs a message loop. initialise builds the
// server and the window, the timer then takes one picture per tick, and the last tick quits, which
// leads to shutdown.
class ScreensApplication : public juce::JUCEApplication, private juce::Timer
{
public:
    const juce::String getApplicationName() override { return "WindowScreens"; }
    const juce::String getApplicationVersion() override { return "1"; }
    bool moreThanOneInstanceAllowed() override { return true; }

    // The early exits set the return value before quitting, so a calling script sees the failure.
    // They also reach shutdown, which must therefore cope with a server or window that was never
    // made.
    void initialise(const juce::String&) override
    {
        const auto arguments = getCommandLineParameterArray();
        if (arguments.isEmpty() || !juce::Desktop::getInstance().getDisplays().getPrimaryDisplay())
        {
            std::cerr << "usage: window_screens OUTPUT_FOLDER (with a display)" << std::endl;
            setApplicationReturnValue(1);
            quit();
            return;
        }
        // A relative argument is taken from the working directory, while getChildFile uses an
        // absolute one as it is.
        output = juce::File::getCurrentWorkingDirectory().getChildFile(arguments[0]);
        output.createDirectory();

        StartServer();
        juce::LookAndFeel::setDefaultLookAndFeel(&lookAndFeel);
        window = std::make_unique<UpdaterWindow>("KorvaneStudio", server->BaseUrl(), "");
        window->Manager().SetDownloadFolder(downloads.Path());
        if (!window->Start())
        {
            std::cerr << "the window did not start" << std::endl;
            setApplicationReturnValue(1);
            quit();
            return;
        }
        startTimer(1500);
    }

    // The timer stops first so that no tick reaches a destroyed window. The window goes before the
    // look and feel it draws with and the server it downloads from.
    void shutdown() override
    {
        stopTimer();
        window.reset();
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
        if (server)
            server->Stop();
    }

private:
    // Lays out a catalog with one product: a description under soft and the installer under files.
    // The permalink, the file written and the fault must carry the same file name, or the download
    // is not found or not slowed down. The installer is mere filler, as it is never run.
    void StartServer()
    {
        const std::string catalog = folder.Path();
        juce::File(catalog + "/soft").createDirectory();
        juce::File(catalog + "/files").createDirectory();
        Korvane::Test::WriteFile(catalog + "/soft/KorvaneStudio.json",
                                 R"({"product_sku": "KorvaneStudio", "name": "KorvaneStudio",
                                     "version": "2.0.0", "resources_site_link": "https://korvane.example/studio", "permalink": "Korvane_Studio_2_0_0.dmg"})");
        Korvane::Test::WriteFile(catalog + "/files/Korvane_Studio_2_0_0.dmg",
                                 std::string(kInstallerSize, 'k'));
        Korvane::Tools::ServerOptions options;
        options.catalog = catalog;
        server = std::make_unique<ResourcesServer>(options);
        server->AddFault("Korvane_Studio_2_0_0.dmg",
                         Fault{FaultKind::Throttle, kBytesPerSecond, 0});
        server->Start();
    }

    // One picture per tick; the state for the next one is set right after,
    // so that the bar has settled by the time it is taken.
    void timerCallback() override
    {
        // The step advances before the case runs, so each tick takes the next picture. A case
        // saves what the previous one prepared.
        switch (step++)
        {
            case 0:
                Save("downloading.png");
                window->Stop();
                window->Panel().SetMessage("Install in progress...");
                // Outside 0 to 1, so JUCE draws a moving bar without a percentage.
                window->Panel().SetProgress(-1.0);
                return;
            case 1:
                Save("installing.png");
                window->Panel().SetMessage("Install failed.");
                window->Panel().SetProgress(0.0);
                window->Panel().ShowInstallerChoice();
                return;
            default:
                Save("install-failed.png");
                stopTimer();
                quit();
        }
    }

    void Save(const char* name)
    {
        // Paints the component into an image instead of copying the screen, so other windows lying
        // over it do not matter.
        const juce::Image image = window->createComponentSnapshot(window->getLocalBounds());
        const juce::File file = output.getChildFile(name);
        // FileOutputStream appends to an existing file, so a picture from an earlier run has to go
        // first.
        file.deleteFile();
        juce::FileOutputStream stream(file);
        juce::PNGImageFormat png;
        // A failed picture turns the exit code to 1 but does not stop the remaining ones.
        if (!stream.openedOk() || !png.writeImageToStream(image, stream))
            setApplicationReturnValue(1);
    }

    // The folders are declared before the server and the window, so they are removed only after
    // both are gone.
    Korvane::Test::TempDir folder{"ks"};
    Korvane::Test::TempDir downloads{"ksd"};
    juce::File output;
    std::unique_ptr<ResourcesServer> server;
    Korvane::Updater::UpdaterLookAndFeel lookAndFeel;
    std::unique_ptr<UpdaterWindow> window;
    int step = 0;
};

juce::JUCEApplicationBase* CreateScreensApplication()
{
    return new ScreensApplication();
}

}  // namespace

int main(int argc, char** argv)
{
    // JUCE's main calls this function to create the application and then owns it, so it must be
    // set beforehand.
    juce::JUCEApplicationBase::createInstance = &CreateScreensApplication;
    return juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));
}
