/*
 * Works out which stage a product's update has reached, from version numbers and the files already
 * on disk, and holds the result as a state that other threads can read. UpdateState compares
 * versions first, then judges either one installer file or a list of components: a confirmed file
 * counts as ready, an unconfirmed one as a partial download. Init seeds the starting state and
 * runs the same evaluation. Components are judged against the shared hashes, so those should be
 * added first. State and progress are atomic and the failure reason has a mutex; the other fields
 * are not locked here.
 */
#include "updatemanager/install/Installer.h"

#include <algorithm>
#include <boost/filesystem/operations.hpp>

#include "basictools/CLog.h"
#include "packages/VersionToNumber.h"
#include "updatemanager/install/ConfirmFile.h"
#include "updatemanager/install/FileQueries.h"

namespace Korvane::UpdateManager
{

using Packages::VersionToNumber;

namespace
{
bool IsOneOf(ProductState state, std::initializer_list<ProductState> states)
{
    return std::find(states.begin(), states.end(), state) != states.end();
}

// The size of a partial download, or false (with the warning) when the path
// exists but its size cannot be read, e.g. because it is a folder.
bool ReadPartialSize(const std::string& path, int64_t& size)
{
    boost::system::error_code error;
    // The error_code overload reports failure without throwing. The result must not be used before
    // the check, because on failure it is the largest uintmax_t, which the cast below would turn
    // into -1.
    const uintmax_t bytes = boost::filesystem::file_size(path, error);
    if (error)
    {
        CLog::GetInstance()->Log("update_manager", CLog::Warning,
                                 "Failed to check file existence. (", error.message(), ")");
        return false;
    }
    size = static_cast<int64_t>(bytes);
    return true;
}

// A confirmation that exists and matches its file; CheckConfirmFile removes
// one that does not.
bool IsConfirmed(const std::string& file)
{
    const std::string confirmPath = Installer::ConfirmPathOf(file);
    return FileExistsLogged(confirmPath) && CheckConfirmFile(file, confirmPath);
}
}  // namespace

Installer::Installer(const Installer& other)
{
    *this = other;
}

// Written out field by field because atomics and a mutex cannot be copied; the copy constructor
// relies on it too, so a new field must be added here. The failure reason goes through its
// accessors, which lock one object at a time, so two objects assigned to each other on two threads
// cannot deadlock. The copy as a whole is not one atomic snapshot.
Installer& Installer::operator=(const Installer& other)
{
    if (this == &other)
        return *this;
    initialised = other.initialised;
    identity = other.identity;
    url = other.url;
    installerFile = other.installerFile;
    uninstallerPath = other.uninstallerPath;
    bytesOnDisk = other.bytesOnDisk;
    SetState(other.GetState());
    silent = other.silent;
    arguments = other.arguments;
    extractFolder = other.extractFolder;
    SetInstallProgress(other.GetInstallProgress());
    components = other.components;
    sharedHashes = other.sharedHashes;
    command = other.command;
    announcedVersion = other.announcedVersion;
    SetFailureReason(other.GetFailureReason());
    return *this;
}

std::string Installer::GetFailureReason() const
{
    std::lock_guard<std::mutex> guard(failureLock);
    return failureReason;
}

void Installer::SetFailureReason(const std::string& reason)
{
    std::lock_guard<std::mutex> guard(failureLock);
    failureReason = reason;
}

void Installer::Init(ProductIdentity productIdentity, const std::string& productUrl,
                     const std::string& file, const std::string& uninstaller,
                     ProductState initialState, const std::string& installedVersion,
                     const std::string& latestVersion)
{
    identity = std::move(productIdentity);
    url = productUrl;
    installerFile = file;
    uninstallerPath = uninstaller;
    // Must come before UpdateState, which reads the current state: a download in progress is left
    // alone, and an interrupted or failed one is not turned into a paused one.
    SetState(initialState);
    bytesOnDisk = 0;
    UpdateState(installedVersion, latestVersion);
    initialised = true;
}

void Installer::UpdateState(const std::string& installedVersion, const std::string& latestVersion,
                            bool filesTrusted)
{
    bytesOnDisk = 0;
    announcedVersion = latestVersion;
    // A running download keeps its state; judging its unfinished file below could mark it as
    // paused.
    if (GetState() == ProductState::DownloadInProgress)
        return;
    const uint64_t latest = VersionToNumber(latestVersion);
    if (!Packages::IsComparableVersion(latestVersion))
    {
        SetState(ProductState::Unknown);
        return;
    }
    // An installed version newer than the announced one also counts as up to date, so no downgrade
    // is offered.
    if (VersionToNumber(installedVersion) >= latest)
    {
        SetState(ProductState::UpToDate);
        return;
    }
    if (UsesComponents())
        EvaluateComponents(filesTrusted);
    else
        EvaluateSingleInstaller(filesTrusted);
}

void Installer::EvaluateSingleInstaller(bool filesTrusted)
{
    // Without trust in the files, whatever is on disk is ignored and the product starts again from
    // "update needed".
    if (!filesTrusted || !FileExistsLogged(installerFile))
    {
        SetState(ProductState::UpdateNeeded);
        return;
    }
    if (IsConfirmed(installerFile))
    {
        SetState(ProductState::InstallerAvailable);
        return;
    }
    int64_t size = 0;
    if (!ReadPartialSize(installerFile, size))
    {
        SetState(ProductState::UpdateNeeded);
        return;
    }
    bytesOnDisk = size;
    MarkPartialDownload();
}

// Every needed piece whose file is confirmed becomes "installer available";
// the product is available once every needed piece is. bytesOnDisk counts all
// needed files on disk, confirmed or not, because a resumed download skips
// that many bytes across the pieces in order.
void Installer::EvaluateComponents(bool filesTrusted)
{
    size_t needed = 0;
    size_t confirmed = 0;
    size_t filesOnDisk = 0;
    bool someUnknown = false;
    int64_t total = 0;
    for (InstallerComponent& entry : components)
    {
        // Judging each entry afresh drops an earlier "installer available", so a piece has to
        // prove itself by its confirmation on every pass.
        EvaluateComponent(entry);
        const ProductState entryState = entry.GetState();
        someUnknown = someUnknown || entryState == ProductState::Unknown;
        if (entryState != ProductState::UpdateNeeded)
            continue;
        ++needed;
        int64_t size = 0;
        if (!filesTrusted || !FileExistsLogged(entry.path) || !ReadPartialSize(entry.path, size))
            continue;
        ++filesOnDisk;
        total += size;
        if (IsConfirmed(entry.path))
        {
            entry.SetState(ProductState::InstallerAvailable);
            ++confirmed;
        }
    }
    bytesOnDisk = total;
    // The order matters: with no needed file on disk, both counts can be 0 and the equality test
    // below would wrongly report an available installer. Example: three needed pieces, one
    // confirmed with 100 bytes, one partial with 40, one absent, give a total of 140 and 1 of 3
    // confirmed, so the product is marked as a partial download.
    if (filesOnDisk == 0)
        SetState(ProductState::UpdateNeeded);
    else if (someUnknown)
        SetState(ProductState::UpdateNeeded);
    else if (confirmed == needed)
        SetState(ProductState::InstallerAvailable);
    else
        MarkPartialDownload();
}

// A failed download's partial file must not be resumed: the error stays in
// the record until the next launch sees it and starts again from nothing.
void Installer::MarkPartialDownload()
{
    const ProductState current = GetState();
    if (current != ProductState::DownloadInterrupted && current != ProductState::DownloadError)
        SetState(ProductState::DownloadPaused);
}

void Installer::AddComponent(const std::string& componentUrl, const std::string& path,
                             const std::string& installedHash, const std::string& expectedHash,
                             bool shared)
{
    InstallerComponent entry;
    entry.url = componentUrl;
    entry.path = path;
    entry.installedHash = installedHash;
    entry.expectedHash = expectedHash;
    entry.shared = shared;
    EvaluateComponent(entry);
    components.push_back(entry);
}

void Installer::EvaluateComponent(InstallerComponent& entry) const
{
    // The hash tests come first, so a piece that is already installed or shared counts as up to
    // date even without a URL or path.
    const bool sharedElsewhere = std::find(sharedHashes.begin(), sharedHashes.end(),
                                           entry.expectedHash) != sharedHashes.end();
    if (entry.expectedHash == entry.installedHash || sharedElsewhere)
        entry.SetState(ProductState::UpToDate);
    else if (!entry.url.empty() && !entry.path.empty())
        entry.SetState(ProductState::UpdateNeeded);
    else
        entry.SetState(ProductState::Unknown);
}

// Components are used only for a silent product whose pieces all have URLs and of which at least
// one needs no fetching. With one piece up to date and two needed the answer is true; with all
// three needed it is false and the single installer is used. It reads the states left by the last
// evaluation, since UpdateState asks before refreshing them.
bool Installer::UsesComponents() const
{
    if (components.empty())
        return false;
    const bool anyWithoutUrl =
        std::any_of(components.begin(), components.end(),
                    [](const InstallerComponent& c) { return c.url.empty(); });
    if (anyWithoutUrl)
    {
        CLog::GetInstance()->Log("install", CLog::Error,
                                 "Some of the components have empty download URL");
        return false;
    }
    const bool anySettled = std::any_of(
        components.begin(), components.end(),
        [](const InstallerComponent& c) {
            return !IsOneOf(c.GetState(),
                            {ProductState::UpdateNeeded, ProductState::InstallerAvailable});
        });
    return anySettled && silent;
}

// Does not judge components again: one added earlier keeps its state until its next evaluation.
void Installer::AddSharedHash(const std::string& hash)
{
    sharedHashes.push_back(hash);
}

void Installer::SetUrlAndInstallerFile(const std::string& productUrl, const std::string& file)
{
    url = productUrl;
    installerFile = file;
}

ProductState Installer::GetState() const
{
    return static_cast<ProductState>(state.load(std::memory_order_acquire));
}

// The release store pairs with the acquire load in GetState: a thread that sees the new state also
// sees what was written before it. The install thread relies on this order, setting the failure
// reason before the error state.
void Installer::SetState(ProductState value)
{
    state.store(static_cast<int32_t>(value), std::memory_order_release);
}

double Installer::GetInstallProgress() const
{
    return installProgress.load(std::memory_order_acquire);
}

void Installer::SetInstallProgress(double progress)
{
    installProgress.store(progress, std::memory_order_release);
}

}  // namespace Korvane::UpdateManager
