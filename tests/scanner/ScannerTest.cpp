/*
 * Checks how a scanner reads a JSON definition of products and then finds their installed versions
 * on disk. A test writes a definition into a temporary folder, builds a Scanner on it for a
 * platform such as "mac", and compares the records from Find and ScanAll with expected ones.
 * Bundles and JSON files with known versions stand for installed products, and may be written
 * after the load because the disk is searched at Find or ScanAll. Loading reports problems through
 * the log, so a captured log is compared too. Products are identified by key and type together,
 * and records come back sorted by that identity, not in file order.
 */
#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <stdexcept>

#include "ScannerFixtures.h"
#include "basictools/CException.h"
#include "basictools/StringUtils.h"
#include "scanner/Scanner.h"

namespace Korvane::UpdateManager
{
namespace
{

using namespace Korvane::Test;

// gtest builds a new fixture for each test, so folder and log start empty. Within one test they
// are shared: messages of several scanners, or of several rounds of a loop, pile up in the same
// log.
class ScannerTest : public ::testing::Test
{
protected:
    // Writes the definition with every "@" replaced by the test folder.
    std::string Definition(const std::string& json, const std::string& name = "scanner.json")
    {
        // Two calls with the same name overwrite one file, so a test that needs two definitions
        // side by side has to name them.
        const std::string path = dir_ / name;
        // With the folder /tmp/t, "@/un1;;@/un2;" is written as "/tmp/t/un1;;/tmp/t/un2;". A
        // definition therefore cannot hold an "@" of its own.
        WriteFile(path, Korvane::ReplaceAll(json, "@", dir_.Path()));
        return path;
    }

    // Gives the path that "@/relative" turns into inside a definition, so expected paths and rule
    // paths agree.
    std::string At(const std::string& relative) const { return dir_ / relative; }

    // Declared before the log, so it is destroyed after it.
    TempDir dir_;
    LogCapture log_;
};

// One template and four ways to use it: A overrides a property and adds another, 42 empties the
// common rules and sets both flags, C replaces the platform rules and has no name of its own, and
// D names no template. On "mac" that leaves 2, 1, 2 and 0 rules. The entries are deliberately not
// in sorted order, since 42 comes second.
const char* const kTemplates = R"({
  "version": "12.4",
  "self": {"sku": "UPD"},
  "macros": {
    "app": {
      "name": "Template Name",
      "type": "manual",
      "get_resources": false,
      "properties": {"folder": "Apps", "vendor": "Korvane"},
      "uninstaller": {"mac": "@/un1;;@/un2;", "win": "C:/un.exe"},
      "rules_mac": [{"file": "@/<folder>/<name>.app"}],
      "rules": [{"json": "@/<sku>.json"}]
    }
  },
  "scanner": [
    {"macro": "app", "sku": "A", "name": "Alpha", "properties": {"folder": "Other", "extra": "E"}},
    {"macro": "app", "product_id": 42, "name": "Beta", "rules": [],
     "get_resources": "1", "macARM_patch_needed": true},
    {"macro": "app", "sku": "C", "rules_mac": [{"json": "@/c-own.json"}]},
    {"macro": "", "sku": "D", "name": "Delta"}
  ]
})";

