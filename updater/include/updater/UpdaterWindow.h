// The updater's one window and, at the same time, the driver of the update:
// it owns the update manager, registers the product named on the command
// line, starts its download, polls the manager every 50 ms, shows status and
// progress, asks for the installation once the installer is ready and finally
// asks the application to quit, leaving the relaunch and completion flags for
// the application's shutdown.
//
// Message thread only: construction, Start, the timer, the buttons and the
// product-change handler (which the update manager calls synchronously from
// AddProduct, Update and ProcessCompletedInstalls). The download worker and
// the install thread never touch the window; it reads their progress values.
// Owns its panel, its log window and the update manager by value; the panel
// is its content but not owned through the document window.
#pragma once

#include <cstdint>
#include <string>

#include <juce_gui_basics/juce_gui_basics.h>

#include "model/IEventListener.h"
#include "model/ProductEvents.h"
#include "model/ProductIdentity.h"
#include "updatemanager/UpdateManager.h"
#include "updater/UpdaterPanel.h"

namespace Korvane::Updater
{

class UpdaterWindow : public juce::DocumentWindow,
                      public IEventListener<UpdateManager::ProductChangedEvent>,
                      public juce::Timer
{
public:
    // An empty server means the built-in default; an empty affinity is not sent.
    UpdaterWindow(const std::string& sku, const std::string& server, const std::string& affinity);
    ~UpdaterWindow() override;

    // Registers the product, starts its download, shows the window and starts
    // polling. False when the update cannot start (the product is unknown to
    // the server or not registered, or its download cannot be launched); the
    // window then stays invisible and the caller ends the program.
    virtual bool Start();
    // Why Start returned false, as one line for the user; empty otherwise.
    const std::string& StartFailure() const { return startFailure; }
    // Stops polling and listening, as the destructor does first.
    virtual void Stop();

    void OnEvent(const UpdateManager::ProductChangedEvent& event) override;
    void timerCallback() override;
    // Also the "Quit" button and the timer's quit path: asks the application
    // to end its message loop; the application's shutdown does the rest.
    void closeButtonPressed() override;

    bool RelaunchRequested() const { return relaunch; }
    bool UpdateCompleted() const { return updateCompleted; }
    bool QuitRequested() const { return quitRequested; }
    bool InstallStarted() const { return installStarted; }
    int32_t RetryCount() const { return retryCount; }
    UpdaterPanel& Panel() { return panel; }
    UpdateManager::UpdateManager& Manager() { return updateManager; }
    const UpdateManager::ProductIdentity& Product() const { return product; }

    // The "Launch Installer" button: a non-silent installation of an
    // installer still on disk, after a failed silent one.
    void LaunchInstaller();

private:
    class SecondaryWindow : public juce::DocumentWindow
    {
    public:
        using juce::DocumentWindow::DocumentWindow;
    };

    void ApplyRequestParameters(const std::string& affinity);
    void ShowWindow();
    void OnDownloadTrouble();
    void OnDownloadFailedOrInstallFailed();
    void OnInstallerAvailable();
    void OnInstallComplete();
    void ShowInstallFailed();
    void FailUpdate(const std::string& reason);
    void ReportProductNotFound();
    bool FailStart(const std::string& reason);
    // Why the download, or the installation, of the product failed.
    std::string DownloadFailure() const;
    std::string InstallFailure() const;
    // The window repeats its reaction to a failed state on every tick; the
    // user is told once per outcome: the outcome of "Launch Installer"
    // replaces the reason told before it, and one that completes the update
    // withdraws it.
    void TellUserOnce(const std::string& reason);
    void SetInstallProgress(const UpdateManager::ProductInfo& info);
    static double DownloadProgress(const UpdateManager::ProductInfo& info);

    UpdaterPanel panel;
    SecondaryWindow logWindow;
    UpdateManager::UpdateManager updateManager;
    bool quitRequested = false;
    UpdateManager::ProductIdentity product;
    bool relaunch = false;
    bool updateCompleted = false;
    bool installStarted = false;
    int32_t retryCount = 0;
    std::string startFailure;
    bool userTold = false;
    // "Launch Installer" was chosen: its outcome replaces what was told.
    bool launchedByUser = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(UpdaterWindow)
};

}  // namespace Korvane::Updater
