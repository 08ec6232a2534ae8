// The commands that the install thread performs on an Installer record: the
// record's state names the command (install or uninstall) and receives the
// outcome. Install thread only; the record stays owned by the update manager,
// which does not touch it while the command runs. File-system and library
// errors are thrown to the caller, which ends the record in "error"; a disk
// image mounted for the command is unmounted however it ends.
#pragma once

namespace Korvane::UpdateManager
{

class Installer;

// Installs ("install in progress") or uninstalls ("uninstall in progress");
// a record in any other state is left as it is.
void RunCommand(Installer& installer);

}  // namespace Korvane::UpdateManager
