#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <sstream>

#include "basictools/CLog.h"
#include "support/TestSupport.h"
#include "description/DescribedDeltas.h"
#include "updatemanager/DescriptionParser.h"
#include "updatemanager/ResourcesUrl.h"

using namespace Korvane::UpdateManager;
namespace pt = boost::property_tree;

namespace
{
// Malformed text makes read_json throw, which fails the test. The tree keeps numbers as text, so
// 18446744073709551615 loses no digits, and 100 and "100" look the same to the parser under test.
pt::ptree Json(const std::string& text)
{
    std::istringstream input(text);
    pt::ptree tree;
    pt::read_json(input, tree);
    return tree;
}

ProductInfo Product(const std::string& key = "SKU", const std::string& name = "")
{
    ProductInfo product;
    product.record = ProductRecord({key, "soft"}, name, "0.0");
    return product;
}

// Of the four components, a and d come through, while b of kind ovk and c of kind docs are left
// out. The product's size needs more than 32 bits, and d has the largest size that 64 bits hold.
const char kFullElement[] = R"({
    "product_sku": "SKU",
    "product_id": "1234",
    "name": "Server Name",
    "permalink": "http://dl.example/Product_3_1_0.dmg",
    "version": "3.1.0",
    "links": {
        "product_page": {"href": "http://example/product"},
        "faq_page": {"href": "http://example/faq"},
        "buy": {"href": "http://example/buy"},
        "product_resources": {"href": "http://example/resources"}
    },
    "resources_site_link": "http://example/fallback",
    "platform_min_version": "10.12",
    "platform_max_version": "13.0",
    "platform_display_version": "10.12 - 13",
    "size": 5000000000,
    "checksum": "0123456789abcdef0123456789abcdef",
    "components": {
        "a": {"checksum": "c1", "kind": "core", "hash": "h1", "size": "100", "permalink": "http://dl/core"},
        "b": {"checksum": "c2", "kind": "ovk", "hash": "h2", "size": "200", "permalink": "http://dl/ovk"},
        "c": {"checksum": "c3", "kind": "docs", "hash": "", "size": "300", "permalink": "http://dl/docs"},
        "d": {"checksum": "c4", "kind": "extra", "hash": "h4", "size": 18446744073709551615, "permalink": "http://dl/extra"}
    }
})";

// A short valid element; each case of the tables below replaces or adds
// members of it.
std::string Element(const std::string& members)
{
    pt::ptree element = Json(R"({"product_sku": "SKU", "name": "N", "permalink": "http://dl/p.dmg",
                                 "version": "2.0", "resources_site_link": "http://example/site"})");
    for (const auto& member : Json("{" + members + "}"))
    {
        element.erase(member.first);
        element.push_back(member);
    }
    std::ostringstream text;
    // write_json puts out plain values as strings, so -5 reaches the parser as "-5", null as
    // "null" and [] as "".
    pt::write_json(text, element, false);
    return text.str();
}
}  // namespace

// Keys are joined by ";" and not escaped, so the space in "X 1" stays. An empty platform goes
// together with its slash, whereas an empty key list leaves an empty segment, seen as
// "soft//macARM".
TEST(BuildResourcesUrl, JoinsKeysAndLeavesAnEmptyPlatformOut)
{
    EXPECT_EQ(BuildResourcesUrl("s", "soft", {"A", "B"}, "mac", "latest"),
              "s/api/resources/soft/A;B/mac/latest");
    EXPECT_EQ(BuildResourcesUrl("https://h:8080", "firmware", {"X 1"}, "", "1.0"),
              "https://h:8080/api/resources/firmware/X 1/1.0");
    EXPECT_EQ(BuildResourcesUrl("s", "soft", {}, "macARM", "latest"),
              "s/api/resources/soft//macARM/latest");
}

