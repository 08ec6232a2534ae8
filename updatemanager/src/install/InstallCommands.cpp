#include "updatemanager/install/InstallCommands.h"

#include <boost/filesystem/operations.hpp>

#include "basictools/CLog.h"
#include "basictools/FailureTexts.h"
#include "basictools/StringUtils.h"
#include "packages/ReleaseCheck.h"
#include "platform/CarriedFiles.h"
#include "platform/PrivilegedCommands.h"
#include "platform/SystemPaths.h"
#include "updatemanager/ReleaseRecordVetting.h"
#include "updatemanager/install/ConfirmFile.h"
#include "updatemanager/install/DiskImage.h"
#include "updatemanager/install/Installer.h"
#include "updatemanager/install/InstallerExecution.h"

namespace Korvane::UpdateManager
{

namespace
{
const char* const kZipExtension = ".zip";
const char* const kImageExtension = ".dmg";
const char* const kPackageExtension = "pkg";

// The folder an image is attached at for one installation, unmounted when the
// installation ends, whether it succeeded, failed or threw.
class MountedImage
{
public:
    explicit MountedImage(const std::string& image)
    {
        const std::string volumes = Platform::VolumesFolder();
        if (!volumes.empty())
            mountPoint_ = MakeUniquePath(volumes + "/updatemanager");
        mounted_ = !mountPoint_.empty() && MountDiskImage(image, mountPoint_);
        if (!mounted_)
            CLog::GetInstance()->Log("install", CLog::Info, Korvane::QuotedPath(mountPoint_),
                                     " has not been mounted. Opening the dmg so that "
                                     "the user can install anyway.");
    }

    ~MountedImage()
    {
        boost::system::error_code error;
        if (mounted_ && boost::filesystem::exists(mountPoint_, error))
            UnmountDiskImage(mountPoint_);
    }

    MountedImage(const MountedImage&) = delete;
    MountedImage& operator=(const MountedImage&) = delete;

