// The installation record of one product: its state on the way from "update
// needed" to "install complete", the installer file and the bytes of it on
// disk, and the pieces of a multi-piece delivery. Owned by value by the
// product's entry in the update manager, which evaluates and mutates it on its
// thread. While the install thread works on the record (state "install in
// progress" or "uninstall in progress") it writes state, installProgress and
// component states; those are atomic and everyone else only reads them then.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "model/ProductIdentity.h"
#include "model/ProductState.h"
#include "updatemanager/install/InstallerComponent.h"

namespace Korvane::UpdateManager
{

// The command that the record was last handed to the install thread for. The
// final state alone cannot tell a failed uninstallation from a failed
// installation, so the update loop remembers which one it asked for.
enum class InstallCommand : int32_t
{
    None = 0,
    Install = 1,
    Uninstall = 2,
};

class Installer
{
public:
    Installer() = default;
    Installer(const Installer& other);
    Installer& operator=(const Installer& other);
    virtual ~Installer() = default;

    void Init(ProductIdentity productIdentity, const std::string& productUrl,
              const std::string& file, const std::string& uninstaller, ProductState initialState,
              const std::string& installedVersion, const std::string& latestVersion);

    // Re-evaluates state and bytesOnDisk from the versions and the files on
    // disk. A running download ("download in progress") is left alone. When
    // the files' folder cannot be trusted, every file counts as absent.
    void UpdateState(const std::string& installedVersion, const std::string& latestVersion,
                     bool filesTrusted = true);

    void AddComponent(const std::string& componentUrl, const std::string& path,
                      const std::string& installedHash, const std::string& expectedHash,
                      bool shared);
    void EvaluateComponent(InstallerComponent& entry) const;
    // Piece-by-piece handling: pieces listed, all with an address, at least one
    // neither to download nor downloaded, and a silent installation.
    bool UsesComponents() const;
    void AddSharedHash(const std::string& hash);

    // Hands the record to the install thread.
    bool Install();

    bool IsInitialised() const { return initialised; }
    const ProductIdentity& GetIdentity() const { return identity; }
    const std::string& GetUrl() const { return url; }
    const std::string& GetInstallerFile() const { return installerFile; }
    void SetUrlAndInstallerFile(const std::string& productUrl, const std::string& file);
    std::string GetConfirmPath() const { return ConfirmPathOf(installerFile); }
    static std::string ConfirmPathOf(const std::string& file) { return file + ".confirm"; }
    const std::string& GetUninstallerPath() const { return uninstallerPath; }
    int64_t GetBytesOnDisk() const { return bytesOnDisk; }

    ProductState GetState() const;
    void SetState(ProductState value);
    double GetInstallProgress() const;
    void SetInstallProgress(double progress);

    bool IsSilent() const { return silent; }
    void SetSilent(bool value) { silent = value; }
    const std::string& GetArguments() const { return arguments; }
    void SetArguments(const std::string& value) { arguments = value; }
    const std::string& GetExtractFolder() const { return extractFolder; }
    void SetExtractFolder(const std::string& folder) { extractFolder = folder; }

    std::vector<InstallerComponent>& GetComponents() { return components; }
    const std::vector<InstallerComponent>& GetComponents() const { return components; }
    void ClearComponents() { components.clear(); }
    const std::vector<std::string>& GetSharedHashes() const { return sharedHashes; }

    // Why the last command failed, in words for the user. The install thread
    // writes it before the state that it explains; the update loop clears it
    // before it hands the record over. Any thread.
    std::string GetFailureReason() const;
    void SetFailureReason(const std::string& reason);

    // Set by the update loop before it hands the record over; read back when
    // the record comes out of the install thread.
    InstallCommand GetCommand() const { return command; }
    void SetCommand(InstallCommand value) { command = value; }

    // The version the product's description announced at the last
    // evaluation: a package must release exactly this version.
    const std::string& GetAnnouncedVersion() const { return announcedVersion; }

private:
    void EvaluateSingleInstaller(bool filesTrusted);
    void EvaluateComponents(bool filesTrusted);
    void MarkPartialDownload();

    bool initialised = false;
    ProductIdentity identity;
    std::string url;
    std::string installerFile;
    std::string uninstallerPath;
    int64_t bytesOnDisk = 0;
    std::atomic<int32_t> state{static_cast<int32_t>(ProductState::Error)};
    bool silent = false;
    std::string arguments;
    std::string extractFolder;
    std::atomic<double> installProgress{-1.0};
    std::vector<InstallerComponent> components;
    std::vector<std::string> sharedHashes;
    InstallCommand command = InstallCommand::None;
    std::string announcedVersion;
    mutable std::mutex failureLock;
    std::string failureReason;
};

}  // namespace Korvane::UpdateManager
