/*
 * Checks the finders that read a product's version from a bundle, a JSON file or a registry key,
 * and the set that asks several of them in turn. A finder returns whether it read a version and
 * reports separately whether its target exists, so a damaged file differs from a missing one. A
 * single finder without a result mostly leaves the caller's text alone, while a set replaces it
 * with a final answer: "not_installed", "unknown" or an empty text. RunFinder serves for both,
 * because a set is itself a finder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "ScannerFixtures.h"
#include "scanner/FileVersionFinder.h"
#include "scanner/JsonVersionFinder.h"
#include "scanner/RegKeyVersionFinder.h"
#include "scanner/VersionFinderSet.h"

namespace Korvane::UpdateManager
{
namespace
{

using namespace Korvane::Test;

// Keeps the two answers of FindVersion apart: a target can be found without a version being read
// from it.
struct Outcome
{
    // The return value of FindVersion.
    bool read;
    bool found;
    // Holds the initial text if the finder did not write to it.
    std::string version;
};

// The initial text is a marker: if it is still there afterwards, the finder did not touch the
// caller's version.
Outcome RunFinder(VersionFinder& finder, const std::string& initial = "untouched")
{
    // "found" starts as true, so a false result shows that the finder cleared it itself.
    Outcome outcome{false, true, initial};
    outcome.read = finder.FindVersion(outcome.version, outcome.found);
    return outcome;
}

TEST(FileVersionFinderTest, MissingTargetLeavesVersionUntouched)
{
    TempDir dir;
    FileVersionFinder finder(dir / "Absent.app");
    const Outcome outcome = RunFinder(finder);
    EXPECT_FALSE(outcome.read);
    EXPECT_FALSE(outcome.found);
    EXPECT_EQ(outcome.version, "untouched");
}

// Existence alone decides "found"; whether a version can be read is a separate matter.
TEST(FileVersionFinderTest, AnythingAtThePathCountsAsFound)
{
    TempDir dir;
    WriteFile(dir / "plain-file", "x");
    // The link points to nothing, yet counts as found, so the check looks at the link and does not
    // follow it.
    ASSERT_EQ(symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
    ASSERT_EQ(mkdir((dir / "Empty.app").c_str(), 0755), 0);
    for (const char* name : {"plain-file", "dangling", "Empty.app"})
    {
        FileVersionFinder finder(dir / name);
        const Outcome outcome = RunFinder(finder);
        EXPECT_TRUE(outcome.found) << name;
        EXPECT_FALSE(outcome.read) << name;
        EXPECT_EQ(outcome.version, "untouched") << name;
    }
}

TEST(FileVersionFinderTest, ExpandsPathMacrosOnceAtConstruction)
{
    TempDir dir;
    WriteBundleWithVersion(dir / "Apps/Tool.app", "3.1.4");
    // A pointer, because the finder is made inside the block below and has to outlive it.
    std::unique_ptr<FileVersionFinder> finder;
    {
        // Home is changed for this block alone. The finder runs after it ends and still looks in
        // the old place, since the path was settled at construction.
        ScopedHome home(dir.Path());
        finder = std::make_unique<FileVersionFinder>("<user>Apps/Tool.app");
    }
    EXPECT_EQ(finder->Path(), dir.Path() + "/Apps/Tool.app");
    LogCapture log;
    const Outcome outcome = RunFinder(*finder);
    EXPECT_TRUE(outcome.read);
    EXPECT_EQ(outcome.version, "3.1.4");
    EXPECT_TRUE(log.Contains("FileVersion: Found version 3.1.4 for item " + finder->Path()));
}

// A version may be a string or a number, but must be a direct member of the outermost object.
TEST(JsonVersionFinderTest, ReadsTheTopLevelVersion)
{
    TempDir dir;
    struct Case
    {
        const char* content;
        bool read;
        const char* version;
    };
    // The number 1.50 keeps its last zero, as it is taken as text. A "version" inside "other" is
    // passed over. An empty version replaces the marker but does not count as read.
    const Case cases[] = {
        {R"({"version": "2.4.1", "name": "x"})", true, "2.4.1"},
        {R"({"version": 1.50})", true, "1.50"},
        {R"({"version": 7})", true, "7"},
        {R"({"other": {"version": "9"}, "version": "1.0.0"})", true, "1.0.0"},
        {R"({"version": ""})", false, ""},
    };
    int index = 0;
    for (const Case& c : cases)
    {
        const std::string path = dir / ("v" + std::to_string(index++) + ".json");
        WriteFile(path, c.content);
        JsonVersionFinder finder(path);
        const Outcome outcome = RunFinder(finder);
        EXPECT_TRUE(outcome.found) << c.content;
        EXPECT_EQ(outcome.read, c.read) << c.content;
        EXPECT_EQ(outcome.version, c.version) << c.content;
    }
}

// A file that exists but yields no version is found, logged and otherwise without effect.
TEST(JsonVersionFinderTest, BadFilesAreLoggedAndLeaveVersionUntouched)
{
    TempDir dir;
    // The file has to parse as a whole: the last case has a valid version in front, but 5,000
    // unclosed braces after it make it useless. The deep arrays before it are well-formed and
    // still refused.
    const std::string cases[] = {
        "",
        "{\"version\": \"1.2.3\"",
        "not json",
        R"({"name": "no version"})",
        R"({"version": {"major": 1}})",
        R"({"version": ["1", "2"]})",
        R"(["version", "1.2.3"])",
        std::string(100000, '[') + std::string(100000, ']'),
        "{\"version\": \"1.0.0\", \"deep\": " + std::string(5000, '{') + "}",
    };
    int index = 0;
    for (const std::string& content : cases)
    {
        const std::string path = dir / ("bad" + std::to_string(index++) + ".json");
        WriteFile(path, content);
        // A new capture for each file, so a warning from an earlier round cannot satisfy the
        // check.
        LogCapture log;
        JsonVersionFinder finder(path);
        const Outcome outcome = RunFinder(finder);
        const std::string excerpt = content.substr(0, 40);
        EXPECT_TRUE(outcome.found) << excerpt;
        EXPECT_FALSE(outcome.read) << excerpt;
        EXPECT_EQ(outcome.version, "untouched") << excerpt;
        EXPECT_TRUE(log.Contains("| warning | Bad json syntax in file '" + path + "': "))
            << excerpt;
    }
}

TEST(JsonVersionFinderTest, UnreadableFileIsLoggedAsBadJson)
{
    // File modes do not stop root from reading, so the file would not be locked for it.
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads every file";
    TempDir dir;
    WriteFile(dir / "locked.json", R"({"version": "1.0.0"})");
    ASSERT_EQ(chmod((dir / "locked.json").c_str(), 0), 0);
    LogCapture log;
    JsonVersionFinder finder(dir / "locked.json");
    const Outcome outcome = RunFinder(finder);
    EXPECT_TRUE(outcome.found);
    EXPECT_FALSE(outcome.read);
    // "/" binds tighter than "+", so the path is joined first and then placed between the quotes.
    EXPECT_TRUE(log.Contains("Bad json syntax in file '" + dir / "locked.json" + "': "));
}

// Brackets within a string are plain text and must not count towards the nesting limit.
TEST(JsonVersionFinderTest, NestingInsideStringsIsNotCountedAndHugeFilesAreRead)
{
    TempDir dir;
    const std::string path = dir / "huge.json";
    // The string holds 4,000 brackets, 8 MiB of "x", and then an escaped quote and a brace. The
    // escaped quote does not end the string, so the brace is still text; taking it for the end
    // would misread the rest.
    WriteFile(path, "{\"padding\": \"" + std::string(4000, '[') + std::string(8 << 20, 'x') +
                        "\\\"{\", \"version\": \"5.0.2\"}");
    JsonVersionFinder finder(path);
    const Outcome outcome = RunFinder(finder);
    EXPECT_TRUE(outcome.read);
    EXPECT_EQ(outcome.version, "5.0.2");
}

// A missing file is an ordinary outcome and is not logged as bad JSON.
TEST(JsonVersionFinderTest, MissingFileIsNotFound)
{
    TempDir dir;
    LogCapture log;
    JsonVersionFinder finder(dir / "absent.json");
    const Outcome outcome = RunFinder(finder);
    EXPECT_FALSE(outcome.found);
    EXPECT_FALSE(outcome.read);
    EXPECT_EQ(outcome.version, "untouched");
    EXPECT_FALSE(log.Contains("Bad json syntax"));
}

TEST(RegKeyVersionFinderTest, SplitsTheKeyAndNeverFinds)
{
    struct Case
    {
        const wchar_t* keyPath;
        const wchar_t* location;
        const wchar_t* leaf;
    };
    // The key is split at its last separator, whichever of the two kinds that is. Without a
    // separator both parts are the whole key, and after a trailing one the leaf is empty.
    const Case cases[] = {
        {L"HKLM\\Software\\Korvane\\Tool", L"HKLM\\Software\\Korvane", L"Tool"},
        {L"Software/Korvane\\Tool/Sub", L"Software/Korvane\\Tool", L"Sub"},
        {L"Single", L"Single", L"Single"},
        {L"Trailing\\", L"Trailing", L""},
    };
    for (const Case& c : cases)
    {
        RegKeyVersionFinder finder(c.keyPath, L"Version", L"");
        EXPECT_EQ(finder.KeyLocation(), c.location);
        EXPECT_EQ(finder.KeyLeaf(), c.leaf);
        EXPECT_EQ(finder.ValueName(), L"Version");
        const Outcome outcome = RunFinder(finder);
        EXPECT_FALSE(outcome.found);
        EXPECT_FALSE(outcome.read);
        EXPECT_EQ(outcome.version, "untouched");
    }
}

// Finders are asked in the order in which a test adds them.
class VersionFinderSetTest : public ::testing::Test
{
protected:
    // The set takes ownership of the finder.
    void AddFile(const std::string& path) { set_.Add(std::make_unique<FileVersionFinder>(path)); }
    void AddJson(const std::string& path) { set_.Add(std::make_unique<JsonVersionFinder>(path)); }

    TempDir dir_;
    VersionFinderSet set_;
};

// A set writes its answer even when it has nothing to ask: the "1.0.0" passed in must not survive
// as if it were installed.
TEST_F(VersionFinderSetTest, EmptySetReportsNotInstalled)
{
    LogCapture log;
    const Outcome outcome = RunFinder(set_, "1.0.0");
    EXPECT_FALSE(outcome.read);
    EXPECT_FALSE(outcome.found);
    EXPECT_EQ(outcome.version, "not_installed");
    EXPECT_TRUE(log.Contains("| debug  | VersionFinderSet: Didn't find any version number."));
}

TEST_F(VersionFinderSetTest, RegistryOnlyReportsNotInstalled)
{
    set_.Add(std::make_unique<RegKeyVersionFinder>(L"HKLM\\Software\\X", L"Version", L""));
    const Outcome outcome = RunFinder(set_);
    EXPECT_FALSE(outcome.found);
    EXPECT_EQ(outcome.version, "not_installed");
}

// The missing bundle comes first, so the set must go on after a failure and stop at the first
// success.
TEST_F(VersionFinderSetTest, FirstReadableVersionWinsAndLaterFindersDoNotRun)
{
    WriteFile(dir_ / "good.json", R"({"version": "2.0.0"})");
    WriteFile(dir_ / "bad.json", "not json");
    AddFile(dir_ / "Absent.app");
    AddJson(dir_ / "good.json");
    AddJson(dir_ / "bad.json");
    LogCapture log;
    const Outcome outcome = RunFinder(set_);
    EXPECT_TRUE(outcome.read);
    EXPECT_TRUE(outcome.found);
    EXPECT_EQ(outcome.version, "2.0.0");
    // The bad file would log a warning if it were read; the missing warning is the proof that it
    // was not.
    EXPECT_FALSE(log.Contains("Bad json syntax"));
    EXPECT_EQ(set_.Size(), 3u);
}

// The bundle exists, but its version "1.2" is not usable. That ends as an empty text and not as
// "not_installed".
TEST_F(VersionFinderSetTest, UnusableBundleVersionEndsEmptyInEitherOrder)
{
    WriteBundleWithVersion(dir_ / "Short.app", "1.2");
    AddFile(dir_ / "Short.app");
    AddJson(dir_ / "absent.json");
    Outcome outcome = RunFinder(set_);
    EXPECT_FALSE(outcome.read);
    EXPECT_TRUE(outcome.found);
    EXPECT_EQ(outcome.version, "");

    // The same two finders the other way round: a missing file, asked before or after, does not
    // hide that something was found.
    VersionFinderSet reversed;
    reversed.Add(std::make_unique<JsonVersionFinder>(dir_ / "absent.json"));
    reversed.Add(std::make_unique<FileVersionFinder>(dir_ / "Short.app"));
    outcome = RunFinder(reversed);
    EXPECT_FALSE(outcome.read);
    EXPECT_TRUE(outcome.found);
    EXPECT_EQ(outcome.version, "");
}

// A property list that cannot be parsed gives "unknown", which keeps it apart from the empty text
// for an unusable version. The missing JSON file asked afterwards does not change it.
TEST_F(VersionFinderSetTest, UnparsablePropertyListEndsUnknown)
{
    WriteBundle(dir_ / "Broken.app", "<plist><dict><key>CFBundleVersion</key>");
    AddFile(dir_ / "Broken.app");
    AddJson(dir_ / "absent.json");
    const Outcome outcome = RunFinder(set_);
    EXPECT_FALSE(outcome.read);
    EXPECT_TRUE(outcome.found);
    EXPECT_EQ(outcome.version, "unknown");
}

TEST_F(VersionFinderSetTest, NothingPresentEndsNotInstalled)
{
    AddFile(dir_ / "Absent.app");
    AddJson(dir_ / "absent.json");
    // A plausible earlier version is passed in to show that it gets replaced.
    const Outcome outcome = RunFinder(set_, "9.9.9");
    EXPECT_FALSE(outcome.found);
    EXPECT_EQ(outcome.version, "not_installed");
}

}  // namespace
}  // namespace Korvane::UpdateManager
