// The whole program as users get it, one case per outcome: the real updater
// process with its window on the test's display, the resources-server
// process, the InstallHelper that the updater blesses in a sandbox, and a
// recording product as the relaunch target. The updater downloads into the
// fixed download folder, so these cases run one at a time.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <regex>
#include <thread>

#include "WholeProgramFixture.h"
#include "platform/HelperBless.h"
#include "platform/SystemPaths.h"
#include "support/FailurePatterns.h"
#include "support/TestCertificates.h"

namespace Korvane::Test
{
namespace
{

namespace fs = boost::filesystem;

std::string RealPath(const std::string& path)
{
    return fs::canonical(path).string();
}

std::vector<LoggedRequest> RequestsFor(const std::vector<LoggedRequest>& log,
                                       const std::string& uri)
{
    std::vector<LoggedRequest> matching;
    for (const auto& request : log)
        if (request.uri == uri)
            matching.push_back(request);
    return matching;
}

using WholeProgramTest = WholeProgramFixture;

TEST_F(WholeProgramTest, UpdateIsInstalledThroughTheHelperAndTheProductRelaunched)
{
    sandbox.SetApproval("grant");
    const std::string installer = AddProduct(Product("E2eInstall"));
    StartServer();

    const auto run = RunUpdater(UpdaterPath(), UpdaterArguments("E2eInstall", server->BaseUrl()));
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    EXPECT_EQ(Relaunched(), ExpectedRelaunch(true));
    EXPECT_EQ(InstalledPayload("E2eInstall"), PayloadContent("E2eInstall", "1.2.3"));
    // The updater blessed the helper itself, for its own real path only.
    EXPECT_TRUE(HelperStarted());
    EXPECT_EQ(HelperPermittedExecutable(), RealPath(UpdaterPath()));
    EXPECT_FALSE(InDownloadFolder(installer));

    const auto log = server->Requests();
    EXPECT_FALSE(
        RequestsFor(log, "/api/resources/soft/E2eInstall/mac/latest?architecture=intel").empty());
    EXPECT_EQ(RequestsFor(log, "/files/" + installer).size(), 1u);
}

TEST_F(WholeProgramTest, HttpsWithATestAuthorityAndAnAffinityReachTheAffinityCatalog)
{
    sandbox.SetApproval("grant");
    const auto certificates = MakeTestCertificates(folder.Path(), "e2e");
    AddProduct(Product("E2eHttps", "1.2.3"));
    const std::string staging = folder / "staging";
    AddProduct(Product("E2eHttps", "2.0.1"), staging);
    ServerOptions options;
    options.certificate = certificates.serverCertificate;
    options.privateKey = certificates.serverKey;
    options.affinityCatalogs = {{"staging-ring", staging}};
    StartServer(options);

    // The test authority reaches the updater as the system's default
    // certificate file, the way an administrator adds an in-house authority.
    const auto run =
        RunUpdater(UpdaterPath(),
                   UpdaterArguments("E2eHttps", server->BaseUrl(), {"--affinity", "staging-ring"}),
                   {{"SSL_CERT_FILE", certificates.caCertificate}});
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    EXPECT_EQ(Relaunched(), ExpectedRelaunch(true));
    EXPECT_EQ(InstalledPayload("E2eHttps"), PayloadContent("E2eHttps", "2.0.1"));
}

// Each ends before any window is shown: status 1, nothing relaunched, and
// one line on standard error that names the cause. Without KORVANE_LOG no log
// is written anywhere, whatever KORVANE_LOG_LEVEL says.
TEST_F(WholeProgramTest, StartFailuresEndWithStatusOneWithoutWindowOrRelaunch)
{
    // Without it no window would ever be found, whether one was shown or not.
    KORVANE_REQUIRE_PROGRAMS(kXdotool);
    AddProduct(Product("E2eKnown"));
    // Replies that the server hands out as plain files below files/.
    for (const char* sku : {"E2eHtml", "E2eNoVersion"})
        fs::create_directories(catalog.Folder() + "/files/api/resources/soft/" + sku + "/mac");
    WriteFile(catalog.Folder() + "/files/api/resources/soft/E2eHtml/mac/latest",
              "<html>maintenance</html>");
    WriteFile(catalog.Folder() + "/files/api/resources/soft/E2eNoVersion/mac/latest",
              "{\"resources\": [{\"product_sku\": \"E2eNoVersion\", \"name\": \"N\", "
              "\"permalink\": \"http://127.0.0.1:1/N.dmg\"}]}");
    StartServer();
    const auto certificates = MakeTestCertificates(folder.Path(), "untrusted");
    ServerOptions httpsOptions;
    httpsOptions.catalog = catalog.Folder();
    httpsOptions.certificate = certificates.serverCertificate;
    httpsOptions.privateKey = certificates.serverKey;
    TempDir httpsFolder{"kh"};
    ServerProcess untrusted(httpsOptions, httpsFolder.Path());
    TempDir home{"khome"};
    fs::create_directories(home / "Desktop");

    const std::string base = server->BaseUrl();
    const std::string closed = "http://127.0.0.1:" + std::to_string(UnusedPort());
    const std::string query = "/mac/latest?architecture=intel";
    auto api = [&](const std::string& server, const std::string& sku)
    { return server + "/api/resources/soft/" + sku + query; };
    struct Case
    {
        std::string name;
        std::string sku;
        std::string server;
        std::string line;  // a regular expression for the whole of standard error
    };
    const auto start = [](const std::string& sku, const std::string& reason)
    {
        return "updater: " +
               FailurePattern(Failure::StartFailed, {{"SKU", Escaped(sku)}, {"REASON", reason}});
    };
    const auto unreachable = [](const std::string& url, const std::string& error)
    {
        return FailurePattern(
            Failure::ServerUnreachable,
            {{"REASON",
              FailurePattern(Failure::CannotConnect, {{"URL", Escaped(url)}, {"ERROR", error}})}});
    };
    const auto unusable = [](const std::string& reason) {
        return FailurePattern(Failure::AnswerUnusable, {{"REASON", reason}});
    };
    const Case cases[] = {
        {"product not described", "E2eUnknown", base,
         start("E2eUnknown", FailurePattern(Failure::ProductNotDescribed,
                                            {{"PRODUCT", "E2eUnknown"},
                                             {"URL", Escaped(api(base, "E2eUnknown"))}}))},
        {"server unreachable", "E2eKnown", "http://alice:hunter2@" + closed.substr(7),
         start("E2eKnown", unreachable(api(closed, "E2eKnown"), "Connection refused.*"))},
        {"certificate of an unknown authority", "E2eKnown", untrusted.BaseUrl(),
         start("E2eKnown", unreachable(api(untrusted.BaseUrl(), "E2eKnown"), ".*certificate.*"))},
        {"wrong path", "E2eKnown", base + "/wrong",
         start("E2eKnown",
               unusable(FailurePattern(Failure::ErrorStatus,
                                       {{"URL", Escaped(api(base + "/wrong", "E2eKnown"))},
                                        {"STATUS", "404"},
                                        {"REASON", "Not Found"}})))},
        {"reply not JSON", "E2eHtml", base + "/files",
         start("E2eHtml",
               unusable(FailurePattern(Failure::ReplyNotJson,
                                       {{"URL", Escaped(api(base + "/files", "E2eHtml"))},
                                        {"WHAT", ".*"},
                                        {"N", "1"}})))},
        {"required field missing", "E2eNoVersion", base + "/files",
         start("E2eNoVersion", FailurePattern(Failure::DescriptionUnusable,
                                              {{"REASON", FailurePattern(Failure::MemberMissing,
                                                                         {{"X", "version"}})}}))},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto updater = StartUpdater(UpdaterArguments(c.sku, c.server),
                                    {{"KORVANE_LOG_LEVEL", "debug"}, {"HOME", home.Path()}});
        bool windowSeen = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (updater->Running() && std::chrono::steady_clock::now() < deadline)
        {
            windowSeen = windowSeen || window.FindWindow().has_value();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(updater->Stop(), 1);
        EXPECT_FALSE(windowSeen);
        EXPECT_FALSE(RelaunchHappened());
        const std::string errors = UpdaterErrors();
        EXPECT_TRUE(std::regex_match(errors, std::regex(c.line + "\n"))) << errors;
        EXPECT_EQ(errors.find("hunter2"), std::string::npos) << errors;
    }
    EXPECT_TRUE(fs::is_empty(home / "Desktop"));
    // The display libraries keep their own settings cache there.
    for (const auto& entry : fs::recursive_directory_iterator(home.Path()))
    {
        if (fs::is_regular_file(entry.path()) &&
            entry.path().string().find("/.cache/dconf/") == std::string::npos)
            ADD_FAILURE() << "written: " << entry.path();
    }
}

// Five resumes are allowed in a row; the sixth interruption fails the update.
TEST_F(WholeProgramTest, DroppedConnectionsAreResumedUpToTheLimit)
{
    sandbox.SetApproval("grant");
    struct Case
    {
        std::string sku;
        std::string dropCount;  // the fault's count; 0 drops every request
        bool completes;
    };
    const Case cases[] = {{"E2eDropThree", "3", true}, {"E2eDropAlways", "0", false}};
    ServerOptions options;
    for (const auto& c : cases)
    {
        auto product = Product(c.sku);
        product.paddingBytes = 300000;
        const std::string installer = AddProduct(product);
        options.faults.push_back(installer + ":drop=40000:" + c.dropCount);
    }
    StartServer(options);

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.sku);
        fs::remove(folder / "argv");
        const std::string installer = InstallerFileName(Product(c.sku));
        const auto run = RunUpdater(UpdaterPath(), UpdaterArguments(c.sku, server->BaseUrl()));
        EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
        EXPECT_EQ(Relaunched(), ExpectedRelaunch(c.completes));
        // Where the connection breaks, the transfer or the download notices first.
        const FailurePatternValues brokenAt = {
            {"URL", Escaped(server->BaseUrl() + "/files/" + installer)},
            {"N", "[0-9]+"},
            {"M", "[0-9]+"}};
        const std::string brokeOff = FailurePattern(Failure::ConnectionBrokeOffShort, brokenAt) +
                                     "|" + FailurePattern(Failure::ConnectionBrokeOff, brokenAt) +
                                     "|" + FailurePattern(Failure::DownloadBrokeOff, brokenAt);
        const std::string broken =
            "updater: " +
            FailurePattern(Failure::UpdateFailed,
                           {{"SKU", "E2eDropAlways"},
                            {"REASON", FailurePattern(Failure::GaveUpAfterResumes,
                                                      {{"REASON", brokeOff}, {"N", "5"}})}}) +
            "\n";
        EXPECT_TRUE(c.completes ? run.err.empty() : std::regex_match(run.err, std::regex(broken)))
            << run.err;

        const auto downloads = RequestsFor(server->Requests(), "/files/" + installer);
        ASSERT_GE(downloads.size(), c.completes ? 4u : 6u);
        for (size_t i = 1; i < downloads.size(); ++i)
            EXPECT_EQ(downloads[i].headers.count("Range"), 1u) << "request " << i;
        if (c.completes)
            EXPECT_EQ(InstalledPayload(c.sku), PayloadContent(c.sku, "1.2.3"));
        else
            EXPECT_FALSE(fs::exists(Platform::InstallTarget() + "/" + PayloadPath(c.sku)));
    }
}

// A download that fails relaunches the product with auto-update disabled
// and says why on standard error.
TEST_F(WholeProgramTest, FailedDownloadsRelaunchWithAutoUpdateDisabledAndSayWhy)
{
    sandbox.SetApproval("grant");
    auto product = Product("E2eChecksum");
    product.checksum = "0123456789abcdef0123456789abcdef";
    const std::string badChecksum = AddProduct(product);
    const std::string serverError = AddProduct(Product("E2eServerError"));
    ServerOptions options;
    options.faults.push_back(serverError + ":status=500:0");
    StartServer(options);
    const std::string files = server->BaseUrl() + "/files/";
    const auto failed = [](const std::string& sku, const std::string& reason)
    {
        return "updater: " +
               FailurePattern(Failure::UpdateFailed, {{"SKU", sku}, {"REASON", reason}}) + "\n";
    };
    const std::pair<std::string, std::string> cases[] = {
        {"E2eChecksum",
         failed("E2eChecksum", FailurePattern(Failure::ChecksumMismatch,
                                              {{"PATH", Escaped("/tmp/Korvane/" + badChecksum)},
                                               {"URL", Escaped(files + badChecksum)},
                                               {"X", "[0-9a-f]{32}"},
                                               {"Y", "0123456789abcdef0123456789abcdef"}}))},
        {"E2eServerError",
         failed("E2eServerError",
                FailurePattern(Failure::ErrorStatus, {{"URL", Escaped(files + serverError)},
                                                      {"STATUS", "500"},
                                                      {"REASON", "Internal Server Error"}}))},
    };
    for (const auto& [sku, line] : cases)
    {
        SCOPED_TRACE(sku);
        fs::remove(folder / "argv");
        const auto run = RunUpdater(UpdaterPath(), UpdaterArguments(sku, server->BaseUrl()));
        EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
        EXPECT_EQ(Relaunched(), ExpectedRelaunch(false));
        EXPECT_FALSE(fs::exists(Platform::InstallTarget() + "/" + PayloadPath(sku)));
        EXPECT_FALSE(HelperStarted());
        EXPECT_TRUE(std::regex_match(run.err, std::regex(line))) << run.err;
    }
}

// Root installs a package only when its signed manifest names the product
// being updated, at the version its description announced, newer than the
// installed version: a server cannot roll a product back with a genuine old
// release, nor answer one product with another's package.
TEST_F(WholeProgramTest, OnlyANewerSignedReleaseOfTheProductItselfIsInstalled)
{
    KORVANE_REQUIRE_PROGRAMS(kXdotool, kImport, kConvert);
    sandbox.SetApproval("grant");
    const std::string sku = "E2eRelease";
    const std::string old = folder / "catalog-1.0";
    const std::string newer = folder / "catalog-1.1";
    AddProduct(Product(sku, "1.0"), old);
    AddProduct(Product(sku, "1.1"), newer);
    auto otherProduct = Product("E2eOtherProduct");
    otherProduct.manifestSku = sku;
    AddProduct(otherProduct);
    auto otherVersion = Product("E2eManifestVersion", "1.2.3");
    otherVersion.manifestVersion = "1.2.4";
    AddProduct(otherVersion);

    // One server: each release is a catalog that an affinity selects.
    ServerOptions options;
    options.affinityCatalogs = {{"release-1-00", old}, {"release-1-01", newer}};
    StartServer(options);
    const auto update = [&](const std::string& affinity, const std::string& product)
    {
        fs::remove(folder / "argv");
        Arguments extra;
        if (!affinity.empty())
            extra = {"--affinity", affinity};
        auto updater = StartUpdater(UpdaterArguments(product, server->BaseUrl(), extra));
        // A refused package leaves the window at "Install failed."; an
        // installed one ends the updater with the relaunch.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (updater->Running() && std::chrono::steady_clock::now() < deadline)
        {
            const auto found = window.FindWindow();
            if (found && window.ShowsInstallFailedButtons(*found))
            {
                // The buttons take clicks once the window has settled; a
                // frame caught while the window is still being drawn can look
                // like them, so they must still be there then.
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                if (!updater->Running() || !window.ShowsInstallFailedButtons(*found))
                    continue;
                window.Click(*found, kQuitButtonX, kButtonY);
                EXPECT_EQ(WaitForExit(*updater), 0);
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(WaitForExit(*updater), 0);
        return RelaunchHappened() && Relaunched() == ExpectedRelaunch(true);
    };

    ASSERT_TRUE(update("release-1-00", sku));
    EXPECT_EQ(InstalledPayload(sku), PayloadContent(sku, "1.0"));
    ASSERT_TRUE(update("release-1-01", sku));
    EXPECT_EQ(InstalledPayload(sku), PayloadContent(sku, "1.1"));

    const auto target = []
    {
        std::vector<std::string> entries;
        for (auto it = fs::recursive_directory_iterator(Platform::InstallTarget());
             it != fs::recursive_directory_iterator(); ++it)
            entries.push_back(it->path().string() + " " +
                              (fs::is_regular_file(it->symlink_status())
                                   ? ReadFile(it->path().string())
                                   : std::string()));
        return entries;
    };
    const auto before = target();
    const struct
    {
        const char* name;
        std::string affinity;
        std::string product;
    } refused[] = {
        {"the genuine 1.0 answered after 1.1", "release-1-00", sku},
        {"another product's package", "", "E2eOtherProduct"},
        {"a manifest of another version", "", "E2eManifestVersion"},
    };
    for (const auto& c : refused)
    {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(update(c.affinity, c.product));
        EXPECT_EQ(target(), before);
    }
    EXPECT_EQ(InstalledPayload(sku), PayloadContent(sku, "1.1"));
}

// The window stays with "Install failed." and its two buttons; "Quit" then
// ends the updater with status 0 and relaunches nothing. Root installs only
// what the maker signed, so a package whose signature is missing, made by
// another key or made for other bytes ends there too, with nothing installed.
TEST_F(WholeProgramTest, FailedInstallationWaitsForQuitAndRelaunchesNothing)
{
    KORVANE_REQUIRE_PROGRAMS(kXdotool, kImport, kConvert);
    struct Case
    {
        std::string sku;
        std::string approval;
        bool damagedPackage;
        bool helperStarted;
        PackageSigning signing;
        std::string line;  // a regular expression for the reason of the installation's failure
    };
    // The updater's own refusal: the package's path, the product, the
    // announced version and the reason.
    const auto RefusedBeforeRoot = [](const std::string& sku, const std::string& reason)
    {
        return FailurePattern(
            Failure::ReleaseRefused,
            {{"PATH", ".+"},
             {"REASON", "SKU " + sku + ", announced version 1\\.2\\.3: " + reason}});
    };
    const Case cases[] = {
        // The updater checks the package against its release record itself
        // before it asks root, so a package that fails it never reaches the
        // helper.
        {"E2eDamagedPackage", "grant", true, false, PackageSigning::Development,
         RefusedBeforeRoot("E2eDamagedPackage", ".+")},
        {"E2eApprovalRefused", "refuse", false, false, PackageSigning::Development,
         FailurePattern(Failure::ApprovalRefused)},
        {"E2eOneByteChanged", "grant", false, false, PackageSigning::OneByteChanged,
         RefusedBeforeRoot("E2eOneByteChanged", kOtherSha256)},
        // A release without a record, or with one of another key, is
        // refused before its image is downloaded (ReleaseRecordAttackTest).
    };
    for (const auto& c : cases)
    {
        auto product = Product(c.sku);
        product.damagedPackage = c.damagedPackage;
        product.signing = c.signing;
        AddProduct(product);
    }
    StartServer();

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.sku);
        // A helper blessed by the previous case would be used without asking.
        Platform::RemoveInstalledHelper();
        sandbox.SetApproval(c.approval);
        // One case also keeps a log, asked for by a server address with a password.
        const bool logged = c.sku == "E2eOneByteChanged";
        const std::string address =
            logged ? "http://alice:hunter2@" + server->BaseUrl().substr(7) : server->BaseUrl();
        Environment environment;
        if (logged)
            environment["KORVANE_LOG"] = folder / "updater.log";
        auto updater = StartUpdater(UpdaterArguments(c.sku, address), environment);

        std::optional<std::string> shown;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!shown && updater->Running() && std::chrono::steady_clock::now() < deadline)
        {
            const auto found = window.FindWindow();
            if (found && window.ShowsInstallFailedButtons(*found))
                shown = found;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_TRUE(shown.has_value());
        // It waits for the user rather than quitting on its own.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_TRUE(updater->Running());
        EXPECT_TRUE(window.ShowsInstallFailedButtons(*shown));
        EXPECT_EQ(HelperStarted(), c.helperStarted);

        window.Click(*shown, kQuitButtonX, kButtonY);
        EXPECT_EQ(WaitForExit(*updater), 0);
        EXPECT_FALSE(RelaunchHappened());
        EXPECT_FALSE(fs::exists(Platform::InstallTarget() + "/" + PayloadPath(c.sku)));
        const std::string errors = UpdaterErrors();
        EXPECT_TRUE(std::regex_match(
            errors, std::regex("updater: " +
                               FailurePattern(Failure::InstallationFailed,
                                              {{"SKU", c.sku}, {"REASON", c.line}}) +
                               "\n")))
            << errors;
        EXPECT_EQ(fs::exists(folder / "updater.log"), logged);
        if (!logged)
            continue;
        // The download's line, the updater's own refusal with its reason, and
        // no password in either output.
        const std::string log = ReadFile(folder / "updater.log");
        EXPECT_NE(log.find("| download        | info   | HttpDownload Start "), std::string::npos)
            << log;
        EXPECT_TRUE(
            std::regex_search(log, std::regex("\\| install +\\| error +\\| " +
                                              FailurePattern(Failure::ReleaseRefused,
                                                             {{"PATH", ".+"}, {"REASON", ".+"}}))))
            << log;
        EXPECT_NE(log.find("(SKU E2eOneByteChanged, announced version 1.2.3: "), std::string::npos)
            << log;
        EXPECT_EQ(log.find("hunter2"), std::string::npos);
        EXPECT_EQ(errors.find("hunter2"), std::string::npos);
        fs::remove(folder / "updater.log");
    }
}

// The helper stays installed across a restart of the machine, which stops
// it: the next update starts it again as it is and asks nobody.
TEST_F(WholeProgramTest, UpdateAfterTheHelperWasStoppedAsksForNoApproval)
{
    sandbox.SetApproval("grant");
    AddProduct(Product("E2eBeforeRestart"));
    AddProduct(Product("E2eAfterRestart"));
    StartServer();
    const auto first =
        RunUpdater(UpdaterPath(), UpdaterArguments("E2eBeforeRestart", server->BaseUrl()));
    ASSERT_EQ(first.exitStatus, 0) << first.out << first.err;
    ASSERT_EQ(InstalledPayload("E2eBeforeRestart"), PayloadContent("E2eBeforeRestart", "1.2.3"));

    Platform::StopInstalledHelper();
    sandbox.SetApproval("refuse");
    fs::remove(folder / "argv");
    const auto second =
        RunUpdater(UpdaterPath(), UpdaterArguments("E2eAfterRestart", server->BaseUrl()));
    EXPECT_EQ(second.exitStatus, 0) << second.out << second.err;
    EXPECT_EQ(Relaunched(), ExpectedRelaunch(true));
    EXPECT_EQ(InstalledPayload("E2eAfterRestart"), PayloadContent("E2eAfterRestart", "1.2.3"));
}

// The installed layout works from its own path alone: the updater finds the
// helper, its property list and the tools it carries without any setting.
TEST_F(WholeProgramTest, InstalledTreeUpdatesFromItsOwnPath)
{
    const std::string prefix = folder / "prefix";
    const std::string cmake = KORVANE_CMAKE_COMMAND;
    const auto install = RunProcess(cmake, {cmake, "--install", BuildPath(""), "--prefix", prefix});
    ASSERT_EQ(install.exitStatus, 0) << install.out << install.err;

    sandbox.SetApproval("grant");
    AddProduct(Product("E2eInstalledTree"));
    StartServer();
    const std::string updater = prefix + "/bin/updater";
    const auto run = RunUpdater(updater, UpdaterArguments("E2eInstalledTree", server->BaseUrl()));
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    EXPECT_EQ(Relaunched(), ExpectedRelaunch(true));
    EXPECT_EQ(InstalledPayload("E2eInstalledTree"), PayloadContent("E2eInstalledTree", "1.2.3"));
    EXPECT_EQ(HelperPermittedExecutable(), RealPath(updater));
}

}  // namespace
}  // namespace Korvane::Test
