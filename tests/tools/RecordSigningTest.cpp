// The release records korvane-release signs: with every release, and again
// with refresh, the daily job that keeps them from expiring. What each
// record says, how long it holds, how its serial grows, and that refresh
// touches nothing but records and signs none that no longer describes its
// entry and image.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>

#include <ctime>
#include <functional>
#include <vector>

#include "ToolsTestSupport.h"
#include "support/PackageSignatures.h"

namespace Korvane::Test
{
namespace
{
namespace fs = boost::filesystem;

constexpr int64_t kWeek = Packages::kDefaultRecordLifetimeSeconds;

// The clock moves while the tools run; a minute covers any run here.
void ExpectExpiresIn(const Packages::ReleaseRecord& record, int64_t lifetime)
{
    EXPECT_NEAR(static_cast<double>(record.expires),
                static_cast<double>(std::time(nullptr) + lifetime), 60.0)
        << Packages::FormatUtcTime(record.expires);
}

std::string Replaced(std::string text, const std::string& from, const std::string& to)
{
    const size_t at = text.find(from);
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

using RecordSigningTest = KorvaneReleaseTest;

// The names moved into a folder, in the order they came, while body runs.
std::vector<std::string> NamesMovedInto(const std::string& folder,
                                        const std::function<void()>& body)
{
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    inotify_add_watch(watch, folder.c_str(), IN_MOVED_TO);
    body();
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[1 << 14];
    for (ssize_t got; (got = read(watch, buffer, sizeof buffer)) > 0;)
        for (ssize_t at = 0; at < got;)
        {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            names.emplace_back(event->len > 0 ? event->name : "");
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    close(watch);
    return names;
}

TEST_F(RecordSigningTest, EveryReleaseSignsARecordOfItsImageAndPackage)
{
    fs::create_directories(catalog_ + "/soft");
    ProcessResult run;
    // The record before the entry: an entry that names the image finds its
    // record in place.
    const auto moved = NamesMovedInto(catalog_ + "/soft", [&] { run = Release("1.0"); });
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(moved, (std::vector<std::string>{"ACME.release", "ACME.json"}));
    const std::string files = catalog_ + "/files/";
    const auto record = CatalogRecord();
    EXPECT_EQ(record.sku, "ACME");
    EXPECT_EQ(record.version, "1.0");
    EXPECT_EQ(record.serial, 1u);
    ExpectExpiresIn(record, kWeek);
    EXPECT_EQ(record.image.name, "ACME_1.0.dmg");
    EXPECT_EQ(record.image.size, static_cast<int64_t>(fs::file_size(files + "ACME_1.0.dmg")));
    EXPECT_EQ(record.image.sha256, Sha256Of(files + "ACME_1.0.dmg"));
    EXPECT_EQ(record.package.name, "ACME_1.0.pkg");
    EXPECT_EQ(record.package.size, static_cast<int64_t>(fs::file_size(files + "ACME_1.0.pkg")));
    EXPECT_EQ(record.package.sha256, Sha256Of(files + "ACME_1.0.pkg"));
    EXPECT_NE(run.out.find("wrote " + RecordFile() + " (serial 1, expires " +
                           Packages::FormatUtcTime(record.expires) + ")\nwrote " + catalog_ +
                           "/soft/ACME.json"),
              std::string::npos)
        << run.out;
}

// --expires-in takes a whole number and one unit, in every command; nonsense,
// zero and more than a year are refused before anything is written.
TEST_F(RecordSigningTest, ExpiresInTakesAWholeNumberAndOneUnit)
{
    ASSERT_EQ(Release("1.0").exitStatus, 0);
    const struct
    {
        std::string given;
        int64_t seconds;
    } accepted[] = {{"1s", 1},         {"3600s", 3600},       {"90m", 5400},  {"36h", 36 * 3600},
                    {"7d", 7 * 86400}, {"366d", 366 * 86400}, {"0090m", 5400}};
    uint64_t serial = 1;
    for (const auto& c : accepted)
    {
        SCOPED_TRACE(c.given);
        const auto run = Refresh({"--expires-in", c.given});
        ASSERT_EQ(run.exitStatus, 0) << run.err;
        const auto record = CatalogRecord();
        ExpectExpiresIn(record, c.seconds);
        EXPECT_EQ(record.serial, ++serial);
    }
    const auto record = MakeRecord("ACME", {"--expires-in", "2h"});
    ASSERT_EQ(record.exitStatus, 0) << record.err;
    ExpectExpiresIn(CatalogRecord(), 2 * 3600);
    const auto release = Release("1.1", {"--expires-in", "3d"});
    ASSERT_EQ(release.exitStatus, 0) << release.err;
    ExpectExpiresIn(CatalogRecord(), 3 * 86400);

    const struct
    {
        std::string given;
        std::string why;
    } refused[] = {
        {"", "is no lifetime"},
        {"7", "is no lifetime"},
        {"d", "is no lifetime"},
        {"1.5h", "is no lifetime"},
        {"-1d", "is no lifetime"},
        {"+1d", "is no lifetime"},
        {" 7d", "is no lifetime"},
        {"1d12h", "is no lifetime"},
        {"7D", "has no unit"},
        {"7w", "has no unit"},
        {"7d ", "is no lifetime"},
        {"0d", "would sign a record that has already expired"},
        {"0s", "would sign a record that has already expired"},
        {"367d", "is longer than a record may hold"},
        {"8785h", "is longer than a record may hold"},
        {"999999999d", "is longer than a record may hold"},
        {"99999999999999999999s", "is longer than a record may hold"},
    };
    const auto catalog = Tree(catalog_);
    for (const auto& c : refused)
    {
        SCOPED_TRACE("\"" + c.given + "\"");
        for (const auto& run :
             {Refresh({"--expires-in", c.given}), MakeRecord("ACME", {"--expires-in", c.given}),
              Release("1.2", {"--expires-in", c.given})})
        {
            EXPECT_EQ(run.exitStatus, 2) << run.out;
            EXPECT_NE(run.err.find("korvane-release: --expires-in \"" + c.given + "\" " + c.why +
                                   ": give a whole number and one unit, s, m, h or d"),
                      std::string::npos)
                << run.err;
        }
        EXPECT_EQ(Tree(catalog_), catalog);
    }
}

// Every signing of a SKU's record has a serial one higher than the last,
// whichever command signs it; refresh changes nothing but the records and
// moves each expiry.
TEST_F(RecordSigningTest, TheSerialGrowsAcrossReleasesRefreshesAndRecords)
{
    ASSERT_EQ(Release("1.0", {"--expires-in", "1h"}).exitStatus, 0);
    ASSERT_EQ(ReleaseOf("BETA", "3.0").exitStatus, 0);
    EXPECT_EQ(CatalogRecord().serial, 1u);
    ExpectExpiresIn(CatalogRecord(), 3600);

    const auto others = TreeButRecords(catalog_);
    const auto refreshed = Refresh();
    ASSERT_EQ(refreshed.exitStatus, 0) << refreshed.err;
    EXPECT_EQ(refreshed.err, "");
    EXPECT_EQ(TreeButRecords(catalog_), others);  // images, packages, entries byte for byte
    for (const char* sku : {"ACME", "BETA"})
    {
        SCOPED_TRACE(sku);
        const auto record = CatalogRecord(sku);
        EXPECT_EQ(record.serial, 2u);
        ExpectExpiresIn(record, kWeek);
        EXPECT_NE(refreshed.out.find("refreshed " + RecordFile(sku) + " (" + sku + " " +
                                     record.version + ", serial 2, expires " +
                                     Packages::FormatUtcTime(record.expires) + ")\n"),
                  std::string::npos)
            << refreshed.out;
    }

    ASSERT_EQ(Release("1.1").exitStatus, 0);
    EXPECT_EQ(CatalogRecord().serial, 3u);
    EXPECT_EQ(CatalogRecord().version, "1.1");
    ASSERT_EQ(Refresh().exitStatus, 0);
    EXPECT_EQ(CatalogRecord().serial, 4u);
    EXPECT_EQ(CatalogRecord("BETA").serial, 3u);
    ASSERT_EQ(MakeRecord("ACME").exitStatus, 0);
    EXPECT_EQ(CatalogRecord().serial, 5u);
    ASSERT_EQ(Release("1.1", {"--allow-same"}).exitStatus, 0);
    EXPECT_EQ(CatalogRecord().serial, 6u);
    EXPECT_EQ(CatalogRecord().image.name, "ACME_1.1.dmg");
}

// A record that no longer describes its entry or its image is not signed
// again: one line names the SKU and the field, the record stays as it was,
// and the other records of the catalog are refreshed all the same.
TEST_F(RecordSigningTest, RefreshSignsNoRecordThatNoLongerDescribesItsEntryAndImage)
{
    ASSERT_EQ(Release("1.0").exitStatus, 0);
    ASSERT_EQ(ReleaseOf("BETA", "3.0").exitStatus, 0);
    const std::string entry = catalog_ + "/soft/ACME.json";
    const std::string image = catalog_ + "/files/ACME_1.0.dmg";
    const std::string publishedEntry = ReadFile(entry);
    const std::string publishedImage = ReadFile(image);
    const std::string refused = "korvane-release: not refreshed: the release record " +
                                RecordFile() + " (SKU ACME) was refused: ";
    struct Case
    {
        std::string name;
        std::function<void()> arrange;
        std::string line;
    };
    const Case cases[] = {
        {"another version announced",
         [&] { WriteFile(entry, Replaced(publishedEntry, "\"1.0\"", "\"1.1\"")); },
         refused + "its \"version\" is 1.0 but the entry ACME.json announces 1.1"},
        {"another image named",
         [&] { WriteFile(entry, Replaced(publishedEntry, "ACME_1.0.dmg", "BETA_3.0.dmg")); },
         refused + "its \"image\" is ACME_1.0.dmg but the entry's permalink names BETA_3.0.dmg"},
        {"an image elsewhere",
         [&]
         {
             WriteFile(entry, Replaced(publishedEntry, "\"ACME_1.0.dmg\"",
                                       "\"https://cdn.example/ACME_1.0.dmg\""));
         },
         refused + "the entry's \"permalink\" https://cdn.example/ACME_1.0.dmg is no file of the "
                   "catalog"},
        {"the image grown", [&] { WriteFile(image, publishedImage + "x"); },
         refused + "its \"image\" has " + std::to_string(publishedImage.size()) +
             " bytes but files/ACME_1.0.dmg has " + std::to_string(publishedImage.size() + 1)},
        {"the image removed", [&] { fs::remove(image); },
         refused + "its image files/ACME_1.0.dmg is missing"},
        {"the image a link",
         [&]
         {
             fs::remove(image);
             fs::create_symlink("ACME_1.0.pkg", image);
         },
         refused + "its image files/ACME_1.0.dmg is not a file"},
        {"the entry removed", [&] { fs::remove(entry); },
         refused + "no catalog entry ACME.json beside it"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        c.arrange();
        const std::string record = ReadFile(RecordFile());
        const uint64_t betaSerial = CatalogRecord("BETA").serial;
        const auto run = Refresh();
        EXPECT_EQ(run.exitStatus, 1) << run.out;
        EXPECT_NE(run.err.find(c.line), std::string::npos) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(ReadFile(RecordFile()), record);
        EXPECT_EQ(CatalogRecord("BETA").serial, betaSerial + 1);
        fs::remove(image);
        WriteFile(image, publishedImage);
        WriteFile(entry, publishedEntry);
    }
    const auto control = Refresh();
    EXPECT_EQ(control.exitStatus, 0) << control.err;
    EXPECT_EQ(CatalogRecord().serial, 2u);
}

// A catalog without records has nothing to refresh, which a daily job must
// hear of; an entry without a record is named, since updaters refuse its
// release, and the records there are refreshed.
TEST_F(RecordSigningTest, RefreshSaysWhatHasNoRecord)
{
    fs::create_directories(catalog_);
    const auto empty = Refresh();
    EXPECT_EQ(empty.exitStatus, 1);
    EXPECT_EQ(empty.err, "korvane-release: the catalog " + catalog_ +
                             " holds no release record to refresh (korvane-release writes one "
                             "with every release; korvane-release record makes one)\n");

    ASSERT_EQ(Release("1.0").exitStatus, 0);
    ASSERT_EQ(ReleaseOf("BETA", "3.0").exitStatus, 0);
    fs::remove(RecordFile("BETA"));
    WriteFile(catalog_ + "/soft/FAR.json",
              R"({"product_sku": "FAR", "version": "1.0", "permalink": "https://cdn.example/f"})");
    const auto run = Refresh();
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err, "korvane-release: " + catalog_ +
                           "/soft/BETA.json has no release record beside it, and updaters refuse "
                           "its release until it has one: korvane-release record --sku BETA "
                           "makes it\n");
    EXPECT_EQ(CatalogRecord().serial, 2u);
    EXPECT_FALSE(fs::exists(RecordFile("BETA")));
}

// When the releasing key changes, the records the earlier key signed are
// taken with --previous-keys, and their serials go on; without it they are
// refused, since any key could have signed them.
TEST_F(RecordSigningTest, ARecordOfAnEarlierKeyIsTakenOnlyWithPreviousKeys)
{
    const std::string earlier = MakeSigningKey(folder_.Path(), "earlier");
    const std::string earlierPublic = folder_ / "earlier.pub.pem";
    ASSERT_EQ(
        RunProcess(ReleaseProgram(), {ReleaseProgram(), "--key", earlier, "--catalog", catalog_,
                                      "--sku", "ACME", "--version", "1.0", payload_})
            .exitStatus,
        0);
    const auto catalog = Tree(catalog_);

    const std::string refusal = "the release record " + RecordFile() +
                                " (SKU ACME) was refused: it is not signed by a trusted key (the "
                                "releasing key " +
                                DevelopmentKey() + ")";
    for (const auto& run : {Release("1.1"), Refresh(), MakeRecord("ACME")})
    {
        EXPECT_EQ(run.exitStatus, 1) << run.out;
        EXPECT_NE(run.err.find(refusal), std::string::npos) << run.err;
        EXPECT_EQ(Tree(catalog_), catalog);
    }

    const auto refreshed = Refresh({"--previous-keys", earlierPublic});
    ASSERT_EQ(refreshed.exitStatus, 0) << refreshed.err;
    EXPECT_EQ(CatalogRecord().serial, 2u);  // now signed by the development key
    ASSERT_EQ(Release("1.1").exitStatus, 0);
    EXPECT_EQ(CatalogRecord().serial, 3u);

    const auto unusable = Refresh({"--previous-keys", DevelopmentKey()});
    EXPECT_EQ(unusable.exitStatus, 1);
    EXPECT_NE(unusable.err.find("--previous-keys " + DevelopmentKey() + ": "), std::string::npos)
        << unusable.err;
}

}  // namespace
}  // namespace Korvane::Test
