// The whole program as users get it, one case per outcome: the real updater
// process with its window on the test's display, the resources-server
// process, the InstallHelper that the updater blesses in a sandbox, and a
// recording product as the relaunch target. The updater downloads into the
// fixed download folder, so these cases run one at a time.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <thread>

#include "platform/HelperBless.h"
#include "platform/SystemPaths.h"
#include "tests/e2e/WholeProgramFixture.h"
#include "tests/support/TestCertificates.h"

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

// Each ends before any window is shown: status 1 and nothing relaunched.
TEST_F(WholeProgramTest, StartFailuresEndWithStatusOneWithoutWindowOrRelaunch)
{
    AddProduct(Product("E2eKnown"));
    StartServer();
    const auto certificates = MakeTestCertificates(folder.Path(), "untrusted");
    ServerOptions httpsOptions;
    httpsOptions.catalog = catalog.Folder();
    httpsOptions.certificate = certificates.serverCertificate;
    httpsOptions.privateKey = certificates.serverKey;
    TempDir httpsFolder{"kh"};
    ServerProcess untrusted(httpsOptions, httpsFolder.Path());

    struct Case
    {
        std::string name;
        std::string sku;
        std::string server;
    };
    const Case cases[] = {
        {"product not described", "E2eUnknown", server->BaseUrl()},
        {"server unreachable", "E2eKnown", "http://127.0.0.1:" + std::to_string(UnusedPort())},
        {"certificate of an unknown authority", "E2eKnown", untrusted.BaseUrl()},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto updater = StartUpdater(UpdaterArguments(c.sku, c.server));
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

TEST_F(WholeProgramTest, WrongChecksumFailsTheUpdateAndRelaunchesWithAutoUpdateDisabled)
{
    sandbox.SetApproval("grant");
    auto product = Product("E2eChecksum");
    product.checksum = "0123456789abcdef0123456789abcdef";
    AddProduct(product);
    StartServer();

    const auto run = RunUpdater(UpdaterPath(), UpdaterArguments("E2eChecksum", server->BaseUrl()));
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    EXPECT_EQ(Relaunched(), ExpectedRelaunch(false));
    EXPECT_FALSE(fs::exists(Platform::InstallTarget() + "/" + PayloadPath("E2eChecksum")));
    EXPECT_FALSE(HelperStarted());
}

// Root installs a package only when its signed manifest names the product
// being updated, at the version its description announced, newer than the
// installed version: a server cannot roll a product back with a genuine old
// release, nor answer one product with another's package.
TEST_F(WholeProgramTest, OnlyANewerSignedReleaseOfTheProductItselfIsInstalled)
{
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
                // The buttons take clicks once the window has settled.
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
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

    const auto target = [] {
        std::vector<std::string> entries;
        for (auto it = fs::recursive_directory_iterator(Platform::InstallTarget());
             it != fs::recursive_directory_iterator(); ++it)
            entries.push_back(it->path().string() + " " +
                              (fs::is_regular_file(it->symlink_status()) ? ReadFile(it->path().string())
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
    struct Case
    {
        std::string sku;
        std::string approval;
        bool damagedPackage;
        bool helperStarted;
        PackageSigning signing = PackageSigning::Development;
    };
    const Case cases[] = {
        // The updater checks the signature itself before it asks root, so a
        // package that fails it never reaches the helper.
        {"E2eDamagedPackage", "grant", true, false},
        {"E2eApprovalRefused", "refuse", false, false},
        {"E2eOneByteChanged", "grant", false, false, PackageSigning::OneByteChanged},
        {"E2eUnsigned", "grant", false, false, PackageSigning::Unsigned},
        {"E2eOtherKey", "grant", false, false, PackageSigning::OtherKey},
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
        auto updater = StartUpdater(UpdaterArguments(c.sku, server->BaseUrl()));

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
