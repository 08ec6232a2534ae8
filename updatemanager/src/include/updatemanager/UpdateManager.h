// The heart of the updater: holds the products it handles, asks the resources
// server for their descriptions, works out what each product needs, and
// drives its download and installation through the product states, telling
// listeners through the four event sources.
//
// Threads: every operation, and every event delivery, runs on the thread that
// owns the object (the application's message thread); there is no lock. The
// download workers and the install thread only touch the atomics of the
// downloaders and installer records.
// Ownership: the manager owns its products (entries are never removed while
// it lives), each with its installer record and a shared downloader. It
// destroys the install thread before anything else is released, because that
// thread works on the products' installer records.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "model/EventSource.h"
#include "model/ProductEvents.h"
#include "model/ProductIdentity.h"
#include "model/ProductRecord.h"
#include "network/SSLContextInitializer.h"
#include "scanner/Scanner.h"
#include "updatemanager/DownloadFolder.h"
#include "updatemanager/ProductInfo.h"

namespace Korvane::UpdateManager
{

class UpdateManager : public EventSource<ProductListChangedEvent>,
                      public EventSource<ProductChangedEvent>,
                      public EventSource<DownloadProgressEvent>,
                      public EventSource<InstallFinishedEvent>,
                      private Poco::Korvane::SSLContextInitializer
{
public:
    // Launch flags; they may be combined.
    static constexpr int32_t kRestart = 1;      // discard what was downloaded, start again
    static constexpr int32_t kBypassQueue = 2;  // do not queue this launch
    static constexpr int32_t kPriority = 4;     // queue mode: run this one first

    // With downloadQueueMode 1 downloads run one at a time, in queue order.
    static constexpr int32_t kQueuedDownloads = 1;

    static constexpr const char* kDefaultDownloadFolder = "/tmp/Korvane";

    using ProductMap = std::map<ProductIdentity, ProductInfo>;

    UpdateManager(const std::string& scannerDefinitionPath, const std::string& server,
                  const std::string& platform, int32_t downloadQueueMode);
    virtual ~UpdateManager();
    UpdateManager(const UpdateManager&) = delete;
    UpdateManager& operator=(const UpdateManager&) = delete;

    void SetRequestParameters(const std::map<std::string, std::string>& parameters);
    void AddProduct(const ProductRecord& record);
    // False when the product is neither known to the scanner nor registered.
    bool RefreshProduct(const ProductIdentity& identity);
    // Throws std::out_of_range when the product is not registered.
    ProductInfo& GetProductInfo(const ProductIdentity& identity);
    const ProductMap& Products() const { return products; }

    void ProcessProductInfo(const std::vector<ProductRecord>& records);
    void ComputeLocalData(ProductMap::iterator first, ProductMap::iterator last);
    void LoadComponentInfo(ProductInfo& product);
    // Where a file downloaded from url is stored; empty when the url's last
    // segment names no file ("", "." or "..").
    std::string DownloadPathFor(const std::string& url) const;

    // True when a download was started, queued, or is already the running
    // queued one.
    bool LaunchDownload(const ProductIdentity& identity, int32_t flags);
    // Stops the download and keeps what was downloaded.
    bool StopDownload(const ProductIdentity& identity);
    // Stops the download and deletes the downloaded files.
    bool CancelDownload(const ProductIdentity& identity);
    // Asks for the installation of an available installer; it starts in the
    // next update pass.
    bool LaunchInstall(const ProductIdentity& identity, bool silent, const std::string& arguments,
                       const std::string& extractionFolder);
    // One pass of the state machine over all products.
    void Update();
    // Reports the installations that the install thread has finished.
    void ProcessCompletedInstalls();

    // Embedders and tests: another download folder, and another base for the
    // shared component information files (by default the machine-wide
    // program data folder's "Korvane/Shared").
    void SetDownloadFolder(const std::string& folder);
    const std::string& GetDownloadFolder() const { return downloadFolder.Path(); }
    void SetSharedInfoFolder(const std::string& folder);
    // With it, a product's installer is downloaded only after its signed
    // release record passed (ReleaseRecordVetting), and then only as the
    // record describes it. The updater requires it; off by default for
    // embedders whose installers root does not install.
    void RequireReleaseRecords(bool required) { releaseRecordsRequired = required; }

private:
    struct DownloadRequest
    {
        ProductIdentity identity;
        int32_t flags = 0;
    };

    // Stops and joins the install thread, which works on the installer
    // records of the products.
    void TearDownInstallThread();
    void RequestProductInformation(const std::map<std::string, std::vector<std::string>>& grouping,
                                   const std::string& requestPlatform);
    std::string ArchitectureQuery() const;
    void ApplyDescriptions(const boost::property_tree::ptree& reply, const std::string& type,
                           const std::vector<std::string>& keys, const std::string& url);
    static std::string UndescribedReason(const std::string& key, const std::string& url,
                                         const std::vector<std::string>& named);
    void NoteRequestFailure(const std::string& type, const std::vector<std::string>& keys,
                            const std::string& failure);
    ProductInfo* FindDescribedProduct(const std::string& id, const std::string& sku,
                                      const std::string& type);
    // The product an operation acts on; null, with a line at level that names
    // the operation ("launching download"), when it is not registered.
    ProductInfo* FindForOperation(const ProductIdentity& identity, int32_t level,
                                  const char* operation);
    void ComputeProduct(const ProductIdentity& identity, ProductInfo& product);
    void LogLocalData();
    std::string SharedInfoFolder() const;

    // Evaluates the installer record, with every file counted as absent when
    // the download folder cannot be trusted.
    void Evaluate(ProductInfo& product);
    bool UsesQueue(int32_t flags) const;
    bool Enqueue(const ProductIdentity& identity, int32_t flags);
    bool StartDownload(const ProductIdentity& identity, ProductInfo& product);
    bool StartComponentDownload(const ProductIdentity& identity, ProductInfo& product);
    bool DeleteDownloadedFiles(ProductInfo& product);
    void RemoveFromQueueAndLaunchNext(const ProductIdentity& identity);
    void UpdateProduct(const ProductIdentity& identity, ProductInfo& product);
    void ActOnDownloadStatus(const ProductIdentity& identity, ProductInfo& product);
    void FinishDownload(const ProductIdentity& identity, ProductInfo& product);
    void WriteComponentConfirmations(const ProductIdentity& identity, ProductInfo& product);
    void ShareComponentHash(const std::string& hash, const ProductIdentity& finished);
    void StartInstallCommand(ProductInfo& product, InstallCommand command);
    void ReportCompletedInstall(const ProductIdentity& identity, Installer& installer);

    Scanner scanner;
    std::string server;
    std::map<std::string, std::string> requestParameters;
    ProductMap products;
    std::string platform;
    DownloadFolder downloadFolder;
    int32_t downloadQueueMode;
    std::deque<DownloadRequest> downloadQueue;
    std::string sharedInfoFolder;
    bool releaseRecordsRequired = false;
};

}  // namespace Korvane::UpdateManager
