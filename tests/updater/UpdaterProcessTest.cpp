// The whole program as users get it: the real updater process on the test's
// display, a resources-server process, the real helper in a sandbox, and a
// recording program as the product to relaunch. Clicks come from xdotool.
// These runs use the fixed download folder, so they run one at a time.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "ProductCatalog.h"
#include "basictools/FailureTexts.h"
#include "platform/SystemPaths.h"
#include "support/Requirements.h"
#include "support/Sandbox.h"
#include "support/TestSupport.h"

namespace Korvane::Test
{
namespace
{

namespace fs = boost::filesystem;
using Arguments = std::vector<std::string>;

const char* const kXdotool = "/usr/bin/xdotool";
const char* const kDownloadFolder = "/tmp/Korvane";

std::vector<std::string> SplitNul(const std::string& text)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t end = text.find('\0'); end != std::string::npos; end = text.find('\0', start))
    {
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

class UpdaterProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        KORVANE_REQUIRE_DISPLAY();
        sandbox.CarryBuildFiles();
        fs::create_directories(Platform::InstallTarget());
    }

    void TearDown() override
    {
        server.reset();
        for (const auto& file : createdInstallers)
        {
            boost::system::error_code ignored;
            fs::remove(std::string(kDownloadFolder) + "/" + file, ignored);
            fs::remove(std::string(kDownloadFolder) + "/" + file + ".confirm", ignored);
        }
    }

    std::string AddProduct(const std::string& sku, size_t padding = 0)
    {
        const std::string installer = catalog.AddProduct(sku, padding);
        createdInstallers.push_back(installer);
        return installer;
    }

