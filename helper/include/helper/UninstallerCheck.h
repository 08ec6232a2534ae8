// Which uninstaller scripts root may run: only a file that a receipt lists as
// an uninstaller of the product it installed, below the install target, on
// the target's own file system (never procfs, sysfs or another mount), and
// unchanged since it was installed. The file is opened once without
// following links, hashed while its bytes are copied into a sealed memory
// file, and the shell is given that memory file: what runs is exactly what
// was hashed, whatever happens to the path afterwards. Any thread; reads the
// file system only.
#pragma once

#include <memory>
#include <string>

#include "helper/CommandPolicy.h"

namespace Korvane::Helper
{

// Scripts larger than this are not uninstallers.
inline constexpr size_t kMaxUninstallerBytes = 16 * 1024 * 1024;

// For an uninstaller run, checks the script against the receipts and points
// the command at the sealed copy; other commands pass unchanged. False with
// the reason (which names the path) when refused.
bool CheckUninstallerRun(PermittedCommand& command,
                         const Platform::HelperConfiguration& configuration, std::string& reason);

}  // namespace Korvane::Helper
