/*
 * Follows an installer record from the install thread back to the manager and out as a "finished"
 * event. The records are pushed to the InstallThread singleton by pointer, either by the test
 * itself or by the manager after LaunchInstall. ProcessCompletedInstalls then takes the finished
 * ones and reports them to the EventRecorder, so it has to be called repeatedly until the event
 * shows up. The recorder must be attached before that, or the events are lost to the test.
 */
#include <gtest/gtest.h>

#include "UpdateManagerFixture.h"
#include "updatemanager/install/InstallThread.h"

using namespace Korvane::Test;
using Korvane::UpdateManager::InstallCommand;
using Korvane::UpdateManager::Installer;
using Korvane::UpdateManager::InstallThread;
using Korvane::UpdateManager::ProductStateName;

namespace
{
class CompletedInstalls : public UpdateManagerFixture
{
protected:
    void SetUp() override
    {
        Serve("P.bin", "installer");
        Describe("soft", "P", Description("P", "1.0", "P.bin"));
        StartServer();
    }

    // Hands the manager its completed installs, without update passes, until
    // one was reported. The deadline only keeps a broken test from hanging.
    static bool DrainUntilFinished(Korvane::UpdateManager::UpdateManager& manager,
                                   const EventRecorder& recorder)
    {
        // A steady clock keeps the limit at 30 seconds even if the system time is changed
        // meanwhile.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline)
        {
            manager.ProcessCompletedInstalls();
            for (const std::string& event : recorder.events)
            {
                // Searching backwards from position 0 can match only at the start, which makes
                // this a prefix test.
                if (event.rfind("finished ", 0) == 0)
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};
}  // namespace

// Records whose command already ran go through the real install thread,
// which passes a record in a final state on untouched.
TEST_F(CompletedInstalls, SuccessFollowsTheRescanAndTheCommandThatRan)
{
    struct Case
    {
        const char* name;
        InstallCommand command;
        ProductState outcome;
        const char* versionFoundAfterwards;
        const char* expected;
    };
    // Success needs both the right outcome and the right version. An install that completed but
    // leaves 0.0 is a failure, and so is a completed uninstall that still finds 1.0. In the last
    // case 0.0 alone would look like a successful uninstall, but the Error state decides.
    const Case cases[] = {
        {"installed", InstallCommand::Install, ProductState::InstallComplete, "1.0",
         "finished P success install"},
        {"installed but not found", InstallCommand::Install, ProductState::InstallComplete, "0.0",
         "finished P failure install"},
        {"uninstalled", InstallCommand::Uninstall, ProductState::UninstallComplete, "0.0",
         "finished P success uninstall"},
        {"uninstalled but still there", InstallCommand::Uninstall, ProductState::UninstallComplete,
         "1.0", "finished P failure uninstall"},
        {"uninstall failed", InstallCommand::Uninstall, ProductState::Error, "0.0",
         "finished P failure uninstall"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Declared before the manager, so it is destroyed after it and still captures what the
        // manager logs while going away. A new one per case also keeps messages of earlier cases
        // out of the checks.
        LogCapture log;
        auto manager = MakeManager();
        manager->AddProduct(Record("P"));
        EventRecorder recorder(*manager);
        // Must be a reference: the installer pushed below has to be the manager's own, not a copy.
        Korvane::UpdateManager::ProductInfo& info = manager->GetProductInfo({"P", "soft"});
        info.record.installedVersion = c.versionFoundAfterwards;
        info.installer.SetCommand(c.command);
        info.installer.SetState(c.outcome);
        ASSERT_TRUE(InstallThread::GetInstance()->Push(&info.installer));

        ASSERT_TRUE(DrainUntilFinished(*manager, recorder));
        EXPECT_EQ(recorder.events.back(), c.expected);
        EXPECT_EQ(recorder.Count("changed P " + ProductStateName(c.outcome)), 1u);
        const bool uninstall = c.command == InstallCommand::Uninstall;
        const std::string subject = uninstall ? "Uninstallation of P" : "Installation of P";
        // The key and the installer path are joined without a space, as in "Installation of
        // P/.../downloads/P.bin"; an uninstallation names no path.
        EXPECT_TRUE(log.Contains(subject + (uninstall ? "" : DownloadPath("P.bin")) +
                                 " complete with status " + ProductStateName(c.outcome)))
            << log.Text();
    }
}

TEST_F(CompletedInstalls, RecordOfAnUnknownProductIsDropped)
{
    // Belongs to no manager, and since the thread gets its address, it has to outlive the drain
    // below.
    Installer ghost;
    ghost.Init({"GHOST", "soft"}, "", "", "", ProductState::InstallComplete, "0.0", "");
    ghost.SetState(ProductState::InstallComplete);
    LogCapture log;
    auto manager = MakeManager();
    manager->AddProduct(Record("P"));
    EventRecorder recorder(*manager);
    Installer& installer = manager->GetProductInfo({"P", "soft"}).installer;
    installer.SetCommand(InstallCommand::Install);
    installer.SetState(ProductState::InstallComplete);

    // The ghost goes in first, so that waiting for P's event also covers the ghost, provided
    // records come back in the order they were pushed.
    ASSERT_TRUE(InstallThread::GetInstance()->Push(&ghost));
    ASSERT_TRUE(InstallThread::GetInstance()->Push(&installer));
    ASSERT_TRUE(DrainUntilFinished(*manager, recorder));
    EXPECT_TRUE(log.Contains(
        " Could not find product information for GHOST to process completed installer"));
    // P completed, but its record still says 0.0, so the install counts as failed. That it is
    // reported at all shows that the ghost did not stop the processing.
    EXPECT_EQ(recorder.events.back(), "finished P failure install");
}

TEST_F(CompletedInstalls, RequestedInstallationIsHandedToTheInstallThread)
{
    boost::filesystem::create_directories(Downloads());
    WriteFile(DownloadPath("P.bin"), "installer");
    // The size matches the 9 characters of "installer"; together the two files make the product
    // InstallerAvailable without a download.
    WriteFile(DownloadPath("P.bin.confirm"), "{\"size\": \"9\"}");
    LogCapture log;
    auto manager = MakeManager();
    manager->AddProduct(Record("P"));
    EventRecorder recorder(*manager);
    ASSERT_EQ(StateOf(*manager, "P"), ProductState::InstallerAvailable);

    ASSERT_TRUE(manager->LaunchInstall({"P", "soft"}, true, "--quiet", ""));
    EXPECT_EQ(StateOf(*manager, "P"), ProductState::InstallerStart);
    // The first launch moved the state to InstallerStart, so a second one finds no available
    // installer and is refused.
    EXPECT_FALSE(manager->LaunchInstall({"P", "soft"}, true, "", ""));
    EXPECT_TRUE(
        log.Contains("Attempt to launch installer for P (P) but installer is not "
                     "available."));

    // Gone before the worker gets to it: the worker asks for a new download.
    boost::filesystem::remove(DownloadPath("P.bin"));
    // LaunchInstall only marks the product; this update pass hands it to the install thread. The
    // file has to be removed before it, or the worker could find it and run it.
    manager->Update();
    EXPECT_TRUE(log.Contains("State for product P (soft) switch from installer start to "));
    ASSERT_TRUE(DrainUntilFinished(*manager, recorder));
    EXPECT_EQ(recorder.events.back(), "finished P failure install");
    EXPECT_TRUE(log.Contains("Installation of P" + DownloadPath("P.bin") +
                             " complete with status update needed"));
    EXPECT_EQ(StateOf(*manager, "P"), ProductState::UpdateNeeded);
}
