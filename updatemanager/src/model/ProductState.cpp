/*
 * Turns product states into display names and sorts them into download, install and uninstall
 * phases. The enum overloads convert to a number and call the numeric ones, which also accept
 * values outside the enum.
 */
#include "model/ProductState.h"

namespace Korvane::UpdateManager
{

namespace
{
// Indexed by the numeric state, so the order must follow the enum; the assertion below checks only
// the count. Value 4 gives "download in progress".
const char* const kStateNames[] = {
    "unknown",
    "up-to-date",
    "update needed",
    "waiting for other downloads",
    "download in progress",
    "download paused",
    "download interrupted",
    "download error",
    "installer available",
    "installer start",
    "install in progress",
    "install complete",
    "uninstaller start",
    "uninstall in progress",
    "uninstall complete",
    "error",
};
constexpr uint32_t kStateCount = sizeof kStateNames / sizeof kStateNames[0];
static_assert(kStateCount == 16, "one display name per product state");

uint32_t Raw(ProductState state)
{
    return static_cast<uint32_t>(state);
}

bool InRange(uint32_t value, ProductState first, ProductState last)
{
    return value >= Raw(first) && value <= Raw(last);
}
}  // namespace

std::string ProductStateName(uint32_t value)
{
    // Guards the table against raw numbers: 15 is the last valid index, 16 already gets the
    // fallback text.
    if (value >= kStateCount)
        return "<error state unknown>";
    return kStateNames[value];
}

std::string ProductStateName(ProductState state)
{
    return ProductStateName(Raw(state));
}

// The phase tests rely on each phase's states being consecutive in the enum, so a new state must
// be placed with care.
bool IsDownloadState(uint32_t value)
{
    return InRange(value, ProductState::DownloadInProgress, ProductState::DownloadError);
}

bool IsInstallState(uint32_t value)
{
    return InRange(value, ProductState::InstallerStart, ProductState::InstallComplete);
}

bool IsUninstallState(uint32_t value)
{
    return InRange(value, ProductState::UninstallerStart, ProductState::UninstallComplete);
}

bool IsDownloadState(ProductState state)
{
    return IsDownloadState(Raw(state));
}

bool IsInstallState(ProductState state)
{
    return IsInstallState(Raw(state));
}

bool IsUninstallState(ProductState state)
{
    return IsUninstallState(Raw(state));
}

}  // namespace Korvane::UpdateManager
