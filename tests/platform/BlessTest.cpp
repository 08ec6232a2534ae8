// Approval and blessing in a sandbox: the approval record decides (also for
// root), and blessing installs, configures and starts the carried helper,
// replacing one blessed before.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>
#include <fstream>
#include <future>

#include "platform/CarriedFiles.h"
#include "platform/HelperBless.h"
#include "platform/HelperConfiguration.h"
#include "platform/PackageKeySerial.h"
#include "platform/SystemPaths.h"
#include "platform/ToolPaths.h"
#include "platform/XpcConnection.h"
#include "support/CapturedLog.h"
#include "support/Requirements.h"
#include "support/Sandbox.h"
#include "support/TestSupport.h"

using namespace Korvane::Platform;
namespace fs = boost::filesystem;
namespace kt = Korvane::Test;

namespace
{
// A missing or unreadable pid file leaves the result at 0, because a failed extraction yields 0.
// Callers that need a real process therefore check that the value is greater than 1, which rules
// out both 0 and init.
pid_t RecordedPid()
{
    std::ifstream in(HelperPidPath());
    pid_t pid = 0;
    in >> pid;
    return pid;
}

// Follows the link that the kernel keeps for a running process. Passing an error code makes a
// failed lookup return an empty path instead of throwing, so an empty string is how a finished
// process shows up here.
std::string ExecutableOf(pid_t pid)
{
    boost::system::error_code error;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
}

// Turns the asynchronous reply into a return value: the handler fulfils a promise on whatever
// thread delivers the event, while the caller waits on the matching future. A service that stays
// silent costs 20 seconds and gives "<no reply>" instead of hanging the test.
std::string AskVersion()
{
    Korvane::Xpc::Connection connection(kHelperLabel, true);
    connection.Resume();
    Korvane::Xpc::Dictionary request;
    request.SetData("message", "GETVERSION");
    std::promise<std::string> reply;
    connection.SendWithReply(request,
                             [&](const Korvane::Xpc::Event& event)
                             {
                                 // Set before the event is looked at, so an error event, which has
                                 // its dictionary skipped, still fulfils the promise with a text.
                                 std::string text = "<error>";
                                 if (!event.error)
                                     event.dictionary.GetData("message", text);
                                 reply.set_value(text);
                             });
    auto answer = reply.get_future();
    if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
        return "<no reply>";
    return answer.get();
}
}  // namespace

TEST(Approval, TheSandboxRecordDecidesEvenForRoot)
{
    kt::Sandbox sandbox;
    EXPECT_FALSE(RequestBlessApproval()) << "no record must refuse";
    // The record has to match as a whole: "granted" begins with "grant" but must be refused, which
    // a prefix comparison would get wrong.
    const struct
    {
        const char* record;
        bool granted;
    } cases[] = {{"grant", true}, {"refuse", false}, {"granted", false}, {"", false}};
    for (const auto& item : cases)
    {
        SCOPED_TRACE(item.record);
        sandbox.SetApproval(item.record);
        EXPECT_EQ(RequestBlessApproval(), item.granted);
    }
}

TEST(Bless, InstallsConfiguresAndStartsTheCarriedHelper)
{
    kt::Sandbox sandbox;
    sandbox.CarryBuildFiles();
    ASSERT_TRUE(BlessHelper());

    EXPECT_EQ(kt::ReadFile(HelperPropertyListPath()),
              kt::ReadFile(kt::BuildPath("libexec/korvane/InstallHelper-Info.plist")));
    EXPECT_TRUE(fs::is_regular_file(InstallerPath()));
    EXPECT_FALSE(fs::is_symlink(HelperExecutablePath()));
    HelperConfiguration configuration;
    ASSERT_TRUE(ReadHelperConfiguration(HelperConfigurationPath(), configuration));
    // The process that asks for the blessing becomes the permitted client, here the test program
    // under its own user id. /proc/self/exe is itself a link, so it is resolved to the real path
    // that the configuration holds.
    const std::vector<PermittedClient> thisTest = {
        {fs::canonical("/proc/self/exe").string(), getuid()}};
    EXPECT_EQ(configuration.permittedClients, thisTest);
    EXPECT_EQ(configuration.installerPath, InstallerPath());
    EXPECT_EQ(configuration.installTarget, InstallTarget());

    // Read with no wait after BlessHelper, so a successful blessing has to mean that the helper
    // has already recorded its pid.
    const pid_t first = RecordedPid();
    ASSERT_GT(first, 1);
    EXPECT_EQ(ExecutableOf(first), HelperExecutablePath());
    EXPECT_FALSE(AskVersion().empty());

    // The second blessing meets a helper that is installed and running. It has to start a new
    // process, and the pid file has to name that one.
    ASSERT_TRUE(BlessHelper());
    const pid_t second = RecordedPid();
    EXPECT_NE(second, first);
    EXPECT_NE(ExecutableOf(first), HelperExecutablePath()) << "the earlier helper still runs";
    EXPECT_FALSE(AskVersion().empty());

    // The check below follows without a pause, so stopping must not return before the process is
    // gone; otherwise its /proc link would still resolve.
    StopInstalledHelper();
    EXPECT_TRUE(ExecutableOf(second).empty());
}

