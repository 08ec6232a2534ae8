// The Debian package's helper in a sandbox, as its maintainer scripts set it
// up: the package's files copied where the package would put them, then the
// helper's --package-* modes run as the scripts run them. The whole package
// on the machine itself is DebianPackageTest (tests/e2e).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <fstream>
#include <thread>

#include "platform/HelperBless.h"
#include "platform/HelperConfiguration.h"
#include "platform/PackageKeySerial.h"
#include "platform/PackagedHelper.h"
#include "platform/SystemPaths.h"
#include "platform/ToolPaths.h"
#include "platform/XpcSocket.h"
#include "support/Requirements.h"
#include "support/Sandbox.h"
#include "support/TestSupport.h"

using namespace Korvane::Platform;
namespace fs = boost::filesystem;
namespace kt = Korvane::Test;

namespace
{
// An updater that the package does not bring. The tests use it as the client of an earlier
// blessing and as one that the package's own configuration must not permit.
const char* const kOtherClient = "/opt/Acme/bin/updater";

// Gives 0 when there is no readable pid file.
pid_t RecordedPid()
{
    std::ifstream in(HelperPidPath());
    pid_t pid = 0;
    in >> pid;
    return pid;
}

// Empty once the process is gone (or only a zombie that nobody reaped).
std::string ExecutableOf(pid_t pid)
{
    boost::system::error_code error;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
}

// Connecting is enough to learn whether something listens, so the probe is closed without sending
// a request. It cannot tell which helper answers; tests that care also compare the executable of
// the recorded pid.
bool Serving()
{
    const int probe = Korvane::Xpc::ConnectToService(kHelperLabel, true);
    if (probe < 0)
        return false;
    close(probe);
    return true;
}

// SetUp merely lays the files out, as unpacking the package would. Configuring, starting and
// stopping are left to the tests, which run the helper itself through Mode and judge it by its
// exit status, its output and what it leaves on disk.
class PackagedHelperTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const HelperLayout packaged = PackagedHelperLayout();
        const fs::path programs = fs::path(packaged.executable).parent_path();
        fs::create_directories(programs);
        // All of these go into the executable's own folder, and the names must match those in the
        // build's libexec folder, since copy_file throws if a source is missing.
        for (const char* name : {"InstallHelper", "InstallHelper-Info.plist", "installer",
                                 "package-keys.pem", "hdiutil", "umount", "open"})
            fs::copy_file(kt::BuildPath(std::string("libexec/korvane/") + name), programs / name);
        // The tests compare the updater's path but never run it, so an empty file is enough.
        fs::create_directories(fs::path(PackagedUpdaterPath()).parent_path());
        kt::WriteFile(PackagedUpdaterPath(), "");
    }

    // The helper's own mode, as the maintainer scripts run it.
    kt::ProcessResult Mode(const std::string& mode, const std::map<std::string, std::string>& env = {})
    {
        const std::string helper = PackagedHelperLayout().executable;
        // The argument list starts with the program's own name, so the mode arrives as the first
        // real argument.
        return kt::RunProcess(helper, {helper, mode}, env);
    }

    // Uses EXPECT_TRUE because the ASSERT macros return without a value and so cannot stand in a
    // function that returns one. After a failed read the test goes on with whatever the object
    // holds.
    static HelperConfiguration Configuration()
    {
        HelperConfiguration configuration;
        EXPECT_TRUE(ReadHelperConfiguration(PackagedHelperLayout().Configuration(), configuration));
        return configuration;
    }

    kt::Sandbox sandbox;
};

