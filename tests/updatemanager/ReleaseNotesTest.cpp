/*
 * Checks how ParseDescription turns the release notes in a product description into an HTML page
 * and a file URL. Each test points the process-wide resources folder at a place of its own, parses
 * a small property tree into a ProductInfo, then looks at the page on disk and at releaseNotesUrl.
 * The folder has to be set before the parse, which reads it to decide where the page goes. Failing
 * to write a page only empties the URL, while notes that are not valid UTF-8 fail the whole parse.
 */
#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/ptree.hpp>

#include "basictools/Resources.h"
#include "support/TestSupport.h"
#include "updatemanager/DescriptionParser.h"

using namespace Korvane::UpdateManager;
using Korvane::Test::ReadFile;
using Korvane::Test::TempDir;
namespace pt = boost::property_tree;

namespace
{
// Pages are compared byte for byte, so the spaces before some of the line breaks count. The block
// ends without a line break; the tests add the two that separate it from the notes.
const char kStyle[] =
    "<style type=\"text/css\"> \n"
    "h1, h2, h3, ul, li,html,p{font-family:Arial, Helvetica, sans-serif; } \n"
    "li{font-size:18px;} \n"
    "h3{font-size:20px;}\n"
    "html{background-color:#f7f7f7;}\n"
    "p{font-size:18px;}\n"
    "</style>";

pt::ptree Element(const std::string& notes)
{
    pt::ptree element;
    element.put("product_sku", "X");
    element.put("name", "X");
    element.put("permalink", "http://dl/x.dmg");
    element.put("version", "1.0");
    element.put("resources_site_link", "http://site");
    element.put("release_notes_html", notes);
    return element;
}

// Type "soft" and key "X" make up the page name the tests look for, soft_X.html.
ProductInfo Product()
{
    ProductInfo product;
    product.record = ProductRecord({"X", "soft"}, "", "0.0");
    return product;
}

// Each test sets the process-wide resources folder and puts it back.
class ReleaseNotesTest : public ::testing::Test
{
protected:
    void UseResourcesFolder(const std::string& folder)
    {
        Korvane::Resources::GetInstance()->SetResourcesFolder(folder);
    }
    // GoogleTest calls this even after a failed ASSERT, and before dir_ is destroyed, so no later
    // test inherits a folder that is gone.
    void TearDown() override { UseResourcesFolder(""); }

    TempDir dir_;
};
}  // namespace

TEST_F(ReleaseNotesTest, WritesStyleBlockAndPlainQuotedNotes)
{
    UseResourcesFolder(dir_.Path() + "/");
    ProductInfo product = Product();
    // The curly quotes, three bytes each, must come out as plain ASCII quotes, while the two-byte
    // é passes through unchanged.
    const std::string notes =
        "<p>\xE2\x80\x9Cquoted\xE2\x80\x9D and \xE2\x80\x98single\xE2\x80\x99 caf\xC3\xA9</p>";
    ASSERT_TRUE(ParseDescription(product, Element(notes)));

    const std::string page = dir_ / "temp/soft_X.html";
    EXPECT_EQ(ReadFile(page),
              std::string(kStyle) + "\n\n<p>\"quoted\" and 'single' caf\xC3\xA9</p>");
    EXPECT_EQ(product.releaseNotesUrl, "file://" + page);
}

TEST_F(ReleaseNotesTest, UrlIsPercentEncodedButKeepsSlashes)
{
    // The folder keeps its raw name on disk; only the URL is encoded, byte by byte: é becomes
    // %C3%A9, the space %20, the brackets %5B and %5D, and the exclamation mark %21.
    const std::string folder = dir_ / "r\xC3\xA9s [1]!";
    boost::filesystem::create_directory(folder);
    UseResourcesFolder(folder + "/");
    ProductInfo product = Product();
    ASSERT_TRUE(ParseDescription(product, Element("notes")));
    EXPECT_TRUE(boost::filesystem::exists(folder + "/temp/soft_X.html"));
    EXPECT_EQ(product.releaseNotesUrl,
              "file://" + dir_.Path() + "/r%C3%A9s%20%5B1%5D%21/temp/soft_X.html");
}

