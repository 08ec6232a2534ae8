/*
 * Checks how the manager turns the server's descriptions, the download folder and the information
 * files on disk into a record for each product: versions, addresses, installer path, pieces, state
 * and the reason for a failure. Most tests describe products, start the server, add the products
 * and read the record through GetProductInfo, which returns a reference, so a later refresh shows
 * in the same variable. Requests are grouped by product type, and several tests follow what one
 * group's failure means for the next. No test here runs a transfer; where a download in progress
 * matters, its state is set by hand.
 */
#include <gtest/gtest.h>

#include <Poco/Net/ServerSocket.h>
#include <boost/filesystem/operations.hpp>

#include <functional>

#include "UpdateManagerFixture.h"
#include "platform/Translation.h"

using namespace Korvane::Test;
using Korvane::UpdateManager::ProductInfo;
using Korvane::UpdateManager::ProductStateName;

namespace
{
// Builds the record that marks an installer as complete. The size is a quoted string and has to
// agree with the file beside it: for 15 bytes it reads "size": "15".
std::string Confirmation(size_t size)
{
    return "{\n    \"size\": \"" + std::to_string(size) +
           "\",\n    \"checksum\": \"\",\n    \"extension\": \".dmg\"\n}\n";
}

class UpdateManagerProductInfo : public UpdateManagerFixture
{
protected:
    // The answer is set through a free function and outlives the test object. Clearing it after
    // each test keeps a simulated answer from changing the architecture that later tests ask for.
    void TearDown() override { Korvane::Platform::SetTranslatedAnswerForTesting(std::nullopt); }
};
}  // namespace

// The first evaluation needs no download to have run: the presence of the installer and of its
// confirmation decides the state. The three cases differ in nothing but these files.
TEST_F(UpdateManagerProductInfo, FilesInTheDownloadFolderDecideTheFirstEvaluation)
{
    const std::string installer = "installer-bytes";
    Serve("Foo_1_2_3.dmg", installer);
    Describe("soft", "FOO", Description("FOO", "1.2.3", "Foo_1_2_3.dmg"));
    StartServer();

    // The prepare step receives the full path of the installer and lays out the folder before the
    // manager exists.
    struct Case
    {
        const char* name;
        std::function<void(const std::string& file)> prepare;
        ProductState expected;
    };
    const Case cases[] = {
        {"no file", [](const std::string&) {}, ProductState::UpdateNeeded},
        {"confirmed installer",
         [&](const std::string& file)
         {
             WriteFile(file, installer);
             WriteFile(file + ".confirm", Confirmation(installer.size()));
         },
         ProductState::InstallerAvailable},
        {"partial installer", [](const std::string& file) { WriteFile(file, "inst"); },
         ProductState::DownloadPaused},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Emptied for each case; otherwise the confirmed installer of the second case would still
        // be there for the third, which wants 4 of the 15 bytes and no confirmation.
        boost::filesystem::remove_all(Downloads());
        boost::filesystem::create_directories(Downloads());
        c.prepare(DownloadPath("Foo_1_2_3.dmg"));

        // A new manager for each case makes this a first evaluation again, with no state carried
        // over.
        auto manager = MakeManager();
        manager->AddProduct(Record("FOO"));
        const ProductInfo& info = manager->GetProductInfo({"FOO", "soft"});
        EXPECT_EQ(info.latestVersion, "1.2.3");
        // The description gives a bare file name, which is served below the server's files
        // address; the record holds the full address.
        EXPECT_EQ(info.permalink, server_->BaseUrl() + "/files/Foo_1_2_3.dmg");
        EXPECT_EQ(info.installer.GetInstallerFile(), DownloadPath("Foo_1_2_3.dmg"));
        // Comparing the names and not the enumeration values makes a failure readable.
        EXPECT_EQ(ProductStateName(info.installer.GetState()), ProductStateName(c.expected));
    }
    EXPECT_EQ(ApiRequests().front(), "/api/resources/soft/FOO/mac/latest?architecture=intel");
}

