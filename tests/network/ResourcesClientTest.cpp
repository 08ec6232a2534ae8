/*
 * Runs GetJson and HttpTransfer against a live local server and checks the parsed tree, the state
 * the transfer ends in and the line in the log. The fixture adds a second catalog under the
 * affinity value "beta", so that a request header decides which description comes back. The
 * failure cases share one parameterized test that serves files/reply.json, with or without a
 * fault. There the result false is not enough: a body that arrived whole but cannot be used leaves
 * the state Complete, a refused or oversized one Failed, a cut one Interrupted.
 */
#include <boost/filesystem.hpp>

#include "NetworkTestSupport.h"
#include "basictools/JsonReader.h"
#include "network/ResourcesClient.h"

namespace Korvane::Test
{
namespace
{
using Tools::FaultKind;
using UpdateManager::GetJson;
using UpdateManager::HttpTransfer;
using UpdateManager::TransferState;

class ResourcesClientTest : public ServerFixture
{
protected:
    void SetUp() override
    {
        // Has to come first: folder_ is used from the next line on.
        ServerFixture::SetUp();
        affinityCatalog_ = *folder_ / "beta";
        boost::filesystem::create_directories(affinityCatalog_ + "/soft");
        boost::filesystem::create_directories(affinityCatalog_ + "/files");
        // 14 bytes, the size that the description below gives as text.
        WriteFile(affinityCatalog_ + "/files/beta.dmg", "beta installer");
        WriteFile(affinityCatalog_ + "/soft/ABC.json",
                  R"({"product_sku": "ABC", "version": "3.0-beta", "permalink": "beta.dmg",)"
                  R"( "size": "14", "resources_site_link": "http://example.com/abc"})");
        // The options are handed over at the start, so the second catalog must be complete on disk
        // by then.
        Tools::ServerOptions options;
        options.affinityCatalogs["beta"] = affinityCatalog_;
        StartServer(options);
    }

    // The keys go into the path unescaped: "ABC;NOPE" reaches the server as "ABC%3BNOPE", which
    // the first test checks.
    std::string ApiUrl(const std::string& keys) const
    {
        return server_->BaseUrl() + "/api/resources/soft/" + keys +
               "/mac/latest?architecture=intel";
    }

    std::string affinityCatalog_;
    HttpTransfer transfer_;
    boost::property_tree::ptree tree_;
};

TEST_F(ResourcesClientTest, DescriptionWithServedFileFilledIn)
{
    // NOPE has no description: the reply leaves it out instead of failing, so one element remains.
    ASSERT_TRUE(GetJson(transfer_, ApiUrl("ABC;NOPE"), tree_, {{"X-Request", "1"}}));
    const auto& resources = tree_.get_child("resources");
    ASSERT_EQ(resources.size(), 1u);
    const auto& element = resources.front().second;
    EXPECT_EQ(element.get<std::string>("product_sku"), "ABC");
    // The address, size and MD5 are compared with the served file itself, since the server fills
    // them in.
    EXPECT_EQ(element.get<std::string>("permalink"), FileUrl("setup.dmg"));
    EXPECT_EQ(element.get<uint64_t>("size"), InstallerSize);
    EXPECT_EQ(element.get<std::string>("checksum"), Md5Of(installer_));

    const auto request = server_->Requests().back();
    EXPECT_EQ(request.uri, "/api/resources/soft/ABC%3BNOPE/mac/latest?architecture=intel");
    EXPECT_EQ(request.Header("X-Request"), "1");
}

TEST_F(ResourcesClientTest, AffinityHeaderSelectsTheSecondCatalog)
{
    // Both catalogs describe ABC; the version tells them apart, "3.0-beta" here and "2.1" in the
    // main one.
    ASSERT_TRUE(GetJson(transfer_, ApiUrl("ABC"), tree_, {{"Kor-Affinity", "beta"}}));
    const auto& element = tree_.get_child("resources").front().second;
    EXPECT_EQ(element.get<std::string>("version"), "3.0-beta");
    const std::string permalink = element.get<std::string>("permalink");
    EXPECT_EQ(permalink, server_->BaseUrl() + "/affinity/beta/files/beta.dmg");
    EXPECT_EQ(element.get<std::string>("size"), "14");

    // Fetched without the affinity header: the address alone has to lead to the second catalog's
    // file.
    HttpTransfer download;
    download.Open(permalink, {});
    std::ostringstream body;
    download.ReadBody(body);
    EXPECT_EQ(body.str(), "beta installer");
}

TEST_F(ResourcesClientTest, UnknownAffinityUsesTheMainCatalog)
{
    ASSERT_TRUE(GetJson(transfer_, ApiUrl("ABC"), tree_, {{"Kor-Affinity", "gamma"}}));
    // Array elements have empty keys in a property tree, so the empty step between the two dots
    // enters the first element.
    EXPECT_EQ(tree_.get<std::string>("resources..version"), "2.1");
}

TEST_F(ResourcesClientTest, BodyWithoutContentLengthIsReadToTheEnd)
{
    WriteFile(CatalogFile("files/reply.json"), R"({"resources": []})");
    AddFault("reply.json", FaultKind::NoLength);
    EXPECT_TRUE(GetJson(transfer_, FileUrl("reply.json"), tree_, {}));
    // An empty array still leaves a "resources" child in the tree, so the count is 1.
    EXPECT_TRUE(tree_.count("resources"));
}

// One reply that GetJson must refuse, with the traces it has to leave.
struct FailureCase
{
    std::string name;
    std::string content;  // of files/reply.json
    // Without a fault the content is served as it is and faultValue is not used.
    std::optional<Tools::FaultKind> fault;
    int64_t faultValue;
    TransferState state;
    // Any part of the log. A line break inside a message is expected there as a backslash and an
    // n, hence the "\\n" in the rows.
    std::string logLine;
};

// Found by GoogleTest through the argument's type; it keeps contents of several megabytes out of
// the test output.
void PrintTo(const FailureCase& c, std::ostream* out)
{
    *out << c.name;
}

class ResourcesClientFailureTest : public ResourcesClientTest,
                                   public ::testing::WithParamInterface<FailureCase>
{
};

TEST_P(ResourcesClientFailureTest, ReportsFalseWithItsLine)
{
    const auto& failure = GetParam();
    WriteFile(CatalogFile("files/reply.json"), failure.content);
    if (failure.fault)
        AddFault("reply.json", *failure.fault, failure.faultValue);
    EXPECT_FALSE(GetJson(transfer_, FileUrl("reply.json"), tree_, {}));
    EXPECT_EQ(transfer_.State(), failure.state);
    EXPECT_TRUE(log_->Contains(failure.logLine)) << log_->Text();
    if (failure.state == TransferState::Failed)
    {
        // That line belongs to an interrupted transfer; a failed one is logged with its own cause
        // only.
        EXPECT_FALSE(log_->Contains("Failed to get resources"));
    }
    // A reply is read no further than the limit, give or take one chunk.
    EXPECT_LE(transfer_.BytesRead(), static_cast<int64_t>(kMaxJsonBytes + HttpTransfer::ChunkSize));
}

// Read during static initialization, before main and whichever tests are selected.
const std::string kDeeplyNested =
    ReadFile(SourcePath("tests/fuzz/corpus/server_reply/nested_arrays.json"));
// Valid JSON, so that only its size can make it fail; twice the limit, so
// that reading it to its end would show.
const std::string kOversized =
    "{\"resources\": [], \"pad\": \"" + std::string(2 * kMaxJsonBytes, 'p') + "\"}";

// Small values and keys, each costing the tree far more than its bytes.
std::string ArrayOfZeros(size_t bytes)
{
    // The result stays below the given size (from 4 bytes up): for 10 the text grows 2, 4, 6, 8,
    // and the bracket makes it 9 bytes with four zeros.
    std::string text = "[0";
    while (text.size() + 3 < bytes)
        text += ",0";
    return text + "]";
}
std::string ObjectOfKeys(size_t keys)
{
    // Numbered keys are all different: two of them give {"k0":0,"k1":0}.
    std::string text = "{";
    for (size_t i = 0; i < keys; ++i)
        text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    return text + "}";
}
// Just under the byte limit, so that only the count can stop it: about two million zeros against
// 100000 allowed values.
const std::string kManyValues = ArrayOfZeros(kMaxJsonBytes - 16);
// About 1.1 MB, far from the byte limit. The members number exactly 100000, so more than their
// zeros must count to pass it.
const std::string kManyKeys = ObjectOfKeys(100000);

// Valid JSON and longer than the 10000 bytes after which CutShort drops the connection, so the cut
// is its only defect.
const std::string kLongJson = "{\"resources\": [\"" + std::string(40000, 'a') + "\"]}";

// NotFound has a valid body, so only its status can fail it. The oversized text comes with and
// without a length, because without one its size shows only while it is read. The names become
// parts of test names and must be unique, of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResourcesClientFailureTest,
    ::testing::Values(
        FailureCase{"EmptyBody", "", std::nullopt, 0, TransferState::Complete,
                    "Invalid json format Response: "},
        FailureCase{"NotJson", "<html>", std::nullopt, 0, TransferState::Complete,
                    "Received:\\n<html>"},
        FailureCase{"NotFound", "{}", Tools::FaultKind::Status, 404, TransferState::Failed,
                    "Request /files/reply.json failed,\\n  response:\\nHTTP/1.1 404"},
        FailureCase{"NestedTooDeep", kDeeplyNested, std::nullopt, 0, TransferState::Complete,
                    "Resources response beyond the bounds of a reply: <unspecified file>(1): "
                    "nesting too deep"},
        FailureCase{"TooManyValues", kManyValues, std::nullopt, 0, TransferState::Complete,
                    "Resources response beyond the bounds of a reply: <unspecified file>(1): "
                    "more than 100000 values"},
        FailureCase{"TooManyKeys", kManyKeys, std::nullopt, 0, TransferState::Complete,
                    "Resources response beyond the bounds of a reply: <unspecified file>(1): "
                    "more than 100000 values"},
        FailureCase{"Oversized", kOversized, std::nullopt, 0, TransferState::Failed,
                    "Resources response larger than 4194304 bytes"},
        FailureCase{"OversizedWithoutLength", kOversized, Tools::FaultKind::NoLength, 0,
                    TransferState::Failed, "Resources response larger than 4194304 bytes"},
        FailureCase{"CutShort", kLongJson, Tools::FaultKind::DropAfter, 10000,
                    TransferState::Interrupted,
                    "Failed to get resources, connection interrupted."}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace Korvane::Test