// Nothing the rules point to exists yet, so this test sees just the merging of entry and template.
TEST_F(ScannerTest, EntriesInheritFromTemplatesAndOverrideThem)
{
    Scanner scanner(Definition(kTemplates), "mac");
    ASSERT_TRUE(scanner.IsLoaded());
    EXPECT_EQ(scanner.DefinitionVersion(), "12.4");
    // The definition gives no type for itself, and "soft" is the default.
    EXPECT_EQ(scanner.SelfIdentity(), ProductIdentity("UPD", "soft"));

    const std::vector<ProductRecord> products = scanner.ScanAll();
    ASSERT_EQ(products.size(), 4u);
    // Sorted by key as text, "42" comes before "A" because digits sort before letters, although
    // the file lists A first.
    const ProductRecord& beta = products[0];
    const ProductRecord& alpha = products[1];
    const ProductRecord& c = products[2];
    const ProductRecord& delta = products[3];

    EXPECT_EQ(alpha.identity, ProductIdentity("A", "manual"));
    EXPECT_EQ(alpha.name, "Alpha");
    // False comes from the template; an entry without a template gets true, as D shows below.
    EXPECT_FALSE(alpha.getResources);
    EXPECT_FALSE(alpha.macArmPatchNeeded);
    std::vector<std::string> properties;
    for (const auto& [name, value] : alpha.properties)
        properties.push_back(name + "=" + value.data());
    // An overridden property keeps the template's position with the entry's value, and a new one
    // goes to the end. The order is part of the check.
    EXPECT_EQ(properties, (std::vector<std::string>{"folder=Other", "vendor=Korvane", "extra=E"}));
    // The text is split at semicolons and empty pieces are dropped: "un1;;un2;" gives two paths,
    // not four. The "win" text is ignored on "mac".
    EXPECT_EQ(alpha.uninstallerPaths, (std::vector<std::string>{At("un1"), At("un2")}));

    EXPECT_EQ(beta.identity, ProductIdentity("42", "manual"));
    // The entry gives the string "1", which counts as true and overrides the template's false.
    EXPECT_TRUE(beta.getResources);
    EXPECT_TRUE(beta.macArmPatchNeeded);
    EXPECT_EQ(c.name, "Template Name");
    // An empty macro name means no template, so D gets the defaults: type "soft", resources
    // wanted, no uninstallers.
    EXPECT_EQ(delta.identity, ProductIdentity("D", "soft"));
    EXPECT_TRUE(delta.getResources);
    EXPECT_TRUE(delta.uninstallerPaths.empty());
    for (const ProductRecord& record : products)
        EXPECT_EQ(record.installedVersion, "not_installed") << record.name;

    // A has one platform rule and one common rule, both inherited. The 42 entry keeps the platform
    // rule alone, C pairs its own platform rule with the inherited common one, and D has none.
    EXPECT_TRUE(log_.Contains("| info   | 2 scan rules to find (A,manual)"));
    EXPECT_TRUE(log_.Contains("1 scan rules to find (42,manual)"));
    EXPECT_TRUE(log_.Contains("2 scan rules to find (C,manual)"));
    EXPECT_TRUE(log_.Contains("0 scan rules to find (D,soft)"));
}

// The files are written after the scanner is built, which shows that loading sets up the rules and
// Find does the looking.
TEST_F(ScannerTest, RulesFindVersionsInPlatformThenCommonOrder)
{
    Scanner scanner(Definition(kTemplates), "mac");
    // The template's "@/<folder>/<name>.app" becomes Other/Alpha.app, as the macros use the
    // entry's merged values.
    WriteBundleWithVersion(At("Other/Alpha.app"), "2.0.0");
    // A.json satisfies A's common rule as well, so 2.0.0 below proves that the platform rule is
    // asked first.
    WriteFile(At("A.json"), R"({"version": "9.9.9"})");
    // These are decoys: 42.json would be found if the template's common rules had survived, and
    // the Template Name bundle if C had kept the inherited platform rule.
    WriteFile(At("42.json"), R"({"version": "4.2.0"})");
    WriteFile(At("c-own.json"), R"({"version": "3.0.0"})");
    WriteBundleWithVersion(At("Apps/Template Name.app"), "8.8.8");

    EXPECT_EQ(scanner.Find({"A", "manual"}).installedVersion, "2.0.0");
    EXPECT_TRUE(log_.Contains("Searching for (A, manual)"));
    EXPECT_TRUE(log_.Contains("Searching for A, Found Alpha/2.0.0"));
    // Beta's empty "rules" replaces the template's JSON rule.
    EXPECT_EQ(scanner.Find({"42", "manual"}).installedVersion, "not_installed");
    // C's own platform rules replace the template's bundle rule.
    EXPECT_EQ(scanner.Find({"C", "manual"}).installedVersion, "3.0.0");

    // With the bundle gone, the same scanner falls through to the common rule and reads 9.9.9 from
    // A.json. Results of an earlier Find are not kept.
    boost::filesystem::remove_all(At("Other"));
    EXPECT_EQ(scanner.Find({"A", "manual"}).installedVersion, "9.9.9");
}