// An element of the server's answer can fit two registered products, one by its "product_id" and
// one by its "product_sku". The id is tried first, so the element goes to ABC.
TEST_F(UpdateManagerProductInfo, ServerElementIsMatchedByProductIdBeforeSku)
{
    Describe("soft", "ABC",
             Description("abc-as-the-server-spells-it", "2.0", "http://127.0.0.1:1/A.dmg",
                         ", \"product_id\": \"ABC\""));
    StartServer();
    auto manager = MakeManager();
    // Registered under the element's "product_sku": only the order of the
    // two lookups decides which product the element describes.
    manager->AddProduct(Record("abc-as-the-server-spells-it"));
    manager->AddProduct(Record("ABC"));

    const ProductInfo& info = manager->GetProductInfo({"ABC", "soft"});
    EXPECT_EQ(info.latestVersion, "2.0");
    // The server's spelling is kept beside the key the product was registered under.
    EXPECT_EQ(info.serverSku, "abc-as-the-server-spells-it");
    EXPECT_EQ(info.installer.GetState(), ProductState::UpdateNeeded);
    // The other product must stay without a version: the element was not applied to it as well.
    EXPECT_EQ(manager->GetProductInfo({"abc-as-the-server-spells-it", "soft"}).latestVersion, "");
}

// An element that fits no registered product, by id or by SKU, is logged and dropped. The product
// that was asked for stays unevaluated, and no new record appears for the unknown names.
TEST_F(UpdateManagerProductInfo, UnknownSkuAndIdAreLoggedAndChangeNothing)
{
    Describe("soft", "ABC",
             Description("ZZZ", "2.0", "http://127.0.0.1:1/A.dmg", ", \"product_id\": \"999\""));
    StartServer();
    LogCapture log;
    auto manager = MakeManager();
    manager->AddProduct(Record("ABC"));

    // Three lines, the server's words in each escaped as in any log line.
    EXPECT_TRUE(log.Contains("| Server gave an unknown sku/product_id: \n")) << log.Text();
    EXPECT_TRUE(log.Contains("| ## sku = ZZZ\n")) << log.Text();
    EXPECT_TRUE(log.Contains("| ## product_id = 999\n")) << log.Text();
    const ProductInfo& info = manager->GetProductInfo({"ABC", "soft"});
    EXPECT_EQ(info.latestVersion, "");
    EXPECT_EQ(info.permalink, "");
    EXPECT_EQ(info.installer.GetState(), ProductState::Unknown);
    // Looking the names up throws, which shows that they were not registered on the way.
    EXPECT_THROW(manager->GetProductInfo({"ZZZ", "soft"}), std::out_of_range);
    EXPECT_THROW(manager->GetProductInfo({"999", "soft"}), std::out_of_range);
}

// Products are asked for in one request per type, in the order of the types and not of the list
// passed in: "soft" comes first in the list, but "firmware" comes first in the requests.
TEST_F(UpdateManagerProductInfo, OneRequestPerTypeInTypeOrder)
{
    Describe("soft", "SW", Description("SW", "1.0", "http://127.0.0.1:1/SW.dmg"));
    Describe("firmware", "FW", Description("FW", "4.0", "http://127.0.0.1:1/FW.bin"));
    StartServer();
    auto manager = MakeManager();
    manager->ProcessProductInfo({Record("SW", "soft"), Record("FW", "firmware")});

    const std::vector<std::string> expected = {
        "/api/resources/firmware/FW/mac/latest?architecture=intel",
        "/api/resources/soft/SW/mac/latest?architecture=intel",
    };
    EXPECT_EQ(ApiRequests(), expected);
    EXPECT_EQ(manager->GetProductInfo({"SW", "soft"}).latestVersion, "1.0");
    EXPECT_EQ(manager->GetProductInfo({"FW", "firmware"}).latestVersion, "4.0");
}

