// What the updater tells, as a user, a maker and an attacker see it: its
// standard output, its standard error and the log, for one outcome a row.
// Success says nothing, even after a first blessing whose service manager
// talks or a "Launch Installer" that completed a failed installation; a
// failure is one line; the conventions of a command-line program hold; and
// nothing from outside (a server's body and headers, a signed version, a
// link another user planted) forges or redirects a line of the log.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <regex>
#include <thread>

#include "FixedReplyServer.h"
#include "WholeProgramFixture.h"
#include "platform/HelperBless.h"
#include "platform/SystemPaths.h"
#include "platform/XpcSocket.h"
#include "support/FailurePatterns.h"
#include "support/OtherUser.h"

namespace Korvane::Test
{
namespace
{

namespace fs = boost::filesystem;

// What a hostile text tries to add to a log: a line of the log's own form.
const std::string kForged = "[LOG] 1      | 0x1   | install         | notice | Completed";

enum class Relaunch
{
    None,
    Completed,
    Failed,
};

// A button clicked once the window shows a failed installation; when
// awaited is set, the log shows it before the next step.
struct Click
{
    int x;
    std::string awaited;
};

class ToldLinesTest : public WholeProgramFixture
{
protected:
    // A service manager's control program that talks on both streams as
    // systemd does, and on "enable" starts the helper as socket activation
    // would (recording its pid, so that the sandbox stops it).
    void StandInTalkingServiceManager() const
    {
        const std::string program = sandbox / "systemctl";
        const std::string socket = Xpc::ServiceSocketPath(Platform::kHelperLabel, true);
        WriteFile(program,
                  "#!/bin/sh\n"
                  "if [ \"$1\" = enable ]; then\n"
                  "  echo \"Created symlink /etc/systemd/system/sockets.target.wants/$3 -> $3.\" >&2\n"
                  "  KORVANE_SANDBOX='" + sandbox.Path() + "' '" + Platform::HelperExecutablePath() +
                      "' </dev/null >/dev/null 2>&1 &\n"
                      "  echo $! > '" + Platform::HelperPidPath() + "'\n"
                      "  i=0; while [ ! -S '" + socket + "' ] && [ $i -lt 200 ]; do\n"
                      "    sleep 0.05; i=$((i + 1)); done\n"
                      "fi\n"
                      "echo \"systemctl $1: done\"\n");
        fs::permissions(program, fs::owner_all);
    }

