// The stand-ins for authorizing and blessing the privileged helper.
// Approval: in the sandbox the approval record decides ("grant"; anything
// else or no record refuses), overriding the root rule; outside it root is
// granted and anybody else is asked for an administrator by pkexec while
// blessing. Blessing copies the carried helper, its property list and the
// package installer into the helper's root-owned folder, writes the helper's
// configuration (this program's real path and user join the clients that
// earlier blessings permitted) and the service manager's units for it, all
// or nothing. The service manager then starts the helper on demand; where
// none runs, blessing stops a helper blessed earlier, starts the new one
// detached, records its pid and waits until it serves. Blocking; the install
// thread calls these.
#pragma once

#include <string>

#include "platform/HelperConfiguration.h"

namespace Korvane::Platform
{

extern const char* const kHelperLabel;  // "com.Korvane.InstallHelper"

bool RequestBlessApproval();

// True when the carried helper is installed and serving. Refused, with the
// reason logged and nobody asked, while the Debian package's helper is
// installed (so is InstallHelperFrom).
bool BlessHelper();

// The privileged half of BlessHelper, run as root (or in the sandbox):
// in-process, or by the carried helper started through pkexec.
bool InstallHelperFrom(const std::string& carriedFolder, const HelperConfiguration& configuration);

// Where no service manager runs, starts the installed helper again when it
// is installed but not serving, as the service manager would on demand; only
// root (or the sandbox) may. True when it serves now.
bool StartInstalledHelperOnDemand();

// Stops and disables the helper's units and removes them, the helper and its
// configuration (its whole home), logging what could not be removed. The
// receipts beside the home stay. Refused while the Debian package's helper
// is installed: the package manager removes that one.
bool RemoveInstalledHelper();

// Stops the helper recorded in the pid record, if that process is the
// installed helper. Used before re-blessing and by test and demo teardown.
void StopInstalledHelper();
// The same for the helper run from executable (the file it was started
// from, even when it has been replaced since).
void StopHelperRunning(const std::string& executable);

// Starts the installed helper detached, records its pid and waits until it
// serves; for where no service manager runs.
bool StartHelperDetached();

// For the Debian package that takes the machine's helper over: stops a
// helper blessed earlier, removes its units and its home, and leaves the
// receipts. Its configuration must have been read before. True when nothing
// was blessed or all of it is gone; otherwise error names the first thing
// that stayed (each is logged).
bool TakeOverBlessedHelper(std::string& error);

}  // namespace Korvane::Platform