// A connection that can't be made ends the whole round, since the next group would go to the same
// server. The firmware group comes first and fails, so the soft group is not even tried.
TEST_F(UpdateManagerProductInfo, FailedConnectionStopsTheRemainingGroups)
{
    uint16_t closedPort = 0;
    {
        // Port 0 lets the system choose a free port. The socket closes at the end of this block,
        // which leaves a port number nobody listens on, so connecting is refused at once and does
        // not run into a timeout.
        Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
        closedPort = socket.address().port();
    }
    LogCapture log;
    auto manager = std::make_unique<Korvane::UpdateManager::UpdateManager>(
        "", "http://127.0.0.1:" + std::to_string(closedPort), "mac", 0);
    // This manager is built directly and not by the fixture, so it has to be given the download
    // folder here.
    manager->SetDownloadFolder(Downloads());
    manager->ProcessProductInfo({Record("SW", "soft"), Record("FW", "firmware")});

    // The number of logged request lines shows where the round stopped; there is no server here
    // whose request list could be read.
    EXPECT_EQ(log.CountOf("Request URI: "), 1u) << log.Text();
    EXPECT_TRUE(log.Contains("Request URI: /api/resources/firmware/FW/"));
    EXPECT_EQ(log.CountOf(" Could not connect to resources server."), 1u);
    EXPECT_EQ(manager->GetProductInfo({"SW", "soft"}).latestVersion, "");
}

// An answer that arrives but can't be read spoils just its own group, in contrast to a failed
// connection. The firmware group comes first, so the version of SW proves that the round went on.
TEST_F(UpdateManagerProductInfo, ReplyThatIsNotJsonDoesNotStopTheNextGroup)
{
    // Served as plain files, the replies can be anything at all.
    Serve("api/resources/firmware/FW/mac/latest", "<html>maintenance</html>");
    Serve("api/resources/soft/SW/mac/latest",
          "{\"resources\": [" + Description("SW", "3.1", "http://127.0.0.1:1/SW.dmg") + "]}");
    StartServer();
    LogCapture log;
    // With "/files" added to the server address, a description request lands on a plain file of
    // the same path, so the test can choose the reply byte for byte.
    auto manager = MakeManager(0, server_->BaseUrl() + "/files");
    manager->ProcessProductInfo({Record("SW", "soft"), Record("FW", "firmware")});

    EXPECT_TRUE(
        log.Contains(" Could not get product information for FW: invalid response (no "
                     "response or invalid json format\n"))
        << log.Text();
    EXPECT_EQ(manager->GetProductInfo({"SW", "soft"}).latestVersion, "3.1");
    EXPECT_EQ(manager->GetProductInfo({"FW", "firmware"}).latestVersion, "");
    ASSERT_EQ(server_->Requests().size(), 2u);
}

// A hostile reply fails its own group as a reply that is not JSON does; the
// oversized one would parse and describe FW if it were read to its end.
TEST_F(UpdateManagerProductInfo, HostileReplyFailsOnlyItsGroup)
{
    // The first reply is nested arrays read from the test corpus. The second is valid JSON padded
    // with 8 MiB, 8388608 bytes, behind a correct description of FW, so an empty version for FW
    // shows that the size alone made it fail.
    const std::pair<const char*, std::string> replies[] = {
        {"deeply nested",
         ReadFile(SourcePath("tests/fuzz/corpus/server_reply/nested_arrays.json"))},
        {"oversized", "{\"resources\": [" + Description("FW", "2.0", "http://127.0.0.1:1/FW.dmg") +
                          "], \"pad\": \"" + std::string(8 * 1024 * 1024, 'p') + "\"}"},
    };
    Serve("api/resources/soft/SW/mac/latest",
          "{\"resources\": [" + Description("SW", "3.1", "http://127.0.0.1:1/SW.dmg") + "]}");
    StartServer();
    for (const auto& [name, reply] : replies)
    {
        SCOPED_TRACE(name);
        // The firmware reply is replaced while the server runs; the soft reply stays the same and
        // is the control in both cases.
        Serve("api/resources/firmware/FW/mac/latest", reply);
        // The log capture and the manager are made anew for each reply, so a message or a version
        // from the first case can't satisfy the second.
        LogCapture log;
        auto manager = MakeManager(0, server_->BaseUrl() + "/files");
        manager->ProcessProductInfo({Record("SW", "soft"), Record("FW", "firmware")});

        EXPECT_TRUE(log.Contains(" Could not get product information for FW: invalid response"));
        EXPECT_EQ(manager->GetProductInfo({"FW", "firmware"}).latestVersion, "");
        EXPECT_EQ(manager->GetProductInfo({"SW", "soft"}).latestVersion, "3.1");
    }
}

