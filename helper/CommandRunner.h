// Runs a permitted command directly (no shell) as a child of the helper and
// waits for it. The child gets a fixed PATH, the requested HOME, no standard
// input and none of the helper's other descriptors, runs in its own process
// group and is killed when the helper dies, or with its whole group when it
// outlives the helper's time limit for commands. Blocks the calling
// connection thread only.
#pragma once

#include "helper/CommandPolicy.h"

namespace Korvane::Helper
{

// What RunPermittedCommand returns for a command that ran out of time.
constexpr int kCommandTimedOut = -2;

// The child's exit status; -1 when it could not be started or did not exit;
// kCommandTimedOut when its process group was killed at the time limit.
int RunPermittedCommand(const PermittedCommand& command);

}  // namespace Korvane::Helper
