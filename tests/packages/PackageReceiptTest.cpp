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

// A receipt keeps the serial of the release record it was installed by; one
// written before records existed has none and reads as serial 0, so that an
// installed product can still be updated.
TEST(PackageReceipt, TheReleaseSerialIsKeptAndAnOldReceiptReadsAsSerialZero)
{
    const std::string old = R"({
    "sku": "OLD",
    "version": "1.0",
    "files": [
        {"path": "opt/old/a", "sha256": ")" +
                            std::string(64, 'a') + R"("}
    ],
    "uninstallers": []
}
)";
    PackageReceipt read;
    std::string error;
    ASSERT_TRUE(ParsePackageReceipt(old, read, error)) << error;
    EXPECT_EQ(read.releaseSerial, 0u);
    EXPECT_EQ(FormatPackageReceipt(read), old) << "an old receipt is written as it was";

    read.releaseSerial = 18446744073709551615u;
    const std::string text = FormatPackageReceipt(read);
    EXPECT_NE(text.find("\"release_serial\": 18446744073709551615,"), std::string::npos) << text;
    PackageReceipt again;
    ASSERT_TRUE(ParsePackageReceipt(text, again, error)) << error;
    EXPECT_EQ(again, read);

    const std::string spoiled[] = {"-1",   "\"7\"x",    "18446744073709551616", "1.5", "[]",
                                   "\"\"", "{\"a\": 1}"};
    for (const auto& serial : spoiled)
    {
        SCOPED_TRACE(serial);
        std::string bad = text;
        bad.replace(bad.find("18446744073709551615"), 20, serial);
        EXPECT_FALSE(ParsePackageReceipt(bad, again, error));
    }
    std::string twice = text;
    twice.insert(twice.find("\"files\""), "\"release_serial\": 3,\n    ");
    EXPECT_FALSE(ParsePackageReceipt(twice, again, error));
    EXPECT_NE(error.find("release serial"), std::string::npos) << error;
}
}  // namespace