// The architecture in the request depends on whether the process runs translated. If it does, the
// whole group is asked for as ARM, and the products flagged with macArmPatchNeeded are asked for
// once more under the platform macARM.
TEST_F(UpdateManagerProductInfo, TranslatedProcessAsksForArmAndAgainForFlaggedProducts)
{
    using Korvane::Platform::TranslatedAnswer;
    Describe("soft", "A", Description("A", "1.0", "http://127.0.0.1:1/A.dmg"));
    Describe("soft", "B", Description("B", "1.0", "http://127.0.0.1:1/B.dmg"));
    StartServer();
    ProductRecord flagged = Record("A");
    flagged.macArmPatchNeeded = true;

    // The answer is a pair of error code and value. The value counts when the code is 0: 1 means
    // translated, 0 native.
    struct Case
    {
        const char* name;
        TranslatedAnswer answer;
        std::vector<std::string> expected;
    };
    // Keys of one type are joined by a semicolon, which appears percent-encoded as %3B in the
    // address. The flag on A has no effect in a native process.
    const std::vector<std::string> native = {
        "/api/resources/soft/A%3BB/mac/latest?architecture=intel"};
    const std::vector<std::string> translated = {
        "/api/resources/soft/A%3BB/mac/latest?architecture=ARM",
        "/api/resources/soft/A/macARM/latest?architecture=ARM",
    };
    // The two errors lead to opposite results. ENOENT says that the system has no such entry and
    // means native, while EPERM, a refused query, is treated as translated.
    const Case cases[] = {
        {"no such entry", {ENOENT, 0}, native},
        {"native", {0, 0}, native},
        {"translated", {0, 1}, translated},
        {"query refused", {EPERM, 0}, translated},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Korvane::Platform::SetTranslatedAnswerForTesting(c.answer);
        // One server serves all the cases, so the requests of the previous case are dropped before
        // the next one is counted.
        server_->ClearRequests();
        auto manager = MakeManager();
        manager->ProcessProductInfo({flagged, Record("B")});
        EXPECT_EQ(ApiRequests(), c.expected);
    }
}

// A new description must not move the installer path while a download writes to the old one. The
// version is updated at once; the path and the address follow at the first refresh after the
// download has ended.
TEST_F(UpdateManagerProductInfo, PermalinkChangeDuringADownloadKeepsTheOldFile)
{
    const std::string beta = root_ / "beta";
    Serve("P_1.dmg", "one");
    Describe("soft", "P", Description("P", "1.0", "P_1.dmg"));
    Serve("P_2.dmg", "two", beta);
    Describe("soft", "P", Description("P", "2.0", "P_2.dmg"), beta);
    StartServer({{"beta", beta}});
    auto manager = MakeManager();
    manager->AddProduct(Record("P"));
    ProductInfo& info = manager->GetProductInfo({"P", "soft"});
    ASSERT_EQ(info.installer.GetInstallerFile(), DownloadPath("P_1.dmg"));

    // Setting the state by hand stands for a running transfer, so the refresh meets it at a known
    // moment.
    info.installer.SetState(ProductState::DownloadInProgress);
    manager->SetRequestParameters({{"Kor-Affinity", "beta"}});
    ASSERT_TRUE(manager->RefreshProduct({"P", "soft"}));
    EXPECT_EQ(server_->Requests().back().Header("Kor-Affinity"), "beta");
    EXPECT_EQ(info.latestVersion, "2.0");
    EXPECT_EQ(info.installer.GetInstallerFile(), DownloadPath("P_1.dmg"));
    // The state is kept too: evaluating the product against the folder now would lose the download
    // in progress.
    EXPECT_EQ(info.installer.GetState(), ProductState::DownloadInProgress);

    // A failed download no longer holds the path. The refresh moves on to P_2.dmg, and the error
    // goes with the old file, so the product needs the update.
    info.installer.SetState(ProductState::DownloadError);
    ASSERT_TRUE(manager->RefreshProduct({"P", "soft"}));
    EXPECT_EQ(info.installer.GetInstallerFile(), DownloadPath("P_2.dmg"));
    EXPECT_EQ(info.installer.GetUrl(), info.permalink);
    EXPECT_EQ(info.installer.GetState(), ProductState::UpdateNeeded);
}

