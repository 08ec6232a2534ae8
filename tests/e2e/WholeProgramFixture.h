// One whole-program run: a sandbox with its install target, catalogs written
// for the run, the resources-server process, the real updater process (its
// path given by the test) and the recording product it relaunches. Removes the
// run's files from the fixed download folder before and after; the sandbox
// stops the helper that the updater blessed. Used by one test thread.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ServerProcess.h"
#include "UpdaterWindowProbe.h"
#include "support/ProductCatalogWriter.h"
#include "support/Requirements.h"
#include "support/Sandbox.h"
#include "support/TestSupport.h"

namespace Korvane::Test
{

using Arguments = std::vector<std::string>;
using Environment = std::map<std::string, std::string>;

// The updater's reason for a package that is not the one its release record
// names (PackageSigning::OneByteChanged), as a regular expression.
inline const std::string kOtherSha256 =
    "the package's SHA-256 is [0-9a-f]{64}, not [0-9a-f]{64} as its release record says";

class WholeProgramFixture : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // A product whose package installs PayloadPath(sku) holding
    // PayloadContent(sku, version).
    static CatalogProduct Product(const std::string& sku, const std::string& version = "1.2.3");
    static std::string PayloadPath(const std::string& sku);
    static std::string PayloadContent(const std::string& sku, const std::string& version);

    // Adds to the catalog in folder (the main catalog when empty).
    std::string AddProduct(const CatalogProduct& product, const std::string& catalog = "");
    ServerProcess& StartServer(ServerOptions options = {});

    static std::string UpdaterPath();
    // --product-sku SKU --server URL [extra...] -- RECORDER "a b" é
    Arguments UpdaterArguments(const std::string& sku, const std::string& server,
                               const Arguments& extra = {}) const;
    ProcessResult RunUpdater(const std::string& updater, const Arguments& arguments,
                             const Environment& extra = {}) const;
    // Its standard error and output go to files that UpdaterErrors and
    // UpdaterOutput read.
    std::unique_ptr<ChildProcess> StartUpdater(const Arguments& arguments,
                                               const Environment& extra = {}) const;
    std::string UpdaterErrors() const;
    std::string UpdaterOutput() const;
    // Waits for a started updater to end; its status, or -1 when it did not.
    static int WaitForExit(ChildProcess& updater);

    // What the recording product was started with, quoted as the updater
    // passes relaunch arguments.
    Arguments ExpectedRelaunch(bool completed) const;
    Arguments Relaunched() const;
    bool RelaunchHappened() const;

    std::string InstalledPayload(const std::string& sku) const;
    bool HelperStarted() const;
    // The executable that the latest blessing added to the helper's clients.
    std::string HelperPermittedExecutable() const;
    bool InDownloadFolder(const std::string& installer) const;

    Sandbox sandbox;
    TempDir folder{"ke"};
    ProductCatalogWriter catalog{folder / "catalog"};
    UpdaterWindowProbe window{folder.Path()};
    std::unique_ptr<ServerProcess> server;

private:
    void RemoveDownloads() const;

    std::string argvFile_ = folder / "argv";
    std::string errorsFile_ = folder / "updater.err";
    std::string outputFile_ = folder / "updater.out";
    std::vector<std::string> installers_;
};

}  // namespace Korvane::Test
