/*
 * Checks how a version is read from an application's Info.plist, using two tables of cases. The
 * first writes a complete bundle per case and asks FileVersionFinder, so it covers choosing the
 * key and normalising the text. The second hands single files to ReadPropertyListVersion and
 * covers files that are missing, broken or oddly built. The two calls report differently: a
 * readable dict without a version is a success with an empty string for the reader, while the
 * finder returns false when it ends up with no version.
 */
#include <gtest/gtest.h>

#include "ScannerFixtures.h"
#include "scanner/BundleVersion.h"
#include "scanner/FileVersionFinder.h"

namespace Korvane::UpdateManager
{
namespace
{

using namespace Korvane::Test;

// An empty expected value means that FindVersion must return false and leave the version empty.
struct BundleCase
{
    const char* description;
    std::string dictBody;
    std::string expected;
};

TEST(BundleVersionTest, NormalisesTheBundleVersionOfARealBundle)
{
    // The value 7 is not taken, because only a string element counts; the short version is used
    // instead.
    const std::string integerVersion = "  <key>CFBundleVersion</key>\n  <integer>7</integer>\n";
    const std::string nestedVersion =
        "  <key>Nested</key>\n  <dict>\n" + StringEntry("CFBundleVersion", "9.9.9") + "  </dict>\n";
    // At least three readable numbers are needed. Empty pieces between dots are skipped, and a
    // piece counts by its leading digits, so " 3b.4.5" gives 3.4.5. A bad piece among the first
    // three voids the version, while a bad fourth is dropped. The short version steps in only when
    // CFBundleVersion is absent or empty: "1.2" is too short, yet it still blocks the fallback to
    // "1.2.3".
    const BundleCase cases[] = {
        {"plain", StringEntry("CFBundleVersion", "1.2.3"), "1.2.3"},
        {"four parts", StringEntry("CFBundleVersion", "1.2.3.4"), "1.2.3.4"},
        {"leading zeros", StringEntry("CFBundleVersion", "01.002.3"), "1.2.3"},
        {"short version ignored when version set",
         StringEntry("CFBundleVersion", "1.2") + StringEntry("CFBundleShortVersionString", "1.2.3"),
         ""},
        {"pieces after the fourth ignored", StringEntry("CFBundleVersion", "1.2.3.4.5"), "1.2.3.4"},
        {"unreadable fourth piece dropped", StringEntry("CFBundleVersion", "1.2.3.x"), "1.2.3"},
        {"unreadable middle piece", StringEntry("CFBundleVersion", "1.x.3"), ""},
        {"runs of dots", StringEntry("CFBundleVersion", "1..2.3"), "1.2.3"},
        {"leading and trailing dots", StringEntry("CFBundleVersion", ".1.2.3."), "1.2.3"},
        {"digits then letters", StringEntry("CFBundleVersion", " 3b.4.5"), "3.4.5"},
        {"negative piece", StringEntry("CFBundleVersion", "-1.2.3"), ""},
        {"number too large", StringEntry("CFBundleVersion", "99999999999999999999999.1.1"), ""},
        {"integer element counts as empty",
         integerVersion + StringEntry("CFBundleShortVersionString", "2.0.1"), "2.0.1"},
        {"short version only", StringEntry("CFBundleShortVersionString", "4.5.6"), "4.5.6"},
        {"keys are case-sensitive", StringEntry("cfbundleversion", "1.2.3"), ""},
        {"nested dictionaries are not searched", nestedVersion, ""},
        {"first matching key wins",
         StringEntry("CFBundleVersion", "5.6.7") + StringEntry("CFBundleVersion", "8.8.8"),
         "5.6.7"},
        {"key value is text, not a string element",
         "  <key>CFBundleVersion</key>\n  <key>1.2.3</key>\n" +
             StringEntry("CFBundleShortVersionString", "3.3.3"),
         "3.3.3"},
    };
    TempDir dir;
    int index = 0;
    for (const BundleCase& c : cases)
    {
        // Each case gets its own bundle, so no plist is left over from the case before.
        const std::string bundle = dir / ("App" + std::to_string(index++) + ".app");
        WriteBundle(bundle, PropertyList(c.dictBody));
        FileVersionFinder finder(bundle);
        // A starting value that no case expects shows that a failed lookup clears the string.
        std::string version = "before";
        bool found = false;
        const bool read = finder.FindVersion(version, found);
        // The bundle exists in every case, so found is true even when no version can be read from
        // it.
        EXPECT_TRUE(found) << c.description;
        EXPECT_EQ(read, !c.expected.empty()) << c.description;
        EXPECT_EQ(version, c.expected) << c.description;
    }
}

TEST(BundleVersionTest, PropertyListFileOutcomes)
{
    TempDir dir;
    struct Case
    {
        const char* description;
        const char* content;  // nullptr: no file
        bool read;
        const char* version;
    };
    const Case cases[] = {
        {"missing file", nullptr, false, "untouched"},
        {"empty file", "", false, "untouched"},
        {"malformed XML", "<plist><dict><key>CFBundleVersion</key><string>1.2.3</dict>", false,
         "untouched"},
        {"not XML at all", "{\"version\": \"1.2.3\"}", false, "untouched"},
        {"no plist element", "<other><dict/></other>", false, "untouched"},
        {"plist without dict", "<plist><array><string>1.2.3</string></array></plist>", false,
         "untouched"},
        {"dict without version", "<plist><dict><key>Name</key><string>X</string></dict></plist>",
         true, ""},
        {"unexpected elements around the dict",
         "<?xml version=\"1.0\"?><!-- note --><plist><array/><data>AAAA</data><dict>"
         "<foo><bar/></foo><key>CFBundleVersion</key><string>2.3.4</string></dict></plist>",
         true, "2.3.4"},
    };
    int index = 0;
    for (const Case& c : cases)
    {
        const std::string path = dir / ("Info" + std::to_string(index++) + ".plist");
        // A null content leaves the file missing, while "" creates an empty one; both must fail.
        if (c.content)
            WriteFile(path, c.content);
        // Tells a failed read, which keeps this text, from a successful read without a version,
        // which sets the string to empty.
        std::string version = "untouched";
        EXPECT_EQ(ReadPropertyListVersion(path, version), c.read) << c.description;
        EXPECT_EQ(version, c.version) << c.description;
    }
}

}  // namespace
}  // namespace Korvane::UpdateManager
