// Which uninstaller scripts root may run: only a regular file that root owns
// along its whole path, so that nobody else can change what runs between the
// check and the run. In the sandbox the sandbox's owner counts as root. Any
// thread; reads the file system only.
#pragma once

#include <string>

#include "helper/CommandPolicy.h"

namespace Korvane::Helper
{

// The uid that counts as root besides 0: the sandbox's owner, or 0.
unsigned TrustedOwnerUid();

// True when script is a regular file (a link in its last component is not
// followed) owned by root or trustedUid and writable by nobody else, in
// folders that are all owned by them and writable by nobody else (a shared
// folder with the sticky bit counts when what lies in it is theirs). Then
// resolved is the script's path with its folders' links resolved, the path
// that is safe to run. Otherwise false with the reason.
bool IsTrustedUninstaller(const std::string& script, unsigned trustedUid, std::string& resolved,
                          std::string& reason);

// For an uninstaller run, checks its script and points the command at the
// resolved path; other commands pass unchanged.
bool CheckUninstallerRun(PermittedCommand& command, std::string& reason);

}  // namespace Korvane::Helper