// The definition lists the common rules before the "mac" ones, so 1.0.0 shows that the order of
// search does not follow the order in the file.
TEST_F(ScannerTest, PlatformRulesOfOtherPlatformsAreIgnored)
{
    WriteFile(At("mac.json"), R"({"version": "1.0.0"})");
    WriteFile(At("win.json"), R"({"version": "2.0.0"})");
    WriteFile(At("all.json"), R"({"version": "3.0.0"})");
    const std::string path = Definition(R"({"scanner": [{"sku": "P", "name": "P",
        "rules_win": [{"json": "@/win.json"}],
        "rules": [{"json": "@/all.json"}],
        "rules_mac": [{"json": "@/mac.json"}]}]})");

    Scanner mac(path, "mac");
    EXPECT_EQ(mac.Find({"P"}).installedVersion, "1.0.0");
    // An empty platform name selects no platform rules at all, which leaves the common rule and
    // its 3.0.0.
    Scanner noPlatform(path, "");
    EXPECT_EQ(noPlatform.Find({"P"}).installedVersion, "3.0.0");
}

// Each case puts one entry in front of a sound one. The sound one must load whatever happens to
// the first.
TEST_F(ScannerTest, IdentityErrorsSkipOnlyTheirEntry)
{
    struct Case
    {
        // A whole JSON object, pasted as the first element of "scanner".
        const char* entry;
        const char* key;  // empty: the entry is skipped
        // Null when no warning is expected; the log is then not examined.
        const char* warning;
    };
    // Starts with the quote that closes the product name in the message, so it fits any name.
    const char* const identityError = "': product requires product_id (int) OR sku (string).";
    // An identity needs exactly one usable key. N3 has two because its template adds the sku "T".
    // A product_id that is not an integer counts as absent: 4.5 alone is an error, but beside a
    // sku the sku is used, and so it is for 99999999999, which exceeds a 32-bit int. The string
    // "42" and the negative -3 are accepted. The last two have a valid sku but no usable name,
    // which also costs them their entry.
    const Case cases[] = {
        {R"({"name": "N1"})", "", identityError},
        {R"({"name": "N2", "sku": "S", "product_id": 1})", "", identityError},
        {R"({"name": "N3", "macro": "skuTemplate", "product_id": 42})", "", identityError},
        {R"({"name": "N4", "product_id": 4.5})", "", identityError},
        {R"({"name": "N5", "sku": {"nested": "S"}})", "", identityError},
        {R"({"name": "N6", "product_id": "42"})", "42", nullptr},
        {R"({"name": "N7", "product_id": 4.5, "sku": "S7"})", "S7", nullptr},
        {R"({"name": "N8", "product_id": 99999999999, "sku": "S8"})", "S8", nullptr},
        {R"({"name": "N9", "product_id": -3})", "-3", nullptr},
        {R"({"macro": "skuTemplate"})", "", "Bad scanner definition for product '': "},
        {R"({"sku": "Q", "name": {"text": "Q"}})", "", "': No such node (name)"},
    };
    int index = 0;
    for (const Case& c : cases)
    {
        // A file of its own for each case.
        const std::string name = "case" + std::to_string(index++) + ".json";
        const std::string path =
            Definition(std::string(R"({"macros": {"skuTemplate": {"sku": "T"}}, "scanner": [)") +
                           c.entry + R"(, {"sku": "Good", "name": "Good"}]})",
                       name);
        Scanner scanner(path, "mac");
        EXPECT_TRUE(scanner.IsLoaded()) << c.entry;
        EXPECT_TRUE(scanner.HasProduct({"Good"})) << c.entry;
        const std::vector<ProductRecord> products = scanner.ScanAll();
        // A key means that both entries load; an empty key means that the sound one is left alone.
        if (*c.key)
        {
            ASSERT_EQ(products.size(), 2u) << c.entry;
            EXPECT_TRUE(scanner.HasProduct({c.key})) << c.entry;
        }
        else
        {
            EXPECT_EQ(products.size(), 1u) << c.entry;
        }
        if (c.warning)
        {
            EXPECT_TRUE(log_.Contains(c.warning)) << c.entry;
        }
    }
    // Checks one message from its level to its end, including the name of the entry at fault.
    EXPECT_TRUE(
        log_.Contains("| warning | Bad scanner definition for product 'N1': product "
                      "requires product_id (int) OR sku (string)."));
}

