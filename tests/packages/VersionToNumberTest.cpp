#include <gtest/gtest.h>

#include "packages/VersionToNumber.h"

using Korvane::Packages::IsComparableVersion;
using Korvane::Packages::VersionToNumber;

namespace
{
constexpr uint64_t Version(uint64_t a, uint64_t b, uint64_t c = 0, uint64_t d = 0)
{
    return (a << 48) | (b << 32) | (c << 16) | d;
}
}  // namespace

TEST(VersionToNumber, ConvertsEveryFormOfVersionText)
{
    struct Case
    {
        const char* text;
        uint64_t expected;
    };
    const Case cases[] = {
        {"1.2", Version(1, 2)},
        {"2.3.1.4567", Version(2, 3, 1, 4567)},
        {"10.0.1", Version(10, 0, 1)},
        {"1.2.3.4", Version(1, 2, 3, 4)},
        {"1.2.3.4.5", Version(1, 2, 3, 4)},
        {"1.2.3.4.x", Version(1, 2, 3, 4)},
        {"65535.65535.65535.65535", UINT64_MAX},
        {"+1.2", Version(1, 2)},
        {"-1.0", Version(65535, 0)},
        {"1.-2", Version(1, 65534)},
        {"01.002", Version(1, 2)},
        {"0.0", 0},
        {"5", 0},
        {"", 0},
        {"not_installed", 0},
        {"1..2", 0},
        {"1.2.", 0},
        {".1", 0},
        {"1.x", 0},
        {"1.65536", 0},
        {" 1.2", 0},
        {"1.2 ", 0},
        {"1.2b", 0},
        {"+-1.2", 0},
        {"-.2", 0},
        {"1.2.3.99999", 0},
        {" 19723.0", 0},
        {"19723.0", Version(19723, 0)},
        {"-65535.-0", Version(1, 0)},
        {"1.+", 0},
        {"1.-", 0},
        {"1.184467440737095516160000", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VersionToNumber(c.text), c.expected) << '"' << c.text << '"';
}

// Once undefined behaviour inside the conversion of a piece (a server's
// "version", kept in the server_reply fuzz corpus).
TEST(VersionToNumber, FuzzFindingsGiveNoVersion)
{
    EXPECT_EQ(VersionToNumber(" 19723.0"), 0u);
}

TEST(VersionToNumber, ComparesNumericallyNotTextually)
{
    EXPECT_GT(VersionToNumber("1.10"), VersionToNumber("1.9"));
    EXPECT_GT(VersionToNumber("2.0"), VersionToNumber("1.65535.65535.65535"));
    EXPECT_LT(VersionToNumber("0.0"), VersionToNumber("0.0.0.1"));
}

// Where a version comes from outside it must be read whole: parts after the
// fourth, which the comparison ignores, refuse it, and so does any character
// that is not a sign, a digit or a dot.
TEST(IsComparableVersion, HoldsOnlyForVersionsReadWhole)
{
    const struct
    {
        const char* text;
        bool comparable;
    } cases[] = {
        {"1.2", true},
        {"1.2.3", true},
        {"65535.65535.65535.65535", true},
        {"1.2.3.4.5", false},
        {"1.2.3.4.x", false},
        {"1.2.3.4.", false},
        {"1.2.3.0.\n[LOG] forged", false},
        {"1.2\n", false},
        {"1.2\r", false},
        {"0.0", false},
        {"5", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsComparableVersion(c.text), c.comparable) << '"' << c.text << '"';
}
