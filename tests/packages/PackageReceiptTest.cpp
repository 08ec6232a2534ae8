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
}  // namespace
