/*
 * Checks that ExpandPathMacros replaces the path tokens it knows and copies all other text
 * unchanged. Each test fixes HOME through ScopedHome first, since the result for <user> depends on
 * it.
 */
#include <gtest/gtest.h>

#include "ScannerFixtures.h"
#include "scanner/PathMacros.h"

namespace Korvane::UpdateManager
{
namespace
{

using Korvane::Test::ScopedHome;

TEST(PathMacrosTest, ReplacesKnownTokensAndLeavesTheRest)
{
    ScopedHome home(std::string("/home/tester"));
    struct Case
    {
        const char* text;
        const char* expected;
    };
    // Inserted folders end in a slash, so "<user><data>" has a double one. In "<<user>" the first
    // bracket opens a name that is not known, so the whole text stays.
    const Case cases[] = {
        {"<user>Library/Preferences/x.plist", "/home/tester/Library/Preferences/x.plist"},
        {"<data>Korvane/app.json", "/Library/Korvane/app.json"},
        {"<pf86>a<pf64>b", "ab"},
        {"<user><data>", "/home/tester//Library/"},
        {"<other>/x", "<other>/x"},
        {"<USER>x", "<USER>x"},
        {"keep <user", "keep <user"},
        {"<user>a<b", "/home/tester/a<b"},
        {"<<user>", "<<user>"},
        {"<x><user>", "<x>/home/tester/"},
        {"", ""},
        {"no macros here", "no macros here"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ExpandPathMacros(c.text), c.expected) << c.text;
}

TEST(PathMacrosTest, InsertedTextIsNotExpandedAgain)
{
    // A second pass over the result would turn the <data> inside HOME into a folder.
    ScopedHome home(std::string("/h<data>"));
    EXPECT_EQ(ExpandPathMacros("<user>x"), "/h<data>/x");
}

TEST(PathMacrosTest, UserStaysTildeWithoutHome)
{
    ScopedHome home(std::nullopt);
    EXPECT_EQ(ExpandPathMacros("<user>Apps/X.app"), "~/Apps/X.app");
}

}  // namespace
}  // namespace Korvane::UpdateManager