TEST(Bless, AddsItsUpdaterToTheClientsThatEarlierBlessingsPermitted)
{
    kt::Sandbox sandbox;
    sandbox.CarryBuildFiles();
    fs::create_directories(HelperInstallFolder());
    // This configuration is in place before the first blessing, so BlessHelper has to merge with
    // it rather than write a fresh one. The clients and the three limits survive the merge, while
    // the installer path and the target are set anew.
    HelperConfiguration earlier;
    earlier.Permit({"/opt/product-a/bin/updater", 1000});
    earlier.Permit({"/opt/product-b/bin/updater", 1001});
    // Both paths point outside the sandbox on purpose: if blessing kept them, the comparisons with
    // InstallerPath() and InstallTarget() further down would fail.
    earlier.installerPath = "/elsewhere/installer";
    earlier.installTarget = "/elsewhere";
    // An administrator's settings stay too.
    earlier.maxPackageBytes = 12345;
    earlier.freeSpaceReserveBytes = 678;
    earlier.clockSkewSeconds = 77;
    ASSERT_TRUE(WriteHelperConfiguration(HelperConfigurationPath(), earlier));

    ASSERT_TRUE(BlessHelper());
    HelperConfiguration configuration;
    ASSERT_TRUE(ReadHelperConfiguration(HelperConfigurationPath(), configuration));
    EXPECT_EQ(configuration.maxPackageBytes, 12345u);
    EXPECT_EQ(configuration.freeSpaceReserveBytes, 678u);
    EXPECT_EQ(configuration.clockSkewSeconds, 77);
    const std::string self = fs::canonical("/proc/self/exe").string();
    // Vectors compare in order, so this also fixes where the new client goes: behind the earlier
    // ones, which keep their sequence. KeepsTheNewestClientsUpToItsLimit relies on the same order,
    // oldest first.
    const std::vector<PermittedClient> expected = {{"/opt/product-a/bin/updater", 1000},
                                                   {"/opt/product-b/bin/updater", 1001},
                                                   {self, getuid()}};
    EXPECT_EQ(configuration.permittedClients, expected);
    EXPECT_EQ(configuration.installerPath, InstallerPath());
    EXPECT_EQ(configuration.installTarget, InstallTarget());

    // Blessing again adds nothing twice.
    ASSERT_TRUE(BlessHelper());
    ASSERT_TRUE(ReadHelperConfiguration(HelperConfigurationPath(), configuration));
    EXPECT_EQ(configuration.permittedClients, expected);
}

TEST(HelperConfiguration, KeepsTheNewestClientsUpToItsLimit)
{
    HelperConfiguration configuration;
    // Two clients more than fit are permitted, with user ids from 0 to the limit plus 1. The two
    // oldest, 0 and 1, have to drop out, which leaves 2 as the oldest one kept.
    for (unsigned uid = 0; uid < HelperConfiguration::kMaxPermittedClients + 2; ++uid)
        configuration.Permit({"/opt/updater", uid});
    // User id 5 is already in the list, so this must move its entry to the back. Adding a second
    // entry would push out user id 2, and leaving the entry where it was would fail the check of
    // back().
    configuration.Permit({"/opt/updater", 5});
    ASSERT_EQ(configuration.permittedClients.size(), HelperConfiguration::kMaxPermittedClients);
    EXPECT_FALSE(configuration.Permits("/opt/updater", 1)) << "the oldest gave way";
    EXPECT_TRUE(configuration.Permits("/opt/updater", 2));
    EXPECT_EQ(configuration.permittedClients.back(), (PermittedClient{"/opt/updater", 5}));
    EXPECT_FALSE(configuration.Permits("", 5));
}

