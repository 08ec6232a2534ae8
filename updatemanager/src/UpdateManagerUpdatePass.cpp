// The update pass that moves every product through its states, the end of a
// download, the reports of finished installations, and the teardown that
// stops the install thread before the records it works on go away.
#include <algorithm>

#include "basictools/CLog.h"
#include "network/BackgroundDownloader.h"
#include "updatemanager/UpdateManager.h"
#include "updatemanager/install/ConfirmFile.h"
#include "updatemanager/install/InstallThread.h"

namespace Korvane::UpdateManager
{

namespace
{
// Drives products through their states, one step per pass. Update hands each product to
// UpdateProduct, which chooses an action from the state it reads on entry and announces the change
// if the state differs afterwards. A finished download is confirmed on disk before it counts as
// available, and then gives its queue place to the next request. Starting an installation passes
// the install thread a pointer to the installer record inside the product map;
// ProcessCompletedInstalls later takes such pointers back, refreshes the product and reports
// success or failure. Records must therefore stay at their addresses until that thread is gone.
const char* const kCategory = "update_manager";

// The fraction of the whole download: of the single file, or of the list
// weighted by the expected sizes of its entries.
double DownloadProgressOf(const BackgroundDownloader& downloader)
{
    const int32_t index = downloader.EntryIndex();
    const auto& entries = downloader.Entries();
    const int64_t total = downloader.ListTotal();
    // Without a valid list position or a positive total there is nothing to weight by, so the
    // downloader's own figure is used. The test also prevents an out-of-range index and a division
    // by zero below.
    if (index < 0 || static_cast<size_t>(index) >= entries.size() || total <= 0)
        return downloader.Progress();
    int64_t before = 0;
    for (int32_t i = 0; i < index; ++i)
        before += entries[i].expectedSize;
    // Example: entries of 100 and 300 bytes, total 400, index 1 and Progress() at 0.5 give before
    // = 100 and current = 150, so the result is 250 / 400 = 0.625.
    const double current = static_cast<double>(entries[index].expectedSize) * downloader.Progress();
    return (static_cast<double>(before) + current) / static_cast<double>(total);
}

// The downloader's record for the file at path: its index among the entries.
int FindEntry(const BackgroundDownloader& downloader, const std::string& path)
{
    const auto& entries = downloader.Entries();
    for (size_t i = 0; i < entries.size(); ++i)
    {
        if (entries[i].path == path)
            return static_cast<int>(i);
    }
    return -1;
}
}  // namespace

void UpdateManager::TearDownInstallThread()
{
    InstallThread::DestroyInstance();
}

void UpdateManager::Update()
{
    // Handlers called from this loop can refresh products or add map entries. Inserting into a
    // std::map keeps iterators and references valid, but erasing the current entry here would
    // break the loop.
    for (auto& [identity, product] : products)
        UpdateProduct(identity, product);
}

void UpdateManager::UpdateProduct(const ProductIdentity& identity, ProductInfo& product)
{
    product.record.UpdateUninstaller();
    Installer& installer = product.installer;
    // The action depends on this snapshot alone, so a product takes one step per pass: a download
    // that finishes now is evaluated as an available installer in the next pass at the earliest.
    const ProductState before = installer.GetState();
    switch (before)
    {
        case ProductState::DownloadInProgress:
            ActOnDownloadStatus(identity, product);
            break;
        case ProductState::DownloadPaused:
        case ProductState::DownloadInterrupted:
        case ProductState::InstallerAvailable:
            Evaluate(product);
            break;
        case ProductState::InstallerStart:
            StartInstallCommand(product, InstallCommand::Install);
            break;
        case ProductState::UninstallerStart:
            StartInstallCommand(product, InstallCommand::Uninstall);
            break;
        case ProductState::InstallComplete:
        case ProductState::UninstallComplete:
            // Nothing here leaves these two states, so listeners are told again on each pass until
            // the product is moved on elsewhere.
            EventSource<ProductChangedEvent>::Notify({identity.key, identity.type});
            break;
        // This includes the two in-progress states, which belong to the install thread;
        // ProcessCompletedInstalls picks up their result.
        default:
            break;
    }
    const ProductState after = installer.GetState();
    if (after == before)
        return;
    CLog::GetInstance()->Log(kCategory, CLog::Info, "State for product ", identity.key, " (",
                             identity.type, ") switch from ", ProductStateName(before), " to ",
                             ProductStateName(after));
    EventSource<ProductChangedEvent>::Notify({identity.key, identity.type});
}

void UpdateManager::ActOnDownloadStatus(const ProductIdentity& identity, ProductInfo& product)
{
    const BackgroundDownloader& downloader = *product.downloader;
    Installer& installer = product.installer;
    switch (downloader.Status())
    {
        case DownloadStatus::Running:
            EventSource<DownloadProgressEvent>::Notify(
                {identity.key, identity.type, DownloadProgressOf(downloader), false, false});
            break;
        case DownloadStatus::Interrupted:
            // The state is set before the event goes out, so a listener that looks at the product
            // sees the new state. The last flag of the event tells an interruption from a
            // deliberate stop.
            installer.SetState(ProductState::DownloadInterrupted);
            EventSource<DownloadProgressEvent>::Notify(
                {identity.key, identity.type, DownloadProgressOf(downloader), false, true});
            break;
        case DownloadStatus::Stopped:
            installer.SetState(ProductState::DownloadPaused);
            EventSource<DownloadProgressEvent>::Notify(
                {identity.key, identity.type, DownloadProgressOf(downloader), false, false});
            break;
        case DownloadStatus::Finished:
            FinishDownload(identity, product);
            break;
        case DownloadStatus::Failed:
            installer.SetState(ProductState::DownloadError);
            RemoveFromQueueAndLaunchNext(identity);
            break;
        default:
            break;
    }
}

void UpdateManager::FinishDownload(const ProductIdentity& identity, ProductInfo& product)
{
    Installer& installer = product.installer;
    try
    {
        // Either branch can throw: WriteConfirmFile when it cannot write, and the component branch
        // also through at(). Both errors derive from std::exception and end in the handler below,
        // before the installer is marked available.
        if (installer.UsesComponents())
            WriteComponentConfirmations(identity, product);
        else
            WriteConfirmFile(installer, product.downloader->Checksum(),
                             product.downloader->Extension(), "");
    }
    catch (const std::exception& error)
    {
        // Without its confirmation the download would count as partial and be
        // fetched again forever; report it as the failed download it is.
        CLog::GetInstance()->Log(kCategory, CLog::Error, "Can't confirm the download for ",
                                 identity.key, ": ", error.what());
        installer.SetState(ProductState::DownloadError);
        RemoveFromQueueAndLaunchNext(identity);
        return;
    }
    installer.SetState(ProductState::InstallerAvailable);
    EventSource<DownloadProgressEvent>::Notify({identity.key, identity.type, 100.0, true, false});
    if (product.permalink != installer.GetUrl())
        RefreshProduct(identity);
    // Comes last, so this product's state and final progress event are settled before another
    // download is launched.
    RemoveFromQueueAndLaunchNext(identity);
}

// One confirmation per piece that this download brought, from what the
// downloader recorded for that piece's file.
void UpdateManager::WriteComponentConfirmations(const ProductIdentity& identity,
                                                ProductInfo& product)
{
    const BackgroundDownloader& downloader = *product.downloader;
    for (InstallerComponent& entry : product.installer.GetComponents())
    {
        if (entry.shared)
            ShareComponentHash(entry.expectedHash, identity);
        if (entry.GetState() != ProductState::UpdateNeeded)
            continue;
        const int index = FindEntry(downloader, entry.path);
        if (index < 0)
            continue;
        // Checksums and extensions are looked up by the entry's position, so the three lists must
        // run in parallel. If one is too short, at() throws and FinishDownload reports a failed
        // download.
        WriteConfirmFile(product.installer, downloader.Checksums().at(index),
                         downloader.Extensions().at(index), downloader.Entries()[index].path);
        // Set only after the confirmation is written; if that throws, the piece stays
        // UpdateNeeded.
        entry.SetState(ProductState::InstallerAvailable);
    }
}

// The other queued products need not fetch a piece that is on disk now. The
// product that brought it is not one of them: for it the piece is still to
// be installed.
void UpdateManager::ShareComponentHash(const std::string& hash, const ProductIdentity& finished)
{
    for (const DownloadRequest& request : downloadQueue)
    {
        if (request.identity == finished)
            continue;
        ProductInfo& other = products[request.identity];
        other.downloader->AddAvailableHash(hash);
        other.installer.AddSharedHash(hash);
    }
}

void UpdateManager::StartInstallCommand(ProductInfo& product, InstallCommand command)
{
    Installer& installer = product.installer;
    // The folder is checked again right before an installation, since it may have changed after
    // the last evaluation. An uninstallation skips the check. On refusal, Evaluate counts the
    // files as absent and nothing reaches the install thread.
    if (command == InstallCommand::Install &&
        !downloadFolder.Prepare(DownloadFolder::Reporting::OnChange))
    {
        Evaluate(product);
        return;
    }
    // Command, failure reason and state must all be set before Push. The install thread may start
    // on the record at once, and a later write here could overwrite its result.
    installer.SetCommand(command);
    installer.SetFailureReason({});
    installer.SetState(command == InstallCommand::Install ? ProductState::InstallInProgress
                                                          : ProductState::UninstallInProgress);
    // A record that was not accepted will never come back as completed, so it is evaluated again
    // instead of staying in progress.
    if (!InstallThread::GetInstance()->Push(&installer))
        Evaluate(product);
}

void UpdateManager::ProcessCompletedInstalls()
{
    InstallThread* thread = InstallThread::GetInstance();
    while (thread->AnyCompleted())
    {
        Installer* installer = thread->TakeCompleted();
        if (!installer)
            return;
        const ProductIdentity identity = installer->GetIdentity();
        // ReportCompletedInstall uses products.at(), which would throw for an unregistered
        // identity.
        if (products.count(identity) == 0)
        {
            CLog::GetInstance()->Log(kCategory, CLog::Error,
                                     " Could not find product information for ", identity.key,
                                     " to process completed installer");
            return;
        }
        ReportCompletedInstall(identity, *installer);
    }
}

void UpdateManager::ReportCompletedInstall(const ProductIdentity& identity, Installer& installer)
{
    // A command that ended without an outcome failed; left "in progress", the
    // record would never be evaluated again.
    if (installer.GetState() == ProductState::InstallInProgress ||
        installer.GetState() == ProductState::UninstallInProgress)
        installer.SetState(ProductState::Error);
    // Outcome and command are saved first, because the command is cleared next and RefreshProduct
    // may change the state.
    const ProductState outcome = installer.GetState();
    const bool uninstall = installer.GetCommand() == InstallCommand::Uninstall;
    installer.SetCommand(InstallCommand::None);

    const ProductInfo& product = products.at(identity);
    CLog::GetInstance()->Log(
        kCategory, CLog::Info, uninstall ? "Uninstallation of " : "Installation of ",
        product.record.name,
        uninstall ? installer.GetUninstallerPath() : installer.GetInstallerFile(),
        " complete with status ", ProductStateName(outcome));
    EventSource<ProductChangedEvent>::Notify({identity.key, identity.type});
    RefreshProduct(identity);

    const auto found = products.find(identity);
    if (found == products.end())
    {
        CLog::GetInstance()->Log(kCategory, CLog::Error, "Product '", identity.key,
                                 "' disapeared after install.");
        EventSource<InstallFinishedEvent>::Notify({identity.key, identity.type, false, uninstall});
        return;
    }
    // This reads the state after the refresh, whereas outcome holds the one before it. An install
    // that ended in InstallComplete but is not UpToDate now counts as failed; an uninstall
    // succeeds only with UninstallComplete and a product that is no longer UpToDate.
    const bool upToDate = found->second.installer.GetState() == ProductState::UpToDate;
    const bool success =
        uninstall ? (outcome == ProductState::UninstallComplete && !upToDate) : upToDate;
    EventSource<InstallFinishedEvent>::Notify({identity.key, identity.type, success, uninstall});
    CLog::GetInstance()->Log(kCategory, CLog::Notice, "Install of product '", identity.type, "/",
                             identity.key, "' ", success ? "succeeded" : "failed or was cancelled");
}

}  // namespace Korvane::UpdateManager
