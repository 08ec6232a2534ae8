/*
 * Tests the resources server over real HTTP, as an object inside the test process, and its command
 * line as a separate program. Unusable catalogs must be refused in the same words by the
 * constructor, the program and its export command. The fixtures write descriptions and files first
 * and then start the server, while release records and faults may change as it runs. Requests go
 * out in two ways: through HttpTransfer, whose state tells success from failure, and through
 * Fetch, which gives the exact status, content type and body.
 */
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>

#include <functional>
#include <sstream>

#include "NetworkTestSupport.h"
#include "network/HttpTransfer.h"
#include "packages/ReleaseRecord.h"
#include "support/Requirements.h"

namespace Korvane::Test
{
namespace
{
using UpdateManager::HttpTransfer;
using UpdateManager::TransferState;

// RunProcess is given this path twice: as the program to run and as the first element of its
// arguments, argv[0].
std::string ServerProgram()
{
    return BuildPath("tools/resources-server/resources-server");
}

// A catalog that must be refused. The message is looked for as a part of the exception's text and
// of the program's error output, so it need not be the whole line.
struct BadCatalogCase
{
    std::string name;
    std::string description;  // of soft/ABC.json; empty: no catalog folder at all
    std::string message;
};

// Makes GoogleTest print the case's name instead of the bytes of the struct.
void PrintTo(const BadCatalogCase& c, std::ostream* out)
{
    *out << c.name;
}

// Built without the server fixture, because in these cases no server may come up.
class BadCatalogTest : public ::testing::TestWithParam<BadCatalogCase>
{
};

TEST_P(BadCatalogTest, IsRefusedWithAClearMessage)
{
    TempDir folder("kn");
    const std::string catalog = folder / "catalog";
    // With an empty description the catalog folder is never created, which is the NoFolder case.
    if (!GetParam().description.empty())
    {
        boost::filesystem::create_directories(catalog + "/soft");
        WriteFile(catalog + "/soft/ABC.json", GetParam().description);
    }
    Tools::ServerOptions options;
    options.catalog = catalog;
    try
    {
        // The constructor itself has to refuse the catalog. If it does not, FAIL returns from the
        // test at once and the two program runs below are skipped.
        Tools::ResourcesServer server(options);
        FAIL() << "the catalog was accepted";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_NE(std::string(error.what()).find(GetParam().message), std::string::npos)
            << error.what();
    }

    // The same folder given to the program: the refusal becomes exit status 1 and a text on the
    // error output. Wrong usage exits with 2 instead, as the program's own test below checks.
    const auto result = RunProcess(ServerProgram(), {ServerProgram(), "--catalog", catalog});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(result.err.find(GetParam().message), std::string::npos) << result.err;

    // An export refuses it with the same words and writes nothing.
    const std::string output = folder / "export";
    const auto exported = RunProcess(ServerProgram(), {ServerProgram(), "export", catalog, output,
                                                       "--base-url", "http://127.0.0.1:8080"});
    EXPECT_EQ(exported.exitStatus, 1);
    EXPECT_NE(exported.err.find(GetParam().message), std::string::npos) << exported.err;
    // The output folder must not even be created, so the catalog has to be judged before the
    // export starts to write.
    EXPECT_FALSE(boost::filesystem::exists(output));
}

// In the two delta rows the image has a full http address and so needs no file in the catalog;
// only the delta can be the reason for the refusal. MissingFile, in contrast, gives a bare file
// name, which must exist.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadCatalogTest,
    ::testing::Values(
        BadCatalogCase{"NoFolder", "", "does not exist"},
        BadCatalogCase{"NotJson", "{\"product_sku\": ", "ABC.json is not JSON"},
        BadCatalogCase{"NotAnObject", "\"text\"", "ABC.json is not a JSON object"},
        BadCatalogCase{"NoPermalink", "{\"product_sku\": \"ABC\"}", "has no \"permalink\""},
        BadCatalogCase{"MissingFile", "{\"permalink\": \"gone.dmg\"}", "names no file"},
        BadCatalogCase{"MissingDelta",
                       "{\"permalink\": \"http://dl.example/a.dmg\", \"deltas\": "
                       "[{\"from_version\": \"1.0\", \"permalink\": \"gone.delta.pkg\"}]}",
                       "permalink \"gone.delta.pkg\" names no file"},
        BadCatalogCase{"DeltaWithoutPermalink",
                       "{\"permalink\": \"http://dl.example/a.dmg\", \"deltas\": "
                       "[{\"from_version\": \"1.0\"}]}",
                       "has no \"permalink\""}),
    [](const auto& info) { return info.param.name; });

// Help is a success and goes to the standard output; wrong usage exits with 2 and explains itself
// on the error output.
TEST(ResourcesServerProgram, HelpAndUsageErrors)
{
    const auto help = RunProcess(ServerProgram(), {ServerProgram(), "--help"});
    EXPECT_EQ(help.exitStatus, 0);
    for (const char* text : {"--catalog DIR", "--affinity VALUE=DIR", "--fault", "Kor-Affinity",
                             "DIR/TYPE/KEY.json", "/control/fault"})
        EXPECT_NE(help.out.find(text), std::string::npos) << text;

    const auto missing = RunProcess(ServerProgram(), {ServerProgram()});
    EXPECT_EQ(missing.exitStatus, 2);
    EXPECT_NE(missing.err.find("--catalog DIR is required"), std::string::npos);

    // Status 2, not the 1 of an unusable catalog: the fault's text is judged before folder "x"
    // matters.
    const auto badFault = RunProcess(
        ServerProgram(), {ServerProgram(), "--catalog", "x", "--fault", "setup.dmg:explode"});
    EXPECT_EQ(badFault.exitStatus, 2);
    EXPECT_NE(badFault.err.find("unknown fault kind \"explode\""), std::string::npos);
}

// The form is FILE:KIND, then an optional =VALUE and an optional :COUNT. Each row gives one text
// and either the fault it must yield or its refusal.
TEST(FaultParsing, FlagsTable)
{
    struct Case
    {
        std::string text;
        // When false, the three expectations after it are placeholders that are not compared.
        bool valid;
        Tools::FaultKind kind;
        int64_t value;
        // 1 when the text gives no count; a written 0 is accepted and kept as 0.
        int count;
    };
    // "a.dmg:ignore-range:3" has no value, so value is 0 and count 3, while "a.dmg:drop=100" gives
    // value 100 and count 1. Drop and drip are refused without a value, endless is not. The
    // largest int, 2147483647, still passes as a count, and a status has to lie between 100 and
    // 999.
    const Case cases[] = {
        {"a.dmg:drop=100", true, Tools::FaultKind::DropAfter, 100, 1},
        {"a.dmg:ignore-range:3", true, Tools::FaultKind::IgnoreRange, 0, 3},
        {"a.dmg:status=503:0", true, Tools::FaultKind::Status, 503, 0},
        {"a.dmg:drop", false, {}, 0, 0},
        {"a.dmg:throttle=-5", false, {}, 0, 0},
        {":stall=5", false, {}, 0, 0},
        {"a.dmg", false, {}, 0, 0},
        {ReadFile(SourcePath("tests/fuzz/corpus/resources_server_faults/count_beyond_int.txt")),
         false,
         {},
         0,
         0},
        {ReadFile(SourcePath("tests/fuzz/corpus/resources_server_faults/count_wraps_to_zero.txt")),
         false,
         {},
         0,
         0},
        {"a.dmg:status=503:2147483647", true, Tools::FaultKind::Status, 503, 2147483647},
        // A status line has three digits; a larger number would be cut down
        // to some other status on its way into the response.
        {ReadFile(SourcePath(
             "tests/fuzz/corpus/resources_server_faults/status_beyond_a_status_line.txt")),
         false,
         {},
         0,
         0},
        {"a.dmg:status=99", false, {}, 0, 0},
        {"a.dmg:status=1000", false, {}, 0, 0},
        {"a.dmg:status=100", true, Tools::FaultKind::Status, 100, 1},
        {"a.dmg:endless", true, Tools::FaultKind::Endless, 0, 1},
        {"a.dmg:drip=250:0", true, Tools::FaultKind::Drip, 250, 0},
        {"a.dmg:drip", false, {}, 0, 0},
    };
    for (const auto& testCase : cases)
    {
        // New for every row, so that nothing parsed from an earlier row can satisfy a check.
        std::string file, error;
        Tools::Fault fault;
        // An ASSERT, because after a wrong verdict the fields compared below would mean nothing.
        ASSERT_EQ(Tools::ParseFault(testCase.text, file, fault, error), testCase.valid)
            << testCase.text;
        if (!testCase.valid)
        {
            // A refusal has to say why; the wording is left open here.
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(file, "a.dmg");
        EXPECT_EQ(fault.kind, testCase.kind);
        EXPECT_EQ(fault.value, testCase.value);
        EXPECT_EQ(fault.count, testCase.count);
    }
}

// Starts the server on the fixture's catalog as it stands. Tests that first need another
// description or other options use ServerFixture directly and call StartServer themselves.
class ResourcesServerTest : public ServerFixture
{
protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        StartServer();
    }

    // Returns the body and leaves the outcome in transfer_. The one transfer serves all calls, so
    // its State() has to be checked before the next Get.
    std::string Get(const std::string& path)
    {
        return FetchBody(transfer_, server_->BaseUrl() + path);
    }

    HttpTransfer transfer_;
};

TEST_F(ResourcesServerTest, ControlEndpointSetsFaultsAndShowsRequests)
{
    // With count=2 the next two requests for the file are answered with 503 and the third gets the
    // file again.
    Get("/control/fault?file=setup.dmg&kind=status&value=503&count=2");
    EXPECT_EQ(transfer_.State(), TransferState::Complete);
    for (int i = 0; i < 2; ++i)
    {
        Get("/files/setup.dmg");
        EXPECT_EQ(transfer_.State(), TransferState::Failed);
    }
    EXPECT_EQ(Get("/files/setup.dmg"), installer_);

    std::istringstream json(Get("/control/requests"));
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(json, tree);
    const auto& requests = tree.get_child("requests");
    // Two refused requests and one answered. The calls to /control/ are not listed, otherwise
    // there would be more than three and the first would not be for the file.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests.front().second.get<std::string>("uri"), "/files/setup.dmg");
    EXPECT_EQ(requests.front().second.get<std::string>("method"), "GET");

    // An unknown kind is answered with an error status, which the transfer reports as Failed.
    Get("/control/fault?file=setup.dmg&kind=bogus");
    EXPECT_EQ(transfer_.State(), TransferState::Failed);
}

TEST_F(ResourcesServerTest, FileNamesCannotLeaveTheFilesFolder)
{
    // A real file outside the catalog's files folder, so that the paths below are not merely
    // made-up names.
    WriteFile(*folder_ / "secret.txt", "secret");
    // Three spellings of the same climb: plain, with escaped dots, and with escaped slashes. The
    // last has no separator between its steps until it is decoded, so a check of the undecoded
    // path would not see them.
    for (const char* path : {"/files/../../secret.txt", "/files/%2E%2E/%2E%2E/secret.txt",
                             "/files/..%2F..%2Fsecret.txt"})
    {
        Get(path);
        EXPECT_EQ(transfer_.State(), TransferState::Failed) << path;
    }
}

// A delta the entry lists is served as a file of the catalog, at an address
// of the server's that the reply gives, with its size and MD5 filled in as
// the image's are; the rest of the reply is as without it.
TEST_F(ServerFixture, ServesTheDeltasAnEntryListsAsFiles)
{
    // The 5000 bytes come back as the size "5000" in the reply.
    const std::string delta = MakeContent(5000, 9);
    WriteFile(CatalogFile("files/ABC_2.1_from_2.0.delta.pkg"), delta);
    // Replaces the fixture's description of ABC. The first delta is named by its file alone,
    // without size or checksum; the second has a full address and brings its own.
    WriteFile(CatalogFile("soft/ABC.json"),
              R"({"product_sku": "ABC", "name": "Abc", "version": "2.1",)"
              R"( "permalink": "setup.dmg", "resources_site_link": "http://example.com/abc",)"
              R"( "deltas": [{"from_version": "2.0", "permalink": "ABC_2.1_from_2.0.delta.pkg"},)"
              R"( {"from_version": "1.9", "permalink": "https://cdn.example/d.pkg",)"
              R"(  "size": "7", "checksum": "c"}]})");
    // Started only now, after the delta and the description that names it are on disk.
    StartServer();
    HttpTransfer transfer;
    std::istringstream text(
        FetchBody(transfer, server_->BaseUrl() + "/api/resources/soft/ABC/mac/latest"));
    boost::property_tree::ptree reply;
    boost::property_tree::read_json(text, reply);
    const auto& element = reply.get_child("resources").front().second;
    EXPECT_EQ(element.get<std::string>("permalink"), FileUrl("setup.dmg"));
    const auto& deltas = element.get_child("deltas");
    // Both deltas are kept in the order of the description, which the use of front and back below
    // relies on.
    ASSERT_EQ(deltas.size(), 2u);
    const auto& served = deltas.front().second;
    EXPECT_EQ(served.get<std::string>("permalink"), FileUrl("ABC_2.1_from_2.0.delta.pkg"));
    EXPECT_EQ(served.get<std::string>("size"), "5000");
    EXPECT_EQ(served.get<std::string>("checksum"), Md5Of(delta));
    EXPECT_EQ(served.get<std::string>("from_version"), "2.0");
    // Another server's address is passed on as it is.
    EXPECT_EQ(deltas.back().second.get<std::string>("permalink"), "https://cdn.example/d.pkg");
    // The size comes from the description, since there is no file here to measure.
    EXPECT_EQ(deltas.back().second.get<std::string>("size"), "7");
    // The address in the reply has to work as it stands and lead to the very bytes of the delta.
    EXPECT_EQ(FetchBody(transfer, served.get<std::string>("permalink")), delta);
}

// The status, the content type and the body of a GET.
struct Answer
{
    int status = 0;
    std::string contentType;
    std::string body;
};

// Uses Poco directly, which hands over an error status as an ordinary response, so the body of a
// 404 can be compared too. Each call opens a session of its own. A connection that fails shows as
// a Poco exception, not as an Answer.
Answer Fetch(const std::string& url)
{
    const Poco::URI uri(url);
    Poco::Net::HTTPClientSession session(uri.getHost(), uri.getPort());
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, uri.getPathAndQuery(),
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    Answer answer;
    // Receiving the response is what fills in its header, so the status and the content type are
    // read only after this line.
    Poco::StreamCopier::copyToString(session.receiveResponse(response), answer.body);
    answer.status = response.getStatus();
    answer.contentType = response.getContentType();
    return answer;
}

// The record of a product lies beside its description; the server answers
// it at the address the updater derives from the reply's permalink, as JSON,
// read at every request so that a refresh needs no restart. The reply keeps
// its members. A record that is a link or a FIFO is not served, a name below
// files/ that no permalink has is a file like any other, and the fault
// switches apply to the record as to a file.
TEST_F(ResourcesServerTest, ServesEachProductsRecordWhereTheUpdaterDerivesItsAddress)
{
    // Kept as a path because the test rewrites, removes and replaces what lies there while the
    // server runs.
    const std::string record = CatalogFile("soft/ABC.release");
    WriteFile(record, "{\"signed\": \"first\"}\n");
    const std::string reply = Get("/api/resources/soft/ABC/mac/latest");
    std::istringstream text(reply);
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(text, tree);
    const auto& element = tree.get_child("resources").front().second;
    // The query shows where the suffix goes: setup.dmg?t=1 becomes setup.dmg.release?t=1, with
    // ".release" before the question mark.
    const std::string address =
        Packages::ReleaseRecordUrl(element.get<std::string>("permalink") + "?t=1");
    ASSERT_EQ(address, server_->BaseUrl() + "/files/setup.dmg.release?t=1");
    auto answer = Fetch(address);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.contentType, "application/json");
    EXPECT_EQ(answer.body, "{\"signed\": \"first\"}\n");
    // The record is reached by its address only; the reply has no member for it.
    EXPECT_FALSE(element.get_child_optional("release"));