TEST(Bless, FailsWithoutACarriedHelper)
{
    // CarryBuildFiles is not called here, so there is nothing to install from. The blessing must
    // report failure and leave no executable behind.
    kt::Sandbox sandbox;
    EXPECT_FALSE(BlessHelper());
    EXPECT_FALSE(fs::exists(HelperExecutablePath()));
}

TEST(Bless, NeverReplacesTheTrustedKeysWithASetOfALowerSerial)
{
    kt::Sandbox sandbox;
    sandbox.CarryBuildFiles();
    const std::string carried = kt::BuildPath("libexec/korvane/package-keys.pem");
    const uint64_t carriedSerial = Korvane::ReadPackageKeySerial(carried);
    // The last part of this test installs a set of serial 0 as the older one, and that is older
    // only if the carried serial is at least 1.
    ASSERT_GE(carriedSerial, 1u) << "the build's key set carries no serial";
    const std::string installed = HelperInstallFolder() + "/package-keys.pem";
    fs::create_directories(HelperInstallFolder());

    // A newer set, from an updater released after this one, that retired
    // the key this updater still carries.
    const std::string newer = "Korvane-Key-Serial: " + std::to_string(carriedSerial + 4) +
                              "\n-----BEGIN PUBLIC KEY-----\n"
                              "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\n"
                              "-----END PUBLIC KEY-----\n";
    // The installed set is four serials ahead: if the updater carries 3, the helper's home holds
    // 7. Blessing still succeeds, but it has to leave this file as it is, byte for byte.
    kt::WriteFile(installed, newer);
    ASSERT_TRUE(BlessHelper());
    EXPECT_EQ(kt::ReadFile(installed), newer);
    HelperConfiguration configuration;
    ASSERT_TRUE(ReadHelperConfiguration(HelperConfigurationPath(), configuration));
    // The configuration names the keys file in the helper's home even when the blessing did not
    // write that file itself.
    EXPECT_EQ(configuration.packagePublicKeys, installed);

    // An older set gives way to the carried one.
    kt::WriteFile(installed, "Korvane-Key-Serial: 0\n" + newer.substr(newer.find('\n') + 1));
    // The installed file now has the same key under serial 0, because substr cuts off the old
    // first line and a new one goes in front. With a carried serial of 3, 0 is lower, so the
    // carried file replaces it.
    ASSERT_TRUE(BlessHelper());
    EXPECT_EQ(kt::ReadFile(installed), kt::ReadFile(carried));
    StopInstalledHelper();
}

// Removing the helper takes its keys with it, but not the record of the
// highest serial: an older updater blessed afterwards cannot bring back the
// keys the maker retired, while the current one still can.
TEST(Bless, AfterRemovalAnOlderKeySetIsStillRefused)
{
    kt::Sandbox sandbox;
    sandbox.CarryBuildFiles();
    const std::string carried = sandbox / "resources/package-keys.pem";
    const std::string keys = kt::ReadFile(kt::BuildPath("libexec/korvane/package-keys.pem"));
    const uint64_t serial = Korvane::ReadPackageKeySerial(carried);
    ASSERT_GE(serial, 1u) << "the build's key set carries no serial";
    // Starts at the first key, which drops the serial line, so that the lambda below can put the
    // same keys under another serial.
    const std::string body = keys.substr(keys.find("-----BEGIN"));
    // Removing the old entry first makes WriteFile create a new file. If the carried file were a
    // link, writing to it directly would change the file it points to.
    const auto carry = [&](uint64_t withSerial)
    {
        fs::remove(carried);
        kt::WriteFile(carried, "Korvane-Key-Serial: " + std::to_string(withSerial) + "\n" + body);
    };
    const std::string installed = HelperInstallFolder() + "/package-keys.pem";

    // With a build serial of 3, the test installs 4, removes the helper, is refused with 3 and
    // succeeds again with 4.
    carry(serial + 1);
    ASSERT_TRUE(BlessHelper());
    ASSERT_TRUE(RemoveInstalledHelper());
    // With the installed keys gone, the refusal below cannot come from comparing two key files. It
    // has to come from the serial recorded elsewhere.
    ASSERT_FALSE(fs::exists(installed));

    kt::CapturedLog log({"install"});
    carry(serial);
    EXPECT_FALSE(BlessHelper());
    // The refusal must come before anything is put in place: neither the keys nor the executable
    // may be there afterwards.
    EXPECT_FALSE(fs::exists(installed));
    EXPECT_FALSE(fs::exists(HelperExecutablePath()));
    EXPECT_TRUE(log.HasLine("install", "error",
                            "Refused the trusted package keys of serial " + std::to_string(serial) +
                                ": serial " + std::to_string(serial + 1) + " was installed before"))
        << log.Text();

    // A serial equal to the recorded one is accepted; just a lower one is refused. Otherwise the
    // current updater could not install its helper again after a removal.
    carry(serial + 1);
    ASSERT_TRUE(BlessHelper());
    EXPECT_EQ(Korvane::ReadPackageKeySerial(installed), serial + 1);
    StopInstalledHelper();
}

