/*
 * Parses small files from a temporary folder through xml_tools and checks the three outcomes: a
 * tree that can be walked, a plain refusal of a missing or blank file, and a CException naming the
 * file, the parser's message and an excerpt from where it stopped. A rapidxml document points into
 * the text it was parsed from, so each document has a buffer beside it in the same scope.
 */
#include <gtest/gtest.h>

#include "basictools/CException.h"
#include "basictools/xml_tools/xml_tools.h"
#include "support/TestSupport.h"

using Korvane::Test::TempDir;
using Korvane::Test::WriteFile;

TEST(XmlFile, ParsesJoinedLinesAndSkipsAByteOrderMark)
{
    TempDir dir;
    WriteFile(dir / "a.xml",
              "\xEF\xBB\xBF<rootnode a=\"1\">\n  <child>text</child>\n</rootnode>\n");
    rapidxml::xml_document<> document;
    std::vector<char> buffer;
    ASSERT_TRUE(xml_tools::ParseFile(dir / "a.xml", document, buffer, false));
    auto* root = document.first_node("rootnode");
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->first_node("child")->value(), "text");

    rapidxml::xml_document<> again;
    std::vector<char> againBuffer;
    // The std::string on the right makes this compare characters; two char pointers would be
    // compared by address.
    EXPECT_EQ(xml_tools::FindRootNode(dir / "a.xml", again, againBuffer, false)
                  ->first_attribute("a")
                  ->value(),
              std::string("1"));
}

TEST(XmlFile, MissingOrEmptyFilesAreNotDocuments)
{
    TempDir dir;
    // Line breaks alone count as empty: the result is false, as for a missing file, and nothing is
    // thrown.
    WriteFile(dir / "empty.xml", "\n\n");
    rapidxml::xml_document<> document;
    std::vector<char> buffer;
    EXPECT_FALSE(xml_tools::ParseFile(dir / "missing.xml", document, buffer, false));
    EXPECT_FALSE(xml_tools::ParseFile(dir / "empty.xml", document, buffer, false));
    EXPECT_EQ(xml_tools::FindRootNode(dir / "missing.xml", document, buffer, false), nullptr);
}

TEST(XmlFile, MalformedFileThrowsWithFileAndExcerpt)
{
    struct Case
    {
        // The excerpt runs from where the parser stopped through the next '>'. In <a x=1></a> it
        // stops at the 1, which gives "1>"; at the end of the data the excerpt is empty.
        std::string content, message, excerpt;
    };
    const Case cases[] = {
        {"<a><b></a></b>\n", "invalid closing tag name", ">"},
        {"<a x=1></a>\n", "expected ' or \"", "1>"},
        {"<a>\n<b>\n</a>\n", "invalid closing tag name", ">"},
        {"<a><!-- open", "unexpected end of data", ""},
    };
    TempDir dir;
    const std::string path = dir / "bad.xml";
    for (const auto& c : cases)
    {
        WriteFile(path, c.content);
        rapidxml::xml_document<> document;
        std::vector<char> buffer;
        try
        {
            xml_tools::ParseFile(path, document, buffer, false);
            ADD_FAILURE() << "no exception for " << c.content;
        }
        catch (const Korvane::CException& e)
        {
            // The expected text ends before the source line number, which may change.
            const std::string expected = "Failed to parse file: " + path + "\nwith message: \"" +
                                         c.message + "\"\nat location: " + c.excerpt +
                                         "(basictools/xml_tools/xml_tools.cpp:";
            // rfind from position 0 can match only at the start, so 0 means that the message
            // begins with the expected text.
            EXPECT_EQ(std::string(e.what()).rfind(expected, 0), 0u) << e.what();
        }
    }
}

// The parser descends once per element: a file nested past any real one is
// refused before parsing, one nested as deep as the limit still parses.
TEST(XmlFile, NestingBeyondTheLimitIsMalformed)
{
    TempDir dir;
    const std::string path = dir / "deep.plist";
    WriteFile(path, Korvane::Test::ReadFile(Korvane::Test::SourcePath(
                        "tests/fuzz/corpus/property_list/nested_elements.plist")));
    rapidxml::xml_document<> document;
    std::vector<char> buffer;
    try
    {
        xml_tools::ParseFile(path, document, buffer, false);
        ADD_FAILURE() << "no exception";
    }
    catch (const Korvane::CException& e)
    {
        EXPECT_EQ(std::string(e.what()).rfind("Failed to parse file: " + path +
                                                  "\nwith message: \"nesting too deep\"\nat "
                                                  "location: <a>",
                                              0),
                  0u)
            << e.what();
    }

    std::string deepest;
    // Each round opens one level and adds text that must not count as one: brackets in attribute
    // values, in a comment and in CDATA, and a self-closed element. The innermost <e/> sits inside
    // 256 open elements and is still accepted.
    for (int i = 0; i < 256; ++i)
        deepest += "<a x='>' y=\"<b>\"><!-- <c> --><![CDATA[<d>]]><e/>";
    for (int i = 0; i < 256; ++i)
        deepest += "</a>";
    WriteFile(path, "<?xml version=\"1.0\"?><!DOCTYPE plist>" + deepest);
    EXPECT_TRUE(xml_tools::ParseFile(path, document, buffer, false));
    // One more element around the same text makes 257 levels, one over the limit.
    WriteFile(path, "<z>" + deepest + "</z>");
    EXPECT_THROW(xml_tools::ParseFile(path, document, buffer, false), Korvane::CException);
}

TEST(XmlFile, ExcerptStopsAfterAHundredCharacters)
{
    TempDir dir;
    const std::string path = dir / "long.xml";
    // The error is at the first 'y': an attribute value must be quoted.
    WriteFile(path, "<a x=" + std::string(300, 'y') + "></a>\n");
    rapidxml::xml_document<> document;
    std::vector<char> buffer;
    try
    {
        xml_tools::ParseFile(path, document, buffer, false);
        FAIL() << "no exception";
    }
    catch (const Korvane::CException& e)
    {
        const std::string text = e.what();
        const auto at = text.find("at location: ");
        ASSERT_NE(at, std::string::npos);
        // "at location: " is 13 characters long, so the excerpt starts at at + 13 and ends before
        // the last '(', which opens the source location.
        const std::string excerpt = text.substr(at + 13, text.rfind('(') - at - 13);
        EXPECT_EQ(excerpt, std::string(100, 'y')) << text;
    }
}
