// Makes sure the privileged helper runs and is the version this updater
// carries, blessing the carried copy (with an administrator's approval) when
// it does not answer or answers another version. Blocking: five probes of at
// least 100 ms, plus the approval and the bless. The install thread calls it
// before every privileged command. Writes no log lines.
#pragma once

#include <string>

namespace Korvane::IPC
{

// True when the helper is current or has just been installed; false when it
// had to be installed and approval or blessing failed.
bool EnsureHelper();
// The same; on false, failure says why in words for the user.
bool EnsureHelper(std::string& failure);

// Blesses the carried helper once more, with an administrator's approval,
// for a helper that answers but refuses this updater as a client (another
// product, user or copy blessed it): blessing adds this updater to the
// clients it serves. False when approval or blessing failed.
bool BlessHelperAgain();
bool BlessHelperAgain(std::string& failure);

}  // namespace Korvane::IPC