// Unlike an identity error, a template name that does not exist throws and leaves nothing loaded,
// not even entries read before it.
TEST_F(ScannerTest, UnknownTemplateAbandonsTheWholeLoad)
{
    const std::string good = Definition(R"({"scanner": [{"sku": "A", "name": "A"}]})", "good.json");
    const std::string bad = Definition(R"({"macros": {"known": {}}, "scanner": [
        {"sku": "B", "name": "B"},
        {"sku": "C", "name": "C", "macro": "nope"},
        {"sku": "D", "name": "D"}]})");

    EXPECT_THROW(Scanner(bad, "mac"), Korvane::CException);

    // Starts from a scanner that already holds a product, to see what a failing reload does to it.
    Scanner scanner(good, "mac");
    ASSERT_TRUE(scanner.HasProduct({"A"}));
    try
    {
        // B stands before the faulty entry and D after it; B must not remain from the half-read
        // list.
        scanner.Load(bad);
        FAIL() << "no exception";
    }
    catch (const std::exception& error)
    {
        const std::string what = error.what();
        // rfind with position 0 matches at the start of the text alone, so this tests a prefix.
        // The source position follows the opening bracket.
        EXPECT_EQ(what.rfind("Scanner definition file: Unknown macro nope(", 0), 0u) << what;
        EXPECT_NE(what.find("updatemanager/src/scanner/Scanner.cpp:"), std::string::npos) << what;
    }
    EXPECT_TRUE(log_.Contains("| error  | Scanner definition file: Unknown macro nope"));
    // The earlier product is gone too: the old list is given up before the new one is complete.
    EXPECT_FALSE(scanner.HasProduct({"A"}));
    EXPECT_FALSE(scanner.HasProduct({"B"}));
    EXPECT_FALSE(scanner.IsLoaded());
    EXPECT_TRUE(scanner.ScanAll().empty());
}

// Entries with the same identity are kept as separate records, but their rules go into one common
// set.
TEST_F(ScannerTest, DuplicatesAreReportedOnceAndShareOneFinderSet)
{
    WriteBundleWithVersion(At("Dup.app"), "5.0.0");
    Scanner scanner(Definition(R"({"scanner": [
        {"sku": "D", "name": "First", "rules": [{"json": "@/absent.json"}]},
        {"sku": "E", "name": "E1"},
        {"sku": "D", "name": "Second", "rules": [{"file": "@/Dup.app"}]},
        {"sku": "E", "name": "E2"}]})"),
                    "mac");
    EXPECT_TRUE(scanner.IsLoaded());
    // D and E are both duplicated, yet one message appears in total, for the first duplicate met.
    EXPECT_EQ(log_.Count("Duplicate product in scanner file! sku: D type: soft"), 1u);
    EXPECT_EQ(log_.Count("Duplicate product in scanner file!"), 1u);
    // One rule from each D entry, counted together.
    EXPECT_TRUE(log_.Contains("2 scan rules to find (D,soft)"));

    const std::vector<ProductRecord> products = scanner.ScanAll();
    ASSERT_EQ(products.size(), 4u);
    EXPECT_EQ(products[0].identity.key, "D");
    EXPECT_EQ(products[1].identity.key, "D");
    // The first D entry's own rule points to a missing file. It still reports 5.0.0, which the
    // second entry's rule found.
    EXPECT_EQ(products[0].installedVersion, "5.0.0");
    EXPECT_EQ(products[1].installedVersion, "5.0.0");
}

// Covers texts given per platform, and macros whose values contain another macro.
TEST_F(ScannerTest, PlatformTextsAndBothMacroOrders)
{
    const std::string home = At("home");
    // Must be set before the scanner is built, because a file rule expands "<user>" when its
    // finder is constructed.
    ScopedHome scopedHome(home);
    WriteBundleWithVersion(home + "/Apps/Tool.app", "1.4.2");
    Scanner scanner(Definition(R"({"scanner": [{
        "sku": "X", "name": "Tool", "type": "firmware",
        "properties": {"where": "<user>Apps", "dup": "1"},
        "prefs_path": {"mac": "<user>Library/Preferences/<sku>.plist", "win": "C:/x"},
        "uninstaller_min_version": {"win": "2.0"},
        "uninstaller": "<where>/Uninstall <name>.app;<type>/<product_id>/<unknown>/<dup>",
        "rules": [{"file": "<where>/Tool.app"}]}]})"),
                    "mac");
    const ProductRecord record = scanner.Find({"X", "firmware"});
    // "<user>" becomes the home folder with a slash at its end, so the text after it needs none.
    EXPECT_EQ(record.prefsPath, home + "/Library/Preferences/X.plist");
    // Only a "win" text is given, so nothing applies on "mac".
    EXPECT_EQ(record.uninstallerMinVersion, "");
    // The "<user>" that arrives through the property "where" stays as it is here. "<product_id>"
    // yields the key even though it came from a sku, and an unknown macro is left in the text.
    EXPECT_EQ(record.uninstallerPaths, (std::vector<std::string>{"<user>Apps/Uninstall Tool.app",
                                                                 "firmware/X/<unknown>/1"}));
    // In a rule the property is filled in first and "<user>" afterwards, so "<where>/Tool.app"
    // reaches the bundle in the home folder.
    EXPECT_EQ(record.installedVersion, "1.4.2");
}