// A product the scanner knows is scanned again: the refreshed record is the
// scanner's, even for a product that was not registered yet.
TEST_F(UpdateManagerProductInfo, RefreshOfAScannedProductScansItAgain)
{
    Describe("soft", "S", Description("S", "2.0", "http://127.0.0.1:1/S.dmg"));
    StartServer();
    const std::string definition = root_ / "scanner.json";
    // The scanner definition names a rule that reads the installed version from a JSON file, so
    // rewriting S.json is enough to simulate an update of the installed product.
    WriteFile(definition, R"({"scanner": [{"sku": "S", "name": "Scanned", "rules": [{"json": ")" +
                              (root_ / "S.json") + R"("}]}]})");
    WriteFile(root_ / "S.json", R"({"version": "1.5"})");
    // Built directly because this manager needs a scanner definition as its first argument.
    Korvane::UpdateManager::UpdateManager manager(definition, server_->BaseUrl(), "mac", 0);
    manager.SetDownloadFolder(Downloads());

    // The product was not added before. The refresh succeeds because the scanner knows it, and it
    // registers the product with the scanned name and version.
    ASSERT_TRUE(manager.RefreshProduct({"S", "soft"}));
    const ProductInfo& info = manager.GetProductInfo({"S", "soft"});
    EXPECT_EQ(info.record.name, "Scanned");
    EXPECT_EQ(info.record.installedVersion, "1.5");
    EXPECT_EQ(info.latestVersion, "2.0");

    // The installed version now equals the latest one, 2.0, so the second refresh has to end in
    // the up-to-date state. With the version 1.5 of the first scan it would not.
    WriteFile(root_ / "S.json", R"({"version": "2.0"})");
    ASSERT_TRUE(manager.RefreshProduct({"S", "soft"}));
    EXPECT_EQ(info.record.installedVersion, "2.0");
    EXPECT_EQ(info.installer.GetState(), ProductState::UpToDate);
}

// Listeners get a change event when the state differs from before, and a list event after each
// computation. The first computation leaves the unknown state and fires both, the change first.
TEST_F(UpdateManagerProductInfo, FirstComputationFiresChangeWithTheNewStateThenTheList)
{
    Describe("soft", "FOO", Description("FOO", "1.2.3", "http://127.0.0.1:1/Foo.dmg"));
    StartServer();
    auto manager = MakeManager();
    EventRecorder recorder(*manager);

    manager->AddProduct(Record("FOO"));
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"changed FOO update needed", "list"}));

    manager->AddProduct(Record("FOO"));
    ASSERT_TRUE(manager->RefreshProduct({"FOO", "soft"}));
    // Adding the product again and refreshing it compute the same state, so two more list events
    // follow and no change event.
    EXPECT_EQ(recorder.events,
              (std::vector<std::string>{"changed FOO update needed", "list", "list", "list"}));
}