    // Clicks each button once the failed installation's buttons show.
    bool ClickThrough(ChildProcess& updater, const std::vector<Click>& clicks,
                      const std::string& log) const
    {
        for (const Click& click : clicks)
        {
            std::optional<std::string> shown;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!shown && updater.Running() && std::chrono::steady_clock::now() < deadline)
            {
                const auto found = window.FindWindow();
                if (found && window.ShowsInstallFailedButtons(*found))
                    shown = found;
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (!shown)
                return false;
            window.Click(*shown, click.x, kButtonY);
            while (!click.awaited.empty() && std::chrono::steady_clock::now() < deadline &&
                   (!fs::exists(log) || ReadFile(log).find(click.awaited) == std::string::npos))
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    std::string LogPath() const { return folder / "updater.log"; }
};

TEST_F(ToldLinesTest, EachOutcomeSaysWhatIsTrueAndOnlyThatOnItsStreamsAndInItsLog)
{
    KORVANE_REQUIRE_PROGRAMS(kXdotool, kImport, kConvert);
    KORVANE_REQUIRE_ROOT();
    AddProduct(Product("E2eQuiet"));
    AddProduct(Product("E2eLaunched"));
    auto changed = Product("E2eLaunchRefused");
    changed.signing = PackageSigning::OneByteChanged;
    AddProduct(changed);
    auto forgedVersion = Product("E2eForgedVersion");
    forgedVersion.manifestVersion = "1.2.3.0.\n" + kForged;
    AddProduct(forgedVersion);
    AddProduct(Product("E2eLinkedLog"));
    StartServer();
    const std::string base = server->BaseUrl();
    FixedReply hostile;
    hostile.status = Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR;
    hostile.body = "maintenance\n" + kForged + "\n";
    hostile.header = {"X-Note", "a\x1b[2Jb"};
    FixedReplyServer hostileServer(hostile);

    // Another user's folder, where that user linked the log's path to a file
    // that only root may write.
    const std::string rootsFile = folder / "root-only";
    WriteFile(rootsFile, "root's\n");
    const std::string theirs = folder / "theirs";
    fs::create_directories(theirs);
    ASSERT_EQ(chown(theirs.c_str(), kNobodyUid, kNobodyUid), 0);
    ASSERT_EQ(chmod(folder.Path().c_str(), 0755), 0);
    const std::string linkedLog = theirs + "/updater.log";
    ASSERT_EQ(RunAsUser(kNobodyUid,
                        [&] { return symlink(rootsFile.c_str(), linkedLog.c_str()) == 0 ? 0 : 1; }),
              0);

    const Environment logged = {{"KORVANE_LOG", LogPath()}, {"KORVANE_LOG_LEVEL", "debug"}};
    const auto installationFailed = [](const std::string& sku, const std::string& reason)
    {
        return "updater: " +
               FailurePattern(Failure::InstallationFailed, {{"SKU", sku}, {"REASON", reason}}) +
               "\n";
    };
    const auto refused = [](const std::string& sku, const std::string& reason)
    {
        return FailurePattern(
            Failure::ReleaseRefused,
            {{"PATH", ".+"}, {"REASON", "SKU " + sku + ", announced version 1\\.2\\.3: " + reason}});
    };
    struct Case
    {
        std::string name;
        Arguments arguments;
        Environment environment;
        std::string approval;
        bool talkingServiceManager;
        std::vector<Click> clicks;
        int status;
        Relaunch relaunch;
        std::string out;  // regular expressions
        std::string err;
        bool opened;            // the image was handed to the desktop
        std::string logShows;   // in the log, when the case keeps one
    };
    const Case cases[] = {
        {"success with a first blessing through a talking service manager",
         UpdaterArguments("E2eQuiet", base), {}, "grant", true, {}, 0, Relaunch::Completed, "", "",
         false, ""},
        {"Launch Installer completes what the refused approval failed",
         UpdaterArguments("E2eLaunched", base), {}, "refuse", false,
         {{kLaunchInstallerButtonX, ""}}, 0, Relaunch::Completed, "", "", true, ""},
        {"Launch Installer refuses a package changed after signing: one line, nothing opened",
         UpdaterArguments("E2eLaunchRefused", base), logged, "grant", false,
         {{kLaunchInstallerButtonX, "Launch Installer opened nothing"}, {kQuitButtonX, ""}}, 0,
         Relaunch::None, "",
         installationFailed(
             "E2eLaunchRefused",
             FailurePattern(Failure::OpeningRefused,
                            {{"REASON", refused("E2eLaunchRefused", kOtherSha256)}})),
         false, "Launch Installer opened nothing: Refused to install "},
        {"a signed version holding a line break", UpdaterArguments("E2eForgedVersion", base),
         logged, "grant", false, {{kQuitButtonX, ""}}, 0, Relaunch::None, "",
         installationFailed("E2eForgedVersion",
                            refused("E2eForgedVersion",
                                    Escaped("the manifest's version \"1.2.3.0.\\n" + kForged +
                                            "\" is not a version of two to four numbers"))),
         false, "the manifest's version \"1.2.3.0.\\n" + kForged + "\""},
        {"a server's body and header holding control characters",
         UpdaterArguments("E2eHostileBody", hostileServer.BaseUrl()), logged, "grant", false, {}, 1,
         Relaunch::None, "",
         "updater: " +
             FailurePattern(
                 Failure::StartFailed,
                 {{"SKU", "E2eHostileBody"},
                  {"REASON", FailurePattern(Failure::AnswerUnusable,
                                            {{"REASON", FailurePattern(Failure::ErrorStatus,
                                                                       {{"URL", ".+"},
                                                                        {"STATUS", "500"},
                                                                        {"REASON", ".+"}})}})}}) +
             "\n",
         false, "maintenance\\n" + kForged + "\\n"},
        {"a log path that another user linked to a file of root's",
         UpdaterArguments("E2eLinkedLog", base), {{"KORVANE_LOG", linkedLog}}, "grant", false, {}, 0,
         Relaunch::Completed, "",
         "updater: " +
             Escaped(FailureText(Failure::LogFileUnwritable,
                                 {{"PATH", linkedLog}, {"ERROR", "it is a link"}})) +
             "\n",
         false, ""},
        {"--help", {"--help"}, {}, "grant", false, {}, 0, Relaunch::None,
         "Usage: updater --product-sku SKU .*\nExample: .*\n", "", false, ""},
        {"--version", {"--version"}, {}, "grant", false, {}, 0, Relaunch::None,
         "updater [0-9]+\\.[0-9]+\\.[0-9]+\n", "", false, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case blesses afresh, with or without a service manager.
        Platform::RemoveInstalledHelper();
        fs::remove(sandbox / "systemctl");
        if (c.talkingServiceManager)
            StandInTalkingServiceManager();
        fs::remove(folder / "argv");
        fs::remove(LogPath());
        fs::remove(Platform::OpenedRecordPath());
        sandbox.SetApproval(c.approval);

        auto updater = StartUpdater(c.arguments, c.environment);
        EXPECT_TRUE(ClickThrough(*updater, c.clicks, LogPath()));
        EXPECT_EQ(WaitForExit(*updater), c.status);
        const std::string out = UpdaterOutput();
        const std::string err = UpdaterErrors();
        EXPECT_TRUE(std::regex_match(out, std::regex(c.out))) << out;
        EXPECT_TRUE(std::regex_match(err, std::regex(c.err))) << err;
        EXPECT_EQ(RelaunchHappened(), c.relaunch != Relaunch::None);
        if (c.relaunch != Relaunch::None)
        {
            EXPECT_EQ(Relaunched(), ExpectedRelaunch(c.relaunch == Relaunch::Completed));
        }
        EXPECT_EQ(fs::exists(Platform::OpenedRecordPath()), c.opened);
        if (!c.environment.count("KORVANE_LOG") || c.environment.at("KORVANE_LOG") != LogPath())
            continue;
        const std::string log = ReadFile(LogPath());
        EXPECT_NE(log.find(c.logShows), std::string::npos) << log;
        EXPECT_EQ(log.find("\n" + kForged), std::string::npos) << log;
        EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
    }
    EXPECT_EQ(InstalledPayload("E2eQuiet"), PayloadContent("E2eQuiet", "1.2.3"));
    EXPECT_EQ(InstalledPayload("E2eLinkedLog"), PayloadContent("E2eLinkedLog", "1.2.3"));
    EXPECT_FALSE(fs::exists(Platform::InstallTarget() + "/" + PayloadPath("E2eLaunched")))
        << "opening the image installs nothing by itself";
    EXPECT_EQ(ReadFile(rootsFile), "root's\n");
}

}  // namespace
}  // namespace Korvane::Test