TEST_F(PackagedHelperTest, ConfigurationPermitsThePackagesUpdaterForEveryUserAndRunsTwiceAlike)
{
    // The copied files alone do not count as an installed helper; the state changes once
    // --package-configure has succeeded.
    EXPECT_FALSE(PackagedHelperInstalled());
    const auto first = Mode("--package-configure");
    ASSERT_EQ(first.exitStatus, 0) << first.out << first.err;
    ASSERT_TRUE(PackagedHelperInstalled());
    // Kept to compare with the file after the second run, which must be the same byte for byte:
    // configuring again may neither add the updater twice nor reorder anything.
    const std::string text = kt::ReadFile(PackagedHelperLayout().Configuration());
    ASSERT_EQ(Mode("--package-configure").exitStatus, 0);
    EXPECT_EQ(kt::ReadFile(PackagedHelperLayout().Configuration()), text);

    const HelperConfiguration configuration = Configuration();
    EXPECT_EQ(configuration.permittedClients.size(), 1u);
    // One entry has to cover root, an ordinary user and a high user id alike, since the list has a
    // size of 1.
    for (unsigned uid : {0u, 1000u, 65534u})
        EXPECT_TRUE(configuration.Permits(PackagedUpdaterPath(), uid)) << uid;
    // Permission for every user does not loosen the path: a path that merely begins with the
    // updater's is refused.
    EXPECT_FALSE(configuration.Permits(PackagedUpdaterPath() + "2", 1000));
    EXPECT_FALSE(configuration.Permits(kOtherClient, 1000));
    EXPECT_EQ(configuration.installerPath, PackagedHelperLayout().installer);
    EXPECT_EQ(configuration.packagePublicKeys, PackagedHelperLayout().packageKeys);
    // Everything that names the helper now names the package's.
    EXPECT_EQ(InstallerPath(), PackagedHelperLayout().installer);
    EXPECT_EQ(HelperExecutablePath(), PackagedHelperLayout().executable);
    EXPECT_EQ(HelperHomeOfInstaller(fs::path(PackagedHelperLayout().installer).parent_path().string()),
              PackagedHelperLayout().home);
    // Configuring also records the serial of the package's keys, the value that the older key set
    // case further down is measured against.
    EXPECT_EQ(RecordedPackageKeySerial(), Korvane::ReadPackageKeySerial(PackagedHelperLayout().packageKeys));
}

TEST_F(PackagedHelperTest, ItTakesOverABlessedHelperWithItsClientsLimitsAndReceipts)
{
    HelperConfiguration blessing;
    blessing.Permit({kOtherClient, 1000});
    blessing.installerPath = InstallerPath();
    blessing.installTarget = InstallTarget();
    // Installs and starts a real blessed helper, so that the takeover has a running process to
    // stop and a home to remove.
    ASSERT_TRUE(InstallHelperFrom(kt::BuildPath("libexec/korvane"), blessing));
    const pid_t blessed = RecordedPid();
    ASSERT_GT(blessed, 1);
    HelperConfiguration limits;
    // The configuration is read back before the limits are changed, so that writing it again keeps
    // the client the blessing permitted.
    ASSERT_TRUE(ReadHelperConfiguration(BlessedHelperLayout().Configuration(), limits));
    limits.maxPackageBytes = 12345;
    limits.clockSkewSeconds = 77;
    ASSERT_TRUE(WriteHelperConfiguration(BlessedHelperLayout().Configuration(), limits));
    const std::string receipt = ReceiptsFolder() + "/Acme.receipt";
    kt::WriteFile(receipt, "kept");

    const auto configured = Mode("--package-configure");
    ASSERT_EQ(configured.exitStatus, 0) << configured.out << configured.err;
    EXPECT_NE(configured.out.find("Took over the helper blessed into " +
                                  BlessedHelperLayout().home + ": "),
              std::string::npos)
        << configured.out;
    // The blessed home disappears as a whole, yet the receipt has to survive, and at the path
    // computed before the takeover.
    EXPECT_FALSE(fs::exists(BlessedHelperLayout().home));
    EXPECT_EQ(ExecutableOf(blessed), "") << "the blessed helper still runs";
    EXPECT_EQ(kt::ReadFile(receipt), "kept");
    const HelperConfiguration configuration = Configuration();
    // A client taken over keeps its limit to one user: user id 1000 is permitted and 1001 is not.
    // The package's own updater is permitted for 1001 as well.
    EXPECT_TRUE(configuration.Permits(kOtherClient, 1000));
    EXPECT_FALSE(configuration.Permits(kOtherClient, 1001));
    EXPECT_TRUE(configuration.Permits(PackagedUpdaterPath(), 1001));
    EXPECT_EQ(configuration.maxPackageBytes, 12345u);
    EXPECT_EQ(configuration.clockSkewSeconds, 77);

    // Taking over stops the blessed helper, and starting the package's is a step of its own, run
    // here as a second mode.
    const auto started = Mode("--package-start");
    ASSERT_EQ(started.exitStatus, 0) << started.err;
    EXPECT_TRUE(Serving());
    EXPECT_EQ(ExecutableOf(RecordedPid()), PackagedHelperLayout().executable);
}