// Reading an unregistered product throws, whereas refreshing one that the scanner doesn't know
// either returns false and sends no request.
TEST_F(UpdateManagerProductInfo, UnregisteredProductIsNotFound)
{
    StartServer();
    auto manager = MakeManager();
    try
    {
        manager->GetProductInfo({"NOPE", "soft"});
        FAIL() << "no exception";
    }
    catch (const std::out_of_range& error)
    {
        // The text is compared exactly, including the two spaces after the colon.
        EXPECT_STREQ(error.what(), "map::at:  key not found");
    }
    EXPECT_FALSE(manager->RefreshProduct({"NOPE", "soft"}));
    EXPECT_TRUE(ApiRequests().empty());
}

// The last segment of an address becomes a file name in the download folder. A segment that is
// empty, "." or ".." would stand for the folder itself or its parent, so it gives an empty path,
// which callers must take as "no file".
TEST_F(UpdateManagerProductInfo, DownloadPathIsAlwaysAFileInsideTheDownloadFolder)
{
    StartServer();
    auto manager = MakeManager();
    const std::pair<const char*, std::string> cases[] = {
        {"http://host/a/Foo_1_2_3.dmg", DownloadPath("Foo_1_2_3.dmg")},
        {"Foo.zip", DownloadPath("Foo.zip")},
        {"http://host/a/", ""},
        {"http://host/a/.", ""},
        {"http://host/a/..", ""},
        {"..", ""},
        {"", ""},
    };
    for (const auto& [url, expected] : cases)
        EXPECT_EQ(manager->DownloadPathFor(url), expected) << url;
}

// An empty installer path has to mean that there is no installer. Joined to the download folder it
// would give the folder itself, which exists.
TEST_F(UpdateManagerProductInfo, PermalinkNamingNoFileCountsAsNoInstaller)
{
    Describe("soft", "DIR", Description("DIR", "1.0", "http://127.0.0.1:1/downloads/"));
    StartServer();
    boost::filesystem::create_directories(Downloads());
    // Taken for the download folder itself, the confirmation of the
    // installer would be this file, and a folder never matches it.
    WriteFile(Downloads() + "/.confirm", Confirmation(4096));
    auto manager = MakeManager();
    manager->AddProduct(Record("DIR"));

    const ProductInfo& info = manager->GetProductInfo({"DIR", "soft"});
    EXPECT_EQ(info.installer.GetInstallerFile(), "");
    EXPECT_EQ(info.installer.GetState(), ProductState::UpdateNeeded);
    // The unrelated file is neither used nor removed.
    EXPECT_TRUE(boost::filesystem::exists(Downloads() + "/.confirm"));
}

