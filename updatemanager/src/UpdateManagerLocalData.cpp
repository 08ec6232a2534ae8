// What the update manager works out locally for each product: where its
// files go, which of its components are installed already, and the state of
// its installer record.
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include <fstream>
#include <iomanip>
#include <sstream>

#include "basictools/CLog.h"
#include "basictools/Resources.h"
#include "basictools/StringUtils.h"
#include "updatemanager/UpdateManager.h"

namespace Korvane::UpdateManager
{

namespace
{
const char* const kCategory = "update_manager";

// The record is the install thread's while it installs or uninstalls.
bool OwnedByInstallThread(ProductState state)
{
    return state == ProductState::InstallInProgress || state == ProductState::UninstallInProgress;
}

// A download or an installation under way keeps the files it works on.
bool KeepsItsFiles(ProductState state)
{
    switch (state)
    {
        case ProductState::DownloadInProgress:
        case ProductState::DownloadPaused:
        case ProductState::DownloadInterrupted:
        case ProductState::InstallerStart:
        case ProductState::InstallInProgress:
            return true;
        default:
            return false;
    }
}

std::string LastSegment(const std::string& url)
{
    const auto slash = url.rfind('/');
    return slash == std::string::npos ? url : url.substr(slash + 1);
}

std::string FolderOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool SamePath(const std::string& left, const std::string& right)
{
    return boost::filesystem::path(left) == boost::filesystem::path(right);
}

bool Exists(const std::string& path)
{
    boost::system::error_code error;
    return boost::filesystem::exists(path, error);
}

// The second line of a component information file: the hash of what is
// installed. Empty when the file cannot be read.
std::string InstalledHash(const std::string& infoFile)
{
    std::ifstream in(infoFile);
    std::string line;
    std::getline(in, line);
    line.clear();
    std::getline(in, line);
    return ReplaceAll(line, "\r", "");
}

// One line of a product's data in the debug dump: a label padded to a column,
// then the value. Each is a line of the log of its own, since a log line
// never holds a line break.
void LogDataField(const std::string& label, const std::string& value)
{
    std::ostringstream field;
    field << std::left << std::setw(18) << ("  " + label) << value;
    CLog::GetInstance()->Log(kCategory, CLog::Debug, field.str());
}
}  // namespace

std::string UpdateManager::DownloadPathFor(const std::string& url) const
{
    const std::string name = LastSegment(url);
    if (name.empty() || name == "." || name == "..")
        return {};
    return downloadFolder.Path() + "/" + name;
}

std::string UpdateManager::SharedInfoFolder() const
{
    if (!sharedInfoFolder.empty())
        return sharedInfoFolder;
    return Resources::GetInstance()->GetProgramDataPath() + "/" + "Korvane" + "/" + "Shared";
}

void UpdateManager::LoadComponentInfo(ProductInfo& product)
{
    Installer& installer = product.installer;
    installer.ClearComponents();
    // A release record vouches for one image: pieces it does not name would
    // be downloaded unchecked, and a piece that cannot be downloaded turns the
    // installation into one that installs nothing and reports success.
    if (releaseRecordsRequired)
    {
        if (!product.components.empty())
            CLog::GetInstance()->Log(kCategory, CLog::Warning, "Ignoring the ",
                                     product.components.size(), " components described for ",
                                     product.record.name,
                                     ": only the image its release record names is installed");
        return;
    }
    const std::string sharedFolder = SharedInfoFolder();
    const std::string productFolder = FolderOf(product.record.prefsPath);
    for (const ProductComponent& component : product.components)
    {
        const std::string infoName = "Install/" + component.kind + ".info";
        // Without a product folder the name would be looked up relative to
        // whatever the working folder happens to be.
        const std::string ownInfo = productFolder.empty() ? "" : productFolder + "/" + infoName;
        std::string infoFile = ownInfo;
        bool shared = false;
        if (ownInfo.empty() || !Exists(ownInfo))
        {
            infoFile = sharedFolder + "/" + infoName;
            shared = Exists(infoFile);
        }
        installer.AddComponent(component.permalink, DownloadPathFor(component.permalink),
                               InstalledHash(infoFile), component.hash, shared);
    }
}

void UpdateManager::Evaluate(ProductInfo& product)
{
    const bool trusted = downloadFolder.Prepare(DownloadFolder::Reporting::OnChange);
    product.installer.UpdateState(product.record.installedVersion, product.latestVersion, trusted);
}

void UpdateManager::ComputeLocalData(ProductMap::iterator first, ProductMap::iterator last)
{
    for (auto it = first; it != last; ++it)
        ComputeProduct(it->first, it->second);
    LogLocalData();
    EventSource<ProductListChangedEvent>::Notify(ProductListChangedEvent{});
}

void UpdateManager::ComputeProduct(const ProductIdentity& identity, ProductInfo& product)
{
    Installer& installer = product.installer;
    if (OwnedByInstallThread(installer.GetState()))
        return;
    const std::string path = DownloadPathFor(product.permalink);
    if (installer.IsInitialised())
    {
        LoadComponentInfo(product);
        const bool moved = installer.GetUrl() != product.permalink ||
                           !SamePath(installer.GetInstallerFile(), path);
        if (moved && !KeepsItsFiles(installer.GetState()))
            installer.SetUrlAndInstallerFile(product.permalink, path);
        Evaluate(product);
        return;
    }

    // The first evaluation must not look into a folder that is not trusted.
    const bool trusted = downloadFolder.Prepare(DownloadFolder::Reporting::OnChange);
    installer.Init(identity, product.permalink, trusted ? path : "",
                   product.record.UninstallerPath(), ProductState::Unknown,
                   product.record.installedVersion, product.latestVersion);
    installer.SetUrlAndInstallerFile(product.permalink, path);
    installer.SetSilent(false);
    LoadComponentInfo(product);
    EventSource<ProductChangedEvent>::Notify(ProductChangedEvent{identity.key, identity.type});
}

void UpdateManager::LogLocalData()
{
    CLog* log = CLog::GetInstance();
    if (!log->IsEnabled(kCategory, CLog::Debug))
        return;
    log->Log(kCategory, CLog::Debug, "  Local computed data:");
    for (const auto& [identity, product] : products)
    {
        log->Log(kCategory, CLog::Debug, "Data for ", product.record.name, ":");
        LogDataField("URL:", product.permalink);
        LogDataField("SKU:", identity.key);
        LogDataField("Type:", identity.type);
        LogDataField("Local version:", product.record.installedVersion);
        LogDataField("Latest Version:", product.latestVersion);
        LogDataField("Installer File:", product.installer.GetInstallerFile());
        LogDataField("Status:", ProductStateName(product.installer.GetState()));
    }
}

}  // namespace Korvane::UpdateManager
