/*
 * Holds the known products and brings one of them up to date on demand. AddProduct and
 * RefreshProduct follow the same path: ProcessProductInfo files the record in products and asks
 * the server about it, then ComputeLocalData works out the local state from the result, so the
 * order matters.
 */
#include "updatemanager/UpdateManager.h"

#include <stdexcept>

#include "basictools/CLog.h"
#include "basictools/StringUtils.h"

namespace Korvane::UpdateManager
{

namespace
{
const char* const kCategory = "update_manager";
}  // namespace

UpdateManager::UpdateManager(const std::string& scannerDefinitionPath,
                             const std::string& serverAddress, const std::string& platformText,
                             int32_t queueMode)
    : scanner(scannerDefinitionPath, platformText),
      server(serverAddress),
      platform(platformText),
      downloadFolder(DownloadFolder::ForThisUser(kDefaultDownloadFolder)),
      downloadQueueMode(queueMode)
{
    CLog::GetInstance()->Log(kCategory, CLog::Info, " Initialize UpdateManager");
    CLog::GetInstance()->Log(kCategory, CLog::Info, " Download dir ",
                             QuotedPath(downloadFolder.Path()));
}

UpdateManager::~UpdateManager()
{
    CLog::GetInstance()->Log(kCategory, CLog::Info, " Terminate UpdateManager");
    // Runs in the destructor's body, while the members still exist; they are destroyed only after
    // it.
    TearDownInstallThread();
}

void UpdateManager::SetRequestParameters(const std::map<std::string, std::string>& parameters)
{
    requestParameters = parameters;
}

void UpdateManager::SetDownloadFolder(const std::string& folder)
{
    downloadFolder.SetPath(folder);
}

void UpdateManager::SetSharedInfoFolder(const std::string& folder)
{
    sharedInfoFolder = folder;
}

void UpdateManager::AddProduct(const ProductRecord& record)
{
    ProcessProductInfo({record});
    const auto found = products.find(record.identity);
    if (found != products.end())
        ComputeLocalData(found, std::next(found));
}

// The scanner's record is preferred; a product it does not have is refreshed from a copy of the
// record held here. True does not say that the server answered, as a failed request is noted in
// the product.
bool UpdateManager::RefreshProduct(const ProductIdentity& identity)
{
    std::vector<ProductRecord> records;
    if (scanner.HasProduct(identity))
        records.push_back(scanner.Find(identity));
    else if (products.count(identity) != 0)
        records.push_back(products.at(identity).record);
    else
        return false;

    ProcessProductInfo(records);
    const auto found = products.find(identity);
    if (found != products.end())
        ComputeLocalData(found, std::next(found));
    return true;
}

// The reference is to the held entry itself, so changes made through it stay.
ProductInfo& UpdateManager::GetProductInfo(const ProductIdentity& identity)
{
    const auto found = products.find(identity);
    if (found == products.end())
        throw std::out_of_range("map::at:  key not found");
    return found->second;
}

}  // namespace Korvane::UpdateManager