// The hash of an installed piece is looked up below the product's preferences folder first and in
// the shared folder second. The three pieces cover the cases: "core" is in both, "extras" in the
// shared folder alone, "docs" in neither.
TEST_F(UpdateManagerProductInfo, ComponentsTakeInstalledHashesFromTheProductThenTheSharedFolder)
{
    const std::string components =
        ", \"components\": ["
        "{\"permalink\": \"core.zip\", \"hash\": \"h-core\", \"kind\": \"core\"},"
        "{\"permalink\": \"extras.zip\", \"hash\": \"h-extras\", \"kind\": \"extras\"},"
        "{\"permalink\": \"docs.zip\", \"hash\": \"h-docs\", \"kind\": \"docs\"}]";
    Serve("core.zip", "core");
    Serve("extras.zip", "extras");
    Serve("docs.zip", "docs");
    Describe("soft", "KIT", Description("KIT", "5.0", "http://127.0.0.1:1/kit.dmg", components));
    StartServer();
    // This file has CRLF line ends, and the hash must come out without the carriage return, or it
    // would not equal "h-core".
    WriteWithFolders(root_ / "prefs/Install/core.info", "core 5.0\r\nh-core\r\n");
    WriteWithFolders(root_ / "shared/Install/extras.info", "extras 4.0\nh-extras-old\n");
    // An outdated record of the same piece in the shared folder. If this one won, "core" would
    // need an update.
    WriteWithFolders(root_ / "shared/Install/core.info", "core 4.0\nh-core-old\n");

    auto manager = MakeManager();
    ProductRecord record = Record("KIT");
    // The path names a settings file; the folder that contains it is the one searched.
    record.prefsPath = root_ / "prefs/settings.plist";
    manager->AddProduct(record);

    const auto& entries = manager->GetProductInfo({"KIT", "soft"}).installer.GetComponents();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].url, server_->BaseUrl() + "/files/core.zip");
    EXPECT_EQ(entries[0].path, DownloadPath("core.zip"));
    EXPECT_EQ(entries[0].installedHash, "h-core");
    EXPECT_FALSE(entries[0].shared);
    EXPECT_EQ(entries[0].GetState(), ProductState::UpToDate);
    EXPECT_EQ(entries[1].installedHash, "h-extras-old");
    // Shared means that the hash was found in the shared folder. Its value differs from the one
    // described, so the piece still needs an update.
    EXPECT_TRUE(entries[1].shared);
    EXPECT_EQ(entries[1].GetState(), ProductState::UpdateNeeded);
    EXPECT_EQ(entries[2].installedHash, "");
    // A piece with no record anywhere is not shared and has an empty installed hash, which can't
    // match the one described.
    EXPECT_FALSE(entries[2].shared);
    EXPECT_EQ(entries[2].GetState(), ProductState::UpdateNeeded);
}

// Without a product folder only the shared folder counts: an information
// file in whatever folder the updater was started from decides nothing.
TEST_F(UpdateManagerProductInfo, ComponentsIgnoreTheWorkingFolderWithoutAProductFolder)
{
    Describe("soft", "KIT",
             Description("KIT", "5.0", "http://127.0.0.1:1/kit.dmg",
                         ", \"components\": [{\"permalink\": \"core.zip\", \"hash\": "
                         "\"h-core\", \"kind\": \"core\"}]"));
    Serve("core.zip", "core");
    StartServer();
    // A file that matches the description exactly. Were the missing product folder taken as a
    // relative path, Install/core.info would be found here and the piece would wrongly count as
    // installed.
    WriteWithFolders(root_ / "work/Install/core.info", "core 5.0\nh-core\n");
    const auto previous = boost::filesystem::current_path();
    boost::filesystem::current_path(root_ / "work");
    auto manager = MakeManager();
    manager->AddProduct(Record("KIT"));
    // The working folder belongs to the whole process, so it is restored before the first
    // assertion that could end the test early.
    boost::filesystem::current_path(previous);

    const auto& entries = manager->GetProductInfo({"KIT", "soft"}).installer.GetComponents();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].installedHash, "");
    EXPECT_EQ(entries[0].GetState(), ProductState::UpdateNeeded);
}

// Adding a product is enough to have its data written to the log. The labels are padded so that
// the values line up, which makes the spaces part of the expected text.
TEST_F(UpdateManagerProductInfo, DebugDumpListsEveryProductInAColumn)
{
    Describe("soft", "FOO", Description("FOO", "1.2.3", "Foo.dmg"));
    Serve("Foo.dmg", "foo");
    StartServer();
    LogCapture log;
    auto manager = MakeManager();
    manager->AddProduct(Record("FOO"));

    // A line of the log each, in a column after the prefix.
    const std::vector<std::string> expected = {
        "Data for FOO:",
        "  URL:            " + server_->BaseUrl() + "/files/Foo.dmg",
        "  SKU:            FOO",
        "  Type:           soft",
        "  Local version:  0.0",
        "  Latest Version: 1.2.3",
        "  Installer File: " + DownloadPath("Foo.dmg"),
        "  Status:         update needed"};
    EXPECT_TRUE(log.Contains("|   Local computed data:\n")) << log.Text();
    const std::string text = log.Text();
    size_t at = 0;
    for (const std::string& line : expected)
    {
        // Each search begins where the previous line was found, so the lines must come in this
        // order. The prefix "| " and the line end make sure that a whole log line matches.
        at = text.find("| " + line + "\n", at);
        ASSERT_NE(at, std::string::npos) << line << "\n" << text;
    }
}