    bool Mounted() const { return mounted_; }
    const std::string& MountPoint() const { return mountPoint_; }

private:
    std::string mountPoint_;
    bool mounted_ = false;
};

bool Exists(const std::string& path)
{
    return boost::filesystem::exists(path);
}

void LogRun(const Installer& installer, const std::string& file)
{
    CLog::GetInstance()->Log("install", CLog::Info, "Run ", file, " ", installer.GetArguments());
}

bool ExistsOrLogged(const std::string& file)
{
    if (Exists(file))
        return true;
    CLog::GetInstance()->Log("install", CLog::Error, Korvane::QuotedPath(file), " does not exist");
    return false;
}

// Root installs what the maker's release record names for this product at
// the announced version, not older than what the receipts say is installed;
// the updater checks that first, so that a refused package never reaches
// the helper.
bool IsReleaseForThisUpdate(const Installer& installer, const std::string& package,
                            const std::string& record, std::string& failure)
{
    Packages::ReleaseCheck expected;
    expected.sku = installer.GetIdentity().key;
    expected.announcedVersion = installer.GetAnnouncedVersion();
    expected.receiptsFolder = Platform::ReceiptsFolder();
    expected.recordFile = record;
    expected.clockSkewSeconds = AllowedClockSkewSeconds();
    const std::string keys = Platform::FindCarriedFile(Platform::kPackageKeysName);
    Packages::PackageManifest manifest;
    std::string reason;
    if (keys.empty())
        reason = "SKU " + expected.sku + ": the updater carries no trusted package keys";
    else if (Packages::CheckReleaseBeforeInstall(package, keys, expected, manifest, reason))
        return true;
    failure = FailureText(Failure::ReleaseRefused, {{"PATH", package}, {"REASON", reason}});
    CLog::GetInstance()->Log("install", CLog::Error, failure);
    return false;
}

bool RunFile(const Installer& installer, const std::string& target, const std::string& record,
             std::string& failure)
{
    if (target.empty() || !Exists(target))
    {
        failure = "there is no installer to run";
        return false;
    }
    if (!IsReleaseForThisUpdate(installer, target, record, failure))
        return false;
    return RunInstaller(target, record, true, failure);
}

// Why the image may not be handed to the user's desktop: empty when its
// package passes the checks that an installation makes before root is asked.
// The image is detached again before it is opened.
std::string WhyNotOpened(const Installer& installer, const std::string& file,
                         const std::string& extension)
{
    if (extension != kImageExtension)
        return file + " is not a disk image";
    const MountedImage image(file);
    if (!image.Mounted())
        return "the disk image " + file + " could not be attached, so its package was not checked";
    const std::string package = FindFileWithExtension(image.MountPoint(), kPackageExtension);
    if (package.empty())
        return FailureText(Failure::ImageWithoutPackage, {{"PATH", file}});
    std::string refusal;
    return IsReleaseForThisUpdate(installer, package, ReleaseRecordPathOf(file), refusal) ? std::string()
                                                                               : refusal;
}

// "Launch Installer": the desktop opens only an image whose package is the
// release this update is for, since the user may install from it with a
// password.
bool OpenCheckedImage(const Installer& installer, const std::string& file,
                      const std::string& extension, std::string& failure)
{
    const std::string why = WhyNotOpened(installer, file, extension);
    if (why.empty())
        return RunInstaller(file, false, failure);
    failure = FailureText(Failure::OpeningRefused, {{"REASON", why}});
    CLog::GetInstance()->Log("install", CLog::Error, failure);
    return false;
}

// Runs an installer file that is not an archive: a disk image is attached and
// the package on it installed; an image that cannot be attached, or any other
// file, is handed to the installer as it is. Not silent, the image is opened
// for the user once its package passed the checks.
bool InstallFile(const Installer& installer, const std::string& file, const std::string& extension,
                 std::string& failure)
{
    if (!installer.IsSilent())
        return OpenCheckedImage(installer, file, extension, failure);
    bool installed = false;
    if (extension == kImageExtension)
    {
        MountedImage image(file);
        const std::string target =
            image.Mounted() ? FindFileWithExtension(image.MountPoint(), kPackageExtension) : file;
        installed = RunFile(installer, target, ReleaseRecordPathOf(file), failure);
        if (!installed && image.Mounted() && target.empty())
            failure = FailureText(Failure::ImageWithoutPackage, {{"PATH", file}});
        else if (!installed && !image.Mounted())
            failure = "the disk image " + file +
                      " could not be attached, and running it as it is failed: " + failure;
    }
    else
    {
        installed = RunFile(installer, file, ReleaseRecordPathOf(file), failure);
    }
    if (!installed)
        CLog::GetInstance()->Log("install", CLog::Error, "Error during install of ", file);
    return installed;
}

// The state that ends a command, with the reason written first, so that
// whoever sees the state finds the reason.
void EndCommand(Installer& installer, ProductState state, const std::string& failure)
{
    installer.SetFailureReason(failure);
    installer.SetState(state);
}

std::string MissingInstaller(const std::string& file)
{
    return "the downloaded installer " + file + " is gone";
}

void InstallSingle(Installer& installer)
{
    const std::string file = installer.GetInstallerFile();
    LogRun(installer, file);
    installer.SetInstallProgress(-1.0);
    if (!ExistsOrLogged(file))
    {
        EndCommand(installer, ProductState::UpdateNeeded, MissingInstaller(file));
        return;
    }
    const std::string extension = InstallerExtension(file);
    std::string failure;
    bool installed = false;
    if (extension == kZipExtension)
    {
        installed = ExtractArchive(installer, file);
        if (!installed)
            failure = FailureText(Failure::ArchiveNotExtracted, {{"PATH", file}});
    }
    else
    {
        installed = InstallFile(installer, file, extension, failure);
    }
    EndCommand(installer, installed ? ProductState::InstallComplete : ProductState::Error,
               installed ? std::string() : failure);
}

// Installs every downloaded piece in list order and stops at the first that
// fails; pieces already up to date or not downloaded are left alone.
void InstallComponents(Installer& installer)
{
    installer.SetInstallProgress(-1.0);
    for (InstallerComponent& component : installer.GetComponents())
    {
        if (component.GetState() != ProductState::InstallerAvailable)
            continue;
        const std::string path = component.path;
        LogRun(installer, path);
        if (!ExistsOrLogged(path))
        {
            EndCommand(installer, ProductState::UpdateNeeded, MissingInstaller(path));
            return;
        }
        const std::string extension = InstallerExtension(path);
        const bool isArchive = extension == kZipExtension;
        std::string failure;
        const bool installed = isArchive ? ExtractArchive(installer, path)
                                         : InstallFile(installer, path, extension, failure);
        if (!installed)
        {
            if (isArchive)
            {
                component.SetState(ProductState::Error);
                failure = FailureText(Failure::ArchiveNotExtracted, {{"PATH", path}});
            }
            EndCommand(installer, ProductState::Error, failure);
            return;
        }
        component.SetState(ProductState::InstallComplete);
        installer.SetState(ProductState::InstallInProgress);
    }
    EndCommand(installer, ProductState::InstallComplete, {});
}

// The recorded path may carry the double quotes it was written with.
std::string UnquotedPath(std::string path)
{
    if (!path.empty() && path.front() == '"')
        path.erase(0, 1);
    if (!path.empty() && path.back() == '"')
        path.pop_back();
    return path;
}

void Uninstall(Installer& installer)
{
    CLog::GetInstance()->Log("install", CLog::Info, "Open", installer.IsSilent() ? " silent" : "",
                             " uninstaller ", installer.GetUninstallerPath());
    const std::string path = UnquotedPath(installer.GetUninstallerPath());
    std::string failure = "no uninstaller is known";
    const bool uninstalled =
        !path.empty() && RunPrivilegedCommand(Platform::UninstallerCommand(path), failure);
    EndCommand(installer, uninstalled ? ProductState::UninstallComplete : ProductState::Error,
               uninstalled ? std::string() : failure);
}
}  // namespace

void RunCommand(Installer& installer)
{
    switch (installer.GetState())
    {
        case ProductState::InstallInProgress:
            if (installer.UsesComponents())
                InstallComponents(installer);
            else
                InstallSingle(installer);
            return;
        case ProductState::UninstallInProgress:
            Uninstall(installer);
            return;
        default:
            return;
    }
}

}  // namespace Korvane::UpdateManager
