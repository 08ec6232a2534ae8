// The export's record of what it wrote (site/.korvane-export) lies in the
// site, which a deploy user may write; on the next export it decides what is
// replaced and removed. A record line that names anything but a file of the
// kinds the export writes (the TLS key, logs, the pid file, a path out of the
// site) or leads through a link is named on standard error and left alone,
// and a folder of the site swapped for a link is not written through.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "ToolsTestSupport.h"

namespace Korvane::Test
{
namespace
{
namespace fs = boost::filesystem;

class ExportRecordTest : public KorvaneReleaseTest
{
protected:
    void SetUp() override
    {
        KorvaneReleaseTest::SetUp();
        ASSERT_EQ(Release("1.0").exitStatus, 0);
        site_ = folder_ / "site";
        outside_ = folder_ / "outside";
        fs::create_directories(outside_ + "/files");
    }

    ProcessResult Export() const
    {
        return RunProcess(ServerProgram(), {ServerProgram(), "export", catalog_, site_,
                                            "--base-url", "http://127.0.0.1:8080"});
    }

    void AddToRecord(const std::vector<std::string>& lines) const
    {
        std::string record = ReadFile(site_ + "/.korvane-export");
        for (const auto& line : lines)
            record += line + "\n";
        WriteFile(site_ + "/.korvane-export", record);
    }

    std::string site_;
    std::string outside_;
};

TEST_F(ExportRecordTest, LinesNamingAnythingButItsOwnFilesAreReportedAndLeftAlone)
{
    ASSERT_EQ(Export().exitStatus, 0);
    // Files that an earlier export wrote and the catalog no longer has, an
    // image and its release record: the record is obeyed for them.
    WriteFile(site_ + "/www/files/ACME_0.9.dmg", "an old image");
    WriteFile(site_ + "/www/files/ACME_0.9.dmg.release", "an old record");

    struct Case
    {
        std::string line;
        std::string file;  // what the line reaches, which must stay
    };
    const Case cases[] = {
        {"tls/private-key.pem", site_ + "/tls/private-key.pem"},
        {"nginx.pid", site_ + "/nginx.pid"},
        {"www/robots.txt", site_ + "/www/robots.txt"},
        {"logs/access.log", outside_ + "/access.log"},
        {"www/affinity/old/files/x.dmg", outside_ + "/files/x.dmg"},
        {"www/files/../../../outside/y", outside_ + "/y"},
        {"../outside/z", outside_ + "/z"},
        {outside_ + "/absolute", outside_ + "/absolute"},
    };
    fs::create_directories(site_ + "/tls");
    fs::create_directories(site_ + "/www/affinity");
    fs::create_symlink(outside_, site_ + "/logs");
    fs::create_symlink(outside_, site_ + "/www/affinity/old");
    std::vector<std::string> lines = {"www/files/ACME_0.9.dmg", "www/files/ACME_0.9.dmg.release"};
    for (const auto& c : cases)
    {
        WriteFile(c.file, "kept: " + c.line);
        lines.push_back(c.line);
    }
    AddToRecord(lines);

    const auto run = Export();
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_FALSE(fs::exists(site_ + "/www/files/ACME_0.9.dmg"));
    EXPECT_FALSE(fs::exists(site_ + "/www/files/ACME_0.9.dmg.release"));
    EXPECT_EQ(ReadFile(site_ + "/www/files/ACME_1.0.dmg.release"), ReadFile(RecordFile()));
    EXPECT_EQ(ReadFile(site_ + "/www/files/ACME_1.0.dmg"),
              ReadFile(catalog_ + "/files/ACME_1.0.dmg"));
    const std::string record = ReadFile(site_ + "/.korvane-export");
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(ReadFile(c.file), "kept: " + c.line);
        const std::string named = "resources-server: the export record lists \"" + c.line + "\", ";
        const size_t at = run.err.find(named);
        ASSERT_NE(at, std::string::npos) << run.err;
        EXPECT_NE(run.err.find("; left alone\n", at), std::string::npos) << run.err;
        EXPECT_EQ(record.find(c.line + "\n"), std::string::npos) << record;
    }
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), static_cast<long>(std::size(cases)))
        << run.err;
}

// A folder of the site that a deploy user swapped for a link: the export
// writes nothing through it and says which file it could not write; with the
// folder back, the same export goes through.
TEST_F(ExportRecordTest, AFolderOfTheSiteSwappedForALinkIsNotWrittenThrough)
{
    ASSERT_EQ(Export().exitStatus, 0);
    ASSERT_EQ(Release("1.1").exitStatus, 0);
    struct Case
    {
        std::string folder;
        std::string file;  // the first file written below it
    };
    const Case cases[] = {{"www/files", "www/files/ACME_1.0.dmg"},
                          {"www/api", "www/api/none.json"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.folder);
        const std::string path = site_ + "/" + c.folder;
        fs::rename(path, path + ".real");
        fs::create_symlink(outside_, path);
        const auto run = Export();
        EXPECT_EQ(run.exitStatus, 1) << run.out;
        EXPECT_EQ(run.err, "resources-server: cannot write \"" + site_ + "/" + c.file +
                               "\": a folder on its way is a link or no folder\n");
        EXPECT_EQ(Tree(outside_), (std::map<std::string, std::string>{{"files/", ""}}));
        fs::remove(path);
        fs::rename(path + ".real", path);
    }
    const auto control = Export();
    EXPECT_EQ(control.exitStatus, 0) << control.err;
    EXPECT_EQ(ReadFile(site_ + "/www/files/ACME_1.1.dmg"),
              ReadFile(catalog_ + "/files/ACME_1.1.dmg"));
}

}  // namespace
}  // namespace Korvane::Test