// Why a product has no usable description, in the words the user is told:
// the product and the server, and what was wrong with the answer.
TEST_F(UpdateManagerProductInfo, RequestFailuresSayWhyTheProductHasNoDescription)
{
    const std::string good = Description("OK", "1.0", "http://127.0.0.1:1/OK.dmg");
    Serve("api/resources/soft/OK/mac/latest", "{\"resources\": [" + good + "]}");
    // The reply to the request for "abc" describes "ABC". The two differ in case alone, so the
    // product counts as not described, and the message names what the server did describe.
    Serve("api/resources/soft/abc/mac/latest",
          "{\"resources\": [" + Description("ABC", "1.0", "http://127.0.0.1:1/A.dmg") + "]}");
    // A description without a version: the reply itself is valid JSON, so the fault is reported
    // against the description and not against the server's answer.
    Serve("api/resources/soft/NOVERSION/mac/latest",
          "{\"resources\": [{\"product_sku\": \"NOVERSION\", \"name\": \"N\", "
          "\"permalink\": \"http://127.0.0.1:1/N.dmg\"}]}");
    Serve("api/resources/soft/HTML/mac/latest", "<html>maintenance</html>");
    StartServer();
    const std::string files = server_->BaseUrl() + "/files";
    const std::string query = "/mac/latest?architecture=intel";
    // The key is both the product added and the path requested. GONE has nothing served under its
    // path, which yields the 404.
    struct Case
    {
        std::string key;
        std::string failure;
    };
    const Case cases[] = {
        {"OK", ""},
        {"abc", "the resources server does not describe the product abc (" + files +
                    "/api/resources/soft/abc" + query +
                    "); check the SKU, which is case-sensitive; its answer names ABC"},
        {"NOVERSION",
         "the server's description of it cannot be used: the member \"version\" is missing"},
        {"HTML", "the resources server's answer cannot be used: " + files +
                     "/api/resources/soft/HTML" + query +
                     ": its reply is not JSON (expected value at line 1) (check --server)"},
        {"GONE", "the resources server's answer cannot be used: " + files +
                     "/api/resources/soft/GONE" + query + " answered 404 Not Found (check --server)"},
    };
    // One manager takes all the products, so a failure must be stored with the product it belongs
    // to and not spread to the others.
    auto manager = MakeManager(0, files);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.key);
        manager->AddProduct(Record(c.key));
        EXPECT_EQ(manager->GetProductInfo({c.key, "soft"}).failure, c.failure);
    }

    // A server nobody listens on; a password in its address is not repeated.
    uint16_t closedPort = 0;
    {
        Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
        closedPort = socket.address().port();
    }
    const std::string closed = "127.0.0.1:" + std::to_string(closedPort);
    // The address carries a user name and a password. The expected message is built from the host
    // and port alone, and the last two checks make sure that neither of the two appears anywhere
    // in it.
    auto unreachable = MakeManager(0, "http://alice:hunter2@" + closed);
    unreachable->AddProduct(Record("OK"));
    const std::string failure = unreachable->GetProductInfo({"OK", "soft"}).failure;
    // Tests the beginning of the message: rfind with position 0 returns 0 for a prefix. More text
    // may follow the system's reason, and the advice about the network is looked for separately.
    EXPECT_EQ(failure.rfind("the resources server cannot be reached: cannot connect to http://" +
                                closed + "/api/resources/soft/OK" + query + ": Connection refused",
                            0),
              0u)
        << failure;
    EXPECT_NE(failure.find("(check --server and the network)"), std::string::npos) << failure;
    EXPECT_EQ(failure.find("hunter2"), std::string::npos);
    EXPECT_EQ(failure.find("alice"), std::string::npos);
}