// A JSON object may repeat a name, and both values are kept as properties.
TEST_F(ScannerTest, PropertyMacroNeedsExactlyOneProperty)
{
    Scanner scanner(Definition(R"({
        "macros": {"t": {"properties": {"twice": "a", "twice": "b"}}},
        "scanner": [{"macro": "t", "sku": "X", "name": "N", "properties": {"once": "c"},
                     "prefs_path": "<twice>/<once>/<name"}]})"),
                    "mac");
    // "<twice>" has two candidate values and stays unreplaced, "<once>" has one and becomes "c",
    // and "<name" stays because it is never closed.
    EXPECT_EQ(scanner.Find({"X"}).prefsPath, "<twice>/c/<name");
}

TEST_F(ScannerTest, SelfAndVersionAreOptional)
{
    Scanner plain(Definition(R"({"scanner": [{"sku": "A", "name": "A"}]})", "plain.json"), "mac");
    EXPECT_TRUE(plain.IsLoaded());
    EXPECT_EQ(plain.DefinitionVersion(), "");
    EXPECT_EQ(plain.SelfIdentity(), ProductIdentity());

    // Numbers are taken as text: version 3 gives "3" and product_id 7 gives the key "7". An empty
    // product list is still a successful load.
    Scanner self(Definition(R"({"version": 3, "self": {"product_id": 7, "type": "firmware"},
        "scanner": []})"),
                 "mac");
    EXPECT_EQ(self.DefinitionVersion(), "3");
    EXPECT_EQ(self.SelfIdentity(), ProductIdentity("7", "firmware"));
}

// The JSON itself is sound here but its structure is not: the scanner counts as loaded, holds no
// products and logs an error.
TEST_F(ScannerTest, StructuralErrorsKeepWhatWasReadBefore)
{
    struct Case
    {
        const char* definition;
        const char* error;
    };
    // The second definition has a valid product, but "self" is read first and its missing identity
    // ends the reading. The log line starts with the same words in both cases and differs in the
    // reason after them.
    const Case cases[] = {
        {R"({"version": "1", "entries": []})", "No such node (scanner)"},
        {R"({"self": {"name": "no identity"}, "scanner": [{"sku": "A", "name": "A"}]})",
         "product requires product_id (int) OR sku (string)."},
    };
    int index = 0;
    for (const Case& c : cases)
    {
        Scanner scanner(Definition(c.definition, "s" + std::to_string(index++) + ".json"), "mac");
        EXPECT_TRUE(scanner.IsLoaded()) << c.definition;
        EXPECT_TRUE(scanner.ScanAll().empty()) << c.definition;
        EXPECT_TRUE(log_.Contains(
            std::string("| error  | 'scanner' node not found in scanner definition file: ") +
            c.error))
            << c.definition;
    }
}

// Separates two failures: a file that cannot be found leaves the earlier products alone, while one
// that cannot be parsed discards them.
TEST_F(ScannerTest, UnreadableDefinitionsFailTheLoad)
{
    const std::string good = Definition(R"({"scanner": [{"sku": "A", "name": "A"}]})", "good.json");
    Scanner scanner(good, "mac");
    ASSERT_TRUE(scanner.IsLoaded());

    EXPECT_FALSE(scanner.Load(""));
    EXPECT_FALSE(scanner.Load(At("absent.json")));
    EXPECT_TRUE(
        log_.Contains("| warning | Could not find scanner definition file: " + At("absent.json")));
    // Neither failed call touched what was loaded before.
    EXPECT_TRUE(scanner.HasProduct({"A"}));
    EXPECT_TRUE(scanner.IsLoaded());

    // A cut-off object, an empty file, 200,000 unclosed braces, and arrays nested 100,001 deep.
    // The last is well-formed JSON and is refused for its depth, which must end in an error and
    // not in an exhausted stack.
    const std::string cases[] = {
        R"({"scanner": [{"sku": "A", "name": "A"})",
        "",
        std::string(200000, '{'),
        "[" + std::string(100000, '[') + std::string(100000, ']') + "]",
    };
    int index = 0;
    for (const std::string& content : cases)
    {
        const std::string path = At("bad" + std::to_string(index++) + ".json");
        WriteFile(path, content);
        // Loads the good file anew in each round, so that the missing product below is the work of
        // the bad file.
        ASSERT_TRUE(scanner.Load(good));
        EXPECT_FALSE(scanner.Load(path)) << content.substr(0, 40);
        EXPECT_FALSE(scanner.HasProduct({"A"})) << content.substr(0, 40);
        EXPECT_FALSE(scanner.IsLoaded());
        // The path appears twice: once from the scanner's message, and once at the start of the
        // parser's error, before the position in brackets.
        EXPECT_TRUE(log_.Contains("| error  |  Caught exception while parsing json file " + path +
                                  ": " + path + "("))
            << content.substr(0, 40);
    }
}

