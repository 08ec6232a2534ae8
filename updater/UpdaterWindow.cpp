#include "updater/UpdaterWindow.h"

#include <chrono>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "basictools/FailureReport.h"
#include "basictools/FailureTexts.h"
#include "network/BackgroundDownloader.h"
#include "updater/DownloadProgress.h"
#include "updater/UpdaterSettings.h"

namespace Korvane::Updater
{

namespace
{

using UpdateManager::ProductInfo;
using UpdateManager::ProductState;

const juce::Colour kTitleBarColour{0xFFD3D3D3};
const juce::Colour kBackgroundColour{0xFFF7F7F7};
constexpr int kWidth = 500;
constexpr int kHeight = 120;
constexpr int kTitleBarHeight = 46;
constexpr int kTimerPeriodMs = 50;
constexpr int32_t kResumesBeforeFailure = 5;
constexpr auto kPauseAfterResume = std::chrono::milliseconds(200);

const char* const kDownloading = "Downloading latest version...";
const char* const kInstalling = "Install in progress...";
const char* const kUpdateFailed = "Update failed.";
const char* const kInstallFailed = "Install failed.";

// The text goes out unterminated; flush it now, since the process may be
// replaced by the product before the stream would be flushed.
void PrintNow(const std::string& text)
{
    std::cout << text << std::flush;
}

}  // namespace

UpdaterWindow::UpdaterWindow(const std::string& sku, const std::string& server,
                             const std::string& affinity)
    : juce::DocumentWindow("Auto Update", kTitleBarColour, juce::DocumentWindow::closeButton, true),
      panel(
          "main", [this] { LaunchInstaller(); }, [this] { closeButtonPressed(); }),
      logWindow("Log window", juce::Colours::white, juce::DocumentWindow::allButtons),
      updateManager("", server.empty() ? kDefaultResourcesServer : server, kPlatformName, 0),
      product(sku, "soft")
{
    // Root installs only what a release record vouches for, so nothing is
    // downloaded without one.
    updateManager.RequireReleaseRecords(true);
    ApplyRequestParameters(affinity);
}

// Stops timer and notifications first, so no callback reaches a half-destroyed window. The panel
// is then detached, because members are destroyed before the base window that would still point to
// it.
UpdaterWindow::~UpdaterWindow()
{
    Stop();
    clearContentComponent();
}

void UpdaterWindow::ApplyRequestParameters(const std::string& affinity)
{
    if (affinity.empty())
        return;
    updateManager.SetRequestParameters({{kAffinityParameterName, affinity}});
}

// Nothing is shown and no timer runs until the download has started. On false the caller finds the
// reason through StartFailure; the listener registered here stays until the destructor calls Stop.
bool UpdaterWindow::Start()
{
    panel.setBounds(0, 0, kWidth, kHeight);
    setBackgroundColour(kBackgroundColour);
    setOpaque(true);
    repaint();

    retryCount = 0;
    updateManager.AddProduct(UpdateManager::ProductRecord(product, product.key, "0.0"));
    updateManager.EventSource<UpdateManager::ProductChangedEvent>::AddListener(this);

    const ProductInfo* info = nullptr;
    try
    {
        // A pointer, because the result must outlive the try block that turns a missing product
        // into a start failure.
        info = &updateManager.GetProductInfo(product);
    }
    catch (const std::out_of_range&)
    {
        return FailStart(FailureText(Failure::ProductUnknown));
    }
    const ProductState state = info->installer.GetState();
    if (state == ProductState::Unknown || state == ProductState::Error)
        return FailStart(info->failure.empty() ? FailureText(Failure::NoUsableDescription)
                                               : info->failure);
    // Starts with kRestart, whereas OnDownloadTrouble passes 0 to go on with the same download.
    if (!updateManager.LaunchDownload(product, UpdateManager::UpdateManager::kRestart))
        return FailStart(info->failure.empty() ? "its download could not be started"
                                               : info->failure);

    panel.SetMessage(kDownloading);
    ShowWindow();
    startTimer(kTimerPeriodMs);
    return true;
}

// Wraps the reason in a full text and returns false, so Start can leave with a single return
// statement.
bool UpdaterWindow::FailStart(const std::string& reason)
{
    startFailure = FailureText(Failure::StartFailed, {{"SKU", product.key}, {"REASON", reason}});
    return false;
}

void UpdaterWindow::ShowWindow()
{
    setUsingNativeTitleBar(false);
    setTitleBarHeight(kTitleBarHeight);
    if (juce::Button* close = getCloseButton())
        close->setLookAndFeel(&juce::LookAndFeel::getDefaultLookAndFeel());
    centreWithSize(kWidth, kHeight);
    setTitleBarTextCentred(true);
    setVisible(true);
    // The panel is a member, so the window must not delete it. The true argument sizes the window
    // around the panel's 500 by 120 set in Start.
    setContentNonOwned(&panel, true);
    toFront(true);
    setAlwaysOnTop(true);
}

void UpdaterWindow::Stop()
{
    stopTimer();
    updateManager.EventSource<UpdateManager::ProductChangedEvent>::RemoveListener(this);
}

// Asks the message loop to end and returns; the window lives on until the application's shutdown
// releases it, so callers may still finish their work.
void UpdaterWindow::closeButtonPressed()
{
    juce::JUCEApplicationBase::quit();
}

// The event serves only as a signal: its content is ignored and the current state is read from the
// manager.
void UpdaterWindow::OnEvent(const UpdateManager::ProductChangedEvent&)
{
    const ProductInfo* info = nullptr;
    try
    {
        info = &updateManager.GetProductInfo(product);
    }
    catch (const std::out_of_range&)
    {
        ReportProductNotFound();
        return;
    }

    const ProductState state = info->installer.GetState();
    switch (state)
    {
        case ProductState::UpdateNeeded:
        case ProductState::DownloadInProgress:
            // Progress ends a run of interruptions, so the next one has all its resumes again.
            retryCount = 0;
            panel.SetMessage(kDownloading);
            panel.SetProgress(DownloadProgress(*info));
            return;
        case ProductState::DownloadPaused:
        case ProductState::DownloadInterrupted:
            OnDownloadTrouble();
            return;
        case ProductState::DownloadError:
        case ProductState::Error:
            panel.SetProgress(0.0);
            OnDownloadFailedOrInstallFailed();
            return;
        case ProductState::InstallerAvailable:
            OnInstallerAvailable();
            return;
        case ProductState::InstallInProgress:
            panel.SetMessage(kInstalling);
            SetInstallProgress(*info);
            return;
        case ProductState::InstallComplete:
            OnInstallComplete();
            return;
        default:
            PrintNow("Update status not handled: " + std::to_string(static_cast<int32_t>(state)));
            return;
    }
}

// Five paused or interrupted notifications in a row are answered by resuming;
// the sixth fails the update.
void UpdaterWindow::OnDownloadTrouble()
{
    const int32_t before = retryCount++;
    if (before >= kResumesBeforeFailure)
    {
        panel.SetProgress(0.0);
        FailUpdate(FailureText(
            Failure::GaveUpAfterResumes,
            {{"REASON", DownloadFailure()}, {"N", std::to_string(kResumesBeforeFailure)}}));
        return;
    }
    updateManager.LaunchDownload(product, 0);
    // Holds the calling thread, which spreads the resumes out: five of them take at least one
    // second.
    std::this_thread::sleep_for(kPauseAfterResume);
}

// One error state serves both phases; installStarted decides whether the user gets the installer
// choice or the update fails.
void UpdaterWindow::OnDownloadFailedOrInstallFailed()
{
    if (installStarted)
    {
        ShowInstallFailed();
        return;
    }
    FailUpdate(DownloadFailure());
}

void UpdaterWindow::OnInstallerAvailable()
{
    if (installStarted)
        return;
    // Set before the launch, so a repeated notification, even one sent during LaunchInstall,
    // returns above instead of starting a second installation.
    installStarted = true;
    updateManager.LaunchInstall(product, true, "", "");
    panel.SetMessage(kInstalling);
    // Draws an empty bar. SetInstallProgress ignores negative values, so this stays until the
    // installer reports real progress.
    panel.SetProgress(-1.0);
}

void UpdaterWindow::OnInstallComplete()
{
    // "Launch Installer" after a failed installation ends here too: the
    // update completed, so the failure told before is no longer true.
    WithdrawReportedFailure();
    updateManager.CancelDownload(product);
    relaunch = true;
    // Keeps the application's shutdown from adding kDisableAutoUpdate to the relaunch arguments.
    updateCompleted = true;
    quitRequested = true;
    closeButtonPressed();
}

// The user chooses between launching the installer by hand and quitting;
// quitting then does not relaunch the product.
void UpdaterWindow::ShowInstallFailed()
{
    panel.SetMessage(kInstallFailed);
    panel.ShowInstallerChoice();
    // The timer calls this method again on each tick while the error lasts; apart from this
    // report, which is made once, the calls just set the same state. quitRequested stays
    // untouched, so the window waits for the user.
    TellUserOnce(FailureText(Failure::InstallationFailed,
                             {{"SKU", product.key}, {"REASON", InstallFailure()}}));
}

// Does not close the window itself: the next timer tick sees quitRequested and quits. As
// updateCompleted stays false, shutdown adds kDisableAutoUpdate to the relaunch arguments.
void UpdaterWindow::FailUpdate(const std::string& reason)
{
    panel.SetMessage(kUpdateFailed);
    quitRequested = true;
    relaunch = true;
    TellUserOnce(FailureText(Failure::UpdateFailed, {{"SKU", product.key}, {"REASON", reason}}));
}

void UpdaterWindow::ReportProductNotFound()
{
    PrintNow("Error: Product " + product.key + " not found");
    FailUpdate("the update manager no longer knows the product");
}

// The first reason wins, since OnEvent and the timer may both report one failure. After a launch
// by hand the new text replaces the one already reported.
void UpdaterWindow::TellUserOnce(const std::string& reason)
{
    if (userTold)
        return;
    userTold = true;
    if (launchedByUser)
        ReplaceReportedFailure(reason);
    else
        ReportFailure(reason);
}

// Prefers the downloader's own reason, then the product's failure text, then a fixed sentence, so
// the result is never empty. Looking the product up with find keeps a missing one from throwing
// while a failure is being reported.
std::string UpdaterWindow::DownloadFailure() const
{
    const auto found = updateManager.Products().find(product);
    if (found == updateManager.Products().end())
        return "the update manager no longer knows the product";
    const ProductInfo& info = found->second;
    std::string reason = info.downloader ? info.downloader->FailureReason() : std::string();
    if (reason.empty())
        reason = info.failure;
    return reason.empty() ? "the download did not complete" : reason;
}

std::string UpdaterWindow::InstallFailure() const
{
    const auto found = updateManager.Products().find(product);
    if (found == updateManager.Products().end())
        return "the update manager no longer knows the product";
    const std::string reason = found->second.installer.GetFailureReason();
    return reason.empty() ? "the installer gave no reason" : reason;
}

void UpdaterWindow::SetInstallProgress(const ProductInfo& info)
{
    const double value = info.installer.GetInstallProgress();
    // A negative value means there is no progress to show, so the bar keeps its last one.
    if (value >= 0.0)
        panel.SetProgress(value);
}

double UpdaterWindow::DownloadProgress(const ProductInfo& info)
{
    return DownloadProgressOf(info.downloader.get());
}

void UpdaterWindow::timerCallback()
{
    // Both calls come before the state is read, so the switch below sees what this tick has
    // changed.
    updateManager.Update();
    updateManager.ProcessCompletedInstalls();

    try
    {
        const ProductInfo& info = updateManager.GetProductInfo(product);
        switch (info.installer.GetState())
        {
            case ProductState::DownloadInProgress:
                panel.SetProgress(DownloadProgress(info));
                break;
            case ProductState::InstallInProgress:
                SetInstallProgress(info);
                break;
            case ProductState::DownloadError:
            case ProductState::Error:
                if (installStarted)
                {
                    ShowInstallFailed();
                    break;
                }
                quitRequested = true;
                relaunch = true;
                TellUserOnce(FailureText(Failure::UpdateFailed,
                                         {{"SKU", product.key}, {"REASON", DownloadFailure()}}));
                break;
            default:
                break;
        }
    }
    catch (const std::out_of_range&)
    {
        ReportProductNotFound();
    }

    // Checked last, so it covers a request made in this tick as well as one left by OnEvent.
    if (quitRequested)
        closeButtonPressed();
}

void UpdaterWindow::LaunchInstaller()
{
    updateManager.RefreshProduct(product);
    // If the launch is refused, the window stays on top and the earlier report stands.
    if (!updateManager.LaunchInstall(product, false, "", ""))
        return;
    // Lets the installer's own window come in front of this one.
    setAlwaysOnTop(false);
    // Its outcome is told in place of the earlier one.
    userTold = false;
    // From now on a failure replaces the reported text, and OnInstallComplete withdraws it on
    // success.
    launchedByUser = true;
}

}  // namespace Korvane::Updater
