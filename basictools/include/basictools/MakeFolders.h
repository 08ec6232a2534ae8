// Making a folder together with the folders above it that are missing, as
// root makes the receipts folder below /usr/local, where a fresh machine has
// no libexec yet. Any thread.
#pragma once

#include <sys/types.h>

#include <string>

namespace Korvane
{

// Makes folder (an absolute path) and every missing folder above it, each with exactly mode
// whatever the umask; folders that are there already keep theirs (a link
// among them is followed, as the kernel resolves any path). False with errno
// when one cannot be made; true when something of that name was there
// already, which the caller then checks.
bool MakeFolders(const std::string& folder, mode_t mode);

}  // namespace Korvane