TEST(ParseDescription, ReadsACompleteElement)
{
    ProductInfo product = Product();
    ASSERT_TRUE(ParseDescription(product, Json(kFullElement)));
    EXPECT_EQ(product.record.name, "Server Name");
    EXPECT_EQ(product.serverSku, "SKU");
    EXPECT_EQ(product.permalink, "http://dl.example/Product_3_1_0.dmg");
    EXPECT_EQ(product.latestVersion, "3.1.0");
    EXPECT_EQ(product.majorVersion, 3);
    EXPECT_EQ(product.productPageUrl, "http://example/product");
    EXPECT_EQ(product.faqUrl, "http://example/faq");
    EXPECT_EQ(product.buyUrl, "http://example/buy");
    EXPECT_EQ(product.productResourcesUrl, "http://example/resources");
    EXPECT_EQ(product.platformMinVersion, "10.12");
    EXPECT_EQ(product.platformMaxVersion, "13.0");
    EXPECT_EQ(product.platformDisplayVersion, "10.12 - 13");
    EXPECT_FALSE(product.is64Bit);
    EXPECT_EQ(product.size, 5000000000ull);
    EXPECT_EQ(product.checksum, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(product.releaseNotesUrl, "");

    ASSERT_EQ(product.components.size(), 2u);
    EXPECT_EQ(product.components[0].kind, "core");
    EXPECT_EQ(product.components[0].checksum, "c1");
    EXPECT_EQ(product.components[0].hash, "h1");
    EXPECT_EQ(product.components[0].size, 100u);
    EXPECT_EQ(product.components[0].permalink, "http://dl/core");
    EXPECT_EQ(product.components[1].kind, "extra");
    EXPECT_EQ(product.components[1].size, UINT64_MAX);
}

TEST(ParseDescription, MatchesTheProductBySkuOrId)
{
    // The key 1234 equals the element's product_id and not its product_sku, yet serverSku takes
    // the SKU. The name is kept because it was not empty.
    ProductInfo byId = Product("1234", "Kept");
    EXPECT_TRUE(ParseDescription(byId, Json(kFullElement)));
    EXPECT_EQ(byId.record.name, "Kept");
    EXPECT_EQ(byId.serverSku, "SKU");

    ProductInfo other = Product("OTHER");
    other.latestVersion = "1.0";
    EXPECT_FALSE(ParseDescription(other, Json(kFullElement)));
    EXPECT_EQ(other.latestVersion, "1.0");
    EXPECT_EQ(other.serverSku, "");
}

TEST(ParseDescription, ReadsOptionalMembersWithTheirDefaults)
{
    struct Case
    {
        std::string members;
        std::string productPage;
        uint64_t size;
    };
    // An empty product page link counts as a missing one and falls back to resources_site_link. A
    // size that is not a whole number from 0 to 18446744073709551615 becomes 0 without failing the
    // parse: one above that limit gives 0, while "4294967296", too large for 32 bits, is kept.
    const Case cases[] = {
        {"", "http://example/site", 0},
        {R"("links": {"product_page": {"href": ""}})", "http://example/site", 0},
        {R"("links": {"product_page": {"href": "http://p"}})", "http://p", 0},
        {R"("size": "abc")", "http://example/site", 0},
        {R"("size": -5)", "http://example/site", 0},
        {R"("size": 1.5)", "http://example/site", 0},
        {R"("size": "18446744073709551616")", "http://example/site", 0},
        {R"("size": {"bytes": 1})", "http://example/site", 0},
        {R"("size": "4294967296")", "http://example/site", 4294967296ull},
        {R"("components": [])", "http://example/site", 0},
        {R"("components": null)", "http://example/site", 0},
    };
    for (const Case& c : cases)
    {
        ProductInfo product = Product();
        // Seeded with old values, so that the expected 0 and the empty list prove that the
        // defaults are really written.
        product.size = 77;
        product.components.push_back({"old", "old", "old", "old", 1});
        ASSERT_TRUE(ParseDescription(product, Json(Element(c.members)))) << c.members;
        EXPECT_EQ(product.productPageUrl, c.productPage) << c.members;
        EXPECT_EQ(product.size, c.size) << c.members;
        EXPECT_TRUE(product.components.empty()) << c.members;
        EXPECT_EQ(product.majorVersion, 2) << c.members;
    }
}

namespace
{
// How far a failing parse got before it stopped.
enum class LeftBehind
{
    Nothing,      // failed before anything was stored
    StoredFields  // failed in the component list, after the other fields
};

struct FailureCase
{
    std::string element;
    LeftBehind leftBehind;
};

// Holds values that differ from those of Element, so each field tells whether the parse stored it.
// The name stays empty, and so takes "N" once the fields are stored.
ProductInfo Previous()
{
    ProductInfo product = Product();
    product.latestVersion = "1.0";
    product.permalink = "http://old";
    product.platformMinVersion = "old";
    product.size = 9;
    product.majorVersion = 1;
    product.serverSku = "OLD";
    return product;
}
}  // namespace

TEST(ParseDescription, FailuresLeaveWhatTheStoredOrderAllows)
{
    // The first six have no product page from either source, links.product_page or
    // resources_site_link; the first four also lack the SKU, name, permalink and version in turn.
    // An object or array in place of a text fails the parse, unlike in size, where it gives 0.
    // Components given as "none" fail after the fields are stored.
    const FailureCase cases[] = {
        {R"({"name": "N", "permalink": "p", "version": "2.0"})", LeftBehind::Nothing},
        {R"({"product_sku": "SKU", "permalink": "p", "version": "2.0"})", LeftBehind::Nothing},
        {R"({"product_sku": "SKU", "name": "N", "version": "2.0"})", LeftBehind::Nothing},
        {R"({"product_sku": "SKU", "name": "N", "permalink": "p"})", LeftBehind::Nothing},
        {R"({"product_sku": "SKU", "name": "N", "permalink": "p", "version": "2.0"})",
         LeftBehind::Nothing},
        {R"({"product_sku": "SKU", "name": "N", "permalink": "p", "version": "2.0",
             "links": {"faq_page": {"href": "f"}}})",
         LeftBehind::Nothing},
        {Element(R"("permalink": {"href": "p"})"), LeftBehind::Nothing},
        {Element(R"("version": ["2", "0"])"), LeftBehind::Nothing},
        {Element(R"("platform_display_version": {"text": "x"})"), LeftBehind::Nothing},
        {Element(R"("components": "none")"), LeftBehind::StoredFields},
        {"[1, 2]", LeftBehind::Nothing},
        {"\"SKU\"", LeftBehind::Nothing},
    };
    for (const FailureCase& c : cases)
    {
        ProductInfo product = Previous();
        EXPECT_FALSE(ParseDescription(product, Json(c.element))) << c.element;
        const bool stored = c.leftBehind != LeftBehind::Nothing;
        EXPECT_EQ(product.latestVersion, stored ? "2.0" : "1.0") << c.element;
        EXPECT_EQ(product.permalink, stored ? "http://dl/p.dmg" : "http://old") << c.element;
        EXPECT_EQ(product.size, stored ? 0u : 9u) << c.element;
        EXPECT_EQ(product.record.name, stored ? "N" : "") << c.element;
    }
}

