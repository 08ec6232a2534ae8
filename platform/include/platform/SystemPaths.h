// The system locations that stand in for macOS's: the mini-XPC service folder,
// the privileged helper's home, its configuration and pid record, the install
// target, the volumes folder ("/Volumes") and the approval record. Setting
// KORVANE_SANDBOX=<folder> relocates all of them under that folder (tests and
// the demo); nothing else reads that variable. Pure look-ups, any thread.
#pragma once

#include <string>
#include <vector>

namespace Korvane::Platform
{

// The sandbox folder, or the empty text outside a sandbox.
std::string SandboxFolder();

// Where the socket of a mini-XPC service lives. Privileged services use a
// root-owned folder; in the sandbox both kinds use "<sandbox>/services".
// Others use a private folder made like the volumes folder (empty when refused).
std::string ServiceFolder(bool privileged);

// The uid a privileged listener must run as: 0, or the current uid in the sandbox.
unsigned PrivilegedListenerUid();

// The configuration's file name: the package installer, copied into the
// helper's home, finds it beside itself.
extern const char* const kHelperConfigurationFileName;

// Where one installation of the helper keeps its files. A blessed helper has
// everything in one root-owned home ("/usr/local/libexec/korvane-helper",
// "<sandbox>/helper"). The Debian package's helper runs the programs that
// the package installed, where the package manager knows them
// ("/usr/libexec/korvane", "<sandbox>/packaged/libexec/korvane"), and keeps
// its configuration and the installer's staging in a home of its own
// ("/var/lib/korvane-updater", "<sandbox>/packaged/state").
struct HelperLayout
{
    std::string home;  // root-owned: the configuration, the installer's staging
    std::string executable;
    std::string propertyList;
    std::string installer;
    std::string packageKeys;

    std::string Configuration() const { return home + "/" + kHelperConfigurationFileName; }
};

HelperLayout BlessedHelperLayout();
HelperLayout PackagedHelperLayout();
// The updater that the Debian package installed ("/usr/bin/updater",
// "<sandbox>/packaged/bin/updater"), the packaged helper's own client.
std::string PackagedUpdaterPath();
// True while the package's helper and the configuration its maintainer
// scripts wrote are both there: that helper then serves the machine, and no
// blessing installs a second one.
bool PackagedHelperInstalled();
// The packaged layout while PackagedHelperInstalled(), else the blessed one.
HelperLayout InstalledHelperLayout();
// The home of the helper whose package installer lies in installerFolder: the
// packaged home for the package's own installer, else that folder itself
// (the blessed home the installer was copied into).
std::string HelperHomeOfInstaller(const std::string& installerFolder);

// The parts of InstalledHelperLayout(): the installed helper's home, with
// its configuration, and its programs.
std::string HelperInstallFolder();
std::string HelperExecutablePath();
std::string HelperPropertyListPath();
std::string HelperConfigurationPath();
// One pid record for either layout: one helper serves at a time.
std::string HelperPidPath();

// The root-owned folder of the package installer's receipts, one per product
// SKU: beside the helper's home, not inside it, so that removing or
// re-blessing the helper keeps the record of what is installed.
// "/usr/local/libexec/korvane-receipts", or "<sandbox>/receipts".
std::string ReceiptsFolder();

// The volume a package installs onto: "/" outside the sandbox.
std::string InstallTarget();

// The private folder that stands in for "/Volumes", created 0700 on demand:
// "$XDG_RUNTIME_DIR/korvane-volumes", else "~/.cache/korvane/volumes". It and
// every folder on the way from XDG_RUNTIME_DIR or HOME must be owned by this
// user and writable by nobody else (checked without following links). Empty
// (with an error logged) when neither gives such a folder; there is no shared
// fallback.
std::string VolumesFolder();

// The private folder for downloads when the shared one cannot be used:
// "$XDG_CACHE_HOME/korvane/downloads", else "~/.cache/korvane/downloads",
// made and checked as the volumes folder is. Empty when neither gives such a
// folder; refusals then says why, one line for each. Not relocated by the
// sandbox: like HOME, it belongs to the user.
std::string PrivateDownloadFolder(std::vector<std::string>& refusals);

// The record of the folders that the disk-image tool attached: a sibling of
// the volumes folder, so that nothing is ever written inside an attached one.
std::string AttachedVolumesRecordPath();

// "<sandbox>/approval" in the sandbox, empty outside it.
std::string ApprovalPath();

// Where the open tool records what it was asked to open in the sandbox
// ("<sandbox>/opened"); empty outside it, where it really opens.
std::string OpenedRecordPath();

}  // namespace Korvane::Platform