// A rule that cannot be used costs neither its product nor the rules after it.
TEST_F(ScannerTest, BadRulesAreLoggedAndSkipped)
{
    WriteFile(At("v.json"), R"({"version": "6.1.0"})");
    Scanner scanner(Definition(R"({"scanner": [{"sku": "R", "name": "R", "rules": [
        {},
        "not an object",
        {"registry": "x"},
        {"regkey": ["HKLM\\Software\\Korvane"]},
        {"regkey": ["a", "b", "c", "d"]},
        {"regkey": ["HKLM\\Software\\Korvane", "Version"]},
        {"regkey": ["HKLM/Software/K\u00e9", "Version", "extra"]},
        {"json": "@/v.json", "comment": "ignored"}]}]})"),
                    "mac");
    EXPECT_TRUE(log_.Contains("| warning | Could not add Unknown Rule 'registry'"));
    // A "regkey" takes two or three strings, so the lists of one and of four are the two reported.
    EXPECT_EQ(log_.Count("| warning | Missing a string in RegkeyVersionFinder definition in json "
                         "'regkey'"),
              2u);
    // The two valid "regkey" rules and the JSON rule; its extra "comment" member does no harm.
    EXPECT_TRUE(log_.Contains("3 scan rules to find (R,soft)"));
    // The registry rules come first and find nothing, so the search goes on to the JSON file.
    EXPECT_EQ(scanner.Find({"R"}).installedVersion, "6.1.0");
}

// A member of the wrong type is treated as if it were absent, and the default takes its place.
TEST_F(ScannerTest, MembersOfTheWrongTypeNeverBreakTheLoad)
{
    Scanner entries(Definition(R"({
      "version": {"major": 1},
      "macros": ["not", "an", "object"],
      "scanner": [
        {"sku": "A", "name": 5, "get_resources": "yes", "macARM_patch_needed": "maybe",
         "type": ["soft"], "properties": "none", "uninstaller": ["a", "b"],
         "prefs_path": {"mac": {"deep": "x"}}, "rules": "file", "rules_mac": {"file": "x"}},
        7,
        "text",
        {"sku": "B", "name": "B", "macro": {"name": "t"}}
      ]})",
                               "entries.json"),
                    "mac");
    EXPECT_TRUE(entries.IsLoaded());
    EXPECT_EQ(entries.DefinitionVersion(), "");
    const std::vector<ProductRecord> products = entries.ScanAll();
    // The number 7 and the bare text are no entries and are skipped. B stays, since a macro that
    // is an object counts as none.
    ASSERT_EQ(products.size(), 2u);
    const ProductRecord& a = products[0];
    EXPECT_EQ(a.identity, ProductIdentity("A", "soft"));
    // A number is accepted as a name, through its text.
    EXPECT_EQ(a.name, "5");
    // "yes" and "maybe" are not readable as flags, so each flag falls back to its own default,
    // true here and false for the next.
    EXPECT_TRUE(a.getResources);
    EXPECT_FALSE(a.macArmPatchNeeded);
    EXPECT_TRUE(a.properties.empty());
    EXPECT_TRUE(a.uninstallerPaths.empty());
    EXPECT_EQ(a.prefsPath, "");
    EXPECT_EQ(a.installedVersion, "not_installed");
    EXPECT_EQ(products[1].identity.key, "B");
    // One warning each for 7 and "text", with an empty name because they have none.
    EXPECT_EQ(log_.Count("Bad scanner definition for product ''"), 2u);
}