// Users who start their updaters together bless at once: the blessings take
// turns, so one complete file set is installed, no staged file is left, and
// every updater stays permitted.
TEST(Bless, BlessingsAtOnceKeepEveryPermittedUpdater)
{
    kt::Sandbox sandbox;
    sandbox.CarryBuildFiles();
    constexpr unsigned kBlessings = 6;
    std::vector<pid_t> children;
    for (unsigned i = 0; i < kBlessings; ++i)
    {
        // Separate processes are used because the users' updaters are separate processes too, so
        // the turns have to be taken between processes and not merely between threads.
        const pid_t child = fork();
        if (child == 0)
        {
            HelperConfiguration configuration;
            // Every child permits a client of its own: child 2 adds /opt/updater-2 for user id
            // 1002. BlessHelper would not do here, since it permits the running program, which is
            // the same in all children.
            configuration.Permit({"/opt/updater-" + std::to_string(i), 1000 + i});
            configuration.installerPath = InstallerPath();
            configuration.installTarget = InstallTarget();
            // _exit ends the child without running destructors or exit handlers, so its copy of
            // the sandbox is not torn down under the others and the test does not carry on in the
            // child. The exit status brings the result back to the parent.
            _exit(InstallHelperFrom(CarriedFilesFolder(), configuration) ? 0 : 1);
        }
        ASSERT_GT(child, 0);
        children.push_back(child);
    }
    for (const pid_t child : children)
    {
        int status = -1;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // Both parts are needed: a child killed by a signal has no exit status to trust, so it
        // must count as failed.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    HelperConfiguration installed;
    ASSERT_TRUE(ReadHelperConfiguration(HelperConfigurationPath(), installed));
    // Each blessing reads the installed clients, adds its own and writes them back. If two
    // overlapped, the later write would lose the other's client, and that client would be missing
    // here.
    for (unsigned i = 0; i < kBlessings; ++i)
        EXPECT_TRUE(installed.Permits("/opt/updater-" + std::to_string(i), 1000 + i)) << i;
    EXPECT_EQ(kt::ReadFile(HelperExecutablePath()),
              kt::ReadFile(kt::BuildPath("libexec/korvane/InstallHelper")));
    // Staged files have names such as ".#InstallHelper.new". Searching with rfind from position 0
    // matches just at the start of the name, so a result of 0 means that a staged file was left.
    for (fs::directory_iterator it(HelperInstallFolder()), end; it != end; ++it)
        EXPECT_NE(it->path().filename().string().rfind(".#", 0), 0u) << it->path();
    StopInstalledHelper();
}

namespace
{
// Gives 0 if the path cannot be examined. stat follows links, so for a linked file this is the
// device of its target.
dev_t DeviceOf(const std::string& path)
{
    struct stat status
    {
    };
    return stat(path.c_str(), &status) == 0 ? status.st_dev : 0;
}

// Blesses twice (installing, then replacing what is installed) with a link
// planted at the staged name of the helper's executable, and says what went
// wrong: the carried files must arrive whole, the helper must answer, and
// root must not have written through the link.
std::string BlessTwiceAndCheck(const kt::Sandbox& sandbox, bool otherFileSystem)
{
    const std::string carried = sandbox / "resources";
    // The inner comparison is true when the two devices differ. The outer one rejects a setup that
    // does not match the caller's wish, so a run meant to cross file systems cannot pass on a
    // single one.
    if ((DeviceOf(HelperInstallFolder()) != DeviceOf(carried + "/InstallHelper")) !=
        otherFileSystem)
        return "the helper's home is not where the test wants it";
    const std::string victim = sandbox / "victim";
    kt::WriteFile(victim, "not the helper");
    for (int round = 0; round < 2; ++round)
    {
        // Opening the staged name for writing without replacing the link would send the helper's
        // bytes to the victim file, whose text is compared below.
        symlink(victim.c_str(), (HelperInstallFolder() + "/.#InstallHelper.new").c_str());
        if (!BlessHelper())
            return "blessing " + std::to_string(round + 1) + " failed";
        const std::pair<std::string, std::string> files[] = {
            {"InstallHelper", HelperExecutablePath()},
            {"InstallHelper-Info.plist", HelperPropertyListPath()},
            {"installer", InstallerPath()},
            {"package-keys.pem", HelperInstallFolder() + "/package-keys.pem"},
        };
        // The link check comes before the comparison because reading follows links: a link back to
        // the carried file would have the right content without being a copy.
        for (const auto& [name, installed] : files)
            if (fs::is_symlink(installed) ||
                kt::ReadFile(installed) != kt::ReadFile(carried + "/" + name))
                return installed + " is not the carried " + name;
        if (kt::ReadFile(victim) != "not the helper")
            return "root wrote the helper through a link at its staged name";
        if (AskVersion().empty())
            return "the installed helper does not answer";
    }
    // A process that runs from the helper's home would keep a file system mounted there busy, so
    // the helper is stopped before returning.
    StopInstalledHelper();
    return {};
}
}  // namespace

// Machines that keep /usr/local (the helper's home) on a partition of its
// own: the carried files lie on another file system than the helper's home.
TEST(Bless, InstallsIntoAHomeOnAnotherFileSystem)
{
    KORVANE_REQUIRE_ROOT();
    kt::Sandbox sandbox;
    sandbox.CarryBuildFiles();
    kt::CapturedLog log({"install"});
    // The device check runs before the first blessing and needs the folder to exist. Without it
    // DeviceOf would give 0 and the home would seem to be on another file system.
    fs::create_directories(HelperInstallFolder());
    EXPECT_EQ(BlessTwiceAndCheck(sandbox, false), "") << log.Text();
    // Clears the first run's installation, so that round one on the other file system installs
    // afresh instead of replacing.
    ASSERT_TRUE(RemoveInstalledHelper());

    EXPECT_EQ(kt::OnOwnFileSystem(HelperInstallFolder(),
                                  [&] { return BlessTwiceAndCheck(sandbox, true); }),
              "")
        << log.Text();
}

TEST(PackageKeySerial, IsReadFromTheLineBeforeTheKeys)
{
    kt::TempDir folder;
    // A serial counts just before the first key, so the third text gives 0. The value must also be
    // a plain number that fits 64 bits: "1e3" is not read as 1, and the twenty nines give 0 rather
    // than the largest value.
    const struct
    {
        const char* text;
        uint64_t serial;
    } cases[] = {
        {"Korvane-Key-Serial: 7\n-----BEGIN PUBLIC KEY-----\n", 7},
        {"# keys\nKorvane-Key-Serial:12 \n-----BEGIN PUBLIC KEY-----\n", 12},
        {"-----BEGIN PUBLIC KEY-----\nKorvane-Key-Serial: 7\n", 0},
        {"Korvane-Key-Serial: -1\n", 0},
        {"Korvane-Key-Serial: 1e3\n", 0},
        {"Korvane-Key-Serial: 99999999999999999999\n", 0},
        {"", 0},
    };
    for (const auto& item : cases)
    {
        kt::WriteFile(folder / "keys.pem", item.text);
        EXPECT_EQ(Korvane::ReadPackageKeySerial(folder / "keys.pem"), item.serial) << item.text;
    }
    // A missing file reads like a set without a serial, so a set with any serial above 0 counts as
    // newer.
    EXPECT_EQ(Korvane::ReadPackageKeySerial(folder / "missing.pem"), 0u);
}
