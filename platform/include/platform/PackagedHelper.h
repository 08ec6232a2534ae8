// The helper that the Debian package korvane-updater installs, as its
// maintainer scripts set it up, start it and stop it. The package's programs
// lie where the package manager put them; the configuration (the package's
// own updater permitted for every user, the clients of a helper blessed
// earlier, the limits an administrator set) lies in the package's helper
// home. What root installs rests on signatures, so the package permits its
// updater whoever runs it. Root only; blocking; the helper's --package-*
// modes call these from the maintainer scripts.
#pragma once

#include <string>
#include <vector>

namespace Korvane::Platform
{

// Writes the packaged helper's configuration and takes over a helper that a
// blessing installed before (its permitted clients join the package's; its
// files, units and running process go; the receipts stay). Refuses, changing
// nothing, when the package's trusted keys have a lower serial than a set
// installed on this machine before. A blessed home that somebody other
// than root owns or may write is no blessing's: it is named, and neither
// read nor removed. Lines for the administrator go to told
// (what was kept, taken over or refused); false on any refusal or failure.
bool ConfigurePackagedHelper(std::vector<std::string>& told);

// Where no service manager runs, (re)starts the packaged helper detached, as
// blessing does, and waits until it serves; onlyIfRunning restarts only a
// packaged helper that serves already (after an upgrade). True when it
// serves, when nothing was to be restarted, or when a service manager runs
// (the maintainer scripts start the socket there).
bool StartPackagedHelper(bool onlyIfRunning);

// Stops a packaged helper that runs detached (the package's programs are
// about to be replaced or removed).
void StopPackagedHelper();

}  // namespace Korvane::Platform
