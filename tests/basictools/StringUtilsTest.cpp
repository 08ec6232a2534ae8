#include <gtest/gtest.h>

#include <list>
#include <vector>

#include "basictools/StringUtils.h"

using namespace Korvane;

TEST(ReplaceAll, ReplacesWithoutRescanningInsertedText)
{
    struct Case
    {
        std::string text, from, to, expected;
        bool replaced;
    };
    const Case cases[] = {
        {"/a/./b/./c", "/./", "/", "/a/b/c", true},
        {"aaa", "a", "aa", "aaaaaa", true},
        {"abc", "", "x", "abc", false},
        {"abc", "z", "x", "abc", false},
        {"", "a", "b", "", false},
        {"/./././", "/./", "/", "/./", true},
    };
    for (const auto& c : cases)
    {
        bool replaced = !c.replaced;
        EXPECT_EQ(ReplaceAll(c.text, c.from, c.to, &replaced), c.expected) << c.text;
        EXPECT_EQ(replaced, c.replaced) << c.text;
    }
}

TEST(Join, JoinsRangesOfTexts)
{
    const std::vector<std::string> abc{"A", "B", "C"};
    EXPECT_EQ(stlutils::join(abc.begin(), abc.end(), ";"), "A;B;C");
    EXPECT_EQ(stlutils::join(abc.begin(), abc.begin() + 1, ";"), "A");
    EXPECT_EQ(stlutils::join(abc.begin(), abc.begin(), ";"), "");
    const std::list<std::string> listed{"x", "", "y"};
    EXPECT_EQ(stlutils::join(listed.begin(), listed.end(), ", "), "x, , y");
}

TEST(Join, RejectsAReversedRange)
{
    const std::vector<std::string> abc{"A", "B", "C"};
    try
    {
        stlutils::join(abc.end(), abc.begin(), ";");
        FAIL() << "no exception";
    }
    catch (const std::invalid_argument& e)
    {
        EXPECT_STREQ(e.what(), "stlutils::join : end must be reachable from begin");
    }
}

TEST(QuotedPath, EscapesQuotesAndAmpersands)
{
    EXPECT_EQ(QuotedPath("/tmp/Korvane/a.dmg"), "\"/tmp/Korvane/a.dmg\"");
    EXPECT_EQ(QuotedPath("a\"b&c"), "\"a&\"b&&c\"");
    EXPECT_EQ(QuotedPath(""), "\"\"");
}

// Outside text stays on its line and cannot drive a terminal; everything
// else, backslashes and other languages' letters among it, is kept.
TEST(EscapeControlCharacters, WritesOutEveryControlCharacterAndKeepsTheRest)
{
    struct Case
    {
        std::string text;
        std::string escaped;
    };
    const Case cases[] = {
        {"plain text, a \\ and \xC3\xA9t\xC3\xA9", "plain text, a \\ and \xC3\xA9t\xC3\xA9"},
        {"body\n[LOG] 1 | forged", "body\\n[LOG] 1 | forged"},
        {"a\r\nb\tc", "a\\r\\nb\\tc"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"\x1b[31mred\x07\x7f", "\\x1b[31mred\\x07\\x7f"},
        {"csi \xC2\x9B" "2J and nel \xC2\x85", "csi \\u009b2J and nel \\u0085"},
        {"no-break space \xC2\xA0 stays", "no-break space \xC2\xA0 stays"},
        {"a lone \xC2", "a lone \\xc2"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Korvane::EscapeControlCharacters(c.text), c.escaped) << c.escaped;
}

// A C1 control need not come UTF-8 encoded: a lone 0x9B is the 8-bit CSI and
// 0x85 the 8-bit next line, and a lenient reader takes an overlong or cut
// sequence for the character it spells. Bytes that are not UTF-8 are written
// out; the continuation bytes of real characters, 0x80 to 0x9F among them, stay.
TEST(EscapeControlCharacters, WritesOutBytesThatAreNotUtf8)
{
    struct Case
    {
        std::string text;
        std::string escaped;
    };
    const Case cases[] = {
        {"csi \x9B" "2J", "csi \\x9b2J"},
        {"nel \x85[LOG] forged", "nel \\x85[LOG] forged"},
        {"overlong \xC0\x8A line feed", "overlong \\xc0\\x8a line feed"},
        {"overlong \xE0\x80\x8A line feed", "overlong \\xe0\\x80\\x8a line feed"},
        {"surrogate \xED\xA0\x80", "surrogate \\xed\\xa0\\x80"},
        {"cut \xE2\x82", "cut \\xe2\\x82"},
        {"beyond \xF4\x90\x80\x80", "beyond \\xf4\\x90\\x80\\x80"},
        {"latin-1 caf\xE9", "latin-1 caf\\xe9"},
        // Real characters whose continuation bytes lie in 0x80 to 0x9F.
        {"euro \xE2\x82\xAC, dash \xE2\x80\x94, emoji \xF0\x9F\x98\x80",
         "euro \xE2\x82\xAC, dash \xE2\x80\x94, emoji \xF0\x9F\x98\x80"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Korvane::EscapeControlCharacters(c.text), c.escaped) << c.escaped;
}
