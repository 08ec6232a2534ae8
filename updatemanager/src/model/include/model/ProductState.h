// The sixteen product states, their display names and the three state classes.
// The state crosses threads as a raw 32-bit integer, so every function accepts
// values outside the enumeration. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace Korvane::UpdateManager
{

enum class ProductState : int32_t
{
    Unknown = 0,
    UpToDate = 1,
    UpdateNeeded = 2,
    WaitingForOtherDownloads = 3,
    DownloadInProgress = 4,
    DownloadPaused = 5,
    DownloadInterrupted = 6,
    DownloadError = 7,
    InstallerAvailable = 8,
    InstallerStart = 9,
    InstallInProgress = 10,
    InstallComplete = 11,
    UninstallerStart = 12,
    UninstallInProgress = 13,
    UninstallComplete = 14,
    Error = 15,
};

// "<error state unknown>" for any value of 16 or more.
std::string ProductStateName(uint32_t value);
std::string ProductStateName(ProductState state);

bool IsDownloadState(uint32_t value);
bool IsInstallState(uint32_t value);
bool IsUninstallState(uint32_t value);
bool IsDownloadState(ProductState state);
bool IsInstallState(ProductState state);
bool IsUninstallState(ProductState state);

}  // namespace Korvane::UpdateManager
