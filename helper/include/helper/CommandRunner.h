// Runs a permitted command directly (no shell) and waits for it. The command
// gets a fixed PATH, the requested HOME, no standard input, none of the
// helper's other descriptors and none of its blocked or ignored signals. A
// supervisor process between the helper and the command adopts whatever the
// command starts, even a process that detached itself with setsid, and ends
// all of it when the command ends, when the command outlives the helper's
// time limit for commands, or when the helper dies. Its standard error passes
// through the helper's own, and its last line is kept for the reply. Blocks
// the calling connection thread only.
#pragma once

#include <string>

#include "helper/CommandPolicy.h"

namespace Korvane::Helper
{

// What RunPermittedCommand returns for a command that ran out of time.
constexpr int kCommandTimedOut = -2;

// The longest last line of a command's error output that is kept.
constexpr size_t kMaxErrorLine = 400;

// The child's exit status; -1 when it could not be started or did not exit;
// kCommandTimedOut when it was killed, with all it started, at the time limit.
// lastErrorLine, when given, receives the last non-empty line the child wrote
// to its standard error (at most kMaxErrorLine bytes of it).
int RunPermittedCommand(const PermittedCommand& command, std::string* lastErrorLine = nullptr);

}  // namespace Korvane::Helper
