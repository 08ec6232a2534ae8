// Another user of the machine makes the shared download folder and the one
// beside it before the victim does, as a folder or as a link: the sticky
// /tmp keeps the victim from removing either. The victim's update still
// installs, through the private folder that nobody else can make, and what
// the other user made is left as it was.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <chrono>
#include <regex>
#include <thread>

#include "WholeProgramFixture.h"
#include "support/FailurePatterns.h"
#include "support/OtherUser.h"
#include "support/Requirements.h"

namespace Korvane::Test
{
namespace
{

namespace fs = boost::filesystem;

const char* const kShared = "/tmp/Korvane";

enum class Taken
{
    AsFolder,
    AsLink
};

// kShared and kShared-<uid> as the user nobody made them, for the life of the
// object; whatever was there before is moved aside and put back.
class FoldersOfAnotherUser
{
public:
    explicit FoldersOfAnotherUser(Taken how)
        : paths_{kShared, std::string(kShared) + "-" + std::to_string(geteuid())}
    {
        fs::permissions(target_.Path(), fs::perms(0777));
        for (const auto& path : paths_)
        {
            const std::string aside = path + ".aside-" + std::to_string(getpid());
            moved_.push_back(rename(path.c_str(), aside.c_str()) == 0 ? aside : "");
        }
        const std::string target = target_ / "theirs";
        made_ = RunAsUser(kNobodyUid,
                          [&]
                          {
                              if (mkdir(target.c_str(), 0777) != 0)
                                  return 1;
                              for (const auto& path : paths_)
                              {
                                  const bool done =
                                      how == Taken::AsFolder
                                          ? mkdir(path.c_str(), 0777) == 0
                                          : symlink(target.c_str(), path.c_str()) == 0;
                                  if (!done)
                                      return 1;
                              }
                              return 0;
                          }) == 0;
    }

    ~FoldersOfAnotherUser()
    {
        boost::system::error_code ignored;
        for (size_t i = 0; i < paths_.size(); ++i)
        {
            fs::remove_all(paths_[i], ignored);
            if (!moved_[i].empty())
                rename(moved_[i].c_str(), paths_[i].c_str());
        }
    }

    bool Made() const { return made_; }

    // Both paths are still the other user's and nothing was put into them.
    bool Untouched() const
    {
        for (const auto& path : paths_)
        {
            struct stat info
            {
            };
            if (lstat(path.c_str(), &info) != 0 || info.st_uid != kNobodyUid)
                return false;
        }
        for (const auto& path : paths_)
        {
            if (!fs::is_symlink(path) && !fs::is_empty(path))
                return false;
        }
        return fs::is_empty(target_ / "theirs");
    }

private:
    std::vector<std::string> paths_;
    std::vector<std::string> moved_;
    TempDir target_{"ko"};
    bool made_ = false;
};

using DownloadFolderTest = WholeProgramFixture;

TEST_F(DownloadFolderTest, FoldersTakenByAnotherUserGiveWayToAPrivateOne)
{
    KORVANE_REQUIRE_ROOT();
    sandbox.SetApproval("grant");
    AddProduct(Product("E2eTakenFolder"));
    StartServer();

    for (const Taken how : {Taken::AsFolder, Taken::AsLink})
    {
        SCOPED_TRACE(how == Taken::AsFolder ? "folders" : "links");
        FoldersOfAnotherUser taken(how);
        ASSERT_TRUE(taken.Made());
        fs::remove(folder / "argv");
        // Each round installs the same release afresh; the last round's
        // receipt would make it no update at all.
        fs::remove(fs::path(sandbox.Path()) / "receipts" / "E2eTakenFolder.receipt");
        TempDir cache{"kc"};

        const auto run =
            RunUpdater(UpdaterPath(), UpdaterArguments("E2eTakenFolder", server->BaseUrl()),
                       {{"XDG_CACHE_HOME", cache.Path()}});
        EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
        EXPECT_EQ(Relaunched(), ExpectedRelaunch(true));
        EXPECT_EQ(InstalledPayload("E2eTakenFolder"), PayloadContent("E2eTakenFolder", "1.2.3"));

        struct stat info
        {
        };
        ASSERT_EQ(lstat((cache / "korvane/downloads").c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_uid, geteuid());
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        EXPECT_TRUE(taken.Untouched());
    }
}

// A product started twice starts two updaters, which share the download
// folder. The second must leave the first one's image alone: deleting and
// writing it again under the first one's checks would have the first fail,
// or attach bytes that no record vouched for. It ends at once, saying so and
// starting nothing; the first installs; and once the first has ended, an
// updater started again (the control) installs as well.
TEST_F(DownloadFolderTest, ASecondUpdaterLeavesTheFirstOnesDownloadAlone)
{
    sandbox.SetApproval("grant");
    auto product = Product("E2eTwice");
    product.paddingBytes = 3 * 1024 * 1024;
    const std::string installer = AddProduct(product);
    ServerOptions options;
    // Long enough that the second updater starts while the first downloads.
    options.faults.push_back(installer + ":throttle=150000:1");
    StartServer(options);

    auto first = StartUpdater(UpdaterArguments("E2eTwice", server->BaseUrl()));
    const auto asked = [&]
    {
        for (const auto& request : server->Requests())
            if (request.uri == "/files/" + installer)
                return true;
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!asked() && first->Running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(asked());

    const auto second = RunUpdater(UpdaterPath(), UpdaterArguments("E2eTwice", server->BaseUrl()));
    EXPECT_EQ(second.exitStatus, 1) << second.err;
    EXPECT_TRUE(std::regex_match(
        second.err,
        std::regex(
            "updater: " +
            FailurePattern(Failure::StartFailed,
                           {{"SKU", "E2eTwice"},
                            {"REASON", FailurePattern(Failure::DownloadClaimed,
                                                      {{"PATH", ".+/" + Escaped(installer)}})}}) +
            "\n")))
        << second.err;
    EXPECT_TRUE(first->Running());
    EXPECT_TRUE(fs::exists(std::string(kShared) + "/" + installer + ".lock"));

    EXPECT_EQ(WaitForExit(*first), 0) << UpdaterErrors();
    EXPECT_EQ(UpdaterErrors(), "");
    EXPECT_EQ(Relaunched(), ExpectedRelaunch(true));
    EXPECT_EQ(InstalledPayload("E2eTwice"), PayloadContent("E2eTwice", "1.2.3"));
    EXPECT_FALSE(fs::exists(std::string(kShared) + "/" + installer + ".lock"));

    fs::remove(folder / "argv");
    fs::remove(fs::path(sandbox.Path()) / "receipts" / "E2eTwice.receipt");
    const auto again = RunUpdater(UpdaterPath(), UpdaterArguments("E2eTwice", server->BaseUrl()));
    EXPECT_EQ(again.exitStatus, 0) << again.err;
    EXPECT_EQ(Relaunched(), ExpectedRelaunch(true));
}

}  // namespace
}  // namespace Korvane::Test