    void StartServer(const Arguments& faults = {})
    {
        const std::string portFile = folder / "port";
        Arguments arguments{"--catalog", catalog.Folder(), "--port-file", portFile};
        for (const auto& fault : faults)
        {
            arguments.push_back("--fault");
            arguments.push_back(fault);
        }
        server = std::make_unique<ChildProcess>(
            BuildPath("tools/resources-server/resources-server"), arguments);
        ASSERT_TRUE(WaitForPath(portFile, std::chrono::seconds(20)));
        for (int i = 0; i < 200 && ReadFile(portFile).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        serverUrl = "http://127.0.0.1:" + ReadFile(portFile);
        while (!serverUrl.empty() && std::isspace(static_cast<unsigned char>(serverUrl.back())))
            serverUrl.pop_back();
    }

    // --product-sku SKU --server URL -- RECORDER "a b" é (the arguments after
    // the program name).
    Arguments UpdaterArguments(const std::string& sku, const std::string& server = "") const
    {
        return {"--product-sku", sku,   "--server", server.empty() ? serverUrl : server, "--",
                Recorder(),      "a b", "\xC3\xA9"};
    }

    ProcessResult RunUpdater(const Arguments& arguments,
                             const std::map<std::string, std::string>& extra = {}) const
    {
        Arguments argv{Updater()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        auto environment = Environment();
        environment.insert(extra.begin(), extra.end());
        return RunProcess(Updater(), argv, environment, 120);
    }

    std::map<std::string, std::string> Environment() const
    {
        return {{"KORVANE_ARGV_FILE", argvFile}};
    }

    Arguments Relaunched() const { return SplitNul(ReadFile(argvFile)); }
    bool RelaunchHappened() const { return fs::exists(argvFile); }

    static std::string Updater() { return BuildPath("updater/updater"); }
    static std::string Recorder() { return BuildPath("tests/cli/argv_recorder"); }
    Arguments QuotedRelaunchArguments() const
    {
        return {"\"" + Recorder() + "\"", "\"a b\"", "\"\xC3\xA9\""};
    }

    // Clicks at a place of the updater's window, relative to its top-left
    // corner, until the process ends; the exit status, or -1 when it never does.
    int ClickUntilExit(ChildProcess& updater, int x, int y, bool fromRight)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (updater.Running())
        {
            if (std::chrono::steady_clock::now() > deadline)
                return -1;
            Click(x, y, fromRight);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        return updater.Stop();
    }

    static void Click(int x, int y, bool fromRight)
    {
        const auto found =
            RunProcess(kXdotool, {kXdotool, "search", "--onlyvisible", "--name", "^Auto Update$"});
        const std::string window = found.out.substr(0, found.out.find('\n'));
        if (window.empty())
            return;
        int clickX = x;
        if (fromRight)
        {
            const auto geometry = RunProcess(kXdotool, {kXdotool, "getwindowgeometry", window});
            const auto at = geometry.out.find("Geometry: ");
            if (at == std::string::npos)
                return;
            clickX = std::stoi(geometry.out.substr(at + 10)) - x;
        }
        RunProcess(kXdotool, {kXdotool, "mousemove", "--window", window, std::to_string(clickX),
                              std::to_string(y), "click", "1"});
    }

    Sandbox sandbox;
    TempDir folder{"ku"};
    ProductCatalog catalog{folder / "catalog"};
    std::string argvFile = folder / "argv";
    std::unique_ptr<ChildProcess> server;
    std::string serverUrl;
    std::vector<std::string> createdInstallers;
};

TEST_F(UpdaterProcessTest, InstalledUpdateRelaunchesTheProductWithItsQuotedArguments)
{
    sandbox.SetApproval("grant");
    const std::string installer = AddProduct("AppInstalled");
    StartServer();

    const auto run = RunUpdater(UpdaterArguments("AppInstalled"));
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(Relaunched(), QuotedRelaunchArguments());
    EXPECT_EQ(
        ReadFile(Platform::InstallTarget() + "/" + ProductCatalog::PayloadPath("AppInstalled")),
        ProductCatalog::PayloadContent("AppInstalled"));
    EXPECT_FALSE(fs::exists(std::string(kDownloadFolder) + "/" + installer));
}

TEST_F(UpdaterProcessTest, FailedUpdateRelaunchesTheProductWithAutoUpdateDisabled)
{
    const std::string installer = AddProduct("AppFailed");
    StartServer({installer + ":status=404:0"});

    const auto run = RunUpdater(UpdaterArguments("AppFailed"));
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    Arguments expected = QuotedRelaunchArguments();
    expected.push_back("--disable-auto-update");
    EXPECT_EQ(Relaunched(), expected);
}

// The "Quit" button, shown only after a failed installation, sits at
// (320, 65, 110, 30) in the panel below the 46-pixel title bar. Clicks
// before it is shown land on the label or the bar and do nothing.
TEST_F(UpdaterProcessTest, QuitAfterAFailedInstallEndsWithoutRelaunch)
{
    KORVANE_REQUIRE_PROGRAMS(kXdotool);
    sandbox.SetApproval("refuse");
    const std::string installer = AddProduct("AppQuit");
    StartServer();

    ChildProcess updater(Updater(), UpdaterArguments("AppQuit"), Environment());
    EXPECT_EQ(ClickUntilExit(updater, 375, 46 + 80, false), 0);
    EXPECT_FALSE(RelaunchHappened());
    // The installer stays for a later attempt: the download had completed.
    EXPECT_TRUE(fs::exists(std::string(kDownloadFolder) + "/" + installer + ".confirm"));
}

// The title bar's close button is at its right end; the download is slowed
// down so that the window is still downloading when it is closed.
TEST_F(UpdaterProcessTest, ClosingTheWindowEndsWithoutRelaunch)
{
    KORVANE_REQUIRE_PROGRAMS(kXdotool);
    const std::string installer = AddProduct("AppClose", 300000);
    StartServer({installer + ":throttle=10000:0"});

    ChildProcess updater(Updater(), UpdaterArguments("AppClose"), Environment());
    EXPECT_EQ(ClickUntilExit(updater, 30, 23, true), 0);
    EXPECT_FALSE(RelaunchHappened());
    EXPECT_FALSE(fs::exists(std::string(kDownloadFolder) + "/" + installer + ".confirm"));
}

// The fixed download folder as another user of the machine left it, for the
// life of the object; what was there before is put back on every path.
class SharedFolderOfAnotherUser
{
public:
    static constexpr uid_t kOtherUser = 65534;

    SharedFolderOfAnotherUser()
    {
        struct stat info
        {
        };
        existed_ = lstat(kDownloadFolder, &info) == 0;
        usable_ = existed_ ? S_ISDIR(info.st_mode) : mkdir(kDownloadFolder, 0700) == 0;
        owner_ = info.st_uid;
        group_ = info.st_gid;
        mode_ = info.st_mode & 07777;
        ownFolderExisted_ = fs::exists(OwnFolder());
        usable_ = usable_ && chown(kDownloadFolder, kOtherUser, kOtherUser) == 0;
    }

    ~SharedFolderOfAnotherUser()
    {
        boost::system::error_code ignored;
        if (!existed_)
            fs::remove_all(kDownloadFolder, ignored);
        else if (usable_ && chown(kDownloadFolder, owner_, group_) == 0)
            chmod(kDownloadFolder, mode_);
        if (!ownFolderExisted_)
            fs::remove_all(OwnFolder(), ignored);
    }

    bool Usable() const { return usable_; }
    static std::string OwnFolder()
    {
        return std::string(kDownloadFolder) + "-" + std::to_string(geteuid());
    }

private:
    bool existed_ = false;
    bool usable_ = false;
    bool ownFolderExisted_ = false;
    uid_t owner_ = 0;
    gid_t group_ = 0;
    mode_t mode_ = 0;
};

std::vector<std::string> EntriesOf(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// One user's download folder must not block the updates of every other
// user; theirs go into a private folder of their own.
TEST_F(UpdaterProcessTest, SharedDownloadFolderOfAnotherUserIsLeftAlone)
{
    KORVANE_REQUIRE_ROOT();
    SharedFolderOfAnotherUser shared;
    ASSERT_TRUE(shared.Usable());
    const auto before = EntriesOf(kDownloadFolder);
    sandbox.SetApproval("grant");
    AddProduct("AppShared");
    StartServer();
    const std::string cache = folder / "cache";
    ASSERT_EQ(mkdir(cache.c_str(), 0700), 0);

    const auto run = RunUpdater(UpdaterArguments("AppShared"), {{"XDG_CACHE_HOME", cache}});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(Relaunched(), QuotedRelaunchArguments());
    EXPECT_EQ(ReadFile(Platform::InstallTarget() + "/" + ProductCatalog::PayloadPath("AppShared")),
              ProductCatalog::PayloadContent("AppShared"));

    struct stat info
    {
    };
    ASSERT_EQ(lstat(kDownloadFolder, &info), 0);
    EXPECT_EQ(info.st_uid, SharedFolderOfAnotherUser::kOtherUser);
    EXPECT_EQ(EntriesOf(kDownloadFolder), before);
    ASSERT_EQ(lstat((cache + "/korvane/downloads").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, geteuid());
    EXPECT_EQ(info.st_mode & 07777, 0700u);
}

// A second product may ask for its update while the first one's runs: the
// second updater does its own work instead of handing over to the first.
TEST_F(UpdaterProcessTest, ASecondUpdaterRunsWhileTheFirstDoes)
{
    KORVANE_REQUIRE_PROGRAMS(kXdotool);
    const std::string slow = AddProduct("AppFirst", 300000);
    const std::string missing = AddProduct("AppSecond");
    StartServer({slow + ":throttle=10000:0", missing + ":status=404:0"});
    ChildProcess first(Updater(), UpdaterArguments("AppFirst"), Environment());
    const auto shown = RunProcess(
        kXdotool, {kXdotool, "search", "--sync", "--onlyvisible", "--name", "^Auto Update$"}, {},
        60);
    ASSERT_EQ(shown.exitStatus, 0) << shown.err;

    // The first one is still downloading: a relaunch can only be the second's.
    const auto second = RunUpdater(UpdaterArguments("AppSecond"));
    EXPECT_EQ(second.exitStatus, 0) << second.err;
    Arguments expected = QuotedRelaunchArguments();
    expected.push_back("--disable-auto-update");
    EXPECT_EQ(Relaunched(), expected);
    EXPECT_TRUE(first.Running());
    first.Stop();
}

TEST_F(UpdaterProcessTest, StartFailureEndsWithOneAndNoRelaunch)
{
    catalog.AddProduct("AppKnown");
    StartServer();
    struct Case
    {
        std::string sku;
        std::string server;
    };
    // A product the server does not describe; a server nobody listens on.
    for (const Case& c : {Case{"AppUnknown", ""}, Case{"AppKnown", "http://127.0.0.1:9"}})
    {
        SCOPED_TRACE(c.sku + " " + c.server);
        const auto run = RunUpdater(UpdaterArguments(c.sku, c.server));
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_FALSE(RelaunchHappened());
    }
}

TEST_F(UpdaterProcessTest, WithoutADisplayItSaysSoAndEndsWithOne)
{
    catalog.AddProduct("AppNoDisplay");
    StartServer();
    for (const std::string display : {"", ":4077"})
    {
        SCOPED_TRACE("DISPLAY=" + display);
        const auto run = RunUpdater(UpdaterArguments("AppNoDisplay"), {{"DISPLAY", display}});
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_NE(run.err.find("updater: " + FailureText(Failure::NoDisplay) + "\n"),
                  std::string::npos)
            << run.err;
        EXPECT_FALSE(RelaunchHappened());

        // Usage errors are still reported as such.
        const auto usage = RunUpdater({"--product-sku"}, {{"DISPLAY", display}});
        EXPECT_EQ(usage.exitStatus, 1);
        EXPECT_EQ(usage.out.rfind("Usage: updater --product-sku SKU", 0), 0u) << usage.out;
    }
}

}  // namespace
}  // namespace Korvane::Test
