// The window driving a real update manager against the in-process resources
// server (with its fault switches) and, where an installation runs, the real
// helper in a sandbox. The timer is not started by a message loop here: the
// tests tick the window themselves, which is what the timer would do.
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>
#include <boost/filesystem.hpp>

#include "ImageProbe.h"
#include "ProductCatalog.h"
#include "network/BackgroundDownloader.h"
#include "platform/SystemPaths.h"
#include "resources-server/ResourcesServer.h"
#include "support/CapturedLog.h"
#include "support/Sandbox.h"
#include "support/TestSupport.h"
#include "updater/JUCEUpdaterApplication.h"
#include "updater/UpdaterLookAndFeel.h"
#include "updater/UpdaterWindow.h"

namespace Korvane::Test
{
namespace
{

namespace fs = boost::filesystem;
using Korvane::Tools::Fault;
using Korvane::Tools::FaultKind;
using Korvane::Tools::ResourcesServer;
using Korvane::Tools::ServerOptions;
using Korvane::UpdateManager::ProductChangedEvent;
using Korvane::UpdateManager::ProductState;
using Korvane::Updater::UpdaterWindow;

// Counts the quit requests instead of ending a message loop that the test
// does not run.
class TestWindow : public UpdaterWindow
{
public:
    using UpdaterWindow::UpdaterWindow;
    // Both the panel's Quit button and the window's own end of an update arrive here, so quitCalls
    // alone does not tell them apart; the tests also look at RelaunchRequested(), which stays
    // false after a click on Quit.
    void closeButtonPressed() override { ++quitCalls; }
    int quitCalls = 0;
};

// Big enough that a connection dropped after 40000 bytes leaves more than
// the resume overlap on disk each time, and six drops do not finish it.
constexpr size_t kLargeInstaller = 300000;

class WindowTest : public ::testing::Test
{
protected:
    // A skip here still leads to TearDown(), because GoogleTest runs it whatever SetUp() did. The
    // display is checked first, so a skipped test builds no sandbox, and TearDown() has to cope
    // with members that were never set.
    void SetUp() override
    {
        if (!juce::Desktop::getInstance().getDisplays().getPrimaryDisplay())
            GTEST_SKIP() << "needs a display";
        // JUCE keeps only the pointer and does not own the object. TearDown() must take it back
        // before this fixture, which holds lookAndFeel as a member, is destroyed.
        juce::LookAndFeel::setDefaultLookAndFeel(&lookAndFeel);
        sandbox = std::make_unique<Sandbox>();
        sandbox->CarryBuildFiles();
        fs::create_directories(Platform::InstallTarget());
    }

    void TearDown() override
    {
        // The window goes first: several tests end with a throttled download still running, and
        // its manager must be gone before the server it reads from stops. The default look and
        // feel is reset last, once no window uses it.
        window.reset();
        if (server)
            server->Stop();
        sandbox.reset();
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
    }

    // The map goes from an affinity value to the folder of the catalog served for it; without
    // entries the server has just the main catalog. Call this before MakeWindow(), which reads the
    // server's base URL.
    void StartServer(const std::map<std::string, std::string>& affinityCatalogs = {})
    {
        ServerOptions options;
        options.catalog = catalog.Folder();
        for (const auto& [value, folder] : affinityCatalogs)
            options.affinityCatalogs[value] = folder;
        server = std::make_unique<ResourcesServer>(options);
        server->Start();
    }

    // Needs a running server, since it dereferences the pointer for the base URL. A second call
    // destroys the previous window, so a reference from an earlier call must not be used
    // afterwards. The download folder is set before the caller can call Start(), which keeps
    // installers out of the folder the real program shares.
    TestWindow& MakeWindow(const std::string& sku, const std::string& affinity = "")
    {
        window = std::make_unique<TestWindow>(sku, server->BaseUrl(), affinity);
        window->Manager().SetDownloadFolder(downloads.Path());
        return *window;
    }