TEST(ParseDescription, LateFailuresKeepTheEarlierFields)
{
    ProductInfo product = Previous();
    const std::string badMajor = Element(R"("platform_min_version": "10.15", "size": 42)");
    pt::ptree element = Json(badMajor);
    // Replaces the "2.0" from Element. No major number is read from "v3.0", but that step comes
    // after the plain fields, so version, size and permalink are new while majorVersion and
    // serverSku are still the old ones.
    element.put("version", "v3.0");
    EXPECT_FALSE(ParseDescription(product, element));
    EXPECT_EQ(product.platformMinVersion, "10.15");
    EXPECT_EQ(product.size, 42u);
    EXPECT_EQ(product.latestVersion, "v3.0");
    EXPECT_EQ(product.permalink, "http://dl/p.dmg");
    EXPECT_EQ(product.majorVersion, 1);
    EXPECT_EQ(product.serverSku, "OLD");

    // In order: no hash, a size that is no number, a negative size, a size one above the 64-bit
    // limit, no permalink, and text in place of an object. A component's bad size fails the parse,
    // where the product's own becomes 0.
    const char* badComponents[] = {
        R"({"checksum": "c", "kind": "k", "size": "1", "permalink": "p"})",
        R"({"checksum": "c", "kind": "k", "hash": "h", "size": "abc", "permalink": "p"})",
        R"({"checksum": "c", "kind": "k", "hash": "h", "size": "-1", "permalink": "p"})",
        R"({"checksum": "c", "kind": "k", "hash": "h", "size": 18446744073709551616, "permalink": "p"})",
        R"({"checksum": "c", "kind": "k", "hash": "h", "size": "1"})",
        R"("just text")",
    };
    for (const char* bad : badComponents)
    {
        ProductInfo partial = Previous();
        const std::string good =
            R"({"checksum": "c", "kind": "k", "hash": "h", "size": "1", "permalink": "p"})";
        // The good component before the bad one is kept and the one after it is not reached; a
        // count of 2 would mean that the bad one was skipped. The major version and server SKU are
        // new here, since they are stored before the list.
        const std::string members =
            std::string(R"("components": [)") + good + ", " + bad + ", " + good + "]";
        EXPECT_FALSE(ParseDescription(partial, Json(Element(members)))) << bad;
        EXPECT_EQ(partial.components.size(), 1u) << bad;
        EXPECT_EQ(partial.majorVersion, 2) << bad;
        EXPECT_EQ(partial.serverSku, "SKU") << bad;
    }
}