TEST_F(ReleaseNotesTest, RelativeResourcesFolderGivesAnAbsoluteUrl)
{
    const auto previous = boost::filesystem::current_path();
    boost::filesystem::current_path(dir_.Path());
    boost::filesystem::create_directory("res");
    UseResourcesFolder("res/");
    ProductInfo product = Product();
    const bool parsed = ParseDescription(product, Element("n"));
    // The working directory belongs to the whole process, so it is put back before the ASSERT,
    // which would leave the test early on failure.
    boost::filesystem::current_path(previous);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(product.releaseNotesUrl, "file://" + dir_.Path() + "/res/temp/soft_X.html");
}

TEST_F(ReleaseNotesTest, SecondParseReplacesThePage)
{
    UseResourcesFolder(dir_.Path() + "/");
    ProductInfo product = Product();
    // The first notes are longer on purpose: overwriting without truncating would leave "second
    // longer notes" in the page.
    ASSERT_TRUE(ParseDescription(product, Element("first, longer notes")));
    ASSERT_TRUE(ParseDescription(product, Element("second")));
    EXPECT_EQ(ReadFile(dir_ / "temp/soft_X.html"), std::string(kStyle) + "\n\nsecond");

    // Empty notes still parse, but the URL left by the previous parse must go.
    ASSERT_TRUE(ParseDescription(product, Element("")));
    EXPECT_EQ(product.releaseNotesUrl, "");
}

TEST_F(ReleaseNotesTest, NothingIsWrittenWithoutAResourcesFolder)
{
    UseResourcesFolder("");
    ProductInfo product = Product();
    // Starts with an old URL to show that it is cleared, not merely left unset.
    product.releaseNotesUrl = "file:///old";
    ASSERT_TRUE(ParseDescription(product, Element("notes")));
    EXPECT_EQ(product.releaseNotesUrl, "");
    // With an empty folder name the page path would become relative, so the working directory is
    // where a stray page would turn up.
    EXPECT_FALSE(boost::filesystem::exists("temp/soft_X.html"));
}

TEST_F(ReleaseNotesTest, UnwritablePlaceLeavesTheUrlEmpty)
{
    UseResourcesFolder(dir_ / "missing/");
    ProductInfo product = Product();
    ASSERT_TRUE(ParseDescription(product, Element("notes")));
    EXPECT_EQ(product.releaseNotesUrl, "");
    EXPECT_FALSE(boost::filesystem::exists(dir_ / "missing"));

    // "temp" taken by a regular file: the folder cannot be made.
    Korvane::Test::WriteFile(dir_ / "temp", "");
    UseResourcesFolder(dir_.Path() + "/");
    ASSERT_TRUE(ParseDescription(product, Element("notes")));
    EXPECT_EQ(product.releaseNotesUrl, "");
    EXPECT_EQ(product.latestVersion, "1.0");
}

TEST_F(ReleaseNotesTest, InvalidUtf8FailsTheParseBeforeAnythingIsStored)
{
    UseResourcesFolder(dir_.Path() + "/");
    // In order: a lead byte with nothing after it, a byte UTF-8 never uses, an overlong slash, the
    // surrogate U+D800, U+110000 just past the last code point, and a three-byte sequence cut
    // short.
    const char* invalid[] = {"\xC3",       "a\xFF", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                             "ok \xE2\x80"};
    for (const char* notes : invalid)
    {
        ProductInfo product = Product();
        EXPECT_FALSE(ParseDescription(product, Element(notes))) << notes;
        EXPECT_EQ(product.latestVersion, "");
        EXPECT_FALSE(boost::filesystem::exists(dir_ / "temp/soft_X.html"));
    }
}