// An unknown product is no error: the record repeats the identity asked for and says
// "not_installed".
TEST_F(ScannerTest, FindOfAnUnknownProductLogsOnlyTheSearch)
{
    Scanner scanner(Definition(R"({"scanner": [{"sku": "A", "name": "A"}]})"), "mac");
    const ProductRecord record = scanner.Find({"Z", "manual"});
    EXPECT_EQ(record.identity, ProductIdentity("Z", "manual"));
    EXPECT_EQ(record.name, "");
    EXPECT_EQ(record.installedVersion, "not_installed");
    EXPECT_TRUE(log_.Contains("| info   | Searching for (Z, manual)"));
    EXPECT_FALSE(log_.Contains("Searching for Z, Found"));
    EXPECT_FALSE(scanner.HasProduct({"Z", "manual"}));
    // The key exists but with type "soft"; the type is part of the identity.
    EXPECT_FALSE(scanner.HasProduct({"A", "manual"}));
}

TEST_F(ScannerTest, ScanAllReportsEveryOutcomeAndTimesItself)
{
    WriteBundleWithVersion(At("Found.app"), "1.2.3");
    // A property list that breaks off cannot be parsed and ends as "unknown", whereas the version
    // "1.2" below is read but not usable and ends empty.
    WriteBundle(At("Broken.app"), "<plist><dict>");
    WriteBundleWithVersion(At("Short.app"), "1.2");
    Scanner scanner(Definition(R"({"scanner": [
        {"sku": "found", "name": "F", "rules": [{"file": "@/Found.app"}]},
        {"sku": "broken", "name": "B", "rules": [{"file": "@/Broken.app"}]},
        {"sku": "short", "name": "S", "rules": [{"file": "@/Short.app"}]},
        {"sku": "absent", "name": "A", "rules": [{"file": "@/Absent.app"}]}]})"),
                    "mac");
    const std::vector<ProductRecord> products = scanner.ScanAll();
    ASSERT_EQ(products.size(), 4u);
    std::vector<std::string> outcomes;
    for (const ProductRecord& record : products)
        outcomes.push_back(record.identity.key + "=" + record.installedVersion);
    // The entries are sorted by key, so "absent" comes first although it is last in the file.
    EXPECT_EQ(outcomes, (std::vector<std::string>{"absent=not_installed", "broken=unknown",
                                                  "found=1.2.3", "short="}));
    // The line end keeps this from matching the closing notice, which has more text after the same
    // words.
    EXPECT_TRUE(log_.Contains("| info   | Complete Scan\n"));
    EXPECT_TRUE(log_.Contains("| notice | Complete Scan : "));
    // Find announces its search in the log; ScanAll does not do so for its products.
    EXPECT_FALSE(log_.Contains("Searching for"));
}

// The entries are written from P10000 down to P1, so sorted output cannot come from the order of
// the file.
TEST_F(ScannerTest, LargeDefinitionsLoadSorted)
{
    std::string entries;
    constexpr int kProducts = 10000;
    for (int index = kProducts; index > 0; --index)
    {
        // The pieces join to {"macro": "t", "sku": "P5000", "name": "Product 5000"}, with a comma
        // before each entry except the first.
        entries += (entries.empty() ? "" : ",") + std::string(R"({"macro": "t", "sku": "P)") +
                   std::to_string(index) + R"(", "name": "Product )" + std::to_string(index) +
                   "\"}";
    }
    Scanner scanner(Definition(R"({"macros": {"t": {"rules": [{"json": "@/<sku>.json"}]}},
        "scanner": [)" + entries +
                               "]}"),
                    "mac");
    WriteFile(At("P5000.json"), R"({"version": "5.0.0"})");
    const std::vector<ProductRecord> products = scanner.ScanAll();
    ASSERT_EQ(products.size(), static_cast<size_t>(kProducts));
    // Keys compare as text, so P10 comes before P2. A strict "less than" between neighbours also
    // rules out equal identities.
    for (size_t index = 1; index < products.size(); ++index)
        ASSERT_TRUE(products[index - 1].identity < products[index].identity);
    EXPECT_EQ(scanner.Find({"P5000"}).installedVersion, "5.0.0");
    EXPECT_FALSE(log_.Contains("Duplicate product"));
}

}  // namespace
}  // namespace Korvane::UpdateManager