TEST(ParseDescription, SixtyFourBitRule)
{
    struct Case
    {
        std::string properties;
        std::string version;
        std::string display;
        bool is64Bit;
        std::string expectedDisplay;
    };
    // first_64bit_only is a lower limit for the version: 3.1.0 and 3.0 reach 3.0, but 2.9 does
    // not. "latest" holds even for 1.0, and an empty value not even for 9.0. For 64bit_only,
    // "true" and 1 count as set, "0" and "yes" do not, and false does not cancel first_64bit_only.
    // The display version then gains " 64 bit", unless it already says so, as "10.13 (64-bit)"
    // does.
    const Case cases[] = {
        {R"({"first_64bit_only": "3.0"})", "3.1.0", "10.13", true, "10.13 64 bit"},
        {R"({"first_64bit_only": "3.0"})", "3.0", "10.13", true, "10.13 64 bit"},
        {R"({"first_64bit_only": "3.0"})", "2.9", "10.13", false, "10.13"},
        {R"({"first_64bit_only": "3.0"})", "3.1", "10.13 (64-bit)", true, "10.13 (64-bit)"},
        {R"({"first_64bit_only": "latest"})", "1.0", "", true, " 64 bit"},
        {R"({"first_64bit_only": ""})", "9.0", "x", false, "x"},
        {R"({"64bit_only": "true"})", "1.0", "x", true, "x 64 bit"},
        {R"({"64bit_only": 1})", "1.0", "x", true, "x 64 bit"},
        {R"({"64bit_only": false, "first_64bit_only": "1.0"})", "1.0", "x", true, "x 64 bit"},
        {R"({"64bit_only": "0"})", "1.0", "x", false, "x"},
        {R"({"64bit_only": "yes"})", "1.0", "x", false, "x"},
        {"{}", "1.0", "x", false, "x"},
    };
    for (const Case& c : cases)
    {
        ProductInfo product = Product();
        // The rule is read from the product's own record, while the version and display text come
        // from the element.
        product.record.properties = Json(c.properties);
        pt::ptree element = Json(Element(""));
        element.put("version", c.version);
        element.put("platform_display_version", c.display);
        ASSERT_TRUE(ParseDescription(product, element)) << c.properties << c.version;
        EXPECT_EQ(product.is64Bit, c.is64Bit) << c.properties << " " << c.version;
        EXPECT_EQ(product.platformDisplayVersion, c.expectedDisplay) << c.properties;
    }
}

TEST(ParseDescription, SecondParseOverwritesEveryField)
{
    ProductInfo product = Product();
    ASSERT_TRUE(ParseDescription(product, Json(kFullElement)));
    ASSERT_TRUE(ParseDescription(product, Json(Element(""))));
    // Filled by the first parse; no longer empty, it is not replaced by the "N" of the second
    // element.
    EXPECT_EQ(product.record.name, "Server Name");
    EXPECT_EQ(product.latestVersion, "2.0");
    EXPECT_EQ(product.faqUrl, "");
    EXPECT_EQ(product.buyUrl, "");
    EXPECT_EQ(product.productPageUrl, "http://example/site");
    EXPECT_EQ(product.platformDisplayVersion, "");
    EXPECT_EQ(product.size, 0u);
    EXPECT_EQ(product.checksum, "");
    EXPECT_TRUE(product.components.empty());
}

TEST(ParseDescription, ParseErrorIsLogged)
{
    Korvane::Test::TempDir dir;
    Korvane::Test::WriteFile(dir / "log.conf", "OutputFile " + (dir / "out.log") +
                                                   "\nExtendedFilename 0\ndescription error\n");
    CLog::GetInstance()->Configure(dir / "log.conf", "", false, false);
    ProductInfo product = Product();
    // The version is missing too, but the message names permalink, so that is looked up first.
    EXPECT_FALSE(ParseDescription(product, Json(R"({"product_sku": "SKU", "name": "N"})")));
    // The logger is shared by the process, so it is ended here, before its file is read.
    CLog::DestroyInstance();
    const std::string log = Korvane::Test::ReadFile(dir / "out.log");
    const std::string line = "| AddResourceServerInfoParse error: No such node (permalink)\n";
    const auto at = log.find(line);
    ASSERT_NE(at, std::string::npos) << log;
    // Goes back to the last "[LOG] " before the message, so that an earlier entry cannot satisfy
    // the two checks below. Without that marker substr throws, which fails the test.
    const std::string start = log.substr(log.rfind("[LOG] ", at));
    EXPECT_NE(start.find("| description"), std::string::npos) << start;
    EXPECT_NE(start.find("| error"), std::string::npos) << start;
}

