#include <gtest/gtest.h>

#include <string>

#include "basictools/JsonReader.h"
#include "packages/PackageReceipt.h"

namespace
{
using namespace Korvane::Packages;

// A product with more files than an outside reply may hold values must still
// be read back, or its next update would be refused for good.
TEST(PackageReceipt, AReceiptOfMoreFilesThanAReplyMayHoldValuesReadsBack)
{
    PackageReceipt receipt;
    receipt.sku = "BIG";
    receipt.version = "2.0";
    const size_t files = Korvane::kMaxJsonValues / 2;
    for (size_t i = 0; i < files; ++i)
        receipt.files.push_back({"Big/file" + std::to_string(i), std::string(64, 'a'), ""});
    receipt.uninstallers.push_back("Big/file0");
    const std::string text = FormatPackageReceipt(receipt);
    ASSERT_LE(text.size(), kMaxReceiptBytes);

    PackageReceipt read;
    std::string error;
    ASSERT_TRUE(ParsePackageReceipt(text, read, error)) << error;
    EXPECT_EQ(read, receipt);
}

// The serial guards against a replayed older release, so it must read back
// exactly, and a receipt from before release records must still read (as 0).
TEST(PackageReceipt, TheReleaseSerialReadsBackAndOlderReceiptsHaveNone)
{
    const std::string before =
        "{\"sku\": \"ACME\", \"version\": \"1.0\", \"files\": [], \"uninstallers\": []}";
    PackageReceipt read;
    std::string error;
    ASSERT_TRUE(ParsePackageReceipt(before, read, error)) << error;
    EXPECT_EQ(read.releaseSerial, 0u);
    EXPECT_EQ(FormatPackageReceipt(read).find("release_serial"), std::string::npos);

    for (const uint64_t serial : {uint64_t{1}, uint64_t{42}, UINT64_MAX})
    {
        read.releaseSerial = serial;
        PackageReceipt again;
        ASSERT_TRUE(ParsePackageReceipt(FormatPackageReceipt(read), again, error)) << error;
        EXPECT_EQ(again, read);
    }
    for (const std::string bad : {"0", "-1", "\"\"", "1.5", "18446744073709551616", "[1]", "{\"a\": 1}"})
    {
        const std::string text = "{\"sku\": \"ACME\", \"version\": \"1.0\", \"release_serial\": " +
                                 bad + ", \"files\": []}";
        EXPECT_FALSE(ParsePackageReceipt(text, read, error)) << bad;
        EXPECT_EQ(error, "the receipt's release_serial is not a whole number from 1") << bad;
    }
    const std::string twice = "{\"sku\": \"ACME\", \"version\": \"1.0\", \"release_serial\": 2, "
                              "\"release_serial\": 3, \"files\": []}";
    EXPECT_FALSE(ParsePackageReceipt(twice, read, error));
}
}  // namespace