// Whatever would let another user change the configuration, or bring back
// retired keys, leaves nothing configured.
TEST_F(PackagedHelperTest, AHomeOthersMayChangeOrAnOlderKeySetIsRefused)
{
    const std::string home = PackagedHelperLayout().home;
    const std::string elsewhere = sandbox / "elsewhere";
    fs::create_directories(elsewhere);
    // Each case arranges one obstacle, and the mode must fail with that case's message. In the
    // last one the recorded serial is one above the package's: with keys of serial 3 the record
    // says 4, so 3 is refused.
    const struct
    {
        const char* name;
        std::function<void()> arrange;
        const char* said;
    } cases[] = {
        {"a home anybody may write", [&] { fs::create_directory(home); chmod(home.c_str(), 0777); },
         "is not a folder that only root may change"},
        {"a home that is a link", [&] { fs::create_directory_symlink(elsewhere, home); },
         "is not a folder that only root may change"},
        {"another user's home",
         [&]
         {
             fs::create_directory(home);
             // Inside a lambda this leaves just the lambda on failure, not the test.
             ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
         },
         "is not a folder that only root may change"},
        {"an older key set",
         [&] { ASSERT_TRUE(RecordPackageKeySerial(
                   Korvane::ReadPackageKeySerial(PackagedHelperLayout().packageKeys) + 1)); },
         "Refused the package's trusted keys of serial"},
    };
    for (const auto& item : cases)
    {
        SCOPED_TRACE(item.name);
        // Giving a folder to another user needs root, so this case is skipped for others.
        if (std::string(item.name) == "another user's home" && !kt::IsRoot())
            continue;
        item.arrange();
        const auto refused = Mode("--package-configure");
        EXPECT_EQ(refused.exitStatus, 1);
        EXPECT_NE(refused.out.find(item.said), std::string::npos) << refused.out;
        EXPECT_FALSE(PackagedHelperInstalled());
        // For the linked home this shows that no configuration was written through the link into
        // the folder behind it.
        EXPECT_FALSE(fs::exists(elsewhere + "/InstallHelper.json"));
        boost::system::error_code ignored;
        // The next case creates the home itself, so the entry has to go. For a link, remove takes
        // away the link and leaves the folder it points to.
        fs::remove(home, ignored);
        fs::remove_all(ReceiptsFolder(), ignored);
    }
}

// One helper serves: while the package's is installed no blessing adds a
// second one, removal is the package manager's, and a blessed copy that
// something starts does not serve.
TEST_F(PackagedHelperTest, WhileThePackagesHelperIsInstalledNoOtherIsBlessedOrServes)
{
    // Filled in before the package's helper is configured, because InstallerPath() names the
    // package's installer from then on.
    HelperConfiguration blessing;
    blessing.Permit({kOtherClient, 1000});
    blessing.installerPath = InstallerPath();
    blessing.installTarget = InstallTarget();
    ASSERT_EQ(Mode("--package-configure").exitStatus, 0);
    // A copy in the blessed home, as one left behind would be.
    fs::create_directories(BlessedHelperLayout().home);
    fs::copy_file(kt::BuildPath("libexec/korvane/InstallHelper"), BlessedHelperLayout().executable);

    // The refused blessing must not leave a configuration in the blessed home either, which holds
    // nothing but the copied executable.
    EXPECT_FALSE(InstallHelperFrom(kt::BuildPath("libexec/korvane"), blessing));
    EXPECT_FALSE(fs::exists(BlessedHelperLayout().Configuration()));
    EXPECT_FALSE(RemoveInstalledHelper());
    EXPECT_TRUE(PackagedHelperInstalled());
    // Running the copy directly bypasses the refusal to bless, so the copy itself has to notice
    // the package's helper and exit with 1.
    const auto copy = kt::RunProcess(BlessedHelperLayout().executable,
                                     {BlessedHelperLayout().executable}, {}, 10);
    EXPECT_EQ(copy.exitStatus, 1);
    EXPECT_FALSE(Serving());

    // The package's own helper, started detached, stays past the idle period.
    const std::map<std::string, std::string> shortIdle = {{"KORVANE_HELPER_IDLE_MS", "200"}};
    // Restarting with nothing running is a success that starts nothing.
    ASSERT_EQ(Mode("--package-try-restart", shortIdle).exitStatus, 0);
    EXPECT_FALSE(Serving()) << "nothing ran, so nothing is restarted";
    ASSERT_EQ(Mode("--package-start", shortIdle).exitStatus, 0);
    // This pid is kept to show that the next restart really replaces the process: the new pid
    // differs and the old process is gone when the mode returns.
    const pid_t started = RecordedPid();
    ASSERT_EQ(Mode("--package-try-restart", shortIdle).exitStatus, 0);
    const pid_t serving = RecordedPid();
    EXPECT_NE(serving, started);
    EXPECT_EQ(ExecutableOf(started), "");
    // One second is five times the 200 ms idle period, so a helper that still left when idle would
    // be gone by now.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(Serving());
    EXPECT_EQ(ExecutableOf(serving), PackagedHelperLayout().executable);
    ASSERT_EQ(Mode("--package-stop").exitStatus, 0);
    // Checked with no wait, so --package-stop has to return after the process has ended, not
    // merely after asking it to.
    EXPECT_FALSE(Serving());
    EXPECT_EQ(ExecutableOf(serving), "");
}

}  // namespace
