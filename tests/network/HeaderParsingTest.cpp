#include <gtest/gtest.h>

#include <ostream>

#include "network/HttpHeaders.h"
#include "resources-server/RangeHeader.h"

namespace Korvane::Test
{
namespace
{
using UpdateManager::RangeTotal;

struct TotalCase
{
    const char* value;
    RangeTotal read;
    int64_t total;
};

void PrintTo(const TotalCase& c, std::ostream* out)
{
    *out << c.value;
}

class ContentRangeTotalTest : public ::testing::TestWithParam<TotalCase>
{
};

// Only the digits right after the last "/" count, and only as far as a
// signed length reaches; the resume offset is subtracted from the total.
TEST_P(ContentRangeTotalTest, ReadsLeadingDigitsAfterTheLastSlash)
{
    int64_t total = -1;
    EXPECT_EQ(UpdateManager::ContentRangeTotal(GetParam().value, total), GetParam().read);
    if (GetParam().read == RangeTotal::Read)
    {
        EXPECT_EQ(total, GetParam().total);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ContentRangeTotalTest,
    ::testing::Values(TotalCase{"bytes */1000", RangeTotal::Read, 1000},
                      TotalCase{"bytes 0-9/1000", RangeTotal::Read, 1000},
                      TotalCase{"bytes */12abc", RangeTotal::Read, 12},
                      TotalCase{"bytes */9223372036854775807", RangeTotal::Read, INT64_MAX},
                      TotalCase{"bytes */9223372036854775808", RangeTotal::Unreadable, 0},
                      TotalCase{"bytes */184467440737095516160", RangeTotal::Unreadable, 0},
                      TotalCase{"bytes */-1", RangeTotal::Unreadable, 0},
                      TotalCase{"bytes */", RangeTotal::Unreadable, 0},
                      TotalCase{"bytes 0-9", RangeTotal::Absent, 0}));

struct ExtensionCase
{
    const char* text;
    const char* extension;
};

void PrintTo(const ExtensionCase& c, std::ostream* out)
{
    *out << c.text;
}

class DispositionExtensionTest : public ::testing::TestWithParam<ExtensionCase>
{
};

// The announced name decides between installer kinds; a path in front of it
// (which a server may send, and which is never used) cannot lend its dots.
TEST_P(DispositionExtensionTest, ExtensionOfTheAnnouncedFileName)
{
    EXPECT_EQ(UpdateManager::DispositionExtension(GetParam().text), GetParam().extension);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DispositionExtensionTest,
    ::testing::Values(ExtensionCase{"attachment; filename=X.pkg", ".pkg"},
                      ExtensionCase{"attachment;filename=\"a.tar.gz\"", ".gz"},
                      ExtensionCase{"inline; name=x.zip; filename=X", ""},
                      ExtensionCase{"attachment; filename=dir/setup.pkg", ".pkg"},
                      ExtensionCase{"attachment; filename=../dir.d/setup", ""},
                      // the field of the fuzz corpus's headers/disposition_with_a_path.http
                      ExtensionCase{"filename=./", ""},
                      ExtensionCase{"attachment; filename=\"C:\\dir.d\\setup\"", ""},
                      ExtensionCase{"attachment", ""}));

class PathExtensionTest : public ::testing::TestWithParam<ExtensionCase>
{
};

TEST_P(PathExtensionTest, ExtensionOfTheLastSegment)
{
    EXPECT_EQ(UpdateManager::PathExtension(GetParam().text), GetParam().extension);
}

INSTANTIATE_TEST_SUITE_P(Cases, PathExtensionTest,
                         ::testing::Values(ExtensionCase{"/files/setup.dmg", ".dmg"},
                                           ExtensionCase{"/files/v1.2/", ".2"},
                                           ExtensionCase{"/files/..", ""}, ExtensionCase{"/", ""}));

struct RangeCase
{
    const char* header;
    uint64_t size;
    bool parsed;
    uint64_t first;
    uint64_t last;
};

void PrintTo(const RangeCase& c, std::ostream* out)
{
    *out << c.header << " of " << c.size;
}

class RangeHeaderTest : public ::testing::TestWithParam<RangeCase>
{
};

// A range the resources server does not understand is ignored and the whole
// file sent with 200; a sign is no digit, so "0--1" is not "from 0 to the end".
TEST_P(RangeHeaderTest, ServerReadsOnlyPlainByteRanges)
{
    uint64_t first = 7;
    uint64_t last = 7;
    ASSERT_EQ(Tools::ParseRange(GetParam().header, GetParam().size, first, last),
              GetParam().parsed);
    if (!GetParam().parsed)
        return;
    EXPECT_EQ(first, GetParam().first);
    EXPECT_EQ(last, GetParam().last);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RangeHeaderTest,
    ::testing::Values(
        RangeCase{"bytes=0-99", 1000, true, 0, 99}, RangeCase{"bytes=100-", 1000, true, 100, 999},
        RangeCase{"bytes=900-5000", 1000, true, 900, 999},
        RangeCase{"bytes=-500", 1000, true, 500, 999}, RangeCase{"bytes=-5000", 1000, true, 0, 999},
        RangeCase{"bytes=2000-", 1000, true, 2000, 999}, RangeCase{"bytes=5-3", 1000, false, 0, 0},
        RangeCase{"bytes=0-1,5-6", 1000, false, 0, 0}, RangeCase{"items=0-1", 1000, false, 0, 0},
        RangeCase{"bytes=0--1", 1000, false, 0, 0}, RangeCase{"bytes=--1", 1000, false, 0, 0},
        // headers/range_with_a_sign.http
        RangeCase{"bytes=--3", 1000, false, 0, 0}, RangeCase{"bytes=+1-5", 1000, false, 0, 0},
        RangeCase{"bytes=-+5", 1000, false, 0, 0}));

}  // namespace
}  // namespace Korvane::Test
