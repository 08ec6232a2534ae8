// Every file the maker's tools write goes through a fresh temporary file of
// their own beside it: a link that another user, who may write the catalog or
// the site but not the victim, plants at a temporary name beforehand, or puts
// in place of a temporary file as soon as it appears, is never written
// through, and never published in place of the file.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <functional>

#include "ToolsTestSupport.h"

namespace Korvane::Test
{
namespace
{
namespace fs = boost::filesystem;

const char* const kVictimText = "the maker's own file";

bool IsLink(const std::string& path)
{
    return fs::is_symlink(fs::symlink_status(path));
}

class TemporaryFilesTest : public KorvaneReleaseTest
{
protected:
    void SetUp() override
    {
        KorvaneReleaseTest::SetUp();
        chmod(folder_.Path().c_str(), 0755);
        victim_ = folder_ / "victim";
        WriteFile(victim_, kVictimText);
    }

    // Runs the tool while another user, given the folders, swaps every
    // temporary file in them for a link to the victim: the tool must notice
    // and fail, and the victim stay as it was.
    void ExpectEverySwapCaught(const std::vector<std::string>& folders,
                               const std::function<ProcessResult()>& tool) const
    {
        for (const auto& folder : folders)
            ASSERT_EQ(chown(folder.c_str(), kNobodyUid, kNobodyUid), 0) << folder;
        TemporarySwapper attacker(folders, victim_);
        const auto run = tool();
        EXPECT_GT(attacker.Stop(), 0);
        EXPECT_EQ(run.exitStatus, 1) << run.out;
        EXPECT_NE(run.err.find("was replaced by another file while it was written"),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(ReadFile(victim_), kVictimText);
    }

    ProcessResult Export(const std::string& site) const
    {
        return RunProcess(ServerProgram(), {ServerProgram(), "export", catalog_, site, "--base-url",
                                            "http://127.0.0.1:8080"});
    }

    std::string victim_;
};

TEST_F(TemporaryFilesTest, KorvaneReleaseNeverWritesThroughALinkAtATemporaryName)
{
    const auto control = Release("1.0");
    ASSERT_EQ(control.exitStatus, 0) << control.err;
    const std::string files = catalog_ + "/files/";
    const std::string soft = catalog_ + "/soft/";

    // The names the tool once used, planted before the release.
    for (const std::string& planted :
         {files + ".ACME_1.1.pkg.korvane-new", files + ".ACME_1.1.pkg.sig.korvane-new",
          files + ".ACME_1.1.dmg.korvane-new", files + ".ACME_1_1.pkg.korvane-new",
          files + ".ACME_1_1.pkg.sig.korvane-new", files + ".ACME_1_1.dmg.korvane-new",
          soft + ".ACME.json.korvane-new", files + ".korvane-release-probe",
          soft + ".korvane-release-probe"})
        fs::create_symlink(victim_, planted);
    const auto planted = Release("1.1");
    EXPECT_EQ(planted.exitStatus, 0) << planted.err;
    EXPECT_EQ(ReadFile(victim_), kVictimText);
    for (const std::string& published : {files + "ACME_1.1.pkg", files + "ACME_1.1.pkg.sig",
                                         files + "ACME_1.1.dmg", soft + "ACME.json"})
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(published))) << published;

    // Every temporary file taken away as it appears, a link left at its name.
    const auto before = Tree(catalog_);
    ExpectEverySwapCaught({files, soft}, [this] { return Release("1.2"); });
    for (const std::string& name :
         {files + "ACME_1.2.pkg", files + "ACME_1.2.pkg.sig", files + "ACME_1.2.dmg"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(name))) << name;
    auto after = Tree(catalog_);
    for (const auto& [file, content] : before)
    {
        if (fs::path(file).filename().string()[0] != '.')
        {
            EXPECT_EQ(after[file], content) << file;
        }
    }
}

TEST_F(TemporaryFilesTest, SignPackageNeverWritesThroughALinkAtATemporaryName)
{
    ASSERT_EQ(Release("1.0").exitStatus, 0);
    const std::string packages = folder_ / "packages";
    fs::create_directories(packages);
    const std::string package = packages + "/Acme.pkg";
    fs::copy_file(catalog_ + "/files/ACME_1.0.pkg", package);
    const auto sign = [&] {
        return RunProcess(SignProgram(), {SignProgram(), DevelopmentKey(), package});
    };
    const auto control = sign();
    ASSERT_EQ(control.exitStatus, 0) << control.err;
    const std::string signature = ReadFile(package + ".sig");
    ASSERT_EQ(signature.size(), 64u);
    fs::remove(package + ".sig");

    // The name it once used, the name of the other tools' fixed temporaries,
    // and the signature itself.
    fs::create_symlink(victim_, package + ".sig.new");
    fs::create_symlink(victim_, packages + "/.Acme.pkg.sig.korvane-new");
    fs::create_symlink(victim_, package + ".sig");
    const auto planted = sign();
    EXPECT_EQ(planted.exitStatus, 0) << planted.err;
    EXPECT_EQ(ReadFile(victim_), kVictimText);
    EXPECT_FALSE(IsLink(package + ".sig"));
    EXPECT_EQ(ReadFile(package + ".sig"), signature);
}

TEST_F(TemporaryFilesTest, TheExportNeverWritesThroughALinkAtATemporaryName)
{
    ASSERT_EQ(Release("1.0").exitStatus, 0);
    const std::string site = folder_ / "site";
    const auto control = Export(site);
    ASSERT_EQ(control.exitStatus, 0) << control.err;
    ASSERT_EQ(Release("1.1").exitStatus, 0);

    const std::string files = site + "/www/files";
    const auto before = Tree(site);
    ExpectEverySwapCaught({site, files}, [&] { return Export(site); });
    for (const auto& [file, content] : Tree(site))
    {
        if (fs::path(file).filename().string()[0] != '.' || file == ".korvane-export")
        {
            EXPECT_FALSE(IsLink(site + "/" + file)) << file;
        }
    }
    EXPECT_EQ(Tree(site)["nginx.conf"], before.at("nginx.conf"));
}

}  // namespace
}  // namespace Korvane::Test
