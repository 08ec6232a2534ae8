// Starting, stopping and cancelling downloads, the download queue, and the
// request for an installation.
#include <boost/filesystem/operations.hpp>

#include <algorithm>

#include "basictools/CLog.h"
#include "basictools/FailureTexts.h"
#include "network/BackgroundDownloader.h"
#include "network/RedactedUrl.h"
#include "updatemanager/ReleaseRecordVetting.h"
#include "updatemanager/UpdateManager.h"

namespace Korvane::UpdateManager
{

namespace
{
const char* const kCategory = "update_manager";

// The states from which a launch without kRestart may go on. WaitingForOtherDownloads belongs here
// because RemoveFromQueueAndLaunchNext starts waiting products through LaunchDownload as well.
bool IsLaunchable(ProductState state)
{
    switch (state)
    {
        case ProductState::UpdateNeeded:
        case ProductState::WaitingForOtherDownloads:
        case ProductState::DownloadPaused:
        case ProductState::DownloadInterrupted:
        case ProductState::DownloadError:
            return true;
        default:
            return false;
    }
}

// The record is the install thread's while it installs or uninstalls.
bool OwnedByInstallThread(ProductState state)
{
    return state == ProductState::InstallInProgress || state == ProductState::UninstallInProgress;
}

std::string Described(const ProductIdentity& identity, const ProductInfo& product)
{
    return product.record.name + " (" + identity.type + "/" + identity.key + ")";
}

// Only explains the refusal, in the log and in product.failure. The state is left alone; the
// callers return false and LaunchDownload does the rest.
void RefuseNamelessFile(const ProductIdentity& identity, ProductInfo& product,
                        const std::string& url)
{
    CLog::GetInstance()->Log(kCategory, CLog::Error, "Can't launch download for ",
                             Described(identity, product),
                             ": the download address names no file: ", RedactedUrl(url));
    product.failure =
        FailureText(Failure::DownloadAddressNamesNoFile, {{"URL", UrlWithoutUserInfo(url)}});
}

// Removes a file that may be absent; false when it is there and stays.
bool RemoveIfPresent(const std::string& path)
{
    if (path.empty())
        return true;
    boost::system::error_code error;
    // The return value is false for a missing file too, so only the error code tells whether a
    // file could not be removed.
    boost::filesystem::remove(path, error);
    return !error;
}
}  // namespace

// kBypassQueue matters only in queued mode; in other modes no launch enters the queue.
bool UpdateManager::UsesQueue(int32_t flags) const
{
    return downloadQueueMode == kQueuedDownloads && (flags & kBypassQueue) == 0;
}

// Puts the launch into the queue. False when the product has to wait for the
// download in front of it.
bool UpdateManager::Enqueue(const ProductIdentity& identity, int32_t flags)
{
    auto isThis = [&](const DownloadRequest& request) { return request.identity == identity; };
    // A priority launch displaces another product at the front. With A, B queued, a priority
    // launch of B stops A and leaves B, A, so A is launched again once B leaves the queue.
    if ((flags & kPriority) != 0 && !downloadQueue.empty() &&
        downloadQueue.front().identity != identity)
    {
        StopDownload(downloadQueue.front().identity);
        // Drops an older entry of this product first, so that it is not queued twice.
        downloadQueue.erase(std::remove_if(downloadQueue.begin(), downloadQueue.end(), isThis),
                            downloadQueue.end());
        downloadQueue.push_front({identity, flags});
        return true;
    }
    // A product already queued keeps its place and the flags it was first queued with.
    if (std::none_of(downloadQueue.begin(), downloadQueue.end(), isThis))
        downloadQueue.push_back({identity, flags});
    // Only the front may run: with A, B queued, launching A gives true and launching B gives
    // false.
    return downloadQueue.size() <= 1 || downloadQueue.front().identity == identity;
}

// Only the departure of the front starts another download. With A, B, C queued, removing B
// launches nothing, while removing A launches B with the flags stored for it.
void UpdateManager::RemoveFromQueueAndLaunchNext(const ProductIdentity& identity)
{
    if (downloadQueueMode != kQueuedDownloads)
        return;
    auto found = std::find_if(downloadQueue.begin(), downloadQueue.end(),
                              [&](const DownloadRequest& r) { return r.identity == identity; });
    if (found == downloadQueue.end())
        return;
    const bool wasFront = found == downloadQueue.begin();
    downloadQueue.erase(found);
    if (!wasFront || downloadQueue.empty())
        return;
    // A copy, because a refused launch comes back to this method and erases the front entry, which
    // would leave a reference dangling. Through that same call the queue moves past entries that
    // cannot start.
    const DownloadRequest next = downloadQueue.front();
    LaunchDownload(next.identity, next.flags);
}

// Null, with a log line at the given level, when the product is unknown. The pointer leads into
// products, so changes made through it are changes to the stored entry.
ProductInfo* UpdateManager::FindForOperation(const ProductIdentity& identity, int32_t level,
                                             const char* operation)
{
    const auto found = products.find(identity);
    if (found != products.end())
        return &found->second;
    CLog::GetInstance()->Log(kCategory, level, "Could not find product info for ", identity.key,
                             " while ", operation);
    return nullptr;
}

// True means started or waiting in the queue, so callers must look at the state to tell the two
// apart. The steps depend on their order: the queue decides first, the claim comes before any
// deletion, and the state is tested after the deletion, which may change it.
bool UpdateManager::LaunchDownload(const ProductIdentity& identity, int32_t flags)
{
    ProductInfo* const found = FindForOperation(identity, CLog::Error, "launching download");
    if (found == nullptr)
        return false;
    ProductInfo& product = *found;
    Installer& installer = product.installer;
    // Evaluating brings the state up to date before it is read below. It is skipped while the
    // install thread owns the record.
    if (!OwnedByInstallThread(installer.GetState()))
        Evaluate(product);
    ProductState state = installer.GetState();
    const bool componentMode = installer.UsesComponents();

    const bool queued = UsesQueue(flags);
    // Waiting counts as success, because the queue repeats this launch when the product reaches
    // the front.
    if (queued && !Enqueue(identity, flags))
    {
        installer.SetState(ProductState::WaitingForOtherDownloads);
        return true;
    }
    // A launch that is refused must not hold up the downloads queued behind
    // it, whether it was queued just now or is a relaunch from the queue; only
    // the download that runs keeps its place.
    auto refuse = [&]()
    {
        if (queued && installer.GetState() != ProductState::DownloadInProgress)
            RemoveFromQueueAndLaunchNext(identity);
        return false;
    };

    if (OwnedByInstallThread(state))
    {
        CLog::GetInstance()->Log(kCategory, CLog::Warning, " Attempt to launch download for ",
                                 Described(identity, product), " but status is ",
                                 ProductStateName(state));
        return refuse();
    }
    // Before anything is deleted: the files may be another updater's.
    if (!downloadFolder.Claim(installer.GetInstallerFile(), product.failure))
        return refuse();
    // A download that ended in an error starts again from nothing instead of resuming. It is
    // stopped before its files are deleted, since the downloader may still be working on them.
    if ((flags & kRestart) != 0 || state == ProductState::DownloadError)
    {
        StopDownload(identity);
        DeleteDownloadedFiles(product);
        // DeleteDownloadedFiles evaluates the product again, so the state read earlier may be out
        // of date.
        state = installer.GetState();
    }
    // kRestart skips this test. A product in InstallerAvailable, for example, is refused without
    // the flag and downloaded anew with it.
    if ((flags & kRestart) == 0 && !IsLaunchable(state))
    {
        CLog::GetInstance()->Log(kCategory, CLog::Warning, " Attempt to launch download for ",
                                 Described(identity, product), " but status is ",
                                 ProductStateName(state));
        return refuse();
    }
    // Claim lets an unusable folder through, so this is where the launch stops. Always logs the
    // refusal even when it is unchanged, so each launch that fails here leaves a line in the log.
    if (!downloadFolder.Prepare(DownloadFolder::Reporting::Always))
    {
        product.failure = downloadFolder.LastRefusal();
        return refuse();
    }

    CLog::GetInstance()->Log(kCategory, CLog::Info, " Launch download for ",
                             Described(identity, product));
    const bool started = componentMode ? StartComponentDownload(identity, product)
                                       : StartDownload(identity, product);
    if (!started)
        return refuse();
    // Cleared only once the download has started, so a refused launch keeps its reason.
    product.failure.clear();
    // Set after the start succeeded: refuse tests for this state and would otherwise leave a
    // failed launch in the queue.
    installer.SetState(ProductState::DownloadInProgress);
    return true;
}

// Hands the single installer file to the downloader, with the bytes already on disk. Returns false
// only when the address names no file; later failures do not show in the result.
bool UpdateManager::StartDownload(const ProductIdentity& identity, ProductInfo& product)
{
    const Installer& installer = product.installer;
    if (installer.GetInstallerFile().empty())
    {
        RefuseNamelessFile(identity, product, installer.GetUrl());
        return false;
    }
    BackgroundDownloader::Data data;
    data.url = installer.GetUrl();
    data.path = installer.GetInstallerFile();
    data.checksum = product.checksum;
    data.expectedSize = static_cast<int64_t>(product.size);
    data.bytesOnDisk = installer.GetBytesOnDisk();
    // The check made here travels with the download data. When it succeeds, it replaces the
    // expected size set above and supplies the SHA-256.
    if (releaseRecordsRequired)
    {
        RecordVettingSettings settings;
        settings.sku = identity.key;
        settings.announcedVersion = installer.GetAnnouncedVersion();
        settings.imageUrl = installer.GetUrl();
        // The same path that DeleteDownloadedFiles clears, so a record does not outlive its image
        // there.
        settings.keepAs = ReleaseRecordPathOf(installer.GetInstallerFile());
        data.vet = ReleaseRecordVetting(settings);
    }
    product.downloader->StartDownload(data, true);
    return true;
}

// The pieces still to fetch, in order; the bytes already on disk are spread
// over them in that order, because that is how they were downloaded.
bool UpdateManager::StartComponentDownload(const ProductIdentity& identity, ProductInfo& product)
{
    // Has to come first, because the loop looks up each entry's size, checksum and hash in
    // product.components.
    LoadComponentInfo(product);
    int64_t left = product.installer.GetBytesOnDisk();
    std::vector<BackgroundDownloader::Data> list;
    for (const InstallerComponent& entry : product.installer.GetComponents())
    {
        // A finished piece is skipped without taking anything from left, so the bytes on disk are
        // spread over the unfinished ones only.
        if (entry.GetState() == ProductState::UpToDate)
            continue;
        const auto component =
            std::find_if(product.components.begin(), product.components.end(),
                         [&](const ProductComponent& c) { return c.permalink == entry.url; });
        // An entry that has no counterpart in the product's components is passed over. If that
        // leaves nothing, the empty list is refused below.
        if (component == product.components.end())
            continue;
        if (entry.path.empty())
        {
            // One nameless piece refuses the whole product. Nothing has been started by then,
            // since the list is handed over only when it is complete.
            RefuseNamelessFile(identity, product, entry.url);
            return false;
        }
        const int64_t size = static_cast<int64_t>(component->size);
        BackgroundDownloader::Data data;
        data.url = entry.url;
        data.path = entry.path;
        data.checksum = component->checksum;
        data.expectedSize = size;
        // With 150 bytes on disk and pieces of 100, 80 and 60, the pieces get 100, 50 and 0, while
        // left goes from 150 to 50 and then to 0.
        data.bytesOnDisk = std::min(left, size);
        data.hash = component->hash;
        list.push_back(data);
        left = std::max<int64_t>(0, left - size);
    }
    if (list.empty())
    {
        CLog::GetInstance()->Log(kCategory, CLog::Error,
                                 "Can't start downloading components for product ",
                                 product.record.name, ": no components to install.'");
        product.failure = "the server's description lists no component left to download";
        return false;
    }
    product.downloader->StartDownloadList(list);
    return true;
}

// True means that the product is known, not that a download was running. The queue is left alone,
// so Enqueue can stop the front and keep its entry; CancelDownload removes the entry itself.
bool UpdateManager::StopDownload(const ProductIdentity& identity)
{
    ProductInfo* const found = FindForOperation(identity, CLog::Error, "stopping download");
    if (found == nullptr)
        return false;
    ProductInfo& product = *found;
    CLog::GetInstance()->Log(kCategory, CLog::Info, "Stop download for ", product.record.name, " (",
                             identity.key, ")");
    // Only an interrupted download is turned into a paused one here; this method changes no other
    // state directly.
    if (product.installer.GetState() == ProductState::DownloadInterrupted)
        product.installer.SetState(ProductState::DownloadPaused);
    product.downloader->Stop(true);
    return true;
}

bool UpdateManager::CancelDownload(const ProductIdentity& identity)
{
    if (!StopDownload(identity))
    {
        CLog::GetInstance()->Log(kCategory, CLog::Error, "Could not cancel download for ",
                                 identity.key, ": product info not found");
        return false;
    }
    // May launch the next product at once, before the files of this one are deleted.
    RemoveFromQueueAndLaunchNext(identity);
    ProductInfo& product = products.at(identity);
    // Tested after the stop and the removal from the queue: a product being installed loses its
    // place in the queue but keeps its files.
    if (OwnedByInstallThread(product.installer.GetState()))
    {
        CLog::GetInstance()->Log(kCategory, CLog::Error, "Could not cancel download for ",
                                 identity.key, ": its installation is under way");
        return false;
    }
    return DeleteDownloadedFiles(product);
}

// Deletes the product's downloads and their confirmations, then evaluates
// the product again. Nothing is deleted in a folder that is not trusted: a
// link there would point the deletion anywhere.
bool UpdateManager::DeleteDownloadedFiles(ProductInfo& product)
{
    Installer& installer = product.installer;
    // Stays true when the folder is refused and nothing is tried. Otherwise it speaks for the
    // installer file, its confirmation and its release record, not for the component files.
    bool removed = true;
    if (downloadFolder.Prepare(DownloadFolder::Reporting::OnChange))
    {
        for (const InstallerComponent& entry : installer.GetComponents())
        {
            // The confirmation goes only after its file is gone, so a file that could not be
            // removed keeps it.
            if (RemoveIfPresent(entry.path))
                RemoveIfPresent(Installer::ConfirmPathOf(entry.path));
        }
        const std::string& file = installer.GetInstallerFile();
        // Stops at the first file that stays. The test for an empty name keeps the two other paths
        // from being built out of nothing.
        removed = RemoveIfPresent(file) &&
                  (file.empty() || (RemoveIfPresent(Installer::ConfirmPathOf(file)) &&
                                    RemoveIfPresent(ReleaseRecordPathOf(file))));
    }
    Evaluate(product);
    return removed;
}

// Only places the request: it stores the options and changes the state, but runs nothing itself.
// Any state other than InstallerAvailable is refused, so a second call after a successful one
// fails while the state is still InstallerStart.
bool UpdateManager::LaunchInstall(const ProductIdentity& identity, bool silent,
                                  const std::string& arguments, const std::string& extractionFolder)
{
    ProductInfo* const found = FindForOperation(identity, CLog::Warning, "launching install");
    if (found == nullptr)
        return false;
    ProductInfo& product = *found;
    Installer& installer = product.installer;
    if (installer.GetState() != ProductState::InstallerAvailable)
    {
        CLog::GetInstance()->Log(kCategory, CLog::Warning, "Attempt to launch installer for ",
                                 product.record.name, " (", identity.key,
                                 ") but installer is not available.");
        return false;
    }
    CLog::GetInstance()->Log(kCategory, CLog::Info, "Launch download for ", product.record.name,
                             " (", identity.key, ")");
    installer.SetSilent(silent);
    installer.SetArguments(arguments);
    installer.SetExtractFolder(extractionFolder);
    // Set last, so that whoever acts on this state finds the options already stored.
    installer.SetState(ProductState::InstallerStart);
    return true;
}

}  // namespace Korvane::UpdateManager