    WriteFile(record, "{\"signed\": \"refreshed\"}\n");
    EXPECT_EQ(Fetch(address).body, "{\"signed\": \"refreshed\"}\n");
    // The whole reply is compared as text: a refreshed record must not change it.
    EXPECT_EQ(Get("/api/resources/soft/ABC/mac/latest"), reply);

    // The fault is used up by one request: the first answer is 503, the next is 200 again.
    AddFault("setup.dmg.release", Tools::FaultKind::Status, 503);
    EXPECT_EQ(Fetch(address).status, 503);
    EXPECT_EQ(Fetch(address).status, 200);

    // The target of the link in the first case. Its content must not appear in the answer, which
    // the comparison of the body checks.
    WriteFile(*folder_ / "secret.json", "{\"token\": \"s3cr3t\"}");
    // No description has the permalink "unnamed", so this name is not taken for a record in spite
    // of its ending.
    WriteFile(CatalogFile("files/unnamed.release"), "a file of the catalog");
    struct Case
    {
        std::string name;
        // Puts something in the record's place, which the loop has emptied just before; an empty
        // function leaves it missing.
        std::function<void()> arrange;
        std::string url;
        int status;
        std::string body;
    };
    // Four things in the record's place get the same 404 and text. Opening a FIFO for reading
    // normally waits for a writer, and none comes here, so a server that simply opened it would
    // hang the test.
    const Case cases[] = {
        {"a link", [&] { boost::filesystem::create_symlink(*folder_ / "secret.json", record); },
         address, 404, "no release record\n"},
        {"a FIFO", [&] { mkfifo(record.c_str(), 0644); }, address, 404, "no release record\n"},
        {"no record", [] {}, address, 404, "no release record\n"},
        // Served, it would be read without end.
        {"a device",
         [&]
         {
             // Making a device node needs root. For other users nothing is created and the case
             // repeats "no record", with the same expected answer.
             if (IsRoot())
                 mknod(record.c_str(), S_IFCHR | 0644, makedev(1, 5));
         },
         address, 404, "no release record\n"},
        {"a name no permalink has", [] {}, FileUrl("unnamed.release"), 200,
         "a file of the catalog"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Needed before each case, since neither a link nor a FIFO can be made over an existing
        // file. It removes a link itself, not its target, and does nothing if the path is already
        // empty.
        boost::filesystem::remove(record);
        c.arrange();
        answer = Fetch(c.url);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.body);
    }
}

