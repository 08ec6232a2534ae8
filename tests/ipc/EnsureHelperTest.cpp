// EnsureHelper with the real carried helper in a sandbox: a current helper
// needs no approval, another version is replaced, a refused approval installs
// nothing, and a missing helper is probed five times, then blessed, after
// which a privileged command runs through it.
#include <gtest/gtest.h>
#include <boost/filesystem.hpp>
#include <chrono>
#include <fstream>

#include "ipc/EnsureHelper.h"
#include "ipc/IPCClient.h"
#include "platform/HelperBless.h"
#include "platform/PrivilegedCommands.h"
#include "platform/SystemPaths.h"
#include "scanner/BundleVersion.h"
#include "support/Archives.h"
#include "support/ReleaseRecords.h"
#include "support/Sandbox.h"
#include "support/TestSupport.h"

using namespace Korvane;
namespace fs = boost::filesystem;
namespace kt = Korvane::Test;

namespace
{
// The pid stays 0 when the pid file is missing or holds no number. The tests compare pids from
// before and after a step to tell whether the same helper process is still running.
pid_t HelperPid()
{
    std::ifstream in(Platform::HelperPidPath());
    pid_t pid = 0;
    in >> pid;
    return pid;
}

// Each request gets a client of its own, so no test depends on a connection left by an earlier
// one. An error object converts to true, so the reply is waited for only if sending succeeded, and
// otherwise the send error is returned.
IPC::IPCErrorCode Ask(const std::string& request, std::string& reply)
{
    IPC::IPCClient client("updater", "InstallHelper", IPC::IPCClient::XpcTransport, nullptr, 0,
                          true, true);
    IPC::IPCErrorCode result = client.SendWithReply(request, true);
    if (!result)
        result = client.WaitForReply(reply);
    return result;
}

class EnsureHelperTest : public ::testing::Test
{
protected:
    void SetUp() override { sandbox.CarryBuildFiles(); }

    // Changes only the version in the carried property list, not the carried program. That is
    // enough to make an installed helper count as one of another version.
    void CarryVersion(const std::string& version) const
    {
        const std::string plist = sandbox / "resources/InstallHelper-Info.plist";
        // With the old file gone, the write creates a new one and cannot go through a link at that
        // path.
        fs::remove(plist);
        kt::WriteFile(plist,
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n"
                      "<dict>\n<key>CFBundleVersion</key>\n<string>" +
                          version + "</string>\n</dict>\n</plist>\n");
    }

    kt::Sandbox sandbox;
};
}  // namespace

TEST_F(EnsureHelperTest, CurrentHelperNeedsNoApproval)
{
    sandbox.SetApproval("grant");
    ASSERT_TRUE(Platform::BlessHelper());
    const pid_t running = HelperPid();
    // From here on any request for approval would fail, so success shows that nobody was asked.
    // The unchanged pid shows that the helper was not restarted either.
    sandbox.SetApproval("refuse");
    EXPECT_TRUE(IPC::EnsureHelper());
    EXPECT_EQ(HelperPid(), running);
}

TEST_F(EnsureHelperTest, HelperOfAnotherVersionIsReplacedWithApproval)
{
    ASSERT_TRUE(Platform::BlessHelper());
    const pid_t older = HelperPid();
    CarryVersion("9.9.9");

    // The refusal comes first, while the older helper runs: it must fail the call and yet leave
    // that helper in place with its pid unchanged.
    sandbox.SetApproval("refuse");
    EXPECT_FALSE(IPC::EnsureHelper());
    EXPECT_EQ(HelperPid(), older);

    sandbox.SetApproval("grant");
    EXPECT_TRUE(IPC::EnsureHelper());
    EXPECT_NE(HelperPid(), older);
    EXPECT_NE(kt::ReadFile(Platform::HelperPropertyListPath()).find("9.9.9"), std::string::npos);
}

TEST_F(EnsureHelperTest, RefusedApprovalInstallsNothing)
{
    sandbox.SetApproval("refuse");
    EXPECT_FALSE(IPC::EnsureHelper());
    EXPECT_FALSE(fs::exists(Platform::HelperExecutablePath()));
    EXPECT_FALSE(fs::exists(Platform::HelperPidPath()));
    std::string reply;
    // The failed call must not leave a helper that a later client could reach or start.
    EXPECT_EQ(Ask("GETVERSION", reply).code, IPC::IPCErrorCode::NoConnection);
}

TEST_F(EnsureHelperTest, MissingHelperIsProbedFiveTimesThenBlessedAndRunsCommands)
{
    sandbox.SetApproval("grant");
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(IPC::EnsureHelper());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500))
        << "fewer than five probes were made";

    std::string carried;
    ASSERT_TRUE(UpdateManager::ReadPropertyListVersion(
        sandbox / "resources/InstallHelper-Info.plist", carried));
    std::string version;
    ASSERT_EQ(Ask("GETVERSION", version).code, 0);
    EXPECT_EQ(version, carried);

    fs::create_directories(Platform::InstallTarget());
    const std::string package = sandbox / "Product \"Pro\"; touch pwned; $(id).pkg";
    kt::WriteArchive(package, kt::WithManifest({{"Library/Product/payload.txt", "payload"}}),
                     kt::ArchiveFormat::Tar);
    const std::string record = kt::WriteReleaseRecord(package);
    std::string reply;
    ASSERT_EQ(Ask("run " + Platform::PackageInstallerCommand(package, record), reply).code, 0);
    EXPECT_EQ(reply, "ok");
    EXPECT_EQ(kt::ReadFile(Platform::InstallTarget() + "/Library/Product/payload.txt"), "payload");
    EXPECT_FALSE(fs::exists(sandbox / "pwned"));
}

// A restart of the machine stops the helper; what the service manager does
// on demand (here, where none runs, the client side does it) starts the
// installed one again, and its version is current: nobody is asked again.
TEST_F(EnsureHelperTest, StoppedHelperIsStartedAgainWithoutApproval)
{
    sandbox.SetApproval("grant");
    ASSERT_TRUE(Platform::BlessHelper());
    const pid_t before = HelperPid();
    const std::string configuration = kt::ReadFile(Platform::HelperConfigurationPath());
    Platform::StopInstalledHelper();
    sandbox.SetApproval("refuse");

    EXPECT_TRUE(IPC::EnsureHelper());
    // A missing pid file reads as 0, which also differs from the earlier pid, so the next check
    // alone would pass with no helper running.
    EXPECT_GT(HelperPid(), 0);
    EXPECT_NE(HelperPid(), before);
    EXPECT_EQ(kt::ReadFile(Platform::HelperConfigurationPath()), configuration) << "blessed again";
    std::string version;
    EXPECT_EQ(Ask("GETVERSION", version).code, 0);
}