    // Meant for a product the manager already knows, either through a successful Start() or
    // through AddProduct(). MakeWindow() alone does not register one, as
    // UnregisteredProductFailsTheUpdate shows.
    ProductState State() const
    {
        return window->Manager().GetProductInfo(window->Product()).installer.GetState();
    }

    // Ticks as the 50 ms timer would until the condition holds; false when it
    // never does.
    bool TickUntil(const std::function<bool()>& condition)
    {
        // The condition is checked before the first tick, so one that already holds causes no tick
        // at all. The sleep gives the background download time to advance; at 50 ms a round, the
        // 60 seconds allow at most about 1200 ticks. The limit is looked at between ticks, so a
        // tick that blocks can overrun it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!condition())
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            window->timerCallback();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    // A resumed download asks for the same URI again, so the result is one for the first request
    // plus one for each resume.
    int FileRequests(const std::string& file) const
    {
        int count = 0;
        for (const auto& request : server->Requests())
            // The file itself, not its release record ("<file>.release").
            count += request.uri == "/files/" + file ? 1 : 0;
        return count;
    }

    std::string Message() { return window->Panel().GetMessage().toStdString(); }

    Korvane::Updater::UpdaterLookAndFeel lookAndFeel;
    std::unique_ptr<Sandbox> sandbox;
    // The initializer of catalog reads catalogFolder, so catalogFolder must stay declared above
    // it. The main catalog gets a subfolder of its own, which leaves room for a second catalog
    // beside it.
    TempDir catalogFolder{"kc"};
    TempDir downloads{"kd"};
    ProductCatalog catalog{catalogFolder.Path() + "/main"};
    std::unique_ptr<ResourcesServer> server;
    std::unique_ptr<TestWindow> window;
};

TEST_F(WindowTest, StartShowsTheDownloadingWindowOnTop)
{
    catalog.AddProduct("WinStart", kLargeInstaller);
    StartServer();
    // The throttle keeps the download unfinished while the state and the progress are checked. The
    // last value, 0, applies the fault to every request instead of a first few. The name must
    // match what AddProduct() returns, here the sku and version 1.2.3 with underscores, or the
    // fault hits nothing.
    server->AddFault("WinStart_1_2_3.dmg", Fault{FaultKind::Throttle, 20000, 0});
    TestWindow& w = MakeWindow("WinStart");

    ASSERT_TRUE(w.Start());
    EXPECT_TRUE(w.isVisible());
    EXPECT_TRUE(w.isAlwaysOnTop());
    EXPECT_EQ(w.getName(), "Auto Update");
    EXPECT_EQ(w.getContentComponent(), &w.Panel());
    EXPECT_EQ(w.Panel().getWidth(), 500);
    EXPECT_EQ(w.Panel().getHeight(), 120);
    EXPECT_EQ(w.getTitleBarHeight(), 46);
    EXPECT_EQ(Message(), "Downloading latest version...");
    EXPECT_EQ(State(), ProductState::DownloadInProgress);
    EXPECT_TRUE(w.isTimerRunning());
    EXPECT_EQ(w.getTimerInterval(), 50);
    EXPECT_EQ(Hex(w.getBackgroundColour()), Hex(juce::Colour(0xFFF7F7F7)));
    EXPECT_TRUE(w.isOpaque());
    EXPECT_FALSE(w.QuitRequested());

    // The ticks carry the download's progress into the bar while it runs.
    ASSERT_TRUE(TickUntil([&] { return w.Panel().GetProgress() > 0.0; }));
    EXPECT_LT(w.Panel().GetProgress(), 1.0);
    EXPECT_EQ(State(), ProductState::DownloadInProgress);
}

// Two files of the same size, the second one slowed down: once the first is
// done the bar shows at least half, whatever the second's own fraction.
TEST_F(WindowTest, ListDownloadShowsTheShareOfTheWholeList)
{
    const std::string first = catalog.AddProduct("WinListA", kLargeInstaller);
    const std::string second = catalog.AddProduct("WinListB", kLargeInstaller);
    StartServer();
    server->AddFault(second, Fault{FaultKind::Throttle, 20000, 0});
    TestWindow& w = MakeWindow("WinListA");
    // Start() is not called here, so the product is registered by hand and put into the
    // downloading state; the test then gives the downloader its own list of two files.
    w.Manager().AddProduct({w.Product(), "WinListA", "0.0"});
    auto& info = w.Manager().GetProductInfo(w.Product());
    info.installer.SetState(ProductState::DownloadInProgress);
    std::vector<UpdateManager::BackgroundDownloader::Data> list;
    for (const std::string& file : {first, second})
    {
        const auto size = static_cast<int64_t>(fs::file_size(catalog.Folder() + "/files/" + file));
        list.push_back({server->BaseUrl() + "/files/" + file, downloads / file, "", size, 0, ""});
    }
    info.downloader->StartDownloadList(list);

    // Once the second file is under way its own fraction starts again.
    ASSERT_TRUE(TickUntil(
        [&] { return info.downloader->EntryIndex() == 1 && info.downloader->Progress() < 0.5; }));
    // The last tick may have run while the first file was still loading. One more makes the bar
    // reflect the second file before it is compared.
    w.timerCallback();
    // With two files of size S the share is S / 2S = 0.5. When a tenth of the second file is
    // there, the whole list stands at 1.1S / 2S = 0.55, while a bar that showed the file's own
    // fraction would stand at 0.1 and fail the check.
    const double firstShare = static_cast<double>(list[0].expectedSize) /
                              static_cast<double>(list[0].expectedSize + list[1].expectedSize);
    EXPECT_GE(w.Panel().GetProgress(), firstShare);
    EXPECT_LT(w.Panel().GetProgress(), 1.0);
    info.downloader->Stop(true);
}

TEST_F(WindowTest, WithoutAServerItAsksTheBuiltInOne)
{
    // The log is captured before the window exists, so that nothing Start() reports is missed.
    // MakeWindow() cannot be used, because it needs a server of the test. The expected text
    // appears only when the connection to the built-in address fails.
    CapturedLog log({"web"});
    window = std::make_unique<TestWindow>("WinDefault", "", "");

    EXPECT_FALSE(window->Start());
    EXPECT_TRUE(log.Contains(std::string("Error connecting to ") +
                             KORVANE_DEFAULT_RESOURCES_SERVER +
                             "/api/resources/soft/WinDefault/mac/latest"))
        << log.Text();
}

// A resume blocks the message thread a moment, so that the resumed download
// gets going before the next tick looks at it.
TEST_F(WindowTest, ResumingPausesBeforeTheNextTick)
{
    const std::string installer = catalog.AddProduct("WinPause", kLargeInstaller);
    StartServer();
    server->AddFault(installer, Fault{FaultKind::Throttle, 20000, 0});
    TestWindow& w = MakeWindow("WinPause");
    ASSERT_TRUE(w.Start());
    // Stopping the download and setting the state by hand gives the window a paused download
    // without waiting for a real interruption. The throttle makes sure that there is still
    // something left to resume.
    w.Manager().StopDownload(w.Product());
    w.Manager().GetProductInfo(w.Product()).installer.SetState(ProductState::DownloadPaused);

    const auto before = std::chrono::steady_clock::now();
    w.OnEvent(ProductChangedEvent{"WinPause", "soft"});
    const auto paused = std::chrono::steady_clock::now() - before;
    // The cast drops fractions, so a pause of 199.9 ms counts as 199 and fails. There is no upper
    // limit, as a busy machine may take longer.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(paused).count(), 200);
    EXPECT_EQ(w.RetryCount(), 1);
    EXPECT_EQ(State(), ProductState::DownloadInProgress);
}

// This is a plain TEST without the fixture: the application object is only asked for its answers,
// and neither a window nor a server is involved.
TEST(UpdaterApplication, AnswersTheFrameworkAndAllowsMoreThanOneInstance)
{
    Korvane::Updater::JUCEUpdaterApplication application;
    EXPECT_EQ(application.getApplicationName().toStdString(), "Updater");
    EXPECT_EQ(application.getApplicationVersion().toStdString(), "2.4.3.1965");
    // With false, JUCE would let a second process give way to the one already running, and the
    // product that started it would not get its update.
    EXPECT_TRUE(application.moreThanOneInstanceAllowed());
    EXPECT_FALSE(application.backButtonPressed());
}

TEST_F(WindowTest, StartFailsWithoutShowingAnythingForAProductTheServerDoesNotDescribe)
{
    // The server runs with an empty catalog, so Start() fails on the missing description and not
    // on the connection.
    StartServer();
    TestWindow& w = MakeWindow("NotDescribed");
    EXPECT_FALSE(w.Start());
    EXPECT_FALSE(w.isVisible());
    EXPECT_FALSE(w.isTimerRunning());
}

TEST_F(WindowTest, AffinityChoosesTheServersSecondCatalog)
{
    ProductCatalog staging(catalogFolder.Path() + "/staging");
    staging.AddProduct("WinAffinity");
    StartServer({{"staging", staging.Folder()}});

    // The product exists in the staging catalog alone, so the window without an affinity must fail
    // where the one with it succeeds.
    EXPECT_FALSE(MakeWindow("WinAffinity").Start());
    TestWindow& w = MakeWindow("WinAffinity", "staging");
    EXPECT_TRUE(w.Start());
    // The description requests of the two windows, the second one's in clear
    // under the agreed header name.
    std::vector<std::string> affinities;
    // The successful Start() also begins a download, whose requests are in the same list. The
    // filter on the API path leaves the description requests, one for each window, in the order
    // they were made.
    for (const auto& request : server->Requests())
    {
        if (request.uri.find("/api/resources/") != std::string::npos)
            affinities.push_back(request.Header("Kor-Affinity"));
    }
    EXPECT_EQ(affinities, (std::vector<std::string>{"", "staging"}));
}

// Every request of the installer is cut after 40000 bytes, or only the first
// `drops` ones: five interruptions are resumed, the sixth fails the update.
struct ResumeCase
{
    int drops;
    bool fails;
    // Both cases expect 6, for different reasons. With 5 drops, requests one to five are cut and
    // the sixth completes. With 0, every request is cut: the first one and its five resumes make
    // six, and no seventh follows.
    int requests;
};

// GoogleTest finds this overload through the namespace of its argument, so it must stay in the
// same namespace as ResumeCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const ResumeCase& c, std::ostream* out)
{
    *out << (c.fails ? "EveryRequest" : "FiveRequests");
}

class ResumeTest : public WindowTest, public ::testing::WithParamInterface<ResumeCase>
{
};

TEST_P(ResumeTest, FiveResumesThenTheSixthInterruptionFails)
{
    const ResumeCase& c = GetParam();
    sandbox->SetApproval("refuse");
    const std::string installer = catalog.AddProduct("WinResume", kLargeInstaller);
    StartServer();
    server->AddFault(installer, Fault{FaultKind::DropAfter, 40000, c.drops});
    TestWindow& w = MakeWindow("WinResume");
    ASSERT_TRUE(w.Start());

    // Either outcome ends the wait: a download given up sets QuitRequested(), a completed one goes
    // on to the installation. Waiting for just one of them would run into the time limit in the
    // other case.
    ASSERT_TRUE(TickUntil([&] { return w.QuitRequested() || w.InstallStarted(); }));
    EXPECT_EQ(w.QuitRequested(), c.fails);
    EXPECT_EQ(w.RelaunchRequested(), c.fails);
    EXPECT_FALSE(w.UpdateCompleted());
    EXPECT_EQ(FileRequests(installer), c.requests);
    if (c.fails)
    {
        EXPECT_EQ(Message(), "Update failed.");
        EXPECT_EQ(w.Panel().GetProgress(), 0.0);
        EXPECT_EQ(w.quitCalls, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Drops, ResumeTest,
                         ::testing::Values(ResumeCase{5, false, 6}, ResumeCase{0, true, 6}),
                         [](const auto& info)
                         { return info.param.fails ? "EveryRequest" : "FiveRequests"; });

TEST_F(WindowTest, DownloadInProgressNotificationStartsTheCountAgain)
{
    const std::string installer = catalog.AddProduct("WinRecount", kLargeInstaller);
    StartServer();
    server->AddFault(installer, Fault{FaultKind::DropAfter, 40000, 0});
    TestWindow& w = MakeWindow("WinRecount");
    ASSERT_TRUE(w.Start());

    ASSERT_TRUE(TickUntil([&] { return w.RetryCount() == 3; }));
    ASSERT_EQ(State(), ProductState::DownloadInProgress);
    // The event names the product but carries no state; the window looks up the current one. That
    // is why the state is asserted just before: a paused download would be resumed and counted
    // instead of setting the count back to 0.
    w.OnEvent(ProductChangedEvent{"WinRecount", "soft"});
    EXPECT_EQ(w.RetryCount(), 0);

    ASSERT_TRUE(TickUntil([&] { return w.QuitRequested(); }));
    EXPECT_EQ(Message(), "Update failed.");
    // Three resumes, then five more after the count started again.
    EXPECT_EQ(FileRequests(installer), 1 + 3 + 5);
}

TEST_F(WindowTest, FailedDownloadFailsTheUpdateAndQuitsWithRelaunch)
{
    const std::string installer = catalog.AddProduct("WinMissing");
    StartServer();
    server->AddFault(installer, Fault{FaultKind::Status, 404, 0});
    TestWindow& w = MakeWindow("WinMissing");
    ASSERT_TRUE(w.Start());

    ASSERT_TRUE(TickUntil([&] { return w.quitCalls > 0; }));
    EXPECT_EQ(Message(), "Update failed.");
    // A failed update asks for the relaunch just as a successful one does, so that the user gets
    // the product back. UpdateCompleted() is what differs between the two.
    EXPECT_TRUE(w.RelaunchRequested());
    EXPECT_FALSE(w.UpdateCompleted());
    EXPECT_FALSE(w.InstallStarted());
}

TEST_F(WindowTest, CompletedInstallationRemovesTheInstallerAndQuitsWithRelaunch)
{
    sandbox->SetApproval("grant");
    const std::string installer = catalog.AddProduct("WinInstall");
    StartServer();
    TestWindow& w = MakeWindow("WinInstall");
    ASSERT_TRUE(w.Start());

    ASSERT_TRUE(TickUntil([&] { return w.quitCalls > 0; }));
    EXPECT_TRUE(w.UpdateCompleted());
    EXPECT_TRUE(w.RelaunchRequested());
    EXPECT_TRUE(w.QuitRequested());
    EXPECT_EQ(ReadFile(Platform::InstallTarget() + "/" + ProductCatalog::PayloadPath("WinInstall")),
              ProductCatalog::PayloadContent("WinInstall"));
    // Both files must go. An installer left on disk with its confirmation would be taken as
    // available again the next time the product is evaluated.
    EXPECT_FALSE(fs::exists(downloads / installer));
    EXPECT_FALSE(fs::exists(downloads / (installer + ".confirm")));
}

class InstallFailedTest : public WindowTest
{
protected:
    // Downloads, asks for the installation, which the refused approval fails.
    TestWindow& ReachInstallFailed(const std::string& sku)
    {
        sandbox->SetApproval("refuse");
        installer = catalog.AddProduct(sku);
        StartServer();
        TestWindow& w = MakeWindow(sku);
        EXPECT_TRUE(w.Start());
        EXPECT_TRUE(TickUntil([&] { return Message() == "Install failed."; }));
        return w;
    }

    std::string installer;
};

TEST_F(InstallFailedTest, OffersBothButtonsInsteadOfTheBarAndStaysOpen)
{
    TestWindow& w = ReachInstallFailed("WinRefused");

    EXPECT_FALSE(w.Panel().Bar().isVisible());
    EXPECT_TRUE(w.Panel().LaunchInstallerButton().isVisible());
    EXPECT_TRUE(w.Panel().QuitButton().isVisible());
    EXPECT_EQ(w.Panel().GetProgress(), 0.0);
    // Further ticks must not turn the failure into a quit: the window waits for the user to choose
    // a button.
    for (int tick = 0; tick < 5; ++tick)
        w.timerCallback();
    EXPECT_FALSE(w.QuitRequested());
    EXPECT_FALSE(w.RelaunchRequested());
    EXPECT_EQ(w.quitCalls, 0);

    juce::Button::Listener& panel = w.Panel();
    // The click is handed straight to the panel's listener, because no message loop runs here to
    // deliver a real one.
    panel.buttonClicked(&w.Panel().QuitButton());
    EXPECT_EQ(w.quitCalls, 1);
    EXPECT_FALSE(w.RelaunchRequested());
}

TEST_F(InstallFailedTest, EveryTickRepeatsTheFailureWhileTheProductIsInError)
{
    TestWindow& w = ReachInstallFailed("WinRepeat");
    w.Manager().GetProductInfo(w.Product()).installer.SetState(ProductState::Error);

    for (int tick = 0; tick < 3; ++tick)
    {
        // The message and the bar are put back before each tick, so every round proves that this
        // tick showed the failure again and not that an earlier one left it there.
        w.Panel().SetMessage("");
        w.Panel().Bar().setVisible(true);
        w.timerCallback();
        EXPECT_EQ(Message(), "Install failed.");
        EXPECT_FALSE(w.Panel().Bar().isVisible());
    }
    EXPECT_FALSE(w.QuitRequested());
    EXPECT_EQ(w.quitCalls, 0);
}

TEST_F(InstallFailedTest, LaunchInstallerWithTheInstallerGoneLeavesTheWindowOnTop)
{
    TestWindow& w = ReachInstallFailed("WinGone");
    // Only the installer is removed; its confirmation file is not touched. With nothing to launch,
    // the window must keep its place on top.
    fs::remove(downloads / installer);

    w.LaunchInstaller();
    EXPECT_TRUE(w.isAlwaysOnTop());
    EXPECT_EQ(State(), ProductState::UpdateNeeded);
}

TEST_F(InstallFailedTest, LaunchInstallerStartsAnInteractiveInstallBelowOtherWindows)
{
    TestWindow& w = ReachInstallFailed("WinManual");

    w.LaunchInstaller();
    // An always-on-top window would cover those of an interactive installation. The checks follow
    // without a tick in between, so they see the state the request itself set.
    EXPECT_FALSE(w.isAlwaysOnTop());
    EXPECT_EQ(State(), ProductState::InstallerStart);
    EXPECT_FALSE(w.Manager().GetProductInfo(w.Product()).installer.IsSilent());
}

TEST_F(WindowTest, InstallerAvailableTwiceAsksForOneInstallation)
{
    sandbox->SetApproval("refuse");
    catalog.AddProduct("WinTwice");
    StartServer();
    TestWindow& w = MakeWindow("WinTwice");
    ASSERT_TRUE(w.Start());
    ASSERT_TRUE(TickUntil([&] { return w.InstallStarted(); }));
    ASSERT_EQ(State(), ProductState::InstallerStart);
    EXPECT_EQ(Message(), "Install in progress...");
    // JUCE draws a progress value outside 0 to 1 as a bar without a known end, which fits an
    // installation that has not reported any progress yet.
    EXPECT_EQ(w.Panel().GetProgress(), -1.0);

    // Re-evaluated from the confirmed installer on disk: available again.
    w.Manager().RefreshProduct(w.Product());
    ASSERT_EQ(State(), ProductState::InstallerAvailable);
    w.OnEvent(ProductChangedEvent{"WinTwice", "soft"});
    // A second request would have moved the state to InstallerStart, as the first one did above.
    // That it stays shows the window remembers having asked.
    EXPECT_EQ(State(), ProductState::InstallerAvailable);
}

// The installer's own progress reaches the bar from the notification and
// from every tick; a negative one (not known yet) leaves the bar as it is.
TEST_F(WindowTest, InstallProgressReachesTheBarWhenKnown)
{
    catalog.AddProduct("WinInstalling");
    StartServer();
    TestWindow& w = MakeWindow("WinInstalling");
    w.Manager().AddProduct({w.Product(), "WinInstalling", "0.0"});
    auto& record = w.Manager().GetProductInfo(w.Product()).installer;
    record.SetState(ProductState::InstallInProgress);

    record.SetInstallProgress(0.4);
    w.OnEvent(ProductChangedEvent{"WinInstalling", "soft"});
    EXPECT_EQ(Message(), "Install in progress...");
    EXPECT_EQ(w.Panel().GetProgress(), 0.4);
    // From here the unknown value must not wipe out a known one: 0.4 stays after the notification,
    // and the 0.7 brought by a tick stays after the next tick.
    record.SetInstallProgress(-1.0);
    w.OnEvent(ProductChangedEvent{"WinInstalling", "soft"});
    EXPECT_EQ(w.Panel().GetProgress(), 0.4);
    record.SetInstallProgress(0.7);
    w.timerCallback();
    EXPECT_EQ(w.Panel().GetProgress(), 0.7);
    record.SetInstallProgress(-1.0);
    w.timerCallback();
    EXPECT_EQ(w.Panel().GetProgress(), 0.7);
}

// States the window has no reaction to: only their number is printed.
TEST_F(WindowTest, StatesWithoutAnActionPrintTheirNumberOnly)
{
    catalog.AddProduct("WinStates");
    StartServer();
    TestWindow& w = MakeWindow("WinStates");
    w.Manager().AddProduct({w.Product(), "WinStates", "0.0"});
    auto& record = w.Manager().GetProductInfo(w.Product()).installer;

    // The output is captured anew for each state and compared as a whole, so an extra message or a
    // trailing newline would fail too. The checks after the loop cover all the states together,
    // since none of them may leave a quit, a relaunch or a message behind.
    for (ProductState state :
         {ProductState::Unknown, ProductState::UpToDate, ProductState::WaitingForOtherDownloads,
          ProductState::InstallerStart, ProductState::UninstallerStart,
          ProductState::UninstallInProgress, ProductState::UninstallComplete})
    {
        record.SetState(state);
        ::testing::internal::CaptureStdout();
        w.OnEvent(ProductChangedEvent{"WinStates", "soft"});
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  "Update status not handled: " + std::to_string(static_cast<int>(state)));
        EXPECT_EQ(record.GetState(), state);
    }
    EXPECT_FALSE(w.QuitRequested());
    EXPECT_FALSE(w.RelaunchRequested());
    EXPECT_EQ(Message(), "");
}

TEST_F(WindowTest, UnregisteredProductFailsTheUpdate)
{
    StartServer();
    TestWindow& w = MakeWindow("WinNobody");

    ::testing::internal::CaptureStdout();
    // The window was neither started nor its product registered, so the lookup by the notification
    // finds nothing.
    w.OnEvent(ProductChangedEvent{"WinNobody", "soft"});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Error: Product WinNobody not found");
    EXPECT_EQ(Message(), "Update failed.");
    EXPECT_TRUE(w.RelaunchRequested());

    ::testing::internal::CaptureStdout();
    w.timerCallback();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Error: Product WinNobody not found");
    // The missing product is reported by the notification and again by the tick, yet the two
    // together lead to a single quit.
    EXPECT_EQ(w.quitCalls, 1);
    EXPECT_FALSE(w.UpdateCompleted());
}

}  // namespace
}  // namespace Korvane::Test