// An affinity catalog's records are answered below its own files.
using AffinityRecordTest = ServerFixture;

// The alias gives these tests a suite name of their own on the plain fixture, which leaves the
// start of the server to the test, after its options are set.
TEST_F(AffinityRecordTest, AnAffinityCatalogsRecordIsItsOwn)
{
    // Must live until the last request, because records are read from disk at each one.
    TempDir ring("kr");
    boost::filesystem::create_directories(ring / "soft");
    boost::filesystem::create_directories(ring / "files");
    WriteFile(ring / "files/beta.dmg", "beta");
    WriteFile(ring / "soft/ABC.json",
              R"({"product_sku": "ABC", "version": "2.0", "permalink": "beta.dmg"})");
    // Both catalogs have a record for ABC, and the differing texts show which one was served. They
    // are not JSON: the server passes a record on without parsing it.
    WriteFile(ring / "soft/ABC.release", "the ring's record");
    WriteFile(CatalogFile("soft/ABC.release"), "the main record");
    Tools::ServerOptions options;
    // The key "ring" is the part of the address that follows /affinity/ below.
    options.affinityCatalogs = {{"ring", ring.Path()}};
    StartServer(options);
    EXPECT_EQ(Fetch(server_->BaseUrl() + "/affinity/ring/files/beta.dmg.release").body,
              "the ring's record");
    EXPECT_EQ(Fetch(FileUrl("setup.dmg.release")).body, "the main record");
    // Only the ring's catalog has the permalink beta.dmg, so below the main files its record does
    // not exist.
    EXPECT_EQ(Fetch(FileUrl("beta.dmg.release")).status, 404);
}

}  // namespace
}  // namespace Korvane::Test
