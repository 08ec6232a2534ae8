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