// A description that offers deltas reads as one that does not, whatever the
// member holds: it is for the updater's choice of the delta alone.
TEST(ParseDescription, IgnoresTheDeltasItOffers)
{
    const std::string deltas =
        R"("deltas": [{"from_version": "1.0", "permalink": "http://dl/p_2.0_from_1.0.delta.pkg",
                       "size": 4096, "checksum": "0123456789abcdef0123456789abcdef"}])";
    ProductInfo plain = Product();
    ASSERT_TRUE(ParseDescription(plain, Json(Element(""))));
    for (const std::string& member :
         {deltas, std::string(R"("deltas": "not a list")"), std::string(R"("deltas": [1, {"a": []}])"),
          std::string(R"("deltas": {"from_version": {"x": 1}})")})
    {
        ProductInfo offered = Product();
        std::string failure;
        EXPECT_TRUE(ParseDescription(offered, Json(Element(member)), failure)) << member << failure;
        EXPECT_EQ(offered.permalink, plain.permalink) << member;
        EXPECT_EQ(offered.latestVersion, plain.latestVersion) << member;
        EXPECT_EQ(offered.size, plain.size) << member;
        EXPECT_EQ(offered.checksum, plain.checksum) << member;
        EXPECT_EQ(offered.components.size(), plain.components.size()) << member;
    }
}

TEST(DescribedDeltas, ReadsTheUsableDeltasAndSaysWhyOthersAreLeftOut)
{
    const std::string good =
        R"({"from_version": "1.0", "permalink": "http://dl/a", "size": 10, "checksum": "c"})";
    const auto read = [](const std::string& members, std::vector<std::string>& refused)
    {
        refused.clear();
        return Korvane::Description::ReadDescribedDeltas(Json(Element(members)), &refused);
    };
    std::vector<std::string> refused;
    auto deltas = read(R"("deltas": [)" + good +
                           R"(, {"from_version": "0.9.1", "permalink": "b", "size": "20", "checksum": "d"}])",
                       refused);
    ASSERT_EQ(deltas.size(), 2u);
    EXPECT_EQ(deltas[0].fromVersion, "1.0");
    EXPECT_EQ(deltas[0].permalink, "http://dl/a");
    EXPECT_EQ(deltas[0].size, 10u);
    EXPECT_EQ(deltas[0].checksum, "c");
    EXPECT_EQ(deltas[1].fromVersion, "0.9.1");
    EXPECT_EQ(deltas[1].size, 20u);
    EXPECT_TRUE(refused.empty());
    EXPECT_TRUE(read("", refused).empty());
    EXPECT_TRUE(refused.empty());

    const struct
    {
        std::string members;
        const char* reason;
    } cases[] = {
        {R"("deltas": "none")", "\"deltas\" is not a list"},
        {R"("deltas": {"a": 1})", "\"deltas\" is not a list"},
        {R"("deltas": [1])", "delta 1 is not an object"},
        {R"("deltas": [{"permalink": "a", "size": 1, "checksum": "c"}])", "delta 1 has no \"from_version\""},
        {R"("deltas": [{"from_version": "1", "permalink": "a", "size": 1, "checksum": "c"}])", "has no \"from_version\" that is a version"},
        {R"("deltas": [{"from_version": "1.0", "from_version": "1.1", "permalink": "a", "size": 1, "checksum": "c"}])", "has no \"from_version\""},
        {R"("deltas": [{"from_version": "1.0", "size": 1, "checksum": "c"}])", "has no \"permalink\""},
        {R"("deltas": [{"from_version": "1.0", "permalink": {"a": "b"}, "size": 1, "checksum": "c"}])", "has no \"permalink\""},
        {R"("deltas": [{"from_version": "1.0", "permalink": "a", "checksum": "c"}])", "has no \"size\""},
        {R"("deltas": [{"from_version": "1.0", "permalink": "a", "size": 0, "checksum": "c"}])", "has no \"size\" that is a whole number of bytes from 1"},
        {R"("deltas": [{"from_version": "1.0", "permalink": "a", "size": -5, "checksum": "c"}])", "has no \"size\""},
        {R"("deltas": [{"from_version": "1.0", "permalink": "a", "size": 1}])", "has no \"checksum\""},
        {R"("deltas": [)" + good + ", " + good + "]", "delta 2 is a second delta from 1.0"},
        {R"("deltas": [)" + good + R"(, {"from_version": "1.0.0", "permalink": "b", "size": 1, "checksum": "c"}])", "delta 2 is a second delta from 1.0.0"},
    };
    for (const auto& item : cases)
    {
        deltas = read(item.members, refused);
        ASSERT_EQ(refused.size(), 1u) << item.members;
        EXPECT_NE(refused[0].find(item.reason), std::string::npos) << item.members << ": " << refused[0];
        // Only the spoiled delta is left out.
        EXPECT_EQ(deltas.size(), std::string(item.reason).find("second") != std::string::npos ? 1u : 0u);
    }
}
